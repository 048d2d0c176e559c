#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <optional>

namespace halvex::sms {

// SMS-STATUS-REPORT (3GPP TS 23.040, 9.2.2.3): what the network says became of a
// message the modem sent with a status report requested (TP-SRR).

// TP-ST in three kinds: 0x00-0x1F the transaction is completed (the handset has it),
// 0x20-0x3F the centre is still trying, 0x40-0x7F it has given up. Reserved and
// centre-specific values are sorted by their range.
enum class DeliveryKind { Delivered, Pending, Failed };
DeliveryKind deliveryKind(int status);

// The standard meaning of a TP-ST value, for the log ("unknown subscriber"), or
// "status <hex>" where the value has none.
QString deliveryStatusText(int status);

struct StatusReport {
    int reference = 0;        // TP-MR of the message it reports on, 0..255
    QString recipient;        // TP-RA: "+" and digits for an international number, else digits
                              // (an alphanumeric address as its text)
    QDateTime submittedAt;    // TP-SCTS: when the centre took the message (UTC); invalid
                              // when the centre's stamp is no valid time
    QDateTime dischargedAt;   // TP-DT: when the status came about (UTC); invalid likewise
    int status = 0;           // TP-ST
};

// Decodes a status report from the hex of the whole PDU as a modem lists it
// (service centre address first). nullopt for anything else: another message
// type, bad hex, a PDU cut short.
std::optional<StatusReport> decodeStatusReport(const QByteArray& hexPdu);

// The TP-MTI of a PDU (its service centre address skipped): 0 deliver, 1 submit
// report, 2 status report; nullopt for bad or empty hex.
std::optional<int> messageTypeIndicator(const QByteArray& hexPdu);

} // namespace halvex::sms
