#include "setup/installer/modem_scan.h"

#include "common/modem/modem_protocol.h"

#include <utility>

namespace halvex::setup {

namespace {

constexpr std::size_t kReplyBufferSize = 5121;

} // namespace

TSMS::TSMS(QMap<QString, QString> portMap, std::chrono::milliseconds replyTimeout)
    : portMap_(std::move(portMap)), replyTimeout_(replyTimeout) {}

QString TSMS::ScanPorts() {
    QString result;
    for (const QString& name : scanPortNames()) {
        result = tryPort(name);
        if (result.isEmpty()) break;
    }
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
