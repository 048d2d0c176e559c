#include "common/modem/modem_errors.h"

#include <gtest/gtest.h>

namespace halvex::modem {
namespace {

struct RefusalCase {
    const char* name;
    QByteArray line;
    RefusalKind kind;
    const char* text;   // Refusal::text()
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.line.toStdString(); }

class ClassifyRefusalTest : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ClassifyRefusalTest, SortsTheLine)
{
    const RefusalCase& c = GetParam();
    const auto refusal = classifyRefusal(c.line);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->kind, c.kind);
    EXPECT_EQ(refusal->line, c.line);
    EXPECT_EQ(refusal->text().toStdString(), c.text);
}

using enum RefusalKind;

INSTANTIATE_TEST_SUITE_P(
    ModemErrors, ClassifyRefusalTest,
    ::testing::Values(
        // The network's causes.
        RefusalCase{"CmsUnassignedNumber", "+CMS ERROR: 1", Message, "+CMS ERROR: 1 (unassigned (unallocated) number)"},
        RefusalCase{"CmsCallBarred", "+CMS ERROR: 10", Message, "+CMS ERROR: 10 (call barred)"},
        RefusalCase{"CmsUnknownSubscriber", "+CMS ERROR: 30", Message, "+CMS ERROR: 30 (unknown subscriber)"},
        RefusalCase{"CmsInvalidMandatory", "+CMS ERROR: 96", Message, "+CMS ERROR: 96 (invalid mandatory information)"},
        RefusalCase{"CmsNoCredit", "+CMS ERROR: 8", Modem, "+CMS ERROR: 8 (operator determined barring)"},
        RefusalCase{"CmsNotSubscribed", "+CMS ERROR: 50", Modem, "+CMS ERROR: 50 (requested facility not subscribed)"},
        RefusalCase{"CmsDestinationOut", "+CMS ERROR: 27", Temporary, "+CMS ERROR: 27 (destination out of service)"},
        RefusalCase{"CmsNetworkOutOfOrder", "+CMS ERROR: 38", Temporary, "+CMS ERROR: 38 (network out of order)"},
        RefusalCase{"CmsCongestion", "+CMS ERROR: 42", Temporary, "+CMS ERROR: 42 (congestion)"},
        // The service centre's causes.
        RefusalCase{"CmsInvalidSmeAddress", "+CMS ERROR: 195", Message, "+CMS ERROR: 195 (invalid SME address)"},
        RefusalCase{"CmsNoScSubscription", "+CMS ERROR: 193", Modem, "+CMS ERROR: 193 (no SC subscription)"},
        RefusalCase{"CmsScBusy", "+CMS ERROR: 192", Temporary, "+CMS ERROR: 192 (SC busy)"},
        // The modem's own.
        RefusalCase{"CmsInvalidPdu", "+CMS ERROR: 304", Message, "+CMS ERROR: 304 (invalid PDU mode parameter)"},
        RefusalCase{"CmsSimPin", "+CMS ERROR: 311", Modem, "+CMS ERROR: 311 (SIM PIN required)"},
        RefusalCase{"CmsNoNetwork", "+CMS ERROR: 331", Modem, "+CMS ERROR: 331 (no network service)"},
        RefusalCase{"CmsNoSmsc", "+CMS ERROR: 330", Modem, "+CMS ERROR: 330 (SMSC address unknown)"},
        RefusalCase{"CmsSimBusy", "+CMS ERROR: 314", Temporary, "+CMS ERROR: 314 (SIM busy)"},
        RefusalCase{"CmsNetworkTimeout", "+CMS ERROR: 332", Temporary, "+CMS ERROR: 332 (network timeout)"},
        RefusalCase{"CmsUnknownError", "+CMS ERROR: 500", Temporary, "+CMS ERROR: 500 (unknown error)"},
        RefusalCase{"CmsUnlistedCode", "+CMS ERROR: 999", Temporary, "+CMS ERROR: 999"},
        // +CME: the same numbers mean other things.
        RefusalCase{"CmeDialStringTooLong", "+CME ERROR: 26", Message, "+CME ERROR: 26 (dial string too long)"},
        RefusalCase{"CmeSimNotInserted", "+CME ERROR: 10", Modem, "+CME ERROR: 10 (SIM not inserted)"},
        RefusalCase{"CmePhoneFailure", "+CME ERROR: 0", Modem, "+CME ERROR: 0 (phone failure)"},
        RefusalCase{"CmeEmergencyOnly", "+CME ERROR: 32", Modem, "+CME ERROR: 32 (network not allowed - emergency calls only)"},
        RefusalCase{"CmeSimBusy", "+CME ERROR: 14", Temporary, "+CME ERROR: 14 (SIM busy)"},
        RefusalCase{"CmeUnknown", "+CME ERROR: 100", Temporary, "+CME ERROR: 100 (unknown)"},
        RefusalCase{"CmeUnlistedCode", "+CME ERROR: 262", Temporary, "+CME ERROR: 262"},
        // Verbose: the text is matched whatever its case, and not repeated.
        RefusalCase{"VerboseCms", "+CMS ERROR: Unassigned (unallocated) number", Message,
                    "+CMS ERROR: Unassigned (unallocated) number"},
        RefusalCase{"VerboseCme", "+CME ERROR: SIM PIN required", Modem, "+CME ERROR: SIM PIN required"},
        RefusalCase{"VerboseCmsNetwork", "+CMS ERROR: NETWORK TIMEOUT", Temporary, "+CMS ERROR: NETWORK TIMEOUT"},
        RefusalCase{"VerboseOfTheModemsOwn", "+CMS ERROR: Low battery", Temporary, "+CMS ERROR: Low battery"},
        RefusalCase{"BareError", "ERROR", Temporary, "ERROR"},
        RefusalCase{"LineEndKeptInTheLine", "+CMS ERROR: 38\r\n", Temporary, "+CMS ERROR: 38 (network out of order)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ModemErrors, MeaningIsTheStandardOneOrTheModemsWording)
{
    EXPECT_EQ(classifyRefusal("+CMS ERROR: 38")->meaning.toStdString(), "network out of order");
    EXPECT_EQ(classifyRefusal("+CMS ERROR: Low battery")->meaning.toStdString(), "Low battery");
    EXPECT_TRUE(classifyRefusal("+CMS ERROR: 999")->meaning.isEmpty());
    EXPECT_TRUE(classifyRefusal("ERROR")->meaning.isEmpty());
}

TEST(ModemErrors, LinesThatAreNoError)
{
    for (const char* line : {"OK", "+CMGS: 5", "", "> ", "+CMTI: \"SM\",3", "NO CARRIER", "ERRORS", "+CMS ERRORS: 1"})
        EXPECT_FALSE(classifyRefusal(line)) << line;
}

} // namespace
} // namespace halvex::modem
