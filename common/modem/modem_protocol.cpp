#include "common/modem/modem_protocol.h"

#include <QList>

namespace halvex::modem {

namespace {

// Complete lines (those a CR or LF has ended) in order, without the blank ones;
// `tail` is what has arrived of a line not yet ended, which is where the prompt
// sits since no line end follows it.
struct Lines {
    QList<QByteArray> complete;
    QByteArray tail;
};

Lines splitLines(const QByteArray& bytes)
{
    Lines lines;
    for (const char byte : bytes) {
        if (byte == '\r' || byte == '\n') {
            if (!lines.tail.isEmpty())
                lines.complete.append(lines.tail);
            lines.tail.clear();
        } else {
            lines.tail.append(byte);
        }
    }
    return lines;
}

bool isErrorResult(const QByteArray& line)
{
    return line == "ERROR" || line.startsWith("+CMS ERROR:") || line.startsWith("+CME ERROR:");
}

bool isMessageReference(const QByteArray& line)
{
    if (!line.startsWith("+CMGS:"))
        return false;
    const QByteArray reference = line.mid(6).trimmed();
    return !reference.isEmpty() && reference.front() >= '0' && reference.front() <= '9';
}

bool isPrompt(const QByteArray& tail)
{
    return tail.startsWith("> ");
}

// The answer to a message's text: what follows the echo of it, if any.
QByteArray answerAfterEcho(const QByteArray& bytes, const QByteArray& textEcho, bool& echoStillComing)
{
    echoStillComing = false;
    // The text was sanitised, so the first Ctrl-Z is the modem echoing ours.
    const qsizetype end = bytes.indexOf(ctrlZ);
    if (end >= 0)
        return bytes.mid(end + 1);
    if (textEcho.isEmpty())
        return bytes;
    if (textEcho.startsWith(bytes)) {
        echoStillComing = true;
        return {};
    }
    if (bytes.startsWith(textEcho))
        return bytes.mid(textEcho.size());
    // An echo we cannot follow (some modems interleave prompts after line ends);
    // the whole-line rule is all that is left to go by.
    return bytes;
}

} // namespace

QString sanitiseSmsText(const QString& text)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() >= 0x20 || c == u'\r' || c == u'\n')
            clean.append(c);
    }
    return clean;
}

bool isSendableNumber(const QString& number)
{
    const QStringView digits = QStringView(number).mid(number.startsWith(u'+') ? 1 : 0);
    if (digits.isEmpty())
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
    return sanitiseSmsText(text).toUtf8() + ctrlZ + "\r\n";
}

Reply judgeCommandReply(const QByteArray& bytesSoFar)
{
    const Lines lines = splitLines(bytesSoFar);
    for (const QByteArray& line : lines.complete) {
        if (line == "OK")
            return Reply::Accepted;
        if (isErrorResult(line))
            return Reply::Rejected;
    }
    return isPrompt(lines.tail) ? Reply::Prompt : Reply::Pending;
}

Reply judgePromptReply(const QByteArray& bytesSoFar)
{
    switch (judgeCommandReply(bytesSoFar)) {
    case Reply::Prompt:
        return Reply::Prompt;
    case Reply::Pending:
        return Reply::Pending;
    case Reply::Accepted: // OK with no prompt: nothing is waiting for the text
    case Reply::Rejected:
        break;
    }
    return Reply::Rejected;
}

Reply judgeSendReply(const QByteArray& bytesSoFar, const QByteArray& textEcho)
{
    bool echoStillComing = false;
    const QByteArray answer = answerAfterEcho(bytesSoFar, textEcho, echoStillComing);
    if (echoStillComing)
        return Reply::Pending;
    bool referenceSeen = false;
    for (const QByteArray& line : splitLines(answer).complete) {
        if (isMessageReference(line))
            referenceSeen = true;
        else if (line == "OK")
            return referenceSeen ? Reply::Accepted : Reply::Rejected;
        else if (isErrorResult(line))
            return Reply::Rejected;
    }
    return Reply::Pending;
}

bool echoesCommand(const QByteArray& reply, const QByteArray& command)
{
    const QByteArray line = command.trimmed();
    return !line.isEmpty() && splitLines(reply).complete.contains(line);
}

bool isOkReply(const QByteArray& reply)
{
    return judgeCommandReply(reply) == Reply::Accepted;
}

} // namespace halvex::modem
