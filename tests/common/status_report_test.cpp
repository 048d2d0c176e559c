#include "common/sms/status_report.h"

#include <gtest/gtest.h>

namespace halvex::sms {
namespace {

QDateTime utc(int y, int mo, int d, int h, int mi, int s) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s), Qt::UTC); }

// Delivered, to an international number, stamped two hours ahead of UTC.
const QByteArray kDelivered =
    "07" "91" "447758100650"     // service centre: 7 octets, international, +447785016005
    "06"                         // SMS-STATUS-REPORT (MTI 10), more messages to send: no
    "2A"                         // TP-MR 42
    "0B" "91" "6407281553F8"     // TP-RA: 11 digits, international, +46708251358
    "62304151906280"             // TP-SCTS 2026-03-14 15:09:26 +02:00
    "62304151900380"             // TP-DT   2026-03-14 15:09:30 +02:00
    "00";                        // TP-ST received by the recipient

// Still trying, to a national number of odd length, stamped five hours behind UTC,
// with no service centre in front.
const QByteArray kPending =
    "00"                         // no service centre address
    "22"                         // SMS-STATUS-REPORT, the report answers a command (TP-SRQ)
    "FF"                         // TP-MR 255
    "05" "81" "5515F2"           // TP-RA: 5 digits, unknown type, 55512
    "5221132203000A"             // TP-SCTS 2025-12-31 22:30:00 -05:00 (sign bit in the zone)
    "5221132253010A"             // TP-DT   2025-12-31 22:35:10 -05:00
    "21";                        // TP-ST recipient busy, still trying

// Given up, at a zone of 5:45 hours, with the optional fields behind TP-ST.
const QByteArray kFailed =
    "07" "91" "447758100650"
    "06"
    "00"                         // TP-MR 0
    "0C" "91" "534875214365"     // TP-RA: 12 digits, international, +358457123456
    "62601021000032"             // TP-SCTS 2026-06-01 12:00:00 +05:45 (23 quarters)
    "62603021000032"             // TP-DT   2026-06-03 12:00:00 +05:45
    "46"                         // TP-ST validity period expired
    "03" "00" "00";              // TP-PI: TP-PID and TP-DCS follow; both 0

// Failed at an alphanumeric recipient, which comes as GSM septets.
const QByteArray kAlphanumeric =
    "00"
    "06"
    "07"                         // TP-MR 7
    "0B" "D0" "C830DB5EC603"     // TP-RA: 11 semi-octets, alphanumeric, "Halvex"
    "62304151906280"
    "62304151906280"
    "41";                        // TP-ST incompatible destination

struct ReportCase {
    const char* name;
    QByteArray hex;
    StatusReport expected;
    DeliveryKind kind;
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class DecodeStatusReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(DecodeStatusReportTest, ReadsEveryField)
{
    const ReportCase& c = GetParam();
    const auto report = decodeStatusReport(c.hex);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->reference, c.expected.reference);
    EXPECT_EQ(report->recipient.toStdString(), c.expected.recipient.toStdString());
    EXPECT_EQ(report->submittedAt, c.expected.submittedAt);
    EXPECT_EQ(report->submittedAt.timeSpec(), Qt::UTC);
    EXPECT_EQ(report->dischargedAt, c.expected.dischargedAt);
    EXPECT_EQ(report->dischargedAt.timeSpec(), Qt::UTC);
    EXPECT_EQ(report->status, c.expected.status);
    EXPECT_EQ(deliveryKind(report->status), c.kind);
    EXPECT_EQ(messageTypeIndicator(c.hex), 2);
}

INSTANTIATE_TEST_SUITE_P(
    StatusReport, DecodeStatusReportTest,
    ::testing::Values(
        ReportCase{"DeliveredInternational", kDelivered,
                   {42, "+46708251358", utc(2026, 3, 14, 13, 9, 26), utc(2026, 3, 14, 13, 9, 30), 0x00},
                   DeliveryKind::Delivered},
        // West of Greenwich the UTC time is later: here it crosses into the new year.
        ReportCase{"PendingNationalBehindUtc", kPending,
                   {255, "55512", utc(2026, 1, 1, 3, 30, 0), utc(2026, 1, 1, 3, 35, 10), 0x21},
                   DeliveryKind::Pending},
        ReportCase{"FailedWithOptionalFields", kFailed,
                   {0, "+358457123456", utc(2026, 6, 1, 6, 15, 0), utc(2026, 6, 3, 6, 15, 0), 0x46},
                   DeliveryKind::Failed},
        ReportCase{"AlphanumericRecipient", kAlphanumeric,
                   {7, "Halvex", utc(2026, 3, 14, 13, 9, 26), utc(2026, 3, 14, 13, 9, 26), 0x41},
                   DeliveryKind::Failed},
        ReportCase{"LowerCaseAndLineEnd", kDelivered.toLower() + "\r\n",
                   {42, "+46708251358", utc(2026, 3, 14, 13, 9, 26), utc(2026, 3, 14, 13, 9, 30), 0x00},
                   DeliveryKind::Delivered}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusReport, AStampOutOfRangeLeavesTheRestOfTheReport)
{
    QByteArray hex = kDelivered;
    hex.replace(hex.indexOf("62304151906280"), 14, "62314151906280");  // month 13
    const auto report = decodeStatusReport(hex);
    ASSERT_TRUE(report);
    EXPECT_FALSE(report->submittedAt.isValid());
    EXPECT_EQ(report->dischargedAt, utc(2026, 3, 14, 13, 9, 30));
    EXPECT_EQ(report->reference, 42);
}

struct RefusedCase {
    const char* name;
    QByteArray hex;
    std::optional<int> type;   // what messageTypeIndicator makes of it
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedPduTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPduTest, IsNoStatusReport)
{
    EXPECT_FALSE(decodeStatusReport(GetParam().hex));
    EXPECT_EQ(messageTypeIndicator(GetParam().hex), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    StatusReport, RefusedPduTest,
    ::testing::Values(
        // An SMS-SUBMIT of our own: "hellohello" to +46708251358.
        RefusedCase{"Submit", "0001000B916407281553F800000AE8329BFD4697D9EC37", 1},
        // An SMS-DELIVER: "hellohello" from +46708251358.
        RefusedCase{"Deliver", "0004" "0B916407281553F8" "0000" "62304151906280" "0AE8329BFD4697D9EC37", 0},
        RefusedCase{"NotHex", QByteArray(kDelivered).replace(20, 1, "G"), std::nullopt},
        RefusedCase{"OddLength", kDelivered + "0", std::nullopt},
        RefusedCase{"Empty", "", std::nullopt},
        RefusedCase{"ServiceCentreOnly", "0791447758100650", std::nullopt},
        RefusedCase{"ServiceCentreCutShort", "0791447758", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StatusReport, EveryCutShortReportIsRefused)
{
    for (const QByteArray& whole : {kDelivered, kPending, kAlphanumeric}) {
        for (qsizetype octets = 0; octets < whole.size() / 2; ++octets) {
            SCOPED_TRACE(whole.left(octets * 2).toStdString());
            EXPECT_FALSE(decodeStatusReport(whole.left(octets * 2)));
        }
    }
}

TEST(StatusReport, StatusKindsByRange)
{
    const std::pair<int, DeliveryKind> cases[] = {
        {0x00, DeliveryKind::Delivered}, {0x02, DeliveryKind::Delivered}, {0x1F, DeliveryKind::Delivered},
        {0x20, DeliveryKind::Pending},   {0x25, DeliveryKind::Pending},   {0x3F, DeliveryKind::Pending},
        {0x40, DeliveryKind::Failed},    {0x49, DeliveryKind::Failed},    {0x65, DeliveryKind::Failed},
        {0x7F, DeliveryKind::Failed},    {0x80, DeliveryKind::Failed},    {0xFF, DeliveryKind::Failed},
    };
    for (const auto& [status, kind] : cases)
        EXPECT_EQ(deliveryKind(status), kind) << std::hex << status;
}

TEST(StatusReport, StatusTexts)
{
    const std::pair<int, const char*> cases[] = {
        {0x00, "received by the recipient"},
        {0x21, "recipient busy"},
        {0x61, "recipient busy"},   // the same cause, once the centre has given up
        {0x44, "quality of service not available"},
        {0x46, "validity period expired"},
        {0x49, "message does not exist"},
        {0x65, "error in recipient"},
        {0x03, "status 0x03"},
        {0x3A, "status 0x3A"},
        {0x66, "status 0x66"},
    };
    for (const auto& [status, text] : cases)
        EXPECT_EQ(deliveryStatusText(status).toStdString(), text) << std::hex << status;
}

} // namespace
} // namespace halvex::sms
