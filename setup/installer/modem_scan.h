#pragma once

#include "platform/serial.h"
#include "setup/installer/install_choices.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>

namespace halvex::setup {

// The installer's own modem driver: it only looks for a modem. It runs in the window,
// as the desktop user whose engine will use the modem, so the ports that user can open
// are the ones tried. It tries each port of scanPortNames(), keeps the first one whose
// modem takes "AT+CMGF=1" (PortName() says which; root's part notes it). The port found
// stays open until ClosePort, so nothing else takes it while the wizard runs.
class TSMS {
public:
    // `portMap` maps port names to devices, as the [SerialPorts] section does;
    // `replyTimeout` is how long a reply is read for.
    explicit TSMS(QMap<QString, QString> portMap,
                  std::chrono::milliseconds replyTimeout = std::chrono::milliseconds(3000));

    TSMS(const TSMS&) = delete;
    TSMS& operator=(const TSMS&) = delete;

    // Empty when a modem answered; else the failure of the last port tried, such as
    // "Unable to open COM10" or "Error initing GSM modem".
    QString ScanPorts();

    // Writes `line` with CR LF and, when asked, reads once for the reply time-out. A
    // failed read leaves `reply` as it was.
    void SendCommand(const QString& line, bool waitForReply, QByteArray& reply);

    void ClosePort();
    bool IsOpen() const { return port_.isOpen(); }
    QString PortName() const { return port_.isOpen() ? port_.portName() : QString(); }

private:
    QString tryPort(const QString& name);

    QMap<QString, QString> portMap_;
    std::chrono::milliseconds replyTimeout_;
    platform::SerialPort port_;
};

} // namespace halvex::setup
