#pragma once

#include "platform/serial.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <chrono>
#include <functional>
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

    // True once the modem has accepted the message, within the configured number
    // of attempts. The text is sanitised first (see sanitiseSmsText). False at once
    // if the port is not open, the line has gone, or the number is not sendable.
    bool SendSms(const QString& number, const QString& text);

    void ClosePort();

private:
    using Judge = std::function<bool(const QByteArray&)>;

    bool attemptSms(const QByteArray& command, const QByteArray& message, const QByteArray& text);
    QByteArray collect(std::chrono::milliseconds timeout, const Judge& complete);
    void discardStaleInput();

    ModemSettings settings_;
    platform::SerialPort port_;
    // Set once a read or write has failed: the modem was unplugged or the line
    // dropped, and waiting on it again would only burn the time-outs.
    bool lineLost_ = false;
};

} // namespace halvex::modem
