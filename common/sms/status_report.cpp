#include "common/sms/status_report.h"

#include "common/sms/sms_pdu.h"

#include <cctype>
#include <utility>

namespace halvex::sms {

namespace {

constexpr int kStatusReportType = 2;
constexpr int kStampOctets = 7;

// The octets of a PDU's hex, strictly: QByteArray::fromHex skips what is no hex
// digit, and a line cut or garbled on the way must not decode as something else.
std::optional<QByteArray> octetsOf(const QByteArray& hexPdu)
{
    const QByteArray hex = hexPdu.trimmed();
    if (hex.isEmpty() || hex.size() % 2 != 0)
        return std::nullopt;
    for (const char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    return QByteArray::fromHex(hex);
}

// Reads octets front to back; every read past the end fails the whole PDU.
class Reader {
public:
    explicit Reader(QByteArray octets) : octets_(std::move(octets)) {}

    std::optional<int> octet()
    {
        if (pos_ >= octets_.size())
            return std::nullopt;
        return quint8(octets_[pos_++]);
    }

    std::optional<QByteArray> take(qsizetype count)
    {
        if (count > octets_.size() - pos_)
            return std::nullopt;
        const QByteArray part = octets_.mid(pos_, count);
        pos_ += count;
        return part;
    }

private:
    QByteArray octets_;
    qsizetype pos_ = 0;
};

// The service centre address comes first, its length counted in octets.
bool skipServiceCentre(Reader& reader)
{
    const auto length = reader.octet();
    return length && reader.take(*length);
}

// Semi-octets as the address digits they stand for; 0xF fills an odd count.
QString semiOctetDigits(const QByteArray& octets, int count)
{
    static constexpr char digits[] = "0123456789*#abc";
    QString text;
    for (int i = 0; i < count; ++i) {
        const int octet = quint8(octets[i / 2]);
        const int nibble = i % 2 == 0 ? octet & 0x0F : octet >> 4;
        if (nibble < 0x0F)
            text.append(QLatin1Char(digits[nibble]));
    }
    return text;
}

// An address: its length in semi-octets, the type of address, the semi-octets.
// The centre keeps the number as it was sent, so an alphanumeric one, which
// this system never sends, is decoded for the log rather than refused.
std::optional<QString> readAddress(Reader& reader)
{
    const auto length = reader.octet();
    const auto type = reader.octet();
    if (!length || !type)
        return std::nullopt;
    const auto octets = reader.take((*length + 1) / 2);
    if (!octets)
        return std::nullopt;
    switch (*type & 0x70) {
    case 0x10:  // international
        return QLatin1Char('+') + semiOctetDigits(*octets, *length);
    case 0x50:  // alphanumeric: GSM septets in the space of `length` semi-octets
        return fromGsmSeptets(unpackSeptets(*octets, *length * 4 / 7));
    default:
        return semiOctetDigits(*octets, *length);
    }
}

// A two-digit field of a time stamp, its digits swapped; -1 for a nibble above 9.
int swappedDecimal(int octet)
{
    const int tens = octet & 0x0F;
    const int units = octet >> 4;
    return tens > 9 || units > 9 ? -1 : tens * 10 + units;
}

// A time stamp as UTC: year, month, day, hour, minute, second, then the zone in
// quarter hours ahead of UTC, its sign in bit 3. An invalid QDateTime where a
// field is out of range: the rest of the report still holds.
QDateTime stampToUtc(const QByteArray& stamp)
{
    int fields[6];
    for (int i = 0; i < 6; ++i)
        fields[i] = swappedDecimal(quint8(stamp[i]));
    const int zone = quint8(stamp[6]);
    const int quarters = swappedDecimal(zone & ~0x08);
    const QDate date(2000 + fields[0], fields[1], fields[2]);
    const QTime time(fields[3], fields[4], fields[5]);
    if (!date.isValid() || !time.isValid() || quarters < 0)
        return {};
    const int offsetSeconds = quarters * 15 * 60 * ((zone & 0x08) ? -1 : 1);
    return QDateTime(date, time, Qt::UTC).addSecs(-offsetSeconds);
}

std::optional<QDateTime> readStamp(Reader& reader)
{
    const auto stamp = reader.take(kStampOctets);
    if (!stamp)
        return std::nullopt;
    return stampToUtc(*stamp);
}

} // namespace

DeliveryKind deliveryKind(int status)
{
    if (status >= 0x00 && status <= 0x1F)
        return DeliveryKind::Delivered;
    if (status >= 0x20 && status <= 0x3F)
        return DeliveryKind::Pending;
    // 0x40-0x7F, and a status with the reserved top bit set: nothing says the
    // centre is still trying, so waiting for a further report could last forever.
    return DeliveryKind::Failed;
}

QString deliveryStatusText(int status)
{
    switch (status) {
    case 0x00: return QStringLiteral("received by the recipient");
    case 0x01: return QStringLiteral("forwarded, delivery unconfirmed");
    case 0x02: return QStringLiteral("replaced");
    // Still trying (0x2x) and given up after trying (0x6x) share their causes.
    case 0x20: case 0x60: return QStringLiteral("congestion");
    case 0x21: case 0x61: return QStringLiteral("recipient busy");
    case 0x22: case 0x62: return QStringLiteral("no response from recipient");
    case 0x23: case 0x63: return QStringLiteral("service rejected");
    case 0x24: case 0x64: return QStringLiteral("quality of service not available");
    case 0x25: case 0x65: return QStringLiteral("error in recipient");
    case 0x40: return QStringLiteral("remote procedure error");
    case 0x41: return QStringLiteral("incompatible destination");
    case 0x42: return QStringLiteral("connection rejected by recipient");
    case 0x43: return QStringLiteral("not obtainable");
    case 0x44: return QStringLiteral("quality of service not available");
    case 0x45: return QStringLiteral("no interworking available");
    case 0x46: return QStringLiteral("validity period expired");
    case 0x47: return QStringLiteral("deleted by the sender");
    case 0x48: return QStringLiteral("deleted by the service centre");
    case 0x49: return QStringLiteral("message does not exist");
    default:
        return QStringLiteral("status 0x%1").arg(QString::number(status, 16).toUpper().rightJustified(2, u'0'));
    }
}

namespace {

// The PDU's first octet, past the service centre's address that modems put first.
std::optional<int> firstOctetOf(Reader& reader)
{
    if (!skipServiceCentre(reader))
        return std::nullopt;
    return reader.octet();
}

} // namespace

std::optional<StatusReport> decodeStatusReport(const QByteArray& hexPdu)
{
    const auto octets = octetsOf(hexPdu);
    if (!octets)
        return std::nullopt;
    Reader reader(*octets);
    const auto firstOctet = firstOctetOf(reader);
    if (!firstOctet || (*firstOctet & 0x03) != kStatusReportType)
        return std::nullopt;
    const auto reference = reader.octet();
    if (!reference)
        return std::nullopt;
    const auto recipient = readAddress(reader);
    if (!recipient)
        return std::nullopt;
    const auto submittedAt = readStamp(reader);
    const auto dischargedAt = submittedAt ? readStamp(reader) : std::nullopt;
    const auto status = dischargedAt ? reader.octet() : std::nullopt;
    if (!status)
        return std::nullopt;
    // TP-PI and the optional fields it announces may follow; nothing here needs them.
    return StatusReport{*reference, *recipient, *submittedAt, *dischargedAt, *status};
}

std::optional<int> messageTypeIndicator(const QByteArray& hexPdu)
{
    const auto octets = octetsOf(hexPdu);
    if (!octets)
        return std::nullopt;
    Reader reader(*octets);
    const auto firstOctet = firstOctetOf(reader);
    if (!firstOctet)
        return std::nullopt;
    return *firstOctet & 0x03;
}

} // namespace halvex::sms
