#pragma once

#include "platform/registry.h"
#include "platform/serial.h"

#include <QByteArray>
#include <QMap>
#include <QString>
#include <QStringList>

#include <chrono>

namespace halvex::setup {

// The ports tried for a modem, in this order.
const QStringList& scanPortNames();

// The installer's own modem driver: it only looks for a modem. It tries each port of
// the list, keeps the first one whose modem takes "AT+CMGF=1", and notes that port as
// CommPort in the settings key. The port found stays open until ClosePort, so nothing
// else takes it while the wizard runs.
class TSMS {
public:
    // `portMap` maps port names to devices, as the [SerialPorts] section does;
    // `replyTimeout` is how long a reply is read for.
    TSMS(QMap<QString, QString> portMap, platform::Registry registry,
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
    platform::Registry registry_;
    std::chrono::milliseconds replyTimeout_;
    platform::SerialPort port_;
};

} // namespace halvex::setup
