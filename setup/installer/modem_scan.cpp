#include "setup/installer/modem_scan.h"

#include "common/modem/modem_protocol.h"

#include <utility>

namespace halvex::setup {

namespace {

constexpr std::size_t kReplyBufferSize = 5121;

const QString kSettingsKey = QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler");

} // namespace

const QStringList& scanPortNames() {
    static const QStringList names{QStringLiteral("COM3"), QStringLiteral("COM4"), QStringLiteral("COM1"),
                                   QStringLiteral("COM2"), QStringLiteral("COM5"), QStringLiteral("COM6"),
                                   QStringLiteral("COM7"), QStringLiteral("COM8"), QStringLiteral("COM9"),
                                   QStringLiteral("COM10")};
    return names;
}

TSMS::TSMS(QMap<QString, QString> portMap, platform::Registry registry, std::chrono::milliseconds replyTimeout)
    : portMap_(std::move(portMap)), registry_(std::move(registry)), replyTimeout_(replyTimeout) {}

QString TSMS::ScanPorts() {
    QString result;
    for (const QString& name : scanPortNames()) {
        result = tryPort(name);
        if (result.isEmpty()) break;
    }
    if (!result.isEmpty()) return result;

    // Nobody reads CommPort back, so a store that cannot be written costs nothing.
    if (const auto key = registry_.createKey(kSettingsKey)) key->writeString(QStringLiteral("CommPort"), PortName());
    return result;
}

// Empty when the modem on `name` answered; the port then stays open.
QString TSMS::tryPort(const QString& name) {
    try {
        port_.open(name, platform::serialDevicePath(name, portMap_),
                   platform::SerialTimeouts{replyTimeout_, std::chrono::milliseconds(3000)});
    } catch (const platform::SerialError& e) {
        return QString::fromStdString(e.what());
    }
    QByteArray reply;
    SendCommand(QStringLiteral("AT+CMGF=1"), true, reply);
    if (reply.contains("ERROR") || !reply.contains("OK")) {
        // Only the port that holds the modem is kept.
        ClosePort();
        return QStringLiteral("Error initing GSM modem");
    }
    return {};
}

void TSMS::SendCommand(const QString& line, bool waitForReply, QByteArray& reply) {
    try {
        port_.write(modem::commandBytes(line));
    } catch (const platform::SerialError&) {
        // As with any write, the reply (or its absence) tells whether it went out.
    }
    if (!waitForReply) return;
    try {
        reply = port_.read(kReplyBufferSize);
    } catch (const platform::SerialError&) {
    }
}

void TSMS::ClosePort() { port_.close(); }

} // namespace halvex::setup
