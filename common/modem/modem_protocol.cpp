#include "common/modem/modem_protocol.h"

#include "common/sms/sms_text.h"

#include <utility>

namespace halvex::modem {

namespace {

bool isErrorResult(const QByteArray& line)
{
    return line == "ERROR" || line.startsWith("+CMS ERROR:") || line.startsWith("+CME ERROR:");
}

// The TP-MR of "+CMGS: <mr>" (text mode may add ",<scts>"); -1 when the line is
// no message reference.
int messageReference(const QByteArray& line)
{
    if (!line.startsWith("+CMGS:"))
        return -1;
    QByteArray reference = line.mid(6).trimmed();
    if (const qsizetype comma = reference.indexOf(','); comma >= 0)
        reference.truncate(comma);
    bool ok = false;
    const int value = reference.toInt(&ok);
    return ok && value >= 0 ? value : -1;
}

} // namespace

bool isSendableNumber(const QString& number)
{
    const QStringView digits = QStringView(number).mid(number.startsWith(u'+') ? 1 : 0);
    if (digits.isEmpty() || digits.size() > 20)
        return false;
    for (const QChar c : digits) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

QByteArray commandBytes(const QString& line)
{
    return line.toUtf8() + "\r\n";
}

QByteArray sendCommandBytes(const QString& number)
{
    const QByteArray address = number.toUtf8();
    if (number.startsWith(u'+'))
        return "AT +CMGS=\"" + address + "\"\r";
    return "AT +CMGS=" + address + "\r";
}

QByteArray messageBytes(const QString& text)
{
    return sms::sanitiseSmsText(text).toUtf8() + ctrlZ + "\r\n";
}

QByteArray pduSendCommandBytes(int tpduLength)
{
    return "AT+CMGS=" + QByteArray::number(tpduLength) + "\r";
}

QByteArray pduMessageBytes(const QByteArray& hexPdu)
{
    return hexPdu + ctrlZ + "\r\n";
}

bool isUnsolicited(const QByteArray& line)
{
    static const char* const prefixes[] = {"RING", "+CRING:", "+CLIP:", "+CMTI:", "+CMT:", "+CDSI:", "+CDS:",
                                           "+CBMI:", "+CBM:", "+CREG:", "+CGREG:", "+CEREG:", "+CUSD:",
                                           "NO CARRIER", "+CIEV:", "+CTZV:", "+QIND:", "^"};
    for (const char* prefix : prefixes) {
        if (line.startsWith(prefix))
            return true;
    }
    return false;
}

bool offersPduMode(const QByteArray& reply)
{
    const qsizetype at = reply.indexOf("+CMGF:");
    if (at < 0)
        return false;
    const qsizetype open = reply.indexOf('(', at);
    const qsizetype close = reply.indexOf(')', open);
    if (open < 0 || close < 0)
        return false;
    // "0", "0,1" or "0-1": a list or range that starts at or covers 0.
    return reply.mid(open + 1, close - open - 1).trimmed().startsWith('0');
}

ReplyReader::ReplyReader(Expect expect, QByteArray textEcho)
    : expect_(expect), textEcho_(std::move(textEcho)), echoDone_(expect != Expect::Message || textEcho_.isEmpty())
{
}

Reply ReplyReader::feed(QByteArrayView bytes)
{
    const qsizetype room = kMaxTranscript - transcript_.size();
    if (room > 0)
        transcript_.append(bytes.first(std::min(room, bytes.size())));
    for (const char byte : bytes) {
        const bool open = verdict_ == Reply::Pending || verdict_ == Reply::Prompt ||
                          (verdict_ == Reply::Accepted && expect_ == Expect::Message && !settled_);
        if (!open)
            break;
        if (echoDone_) {
            answerByte(byte);
            continue;
        }
        // The echo of the text runs up to our Ctrl-Z (the text was sanitised, so the
        // first one is ours). Bytes that are not the next of the text are lines the
        // modem slipped in between: skipped, like the echo itself. Modems that do not
        // echo the Ctrl-Z end their echo with the text's last byte.
        if (byte == ctrlZ) {
            echoDone_ = true;
            ctrlZSeen_ = true;
            line_.clear();
            continue;
        }
        if (echoMatched_ < textEcho_.size() && byte == textEcho_[echoMatched_])
            ++echoMatched_;
        if (echoMatched_ == textEcho_.size()) {
            echoDone_ = true;
            line_.clear();
        }
    }
    return verdict_;
}

void ReplyReader::answerByte(char byte)
{
    if (expect_ == Expect::Message && byte == ctrlZ && !ctrlZSeen_) {
        // The Ctrl-Z of an echo that ended before it: still no part of the answer.
        ctrlZSeen_ = true;
        line_.clear();
        return;
    }
    if (byte == '\r' || byte == '\n') {
        completeLine();
        return;
    }
    if (line_.size() < kMaxLine)
        line_.append(byte);
    if (expect_ != Expect::Message && line_.startsWith("> "))
        verdict_ = Reply::Prompt;
}

void ReplyReader::completeLine()
{
    const QByteArray line = std::exchange(line_, {});
    if (line.isEmpty() || isUnsolicited(line))
        return;
    if (verdict_ == Reply::Prompt)
        verdict_ = Reply::Pending;   // a prompt followed by more lines was no prompt
    const bool result = line == "OK" || isErrorResult(line);
    switch (expect_) {
    case Expect::Command:
        if (result) {
            verdict_ = line == "OK" ? Reply::Accepted : Reply::Rejected;
            finalLine_ = line;
        }
        break;
    case Expect::Prompt:
        if (result) {
            verdict_ = Reply::Rejected;   // OK with no prompt: nothing waits for the text
            finalLine_ = line;
        }
        break;
    case Expect::Message:
        if (verdict_ == Reply::Accepted) {
            settled_ = settled_ || result;
        } else if (const int reference = messageReference(line); reference >= 0) {
            reference_ = reference;
            verdict_ = Reply::Accepted;
        } else if (result) {
            verdict_ = Reply::Rejected;
            finalLine_ = line;
        }
        break;
    }
}

Reply judgeCommandReply(const QByteArray& bytesSoFar)
{
    return ReplyReader(ReplyReader::Expect::Command).feed(bytesSoFar);
}

Reply judgePromptReply(const QByteArray& bytesSoFar)
{
    return ReplyReader(ReplyReader::Expect::Prompt).feed(bytesSoFar);
}

Reply judgeSendReply(const QByteArray& bytesSoFar, const QByteArray& textEcho)
{
    return ReplyReader(ReplyReader::Expect::Message, textEcho).feed(bytesSoFar);
}

bool echoesCommand(const QByteArray& reply, const QByteArray& command)
{
    const QByteArray line = command.trimmed();
    if (line.isEmpty())
        return false;
    QByteArray current;
    for (const char byte : reply) {
        if (byte != '\r' && byte != '\n') {
            current.append(byte);
        } else if (current == line) {
            return true;
        } else {
            current.clear();
        }
    }
    return false;
}

bool isOkReply(const QByteArray& reply)
{
    return judgeCommandReply(reply) == Reply::Accepted;
}

} // namespace halvex::modem
