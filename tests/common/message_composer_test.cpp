#include "common/message_composer.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace halvex {
namespace {

const QLocale british(QLocale::English, QLocale::UnitedKingdom);
const QLocale german(QLocale::German, QLocale::Germany);
const QDate march5(2004, 3, 5);

UserFields drTan()
{
    UserFields user;
    user.firstName = QStringLiteral("Mei");
    user.lastName = QStringLiteral("Tan");
    user.title = QStringLiteral("Dr.");
    user.company = QStringLiteral("Acme Ltd");
    user.smsNumber = QStringLiteral("+447700900123");
    user.remarks1 = QStringLiteral("one");
    user.remarks2 = QStringLiteral("two");
    user.remarks3 = QStringLiteral("three");
    return user;
}

template <typename Change>
UserFields drTanWith(Change change)
{
    UserFields user = drTan();
    change(user);
    return user;
}

struct ComposeCase {
    const char* name;
    const char* messageTemplate;  // UTF-8
    UserFields user;
    const char* expected;         // UTF-8
    QLocale locale = british;
};

void PrintTo(const ComposeCase& c, std::ostream* out)
{
    *out << c.name;
}

class ComposeMessageTest : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(ComposeMessageTest, FillsThePlaceholders)
{
    const ComposeCase& c = GetParam();
    EXPECT_EQ(composeMessage(QString::fromUtf8(c.messageTemplate), c.user, march5, c.locale),
              QString::fromUtf8(c.expected));
}

std::string caseName(const ::testing::TestParamInfo<ComposeCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ComposeMessageTest,
    ::testing::Values(
        ComposeCase{"Greeting", "Dear {TT} {LN}!", drTan(), "Dear Dr. Tan!"},
        ComposeCase{"EveryField", "{LN}|{FN}|{TT}|{CO}|{NO}|{R1}|{R2}|{R3}", drTan(),
                    "Tan|Mei|Dr.|Acme Ltd|+447700900123|one|two|three"},
        ComposeCase{"SameFieldThreeTimes", "{FN}, {FN} and {FN}", drTan(), "Mei, Mei and Mei"},
        ComposeCase{"LowerCase", "Hi {fn}", drTan(), "Hi Mei"},
        ComposeCase{"MixedCase", "{Ln} {lN} {co} {r3}", drTan(), "Tan Tan Acme Ltd three"},
        ComposeCase{"Adjacent", "{FN}{LN}{FN}", drTan(), "MeiTanMei"},
        ComposeCase{"NonAsciiAroundAndInside", "Grüße {FN} 😀",
                    drTanWith([](UserFields& u) { u.firstName = QString::fromUtf8("Zoë 😀"); }),
                    "Grüße Zoë 😀 😀"},
        ComposeCase{"NoCompany", "{FN} of {CO}.", drTanWith([](UserFields& u) { u.company = QString(); }),
                    "Mei of ."},
        ComposeCase{"EmptyCompany", "{FN} of {CO}.",
                    drTanWith([](UserFields& u) { u.company = QStringLiteral(""); }), "Mei of ."},
        ComposeCase{"NoFieldsAtAll", "[{LN}|{FN}|{TT}|{CO}|{NO}|{R1}|{R2}|{R3}]", UserFields{}, "[|||||||]"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Dates, ComposeMessageTest,
    ::testing::Values(
        ComposeCase{"ShortMonth", "{D1}", drTan(), "05 Mar 2004"},
        ComposeCase{"LongMonth", "{D2}", drTan(), "05 March 2004"},
        ComposeCase{"DayMonth", "{D3}", drTan(), "05/03/2004"},
        ComposeCase{"MonthDay", "{D4}", drTan(), "03/05/2004"},
        ComposeCase{"LowerCase", "{d3}", drTan(), "05/03/2004"},
        ComposeCase{"German", "{D1}|{D2}|{D3}|{D4}", drTan(), "05 März 2004|05 März 2004|05.03.2004|03.05.2004",
                    german}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    LeftAlone, ComposeMessageTest,
    ::testing::Values(
        ComposeCase{"NoPlaceholder", "See you at 10.", drTan(), "See you at 10."},
        ComposeCase{"EmptyTemplate", "", drTan(), ""},
        ComposeCase{"UnknownCodes", "{XX} {D5} {D0} {R4} {R0} {NN} {}", drTan(), "{XX} {D5} {D0} {R4} {R0} {NN} {}"},
        ComposeCase{"Malformed", "{FN FN} { FN} {FN }", drTan(), "{FN FN} { FN} {FN }"},
        ComposeCase{"DoubleBraces", "{{FN}}", drTan(), "{Mei}"},
        ComposeCase{"CutOffAtTheEnd", "Hi {FN", drTan(), "Hi {FN"},
        ComposeCase{"LoneBraceAtTheEnd", "{FN} {", drTan(), "Mei {"}),
    caseName);

// Each placeholder is replaced in the text left by the ones before it, so a value
// can bring in a placeholder for a later field but never for its own or an earlier one.
INSTANTIATE_TEST_SUITE_P(
    Order, ComposeMessageTest,
    ::testing::Values(
        ComposeCase{"LastNameBringsInFirstName", "{LN}",
                    drTanWith([](UserFields& u) { u.lastName = QStringLiteral("{FN} Tan"); }), "Mei Tan"},
        ComposeCase{"FirstNameKeepsLastNameCode", "{FN}",
                    drTanWith([](UserFields& u) { u.firstName = QStringLiteral("{LN}"); }), "{LN}"},
        ComposeCase{"FirstNameKeepsItsOwnCode", "{FN}",
                    drTanWith([](UserFields& u) { u.firstName = QStringLiteral("a{FN}b"); }), "a{FN}b"},
        ComposeCase{"RemarksBringInLaterRemarksInAnyCase", "{R1}",
                    drTanWith([](UserFields& u) { u.remarks1 = QStringLiteral("<{r2}>"); }), "<two>"},
        ComposeCase{"LastRemarksKeepFirstRemarksCode", "{R3}",
                    drTanWith([](UserFields& u) { u.remarks3 = QStringLiteral("{R1}"); }), "{R1}"},
        ComposeCase{"AnyFieldBringsInDates", "{CO}",
                    drTanWith([](UserFields& u) { u.company = QStringLiteral("{D1} {D4}"); }),
                    "05 Mar 2004 03/05/2004"},
        ComposeCase{"ValueCompletesALaterCode", "{F{LN}",
                    drTanWith([](UserFields& u) { u.lastName = QStringLiteral("N}"); }), "Mei"},
        ComposeCase{"ValueCompletesItsOwnCode", "{L{LN}",
                    drTanWith([](UserFields& u) { u.lastName = QStringLiteral("N}"); }), "{LN}"}),
    caseName);

TEST(MessageComposerTest, OneComposerServesManyUsersAndTemplates)
{
    const MessageComposer composer(march5, british);
    const UserFields tan = drTan();
    const UserFields lee = drTanWith([](UserFields& u) {
        u.firstName = QStringLiteral("Sam");
        u.lastName = QStringLiteral("Lee");
        u.title = QString();
    });

    EXPECT_EQ(composer.compose(QStringLiteral("{TT} {FN} {LN}, {D2}"), tan), QStringLiteral("Dr. Mei Tan, 05 March 2004"));
    EXPECT_EQ(composer.compose(QStringLiteral("{TT} {FN} {LN}, {D2}"), lee), QStringLiteral(" Sam Lee, 05 March 2004"));
    EXPECT_EQ(composer.compose(QStringLiteral("{NO}: {D3}"), lee), QStringLiteral("+447700900123: 05/03/2004"));
}

TEST(MessageComposerTest, LeavesTheTemplateUntouched)
{
    // One template serves every member of a group, and composing shares its characters
    // until a placeholder is replaced: a write into them would change the next message.
    // Made at run time, so such a write lands where the test sees it, and values as
    // long as their placeholders, so an in-place replacement would look tempting.
    const QString messageTemplate = QString::fromUtf8("Dear {FN} {LN}");
    const QString original(messageTemplate.constData(), messageTemplate.size());   // characters of its own
    const MessageComposer composer(march5, british);
    const UserFields anna = drTanWith([](UserFields& u) {
        u.firstName = QStringLiteral("Anna");
        u.lastName = QStringLiteral("Vega");
    });

    EXPECT_EQ(composer.compose(messageTemplate, anna), QStringLiteral("Dear Anna Vega"));
    EXPECT_EQ(composer.compose(messageTemplate, drTan()), QStringLiteral("Dear Mei Tan"));
    EXPECT_EQ(composeMessage(messageTemplate, anna, march5, british), QStringLiteral("Dear Anna Vega"));
    EXPECT_EQ(messageTemplate, original);
}

QString repeated(char c, qsizetype count)
{
    return QString(count, QLatin1Char(c));
}

TEST(SplitForQueueTest, FillsTwoColumnsOf255AndDropsTheRest)
{
    struct Case {
        qsizetype length;
        qsizetype part1Length;
        qsizetype part2Length;
    };
    const Case cases[] = {
        {0, 0, 0}, {1, 1, 0}, {254, 254, 0}, {255, 255, 0}, {256, 255, 1},
        {509, 255, 254}, {510, 255, 255}, {511, 255, 255}, {600, 255, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Every character differs from its neighbours, so a shifted cut shows.
        QString text;
        for (qsizetype i = 0; i < c.length; ++i)
            text += QChar(char16_t(u'A' + i % 50));

        const QueueText parts = splitForQueue(text);
        EXPECT_EQ(parts.part1, text.first(c.part1Length));
        EXPECT_EQ(parts.part2, text.sliced(c.part1Length, c.part2Length));
    }
}

TEST(SplitForQueueTest, NeverCutsACharacterOutsideTheBasicPlaneInTwo)
{
    const QString emoji = QString::fromUtf8("😀");  // two UTF-16 units
    struct Case {
        const char* name;
        QString text;
        QString part1;
        QString part2;
    };
    const Case cases[] = {
        {"EndsExactlyAtTheFirstCut", repeated('a', 253) + emoji, repeated('a', 253) + emoji, QString()},
        {"StraddlesTheFirstCut", repeated('a', 254) + emoji + QStringLiteral("b"), repeated('a', 254),
         emoji + QStringLiteral("b")},
        {"StraddlesTheFirstCutAtTheEnd", repeated('a', 254) + emoji, repeated('a', 254), emoji},
        {"StraddlesTheSecondCut", repeated('a', 255) + repeated('b', 254) + emoji + QStringLiteral("c"),
         repeated('a', 255), repeated('b', 254)},
        {"StraddlesBothCuts", repeated('a', 254) + emoji + repeated('b', 252) + emoji + QStringLiteral("c"),
         repeated('a', 254), emoji + repeated('b', 252)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QueueText parts = splitForQueue(c.text);
        EXPECT_EQ(parts.part1, c.part1);
        EXPECT_EQ(parts.part2, c.part2);
    }
}

TEST(SplitForQueueTest, LongRemarksInAFullTemplateFillBothColumns)
{
    const QString messageTemplate = QStringLiteral("{R1}") + repeated('x', 251);
    ASSERT_EQ(messageTemplate.size(), 255);
    const UserFields user = drTanWith([](UserFields& u) { u.remarks1 = repeated('r', 255); });

    const QueueText parts = splitForQueue(composeMessage(messageTemplate, user, march5, british));
    EXPECT_EQ(parts.part1, repeated('r', 255));
    EXPECT_EQ(parts.part2, repeated('x', 251));
}

}  // namespace
}  // namespace halvex
