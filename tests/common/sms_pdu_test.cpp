#include "common/sms/sms_pdu.h"

#include <gtest/gtest.h>

namespace halvex::sms {
namespace {

QString s(const char* utf8) { return QString::fromUtf8(utf8); }
QByteArray hex(const QByteArray& bytes) { return bytes.toHex().toUpper(); }

// Packing done the slow way: a string of bits, least significant first.
QByteArray packByBits(const QByteArray& septets, int fill)
{
    std::vector<int> bits(std::size_t(fill), 0);
    for (const char c : septets)
        for (int b = 0; b < 7; ++b)
            bits.push_back((c >> b) & 1);
    QByteArray out;
    for (std::size_t i = 0; i < bits.size(); i += 8) {
        int octet = 0;
        for (std::size_t b = 0; b < 8 && i + b < bits.size(); ++b)
            octet |= bits[i + b] << b;
        out.append(char(octet));
    }
    return out;
}

TEST(SmsPdu, SeptetPackingAtEveryLengthAndOffset)
{
    EXPECT_EQ(hex(packSeptets("hellohello")), QByteArray("E8329BFD4697D9EC37"));
    EXPECT_EQ(hex(packSeptets(QByteArray(8, 0x7F))), QByteArray("FFFFFFFFFFFFFF"));
    EXPECT_EQ(hex(packSeptets("a", 1)), QByteArray("C2"));
    QByteArray septets;
    for (int length = 0; length <= 17; ++length) {
        for (int fill = 0; fill <= 6; ++fill) {
            SCOPED_TRACE(::testing::Message() << length << " septets after " << fill << " fill bits");
            EXPECT_EQ(hex(packSeptets(septets, fill)), hex(packByBits(septets, fill)));
        }
        EXPECT_EQ(unpackSeptets(packSeptets(septets), int(septets.size())), septets);
        septets.append(char((length * 37 + 11) & 0x7F));
    }
}

TEST(SmsPdu, GsmAlphabetAndExtensionTable)
{
    EXPECT_EQ(toGsmSeptets(s("@£$¥èΔ_ÄÖÑÜ§¿äöñüà")),
              QByteArray::fromHex("00010203041011 5B5C5D5E5F60 7B7C7D7E7F"));
    EXPECT_EQ(toGsmSeptets(s("€[]{}~\\^|")), QByteArray::fromHex("1B65 1B3C 1B3E 1B28 1B29 1B3D 1B2F 1B14 1B40"));
    EXPECT_EQ(toGsmSeptets(s("Hi 9")), QByteArray("Hi 9"));
    for (const QString& text : {s("Ж"), s("ë"), s("😀"), s("漢"), s("\x1b"), s("`")})
        EXPECT_FALSE(toGsmSeptets(text)) << text.toStdString();

    const QString both = s("@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞÆæßÉ !\"#¤%&'()*+,-./09:;<=>?¡AZÄÖÑÜ§¿azäöñüà€[]{}~\\^|\f");
    EXPECT_EQ(fromGsmSeptets(toGsmSeptets(both).value()).toStdString(), both.toStdString());
    // An escape before a code the extension table lacks reads as the code alone.
    EXPECT_EQ(fromGsmSeptets(QByteArray::fromHex("1B41 1B")).toStdString(), "A");
}

TEST(SmsPdu, TextModeOnlyForOneLineOfCharactersCodedAlikeInGsmAndIra)
{
    EXPECT_TRUE(isTextModeSafe(s("Hello, World! 10:30 (ok) #1 %&*+-./;<=>?")));
    for (const QString& text : {s("a@b"), s("$5"), s("a_b"), s("[x]"), s("{x}"), s("~"), s("é"), s("€"),
                                s("a\nb"), s("a\rb"), s("ok\r\n")})
        EXPECT_FALSE(isTextModeSafe(text)) << text.toStdString();
}

struct PduCase {
    const char* name;
    const char* number;
    const char* text;
    Coding coding;
    std::optional<Concatenation> concatenation;
    QByteArray hex;
    int length;
};

class KnownPduTest : public ::testing::TestWithParam<PduCase> {};

TEST_P(KnownPduTest, BuildsTheKnownPdu)
{
    const PduCase& c = GetParam();
    const SubmitPdu pdu = buildSubmitPdu(s(c.number), s(c.text), c.coding, c.concatenation);
    EXPECT_EQ(pdu.hex, c.hex);
    EXPECT_EQ(pdu.tpduLength, c.length);
    EXPECT_EQ(pdu.hex.size(), 2 + 2 * c.length);
}

INSTANTIATE_TEST_SUITE_P(
    Pdus, KnownPduTest,
    ::testing::Values(
        PduCase{"Gsm7International", "+46708251358", "hellohello", Coding::Gsm7, std::nullopt,
                "0001000B916407281553F800000AE8329BFD4697D9EC37", 22},
        PduCase{"Ucs2National", "555", "Жa", Coding::Ucs2, std::nullopt, "000100038155F500080404160061", 13},
        PduCase{"Gsm7Extension", "555", "€", Coding::Gsm7, std::nullopt, "000100038155F50000029B32", 11},
        PduCase{"Gsm7ConcatenatedPart", "555", "a", Coding::Gsm7, Concatenation{0xAB, 2, 1},
                "004100038155F5000008050003AB0201C2", 16},
        PduCase{"Ucs2ConcatenatedPart", "555", "😀", Coding::Ucs2, Concatenation{7, 3, 3},
                "004100038155F500080A050003070303D83DDE00", 19}),
    [](const auto& info) { return std::string(info.param.name); });

struct SplitCase {
    const char* name;
    QString text;
    Coding coding;
    std::vector<qsizetype> partSizes;   // in UTF-16 units
};

class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, CutsAtTheBorders)
{
    const SplitCase& c = GetParam();
    const PartPlan plan = planParts(c.text);
    EXPECT_EQ(plan.coding, c.coding);
    const QStringList parts = splitParts(c.text, c.coding == Coding::TextMode ? Coding::Gsm7 : c.coding);
    std::vector<qsizetype> sizes;
    for (const QString& p : parts)
        sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.partSizes);
    EXPECT_EQ(plan.parts, int(parts.size()));
    EXPECT_EQ(parts.join(QString()), c.text);
}

QString times(const char* unit, int n) { return s(unit).repeated(n); }

INSTANTIATE_TEST_SUITE_P(
    Borders, SplitTest,
    ::testing::Values(
        SplitCase{"Empty", QString(), Coding::TextMode, {0}},
        SplitCase{"Plain160", times("a", 160), Coding::TextMode, {160}},
        SplitCase{"Gsm160", times("@", 160), Coding::Gsm7, {160}},
        SplitCase{"Gsm161", times("@", 161), Coding::Gsm7, {153, 8}},
        SplitCase{"Gsm306", times("@", 306), Coding::Gsm7, {153, 153}},
        SplitCase{"Gsm307", times("@", 307), Coding::Gsm7, {153, 153, 1}},
        SplitCase{"Plain161", times("a", 161), Coding::Gsm7, {153, 8}},
        SplitCase{"Euro80", times("€", 80), Coding::Gsm7, {80}},
        SplitCase{"Euro81", times("€", 81), Coding::Gsm7, {76, 5}},
        SplitCase{"EscapeAt152", times("@", 152) + s("€") + times("@", 9), Coding::Gsm7, {152, 10}},
        SplitCase{"EscapeAt151", times("@", 151) + s("€") + times("@", 9), Coding::Gsm7, {152, 9}},
        SplitCase{"Ucs70", times("Ж", 70), Coding::Ucs2, {70}},
        SplitCase{"Ucs71", times("Ж", 71), Coding::Ucs2, {67, 4}},
        SplitCase{"Ucs134", times("Ж", 134), Coding::Ucs2, {67, 67}},
        SplitCase{"Ucs135", times("Ж", 135), Coding::Ucs2, {67, 67, 1}},
        SplitCase{"Ucs68", times("漢", 68), Coding::Ucs2, {68}},
        SplitCase{"SurrogateAt66", times("Ж", 66) + s("😀") + times("Ж", 3), Coding::Ucs2, {66, 5}},
        SplitCase{"SurrogateAt65", times("Ж", 65) + s("😀") + times("Ж", 4), Coding::Ucs2, {67, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmsPdu, PartsOfATextShareTheirReferenceAndCountFromOne)
{
    const auto pdus = submitPdus("555", times("a", 200), 300);
    ASSERT_EQ(pdus.size(), 2u);
    EXPECT_TRUE(pdus[0].hex.startsWith("004100038155F50000A0" "0500032C0201"));
    EXPECT_TRUE(pdus[1].hex.startsWith("004100038155F5000036" "0500032C0202"));
    EXPECT_EQ(submitPdus("555", "Hi", 1).size(), 1u);
}

// The status report request is bit 5 of the first octet; the rest of the PDU stays.
TEST(SmsPdu, StatusReportRequestSetsOnlyItsBit)
{
    const auto check = [](const SubmitPdu& plain, const SubmitPdu& requested) {
        ASSERT_EQ(requested.hex.size(), plain.hex.size());
        const int first = plain.hex.mid(2, 2).toInt(nullptr, 16);
        EXPECT_EQ(first & 0x20, 0);
        EXPECT_EQ(requested.hex.mid(2, 2).toInt(nullptr, 16), first | 0x20);
        EXPECT_EQ(requested.hex.left(2), plain.hex.left(2));
        EXPECT_EQ(requested.hex.mid(4), plain.hex.mid(4));
        EXPECT_EQ(requested.tpduLength, plain.tpduLength);
    };
    check(buildSubmitPdu("+46708251358", "hellohello", Coding::Gsm7),
          buildSubmitPdu("+46708251358", "hellohello", Coding::Gsm7, std::nullopt, true));
    EXPECT_TRUE(buildSubmitPdu("555", "a", Coding::Gsm7, std::nullopt, true).hex.startsWith("0021"));

    for (const QString& text : {times("a", 200), times("Ж", 100)}) {
        const auto plain = submitPdus("555", text, 300);
        const auto requested = submitPdus("555", text, 300, true);
        ASSERT_EQ(requested.size(), plain.size());
        for (std::size_t i = 0; i < plain.size(); ++i)
            check(plain[i], requested[i]);
        EXPECT_TRUE(requested[0].hex.startsWith("0061"));   // with the user data header indicator
    }
}

} // namespace
} // namespace halvex::sms
