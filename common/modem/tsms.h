#pragma once

#include "common/modem/modem_protocol.h"
#include "platform/serial.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>

namespace halvex::modem {

// Opening the modem failed; the text says which step, e.g. "Unable to open COM3".
class ModemError : public std::runtime_error {
public:
    explicit ModemError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

struct ModemSettings {
    QMap<QString, QString> portMap;                   // port name -> device, as in [SerialPorts]
    std::chrono::milliseconds commandTimeout{3000};   // for the reply to SendCommand
    std::chrono::milliseconds promptTimeout{5000};    // for the "> " after AT+CMGS
    std::chrono::milliseconds resultTimeout{30000};   // for the answer to a message's text
    int attempts = 6;                                 // per message, before giving it up
};

// What became of a message handed to the modem.
enum class SendOutcome {
    Accepted,   // every part was taken
    Refused,    // the modem said no (or never asked for the text): safe to try again
    Unknown,    // the text went out but no answer came in time: it may have been sent
    NoPduMode,  // the text needs PDU mode, which this modem does not offer
    LineLost,   // the port has gone
};

struct SendReport {
    SendOutcome outcome = SendOutcome::Refused;
    int partsAccepted = 0;   // of the whole text, counting those accepted before this call
    int parts = 1;
};

// The GSM modem on a serial port, sending messages in text mode.
class TSMS {
public:
    explicit TSMS(ModemSettings settings = {});

    TSMS(const TSMS&) = delete;
    TSMS& operator=(const TSMS&) = delete;

    // Opens the port ("COM3" if `name` is empty) exclusively and switches the modem
    // to text mode. Does nothing if a port is open already. Throws ModemError.
    void OpenPort(const QString& name);
    void OpenDefaultPort();
    bool IsOpen() const;

    // Writes `line` and, if asked to, returns the reply up to its result code or
    // prompt, or what came before the command time-out. Throws ModemError if the
    // port is not open or the line has gone.
    QByteArray SendCommand(const QString& line, bool waitForReply);

    // True once the modem has accepted the whole message (see SendMessage).
    bool SendSms(const QString& number, const QString& text);

    // Sends a text (sanitised first, see sanitiseSmsText): in text mode where text
    // mode carries it unchanged as one SMS, else in PDU mode, as several parts when
    // it is long; the modem is put back in text mode afterwards. Parts before
    // `partsAlreadyAccepted` are skipped; `reference` ties the parts together and
    // must be the same whenever the same text is resumed. `partAccepted` hears
    // each part the modem takes, with the count so far.
    //
    // An attempt is repeated (up to the configured number) only when the modem
    // refused it or never asked for the text. Once the text has gone out, only an
    // answer decides: "+CMGS: <n>" alone is acceptance; no answer in time is
    // Unknown, and the modem is brought back to a known state before the next
    // exchange, so that a late answer is never taken for the next message's.
    SendReport SendMessage(const QString& number, const QString& text, int partsAlreadyAccepted = 0,
                           int reference = 0, const std::function<void(int)>& partAccepted = {});

    void ClosePort();

private:
    SendOutcome sendWithAttempts(const QByteArray& command, const QByteArray& message, const QByteArray& echo);
    SendOutcome attemptOnce(const QByteArray& command, const QByteArray& message, const QByteArray& echo);
    // Reads into `reader` until it has a verdict or the time-out has passed.
    void collect(ReplyReader& reader, std::chrono::milliseconds timeout);
    bool recover();
    void drainUntilQuiet();
    bool pduModeOffered();
    void discardStaleInput();

    ModemSettings settings_;
    platform::SerialPort port_;
    // Set once a read or write has failed: the modem was unplugged or the line
    // dropped, and waiting on it again would only burn the time-outs.
    bool lineLost_ = false;
    // An answer may still be on its way: wait it out before anything else is sent.
    bool answerOutstanding_ = false;
    std::optional<bool> pduMode_;   // asked once per opening
};

} // namespace halvex::modem
