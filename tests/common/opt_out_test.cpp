// Who asked to hear no more, and whether two ways of writing a number reach the
// same phone.
#include "common/opt_out.h"

#include <gtest/gtest.h>

namespace halvex {
namespace {

TEST(OptOut, OnlyAWholeReplyOfOneWordChangesTheList) {
    struct Case {
        const char* text;
        OptChange change;
    };
    const Case cases[] = {
        {"STOP", OptChange::OptOut},          {"stop", OptChange::OptOut},
        {" Stop! ", OptChange::OptOut},       {"stop all", OptChange::OptOut},
        {"STOP-ALL", OptChange::OptOut},      {"Unsubscribe.", OptChange::OptOut},
        {"opt out", OptChange::OptOut},       {"START", OptChange::OptIn},
        {"unstop", OptChange::OptIn},         {"please don't stop", OptChange::None},
        {"stop it", OptChange::None},         {"", OptChange::None},
        {"...", OptChange::None},             {"STOPPED", OptChange::None},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(optChangeOf(QString::fromUtf8(c.text), kDefaultOptOutWords, kDefaultOptInWords), c.change);
    }
    // The operator's own words replace the defaults.
    EXPECT_EQ(optChangeOf(QStringLiteral("Halt"), {QStringLiteral("HALT")}, {}), OptChange::OptOut);
    EXPECT_EQ(optChangeOf(QStringLiteral("stop"), {QStringLiteral("HALT")}, {}), OptChange::None);
}

TEST(OptOut, NumbersAreTheSameOnlyWhenTheyReachTheSamePhone) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"+447700900123", "+447700900123", true},
        {"+447700900123", "00447700900123", true},
        {"+447700900123", "07700900123", true},
        {"+44 7700 900123", "07700-900123", true},
        {"+4512345678", "12345678", true},        // no trunk zero, eight digits
        {"+447700900123", "+337700900123", false},   // two countries
        {"07700900123", "07700900124", false},
        {"+447700900123", "900123", false},       // too short a tail to say
        {"07700900123", "7700900123", false},     // two national forms must be equal
        {"BANK", "bank", true},
        {"BANK", "+447700900123", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(sameNumber(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.same);
        EXPECT_EQ(sameNumber(QString::fromLatin1(c.b), QString::fromLatin1(c.a)), c.same);
    }
}

TEST(OptOut, TheListFindsANumberHoweverItIsWritten) {
    OptOutList list;
    const QDateTime since(QDate(2026, 12, 1), QTime(9, 0));
    list.add(QStringLiteral("+447700900123"), since);
    list.add(QStringLiteral("07700900123"), since.addDays(1));   // the same phone: kept once
    list.add(QStringLiteral("0611223344"), since);
    EXPECT_EQ(list.size(), 2u);
    ASSERT_TRUE(list.find(QStringLiteral("07700 900123")));
    EXPECT_EQ(list.find(QStringLiteral("07700 900123"))->since, since);
    EXPECT_TRUE(list.contains(QStringLiteral("+33611223344")));
    EXPECT_FALSE(list.contains(QStringLiteral("+447700900124")));
    EXPECT_FALSE(list.contains(QStringLiteral("0611223345")));
}

} // namespace
} // namespace halvex
