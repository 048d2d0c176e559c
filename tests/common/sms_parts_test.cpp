#include "common/sms/sms_parts.h"

#include <gtest/gtest.h>

namespace halvex::sms {
namespace {

struct PlanCase {
    const char* name;
    QString text;
    Coding coding;
    int parts;
};

class PlanPartsTest : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanPartsTest, ChoosesCodingAndCountsParts)
{
    const PartPlan plan = planParts(GetParam().text);
    EXPECT_EQ(plan.coding, GetParam().coding);
    EXPECT_EQ(plan.parts, GetParam().parts);
}

QString times(const QString& unit, int n) { return unit.repeated(n); }

INSTANTIATE_TEST_SUITE_P(
    Borders, PlanPartsTest,
    ::testing::Values(
        PlanCase{"Empty", QString(), Coding::TextMode, 1},
        PlanCase{"Plain160", times("a", 160), Coding::TextMode, 1},
        PlanCase{"Plain161", times("a", 161), Coding::Gsm7, 2},
        PlanCase{"Plain306", times("a", 306), Coding::Gsm7, 2},
        PlanCase{"Plain307", times("a", 307), Coding::Gsm7, 3},
        PlanCase{"AtSignNeedsPdu", QStringLiteral("a@b"), Coding::Gsm7, 1},
        // A line end would end the text early in text mode.
        PlanCase{"LineFeedNeedsPdu", QStringLiteral("Monday\nat 10"), Coding::Gsm7, 1},
        PlanCase{"CrLfNeedsPdu", QStringLiteral("Monday\r\nat 10"), Coding::Gsm7, 1},
        PlanCase{"LineEndsInUcs2", QStringLiteral("Ж\nЖ"), Coding::Ucs2, 1},
        PlanCase{"Euro80IsOneSms", times(QStringLiteral("€"), 80), Coding::Gsm7, 1},
        PlanCase{"Euro81IsTwo", times(QStringLiteral("€"), 81), Coding::Gsm7, 2},
        // 152 plain septets and an escape pair: the pair may not be split.
        PlanCase{"EscapeNotSplit", times("a", 152) + QStringLiteral("€") + times("a", 10), Coding::Gsm7, 2},
        PlanCase{"Cyrillic70", times(QStringLiteral("Ж"), 70), Coding::Ucs2, 1},
        PlanCase{"Cyrillic71", times(QStringLiteral("Ж"), 71), Coding::Ucs2, 2},
        PlanCase{"Cyrillic134", times(QStringLiteral("Ж"), 134), Coding::Ucs2, 2},
        PlanCase{"Cyrillic135", times(QStringLiteral("Ж"), 135), Coding::Ucs2, 3},
        // 66 units and an emoji (two units) make 68: two parts, the pair kept whole.
        PlanCase{"SurrogateNotSplit", times(QStringLiteral("Ж"), 66) + QStringLiteral("😀") + times(QStringLiteral("Ж"), 3),
                 Coding::Ucs2, 2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvex::sms
