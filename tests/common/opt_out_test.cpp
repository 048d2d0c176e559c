// Who asked to hear no more, and whether two ways of writing a number reach the
// same phone.
#include "messages/opt_out.h"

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

// Sets the region national numbers are read in for one test, and puts back the one
// every test program starts with.
class PhoneRegion {
public:
    explicit PhoneRegion(const QString& region) : before_(phoneRegion()) { setPhoneRegion(region); }
    ~PhoneRegion() { setPhoneRegion(before_); }

private:
    QString before_;
};

TEST(OptOut, NumbersAreTheSameOnlyWhenTheyReachTheSamePhone) {
    struct Case {
        const char* region;
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"GB", "+447700900123", "+447700900123", true},
        {"GB", "+447700900123", "00447700900123", true},
        {"GB", "+447700900123", "07700900123", true},
        {"GB", "+44 7700 900123", "07700-900123", true},
        {"GB", "+44 (0)7700 900123", "07700 900123", true},
        {"GB", "447700900123", "+447700900123", true},     // a spreadsheet dropped the "+"
        {"NL", "447700900123", "+447700900123", true},     // ... in another country too
        {"NL", "+33612345678", "0612345678", false},       // French and Dutch mobiles
        {"NL", "+31612345678", "0612345678", true},
        {"FR", "+33612345678", "0612345678", true},
        {"GB", "+447700900123", "+337700900123", false},   // two countries
        {"GB", "07700900123", "07700900124", false},
        {"GB", "+447700900123", "900123", false},
        {"GB", "BANK", "bank", true},
        {"GB", "BANK", "+447700900123", false},
        {"GB", "", "", false},
        {"", "+447700900123", "00447700900123", true},    // no region: only written
        {"", "+447700900123", "07700900123", false},      // country codes compare
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.region) + ": " + c.a + " / " + c.b);
        const PhoneRegion region(QString::fromLatin1(c.region));
        EXPECT_EQ(sameNumber(QString::fromLatin1(c.a), QString::fromLatin1(c.b)), c.same);
        EXPECT_EQ(sameNumber(QString::fromLatin1(c.b), QString::fromLatin1(c.a)), c.same);
    }
}

TEST(OptOut, AKeyIsTheE164FormOrTheWrittenOne) {
    EXPECT_EQ(numberKey(QStringLiteral("07700 900123"), QStringLiteral("GB")), QStringLiteral("+447700900123"));
    EXPECT_EQ(numberKey(QStringLiteral("0612345678"), QStringLiteral("NL")), QStringLiteral("+31612345678"));
    EXPECT_EQ(numberKey(QStringLiteral("Bank Ltd"), QStringLiteral("GB")), QStringLiteral("BANKLTD"));
    EXPECT_EQ(numberKey(QStringLiteral("12"), QStringLiteral("GB")), QStringLiteral("12"));
}

TEST(OptOut, ARegionIsTwoLettersNamingACountry) {
    EXPECT_TRUE(isKnownPhoneRegion(QStringLiteral("GB")));
    EXPECT_TRUE(isKnownPhoneRegion(QStringLiteral("nl")));
    for (const char* bad : {"", "G", "GBR", "XX", "1A"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(isKnownPhoneRegion(QString::fromLatin1(bad)));
    }
}

TEST(OptOut, TheListFindsANumberHoweverItIsWritten) {
    OptOutList list;
    const QDateTime since(QDate(2026, 12, 1), QTime(9, 0));
    list.add(QStringLiteral("+447700900123"), since);
    list.add(QStringLiteral("07700900123"), since.addDays(1));   // the same phone: kept once
    list.add(QStringLiteral("+33611223344"), since);
    list.add(QStringLiteral("BANK"), since);
    EXPECT_EQ(list.size(), 3u);
    ASSERT_TRUE(list.find(QStringLiteral("07700 900123")));
    EXPECT_EQ(list.find(QStringLiteral("07700 900123"))->since, since);
    EXPECT_TRUE(list.contains(QStringLiteral("447700900123")));
    EXPECT_TRUE(list.contains(QStringLiteral("0033 6 11 22 33 44")));
    EXPECT_TRUE(list.contains(QStringLiteral("bank")));
    EXPECT_FALSE(list.contains(QStringLiteral("+447700900124")));
    EXPECT_FALSE(list.contains(QStringLiteral("0611223344")));   // a British number here
    {
        const PhoneRegion france(QStringLiteral("FR"));
        EXPECT_TRUE(list.contains(QStringLiteral("0611223344")));
    }
}

} // namespace
} // namespace halvex
