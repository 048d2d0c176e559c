#include "common/sms/pdu_reader.h"

#include "common/sms/sms_pdu.h"

#include <cctype>

namespace halvex::sms {

namespace {

constexpr int kStampOctets = 7;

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

// A two-digit field of a time stamp, its digits swapped; -1 for a nibble above 9.
int swappedDecimal(int octet)
{
    const int tens = octet & 0x0F;
    const int units = octet >> 4;
    return tens > 9 || units > 9 ? -1 : tens * 10 + units;
}

// A time stamp as UTC: year, month, day, hour, minute, second, then the zone in
// quarter hours ahead of UTC, its sign in bit 3; invalid where a field is out of range.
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

} // namespace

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

std::optional<int> firstOctetOf(Reader& reader)
{
    if (!skipServiceCentre(reader))
        return std::nullopt;
    return reader.octet();
}

std::optional<OpenedPdu> openPdu(const QByteArray& hexPdu, int type)
{
    const auto octets = octetsOf(hexPdu);
    if (!octets)
        return std::nullopt;
    Reader reader(*octets);
    const auto firstOctet = firstOctetOf(reader);
    if (!firstOctet || (*firstOctet & 0x03) != type)
        return std::nullopt;
    return OpenedPdu{std::move(reader), *firstOctet};
}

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

std::optional<QDateTime> readStamp(Reader& reader)
{
    const auto stamp = reader.take(kStampOctets);
    if (!stamp)
        return std::nullopt;
    return stampToUtc(*stamp);
}

} // namespace halvex::sms
