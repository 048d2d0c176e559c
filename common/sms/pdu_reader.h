#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>
#include <utility>

namespace halvex::sms {

// The pieces every PDU a modem hands over is made of (3GPP TS 23.040, 9.1.2):
// addresses, time stamps, octets read front to back.

// The octets of a PDU's hex, strictly: QByteArray::fromHex skips what is no hex
// digit, and a line cut or garbled on the way must not decode as something else.
std::optional<QByteArray> octetsOf(const QByteArray& hexPdu);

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
        if (count < 0 || count > octets_.size() - pos_)
            return std::nullopt;
        const QByteArray part = octets_.mid(pos_, count);
        pos_ += count;
        return part;
    }

    QByteArray rest() const { return octets_.mid(pos_); }

private:
    QByteArray octets_;
    qsizetype pos_ = 0;
};

// The PDU's first octet, past the service centre's address that modems put first.
std::optional<int> firstOctetOf(Reader& reader);

// A PDU of TP-MTI `type` read up to past its first octet (which comes with it);
// nullopt for bad hex, a PDU cut short, or another type.
struct OpenedPdu {
    Reader reader;
    int firstOctet = 0;
};
std::optional<OpenedPdu> openPdu(const QByteArray& hexPdu, int type);

// An address: its length in semi-octets, the type of address, the semi-octets. An
// international number comes with its "+"; an alphanumeric one as its text.
std::optional<QString> readAddress(Reader& reader);

// A time stamp of seven octets as UTC; an invalid QDateTime where a field is out of
// range (the rest of the PDU still holds); nullopt when the octets run out.
std::optional<QDateTime> readStamp(Reader& reader);

} // namespace halvex::sms
