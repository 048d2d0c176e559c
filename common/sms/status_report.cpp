#include "common/sms/status_report.h"

#include "common/sms/pdu_reader.h"

namespace halvex::sms {

namespace {

constexpr int kStatusReportType = 2;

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

std::optional<StatusReport> decodeStatusReport(const QByteArray& hexPdu)
{
    auto pdu = openPdu(hexPdu, kStatusReportType);
    if (!pdu)
        return std::nullopt;
    Reader& reader = pdu->reader;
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
