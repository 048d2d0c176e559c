// Why a text costs more than its plain form: the characters to blame, and the plain
// replacement where one says the same.
#include "common/sms/text_cost.h"

#include <QStringList>

#include <gtest/gtest.h>

namespace halvex::sms {
namespace {

TEST(TextCost, TheCharactersThatMakeATextDearerAreNamedWithTheirPlainForm) {
    struct Case {
        const char* what;
        QString text;
        QStringList blamed;       // the characters marked, in order
        QString plain;            // after the one-click replacement
        int parts, plainParts;
    };
    const QString pad100(100, u'x');
    const std::vector<Case> cases = {
        {"plain text costs nothing more", QStringLiteral("See you 24-26 Dec"), {}, QStringLiteral("See you 24-26 Dec"), 1, 1},
        {"an en dash makes it Unicode", pad100 + QStringLiteral(" 24–26 Dec"), {QStringLiteral("–")},
         pad100 + QStringLiteral(" 24-26 Dec"), 2, 1},
        {"curly quotes and an ellipsis", QStringLiteral("“Hi” it’s me…"),
         {QStringLiteral("“"), QStringLiteral("”"), QStringLiteral("’"), QStringLiteral("…")},
         QStringLiteral("\"Hi\" it's me..."), 1, 1},
        {"a no-break space and a zero-width one", QStringLiteral("10\u00a0kg\u200b"),
         {QStringLiteral("\u00a0"), QStringLiteral("\u200b")}, QStringLiteral("10 kg"), 1, 1},
        // A name in the person's own script is theirs: marked, never replaced.
        {"Cyrillic letters are marked, not replaced", QStringLiteral("Привет – Ann"),
         {QStringLiteral("П"), QStringLiteral("р"), QStringLiteral("и"), QStringLiteral("в"), QStringLiteral("е"),
          QStringLiteral("т"), QStringLiteral("–")},
         QStringLiteral("Привет - Ann"), 1, 1},
        {"Chinese stays as it is", QStringLiteral("你好"), {QStringLiteral("你"), QStringLiteral("好")},
         QStringLiteral("你好"), 1, 1},
        {"an emoji stays whole", QStringLiteral("Hi 😀"), {QStringLiteral("😀")}, QStringLiteral("Hi 😀"), 1, 1},
        // GSM letters with accents cost nothing.
        {"é and ñ are GSM", QStringLiteral("José Muñoz"), {}, QStringLiteral("José Muñoz"), 1, 1},
        // Extension characters count twice: marked only where they cost a part.
        {"brackets within one SMS", QStringLiteral("[x]"), {}, QStringLiteral("[x]"), 1, 1},
        {"brackets that take a second SMS", QString(158, u'x') + QStringLiteral("[]"),
         {QStringLiteral("["), QStringLiteral("]")}, QString(158, u'x') + QStringLiteral("()"), 2, 1},
    };
    for (const Case& c : cases) {
        const TextCost cost = textCost(c.text);
        QStringList blamed;
        for (const auto& ch : cost.characters) blamed << ch.character;
        EXPECT_EQ(blamed, c.blamed) << c.what;
        EXPECT_EQ(cost.plain, c.plain) << c.what;
        EXPECT_EQ(cost.plan.parts, c.parts) << c.what;
        EXPECT_EQ(cost.plainPlan.parts, c.plainParts) << c.what;
    }
}

TEST(TextCost, EachMarkNamesItsPlaceAndWhetherItIsReplaced) {
    const TextCost cost = textCost(QStringLiteral("Олег – “OK”"));
    ASSERT_EQ(cost.characters.size(), 7u);
    EXPECT_EQ(cost.characters[0].position, 0);
    EXPECT_FALSE(cost.characters[0].replaceable);   // a letter of the name
    EXPECT_TRUE(cost.characters[0].needsUnicode);
    EXPECT_EQ(cost.characters[4].position, 5);
    EXPECT_EQ(cost.characters[4].replacement, QStringLiteral("-"));
    EXPECT_TRUE(cost.characters[4].replaceable);
    EXPECT_EQ(cost.plan.coding, Coding::Ucs2);
    EXPECT_EQ(cost.plainPlan.coding, Coding::Ucs2);   // the name still needs it
}

}  // namespace
}  // namespace halvex::sms
