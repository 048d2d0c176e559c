#include "common/sms/deliver_pdu.h"

#include "common/sms/pdu_reader.h"
#include "common/sms/sms_pdu.h"

namespace halvex::sms {

namespace {

constexpr int kDeliverType = 0;
constexpr int kHeaderIndicator = 0x40;   // TP-UDHI
constexpr int kConcat8 = 0x00;
constexpr int kConcat16 = 0x08;

enum class Alphabet { Gsm7, Eight, Ucs2, Unknown };

struct DataCoding {
    Alphabet alphabet = Alphabet::Unknown;
    bool compressed = false;
};

// TP-DCS (3GPP TS 23.038, 4): the coding groups that say an alphabet.
DataCoding codingOf(int dcs)
{
    const int group = dcs >> 4;
    auto byBits = [](int bits) {
        switch (bits) {
        case 0: return Alphabet::Gsm7;
        case 1: return Alphabet::Eight;
        case 2: return Alphabet::Ucs2;
        default: return Alphabet::Unknown;
        }
    };
    if (group <= 0x7)   // general data coding, with or without automatic deletion
        return {byBits((dcs >> 2) & 0x03), (dcs & 0x20) != 0};
    if (group == 0xC || group == 0xD)   // message waiting, discard or store
        return {Alphabet::Gsm7, false};
    if (group == 0xE)
        return {Alphabet::Ucs2, false};
    if (group == 0xF)
        return {(dcs & 0x04) ? Alphabet::Eight : Alphabet::Gsm7, false};
    return {Alphabet::Unknown, false};
}

// The concatenation element of a user data header, if any; other elements are
// skipped. A malformed or impossible one is ignored: the part is then read as a
// message of its own rather than joined to strangers.
std::optional<Concatenation> concatenationIn(const QByteArray& header)
{
    qsizetype i = 0;
    while (i + 2 <= header.size()) {
        const int id = quint8(header[i]);
        const int length = quint8(header[i + 1]);
        const QByteArray data = header.mid(i + 2, length);
        i += 2 + length;
        if (data.size() != length)
            break;
        Concatenation c;
        if (id == kConcat8 && length == 3)
            c = {quint8(data[0]), quint8(data[1]), quint8(data[2])};
        else if (id == kConcat16 && length == 4)
            c = {quint8(data[0]) << 8 | quint8(data[1]), quint8(data[2]), quint8(data[3])};
        else
            continue;
        if (c.total >= 2 && c.sequence >= 1 && c.sequence <= c.total)
            return c;
        return std::nullopt;
    }
    return std::nullopt;
}

QString ucs2Text(const QByteArray& octets)
{
    QString text;
    text.reserve(octets.size() / 2);
    for (qsizetype i = 0; i + 1 < octets.size(); i += 2)
        text.append(QChar(char16_t(quint8(octets[i]) << 8 | quint8(octets[i + 1]))));
    return text;
}

} // namespace

std::optional<ReceivedSms> decodeDeliverPdu(const QByteArray& hexPdu)
{
    auto pdu = openPdu(hexPdu, kDeliverType);
    if (!pdu)
        return std::nullopt;
    Reader& reader = pdu->reader;
    const int firstOctet = pdu->firstOctet;
    const auto sender = readAddress(reader);
    const auto protocol = reader.octet();
    const auto dcs = reader.octet();
    if (!sender || !protocol || !dcs)
        return std::nullopt;
    ReceivedSms sms;
    sms.sender = *sender;
    const auto stamp = readStamp(reader);
    const auto length = reader.octet();
    if (!stamp || !length) {
        sms.problem = QStringLiteral("the message ends before its text");
        return sms;
    }
    sms.sentAt = *stamp;
    const DataCoding coding = codingOf(*dcs);
    const bool hasHeader = (firstOctet & kHeaderIndicator) != 0;
    const QByteArray data = reader.rest();
    QByteArray header;
    if (hasHeader) {
        const int headerLength = data.isEmpty() ? -1 : quint8(data[0]);
        if (headerLength < 0 || headerLength + 1 > data.size()) {
            sms.problem = QStringLiteral("its user data header is cut short");
            return sms;
        }
        header = data.mid(1, headerLength);
        sms.part = concatenationIn(header);
    }
    const int headerOctets = hasHeader ? int(header.size()) + 1 : 0;
    const QString dcsText = QStringLiteral("coding 0x%1").arg(QString::number(*dcs, 16).toUpper().rightJustified(2, u'0'));
    if (coding.compressed) {
        sms.problem = QStringLiteral("the text is compressed (%1)").arg(dcsText);
        return sms;
    }
    switch (coding.alphabet) {
    case Alphabet::Gsm7: {
        // The length counts septets, the header's among them; the text starts on the
        // septet boundary after the header.
        const int headerSeptets = (headerOctets * 8 + 6) / 7;
        const QByteArray septets = unpackSeptets(data, *length);
        if (septets.size() < *length || *length < headerSeptets) {
            sms.problem = QStringLiteral("the text is cut short");
            return sms;
        }
        sms.text = fromGsmSeptets(septets.mid(headerSeptets));
        return sms;
    }
    case Alphabet::Ucs2: {
        if (*length > data.size() || (*length - headerOctets) % 2 != 0 || *length < headerOctets) {
            sms.problem = QStringLiteral("the text is cut short");
            return sms;
        }
        sms.text = ucs2Text(data.mid(headerOctets, *length - headerOctets));
        return sms;
    }
    case Alphabet::Eight:
        sms.problem = QStringLiteral("8-bit data, not a text (%1)").arg(dcsText);
        return sms;
    case Alphabet::Unknown:
        break;
    }
    sms.problem = QStringLiteral("an unknown coding (%1)").arg(dcsText);
    return sms;
}

} // namespace halvex::sms
