#include "common/modem/tsms.h"

#include "common/modem/modem_protocol.h"
#include "common/sms/sms_pdu.h"

#include <algorithm>

#include <utility>

namespace halvex::modem {

using platform::SerialError;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::size_t chunkSize = 4096;
// How long a modem that has said all it will say stays silent, at least.
constexpr milliseconds kQuietSpell{100};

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
        if (answerOutstanding_)
            recover();
        discardStaleInput();
        port_.write(commandBytes(line));
        if (!waitForReply)
            return {};
        ReplyReader reader(ReplyReader::Expect::Command);
        collect(reader, settings_.commandTimeout);
        return reader.transcript();
    } catch (const SerialError& e) {
        lineLost_ = true;
        throw ModemError(errorText(e));
    }
}

bool TSMS::SendSms(const QString& number, const QString& text)
{
    return SendMessage(number, text).outcome == SendOutcome::Accepted;
}

SendReport TSMS::SendMessage(const QString& number, const QString& text, int partsAlreadyAccepted, int reference,
                             const std::function<void(int)>& partAccepted)
{
    const QString clean = sanitiseSmsText(text);
    const sms::PartPlan plan = sms::planParts(clean);
    SendReport report;
    report.parts = plan.parts;
    report.partsAccepted = std::clamp(partsAlreadyAccepted, 0, plan.parts);
    if (!port_.isOpen() || lineLost_) {
        report.outcome = SendOutcome::LineLost;
        return report;
    }
    if (!isSendableNumber(number) || report.partsAccepted == plan.parts) {
        report.outcome = report.partsAccepted == plan.parts ? SendOutcome::Accepted : SendOutcome::Refused;
        return report;
    }
    try {
        if (answerOutstanding_ && !recover()) {
            report.outcome = SendOutcome::Refused;   // nothing was sent: the modem is not ready
            return report;
        }
        if (plan.coding == sms::Coding::TextMode) {
            const QByteArray textBytes = clean.toUtf8();
            report.outcome = sendWithAttempts(sendCommandBytes(number), messageBytes(clean), textBytes);
            if (report.outcome == SendOutcome::Accepted) {
                report.partsAccepted = 1;
                if (partAccepted)
                    partAccepted(1);
            }
            return report;
        }
        if (!pduModeOffered()) {
            report.outcome = SendOutcome::NoPduMode;
            return report;
        }
        ReplyReader switched(ReplyReader::Expect::Command);
        discardStaleInput();
        port_.write(commandBytes(QStringLiteral("AT+CMGF=0")));
        collect(switched, settings_.commandTimeout);
        if (switched.verdict() != Reply::Accepted) {
            report.outcome = SendOutcome::Refused;
        } else {
            const std::vector<sms::SubmitPdu> pdus = sms::submitPdus(number, clean, reference);
            report.outcome = SendOutcome::Accepted;
            for (std::size_t part = std::size_t(report.partsAccepted); part < pdus.size(); ++part) {
                report.outcome = sendWithAttempts(pduSendCommandBytes(pdus[part].tpduLength),
                                                  pduMessageBytes(pdus[part].hex), pdus[part].hex);
                if (report.outcome != SendOutcome::Accepted)
                    break;
                report.partsAccepted = int(part) + 1;
                if (partAccepted)
                    partAccepted(report.partsAccepted);
            }
        }
        // Back to text mode, after any late answer, for whatever is sent next.
        if (!lineLost_ && (!answerOutstanding_ || recover())) {
            discardStaleInput();
            port_.write(commandBytes(QStringLiteral("AT+CMGF=1")));
            ReplyReader back(ReplyReader::Expect::Command);
            collect(back, settings_.commandTimeout);
        }
    } catch (const SerialError&) {
        lineLost_ = true;
    }
    if (lineLost_ && report.outcome != SendOutcome::Accepted && report.outcome != SendOutcome::Unknown)
        report.outcome = SendOutcome::LineLost;
    return report;
}

void TSMS::ClosePort()
{
    port_.close();
    lineLost_ = false;
    answerOutstanding_ = false;
    pduMode_.reset();
}

SendOutcome TSMS::sendWithAttempts(const QByteArray& command, const QByteArray& message, const QByteArray& echo)
{
    SendOutcome outcome = SendOutcome::Refused;
    for (int attempt = 0; attempt < settings_.attempts && !lineLost_; ++attempt) {
        outcome = attemptOnce(command, message, echo);
        if (outcome != SendOutcome::Refused)
            return outcome;
    }
    return lineLost_ ? SendOutcome::LineLost : outcome;
}

SendOutcome TSMS::attemptOnce(const QByteArray& command, const QByteArray& message, const QByteArray& echo)
{
    try {
        discardStaleInput();
        port_.write(command);
        ReplyReader prompt(ReplyReader::Expect::Prompt);
        collect(prompt, settings_.promptTimeout);
        if (prompt.verdict() != Reply::Prompt) {
            // A prompt may still come (late, or after a result that was a late
            // answer to an earlier exchange) and leave the modem taking the next
            // command for the text of a message. The escape abandons that text; a
            // modem at its command line skips it while looking for the next "AT".
            port_.write(QByteArray(1, escape));
            return SendOutcome::Refused;
        }

        ReplyReader answer(ReplyReader::Expect::Message,
                           echoesCommand(prompt.transcript(), command) ? echo : QByteArray());
        port_.write(message);
        collect(answer, settings_.resultTimeout);
        if (answer.verdict() == Reply::Accepted || answer.referenceSeen())
            return SendOutcome::Accepted;
        if (answer.verdict() == Reply::Rejected)
            return SendOutcome::Refused;
        answerOutstanding_ = true;
        return SendOutcome::Unknown;
    } catch (const SerialError&) {
        lineLost_ = true;
        return SendOutcome::LineLost;
    }
}

// Reads until the reader has a verdict or the time-out has passed; never waits
// once the answer is in. Once a message reference has come, its OK is waited for
// only as long as an ordinary command's answer: the reference alone decides.
void TSMS::collect(ReplyReader& reader, milliseconds timeout)
{
    auto deadline = steady_clock::now() + timeout;
    bool shortened = false;
    while (reader.verdict() == Reply::Pending) {
        if (reader.referenceSeen() && !shortened) {
            deadline = std::min(deadline, steady_clock::now() + settings_.commandTimeout);
            shortened = true;
        }
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds::zero())
            break;
        reader.feed(port_.readSome(chunkSize, left));
    }
}

// After a text whose answer did not come in time: the late answer is waited for
// (within the result time-out), then "AT" is sent until the modem answers OK.
// False when it never does; nothing more is sent then until the port is reopened.
bool TSMS::recover()
{
    ReplyReader late(ReplyReader::Expect::Message);
    collect(late, settings_.resultTimeout);
    // A modem still waiting for a text (it missed our Ctrl-Z) drops it on the escape.
    port_.write(QByteArray(1, escape));
    for (int attempt = 0; attempt < settings_.attempts; ++attempt) {
        discardStaleInput();
        port_.write(commandBytes(QStringLiteral("AT")));
        ReplyReader reply(ReplyReader::Expect::Command);
        collect(reply, settings_.commandTimeout);
        if (reply.verdict() == Reply::Accepted) {
            // That OK may have been the late answer's own; then ours is still on its
            // way. The modem answers "AT" at once, so a short quiet spell settles it.
            drainUntilQuiet();
            answerOutstanding_ = false;
            return true;
        }
    }
    return false;
}

void TSMS::drainUntilQuiet()
{
    const auto giveUp = steady_clock::now() + settings_.commandTimeout;
    while (steady_clock::now() < giveUp && !port_.readSome(chunkSize, kQuietSpell).isEmpty()) {
    }
}

bool TSMS::pduModeOffered()
{
    if (!pduMode_) {
        discardStaleInput();
        port_.write(commandBytes(QStringLiteral("AT+CMGF=?")));
        ReplyReader reply(ReplyReader::Expect::Command);
        collect(reply, settings_.commandTimeout);
        pduMode_ = reply.verdict() == Reply::Accepted && offersPduMode(reply.transcript());
    }
    return *pduMode_;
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
