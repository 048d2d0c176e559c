// Messages people send, as a modem lists them: the sender, the centre's time, the
// text in each alphabet, and where a part of a long text belongs.
#include "common/sms/deliver_pdu.h"
#include "tests/support/simulated_modem.h"

#include <gtest/gtest.h>

namespace halvex::sms {
namespace {

using testing::DeliverOptions;
using testing::SimulatedModem;

// A message as a real phone sent it, from the well-known worked example: "How are
// you?" from +31641600986, stamped 2002-08-26 19:37:41 (its zone octet, 08, has
// only the sign bit set: no offset).
TEST(DeliverPdu, DecodesAMessageAsARealNetworkSentIt) {
    const auto sms = decodeDeliverPdu("07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07");
    ASSERT_TRUE(sms);
    EXPECT_EQ(sms->sender, QStringLiteral("+31641600986"));
    EXPECT_EQ(sms->text, QStringLiteral("How are you?"));
    EXPECT_EQ(sms->sentAt, QDateTime(QDate(2002, 8, 26), QTime(19, 37, 41), Qt::UTC));
    EXPECT_FALSE(sms->part);
    EXPECT_TRUE(sms->problem.isEmpty());
}

TEST(DeliverPdu, ReadsEveryAlphabetAndWhereEachPartBelongs) {
    struct Case {
        const char* name;
        QString sender;
        QString text;
        DeliverOptions options;
        std::optional<Concatenation> part;
    };
    const QString greek = QStringLiteral("Καλημέρα, Ελένη 😀");
    const QString long7 = QString(150, u'x') + QStringLiteral("€[]");
    const Case cases[] = {
        {"plain", "+447700900123", "Hello Ann", {}, {}},
        {"national sender", "07700900123", "ok", {}, {}},
        {"extension table", "+447700900123", "Price: 5€ {net} [a|b] ~^\\", {}, {}},
        {"UCS-2 with a surrogate pair", "+306900000001", greek, {}, {}},
        {"empty text", "+447700900123", "", {}, {}},
        {"alphanumeric sender", "BANK", "Your code is 1234", {}, {}},
        {"part, 8-bit reference", "+447700900123", long7, {std::array{200, 3, 2}, false, -1, {}}, Concatenation{200, 3, 2}},
        {"part, 16-bit reference", "+447700900123", "tail", {std::array{0x1234, 2, 2}, true, -1, {}}, Concatenation{0x1234, 2, 2}},
        {"UCS-2 part", "+306900000001", greek, {std::array{7, 2, 1}, false, -1, {}}, Concatenation{7, 2, 1}},
        // A header that says part 3 of 2 joins nothing: the part stands alone.
        {"impossible part", "+447700900123", "odd", {std::array{7, 2, 3}, false, -1, {}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto sms = decodeDeliverPdu(SimulatedModem::deliverPdu(c.sender, c.text, c.options));
        ASSERT_TRUE(sms);
        EXPECT_EQ(sms->sender, c.sender);
        EXPECT_EQ(sms->text, c.text);
        EXPECT_TRUE(sms->problem.isEmpty()) << sms->problem.toStdString();
        ASSERT_EQ(sms->part.has_value(), c.part.has_value());
        if (c.part) {
            EXPECT_EQ(sms->part->reference, c.part->reference);
            EXPECT_EQ(sms->part->total, c.part->total);
            EXPECT_EQ(sms->part->sequence, c.part->sequence);
        }
    }
}

// A text that cannot be read still names its sender, and says why; what is no
// received message at all, or too broken to name a sender, is nullopt.
TEST(DeliverPdu, SaysWhyATextCannotBeRead) {
    struct Case {
        const char* name;
        int dcs;
        const char* problem;
    };
    const Case cases[] = {
        {"8-bit data", 0x04, "8-bit data, not a text (coding 0x04)"},
        {"compressed", 0x20, "the text is compressed (coding 0x20)"},
        {"reserved coding group", 0x80, "an unknown coding (coding 0x80)"},
        {"reserved alphabet", 0x0C, "an unknown coding (coding 0x0C)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeliverOptions options;
        options.dcs = c.dcs;
        const auto sms = decodeDeliverPdu(SimulatedModem::deliverPdu("+447700900123", "data", options));
        ASSERT_TRUE(sms);
        EXPECT_EQ(sms->sender, QStringLiteral("+447700900123"));
        EXPECT_EQ(sms->problem, QString::fromLatin1(c.problem));
    }
    const QByteArray whole = SimulatedModem::deliverPdu("+447700900123", "Hello there");
    const auto cut = decodeDeliverPdu(whole.left(whole.size() - 4));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->problem, QStringLiteral("the text is cut short"));
    EXPECT_FALSE(decodeDeliverPdu(SimulatedModem::statusReportPdu(5, "+447700900123", 0)));
    EXPECT_FALSE(decodeDeliverPdu("00"));
    EXPECT_FALSE(decodeDeliverPdu("zz"));
}

} // namespace
} // namespace halvex::sms
