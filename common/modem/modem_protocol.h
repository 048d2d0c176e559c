#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace halvex::modem {

// The bytes exchanged with a GSM modem in SMS text mode (AT+CMGF=1). Everything
// here is a function of bytes, so the rules can be checked against what real
// modems send without a modem at hand.

inline constexpr char ctrlZ = 26;  // ends the text of a message
inline constexpr char escape = 27; // abandons a message instead of sending it

// What has come back from the modem so far, as far as it can be judged.
enum class Reply {
    Pending,  // nothing conclusive yet: keep reading
    Prompt,   // "> ": the modem waits for the text of a message
    Accepted, // the command (or message) was taken
    Rejected, // ERROR, +CMS ERROR, +CME ERROR, or an answer that is no acceptance
};

// A leading "+" and digits, or digits only. Anything else could carry a quote or a
// line end into the send command.
bool isSendableNumber(const QString& number);

// A command line as the modem expects it: the line, CR, LF.
QByteArray commandBytes(const QString& line);

// "AT +CMGS=555\r". The address is a string parameter, so an international number
// goes in quotes, "AT +CMGS=\"+447700900123\"\r"; a digits-only number stays bare,
// the way modems in the field have always been sent it.
QByteArray sendCommandBytes(const QString& number);

// What follows the prompt: the sanitised text in UTF-8, Ctrl-Z, CR, LF.
QByteArray messageBytes(const QString& text);

// The reply to an ordinary command: Accepted on OK, Rejected on an error result,
// Prompt on "> ", else Pending. Only whole lines count, so the echo of the
// command is never taken for its result.
Reply judgeCommandReply(const QByteArray& bytesSoFar);

// The reply to a send command, before the text goes out: Prompt once the modem
// asks for the text, Rejected if a result comes instead.
Reply judgePromptReply(const QByteArray& bytesSoFar);

// The reply to the text of a message: Accepted as soon as "+CMGS: <n>" has come
// (the OK that follows decides nothing more); Rejected on an error result or an OK
// without "+CMGS:". Whatever the modem echoed up to and including Ctrl-Z is no part
// of the answer, whatever it looks like: a line the modem slipped into the echo
// ("^RSSI: 3") included. `textEcho` is the text as sent when the modem echoes (it
// echoed the send command), else empty; the echo ends at our Ctrl-Z, or, for modems
// that do not echo it, once every byte of the text has come back.
Reply judgeSendReply(const QByteArray& bytesSoFar, const QByteArray& textEcho = {});

// Whether the modem echoed `command` (as built by sendCommandBytes) in `reply`.
bool echoesCommand(const QByteArray& reply, const QByteArray& command);

// For probing candidate ports: the reply to a command ended in OK, not in an error.
bool isOkReply(const QByteArray& reply);

// Lines a modem sends of its own accord (a call, a message or report received, a
// change of network): never the answer to what we asked.
bool isUnsolicited(const QByteArray& line);

// PDU mode (AT+CMGF=0): "AT+CMGS=<length>\r", and the PDU in hex, Ctrl-Z, CR, LF.
QByteArray pduSendCommandBytes(int tpduLength);
QByteArray pduMessageBytes(const QByteArray& hexPdu);

// Whether the answer to "AT+CMGF=?" offers mode 0, PDU mode: "+CMGF: (0,1)",
// "+CMGF: (0-1)", "+CMGF: (0)". A modem that does not answer the question is not
// taken to have it.
bool offersPduMode(const QByteArray& reply);

// Judges a reply as its bytes come in, keeping no more of it than a bounded
// transcript: a modem that never stops talking costs time (which the caller
// bounds) but not memory. Unsolicited lines are skipped wherever they come.
class ReplyReader {
public:
    enum class Expect {
        Command,  // OK, an error result, or the prompt
        Prompt,   // the prompt; any result instead of it is a rejection
        Message,  // the answer to a message's text, after its echo
    };
    // The most of a reply kept for the caller to see, and of one line.
    static constexpr qsizetype kMaxTranscript = 8192;
    static constexpr qsizetype kMaxLine = 1024;

    explicit ReplyReader(Expect expect, QByteArray textEcho = {});

    Reply feed(QByteArrayView bytes);
    Reply verdict() const { return verdict_; }
    // A message reference ("+CMGS: <n>") has come: the message was accepted,
    // whether or not the OK that should follow ever does.
    bool referenceSeen() const { return reference_ >= 0; }
    // The modem's reference for the message (TP-MR), -1 until it has come.
    int reference() const { return reference_; }
    // After a reference: the result line that ends the answer has come too, so
    // nothing of this answer is still on its way.
    bool settled() const { return settled_; }
    // The result line that decided the verdict ("OK", "+CMS ERROR: 38"); empty
    // while pending or when a prompt or reference decided it.
    const QByteArray& finalLine() const { return finalLine_; }
    const QByteArray& transcript() const { return transcript_; }

private:
    void answerByte(char byte);
    void completeLine();

    Expect expect_;
    QByteArray textEcho_;
    bool echoDone_;
    bool ctrlZSeen_ = false;
    qsizetype echoMatched_ = 0;
    QByteArray line_;
    int reference_ = -1;
    bool settled_ = false;
    QByteArray finalLine_;
    Reply verdict_ = Reply::Pending;
    QByteArray transcript_;
};

} // namespace halvex::modem
