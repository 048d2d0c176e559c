#include "common/modem/tsms.h"

#include "common/modem/modem_protocol.h"

#include <utility>

namespace halvex::modem {

using platform::SerialError;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::size_t chunkSize = 4096;

QString errorText(const SerialError& error)
{
    return QString::fromStdString(error.what());
}

} // namespace

TSMS::TSMS(ModemSettings settings)
    : settings_(std::move(settings))
{
}

void TSMS::OpenPort(const QString& name)
{
    if (port_.isOpen())
        return;
    const QString portName = name.isEmpty() ? QStringLiteral("COM3") : name;
    try {
        port_.open(portName, platform::serialDevicePath(portName, settings_.portMap));
    } catch (const SerialError& e) {
        throw ModemError(errorText(e));
    }
    lineLost_ = false;
    try {
        // The reply is not judged here (the port scan does that); only a line that
        // has gone makes opening fail.
        SendCommand(QStringLiteral("AT+CMGF=1"), true);
    } catch (const ModemError&) {
        ClosePort();
        throw;
    }
}

void TSMS::OpenDefaultPort()
{
    OpenPort(QString());
}

bool TSMS::IsOpen() const
{
    return port_.isOpen();
}

QByteArray TSMS::SendCommand(const QString& line, bool waitForReply)
{
    if (!port_.isOpen() || lineLost_)
        throw ModemError(QStringLiteral("Unable to write ") + port_.portName());
    try {
        discardStaleInput();
        port_.write(commandBytes(line));
        if (!waitForReply)
            return {};
        return collect(settings_.commandTimeout,
                       [](const QByteArray& reply) { return judgeCommandReply(reply) != Reply::Pending; });
    } catch (const SerialError& e) {
        lineLost_ = true;
        throw ModemError(errorText(e));
    }
}

bool TSMS::SendSms(const QString& number, const QString& text)
{
    if (!port_.isOpen() || lineLost_ || !isSendableNumber(number))
        return false;
    const QByteArray command = sendCommandBytes(number);
    const QByteArray message = messageBytes(text);
    const QByteArray textBytes = sanitiseSmsText(text).toUtf8();
    for (int attempt = 0; attempt < settings_.attempts && !lineLost_; ++attempt) {
        if (attemptSms(command, message, textBytes))
            return true;
    }
    return false;
}

void TSMS::ClosePort()
{
    port_.close();
    lineLost_ = false;
}

bool TSMS::attemptSms(const QByteArray& command, const QByteArray& message, const QByteArray& text)
{
    try {
        discardStaleInput();
        port_.write(command);
        const QByteArray prompt = collect(settings_.promptTimeout, [](const QByteArray& reply) {
            return judgePromptReply(reply) != Reply::Pending;
        });
        if (judgePromptReply(prompt) != Reply::Prompt) {
            // A prompt may still come (late, or after a result that was a late
            // answer to an earlier exchange) and leave the modem taking the next
            // command for the text of a message. The escape abandons that text; a
            // modem at its command line skips it while looking for the next "AT".
            port_.write(QByteArray(1, escape));
            return false;
        }

        const QByteArray textEcho = echoesCommand(prompt, command) ? text : QByteArray();
        port_.write(message);
        const QByteArray answer = collect(settings_.resultTimeout, [&](const QByteArray& reply) {
            return judgeSendReply(reply, textEcho) != Reply::Pending;
        });
        return judgeSendReply(answer, textEcho) == Reply::Accepted;
    } catch (const SerialError&) {
        lineLost_ = true;
        return false;
    }
}

// Reads until `complete` says the reply is whole or the time-out has passed, and
// returns what came; never waits once the answer is in.
QByteArray TSMS::collect(milliseconds timeout, const Judge& complete)
{
    const auto deadline = steady_clock::now() + timeout;
    QByteArray reply;
    while (!complete(reply)) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds::zero())
            break;
        reply += port_.readSome(chunkSize, left);
    }
    return reply;
}

// Leftovers of an earlier exchange (the echo of the line end after Ctrl-Z, an
// answer that came after its time-out) must not be read as the next reply. The
// bound keeps a device that never stops talking from holding us here.
void TSMS::discardStaleInput()
{
    for (int chunk = 0; chunk < 64; ++chunk) {
        if (port_.readSome(chunkSize, milliseconds::zero()).isEmpty())
            return;
    }
}

} // namespace halvex::modem
