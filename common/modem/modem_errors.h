#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvex::modem {

// What a refusal of the modem means for the message and for the run. Each kind is
// decided by the code the modem gives (with AT+CMEE=1, numeric codes).
enum class RefusalKind {
    Message,    // this message can never go (invalid number, rejected destination,
                // bad parameters): it leaves the queue as failed
    Modem,      // the modem or the network as a whole cannot send (no SIM, PIN,
                // no network, no credit, modem failure): the run stops, all stays queued
    Temporary,  // worth trying again later (network busy, congestion, unknown error)
};

struct Refusal {
    RefusalKind kind = RefusalKind::Temporary;
    QByteArray line;   // the modem's final line as it came: "+CMS ERROR: 38"
    QString meaning;   // the code's standard meaning, empty when the code has none
    // "+CMS ERROR: 38 (network out of order)", or the line alone without a meaning.
    QString text() const;
};

// Sorts a final result line: "+CMS ERROR: <n>" (3GPP TS 27.005, 3.2.5), "+CME ERROR:
// <n>" (TS 27.007, 9.2), a verbose "+CMS ERROR: <text>", or a bare "ERROR"
// (Temporary, without a meaning). nullopt when the line is no error result.
std::optional<Refusal> classifyRefusal(const QByteArray& line);

} // namespace halvex::modem
