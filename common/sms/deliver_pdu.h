#pragma once

#include "common/sms/sms_pdu.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace halvex::sms {

// SMS-DELIVER (3GPP TS 23.040, 9.2.2.1): a message someone sent to the modem.

struct ReceivedSms {
    QString sender;           // "+" and digits for an international number, else digits;
                              // an alphanumeric sender ("BANK") as its text
    QDateTime sentAt;         // TP-SCTS as UTC; invalid when the centre's stamp is no time
    std::optional<Concatenation> part;   // where the sender's phone split a long text
    QString text;
    // Why the text could not be read (an unknown or binary coding, a compressed text,
    // user data cut short); empty when it was. The sender and time may still hold.
    QString problem;
};

// Decodes a received message from the hex of the whole PDU as a modem lists it
// (service centre address first). nullopt when it is no SMS-DELIVER at all or is
// too broken to name a sender; a message that names its sender but whose text
// cannot be read comes back with `problem` said, never dropped.
std::optional<ReceivedSms> decodeDeliverPdu(const QByteArray& hexPdu);

} // namespace halvex::sms
