#include "common/modem/modem_protocol.h"

#include <gtest/gtest.h>

#include <ostream>

namespace halvex::modem {

void PrintTo(Reply reply, std::ostream* os)
{
    switch (reply) {
    case Reply::Pending: *os << "Pending"; return;
    case Reply::Prompt: *os << "Prompt"; return;
    case Reply::Accepted: *os << "Accepted"; return;
    case Reply::Rejected: *os << "Rejected"; return;
    }
}

namespace {

// What modems sent back, byte for byte, and what it means.
struct Transcript {
    const char* what;
    QByteArray bytes;
    Reply verdict;
    QByteArray textEcho = {}; // the text as sent, when the modem echoes
};

const QByteArray ctrlZBytes(1, ctrlZ);

TEST(ModemProtocol, AnswersToAMessageText)
{
    const QByteArray errorText = "Reply\r\nERROR\r\nto stop";
    const QByteArray fakeAcceptance = "see\r\n+CMGS: 1\r\n\r\nOK\r\n";
    const Transcript transcripts[] = {
        {"accepted", "\r\n+CMGS: 12\r\n\r\nOK\r\n", Reply::Accepted},
        {"accepted, echo", "Hi\x1a\r\n+CMGS: 12\r\n\r\nOK\r\n", Reply::Accepted, "Hi"},
        {"accepted, echo of our line end after it", "Hi\x1a\r\n+CMGS: 12\r\n\r\nOK\r\n\r\n", Reply::Accepted, "Hi"},
        {"accepted with a time stamp", "\r\n+CMGS: 7,\"24/03/01,10:00:00+04\"\r\n\r\nOK\r\n", Reply::Accepted},
        {"+CMS ERROR", "\r\n+CMS ERROR: 500\r\n", Reply::Rejected},
        {"+CMS ERROR, echo", "Hi\x1a\r\n+CMS ERROR: 38\r\n", Reply::Rejected, "Hi"},
        {"+CME ERROR", "\r\n+CME ERROR: 10\r\n", Reply::Rejected},
        {"ERROR", "\r\nERROR\r\n", Reply::Rejected},
        {"ERROR, echo", "Hi\x1a\r\nERROR\r\n", Reply::Rejected, "Hi"},
        {"OK without +CMGS", "\r\nOK\r\n", Reply::Rejected},
        {"+CMGS without a reference", "\r\n+CMGS:\r\n\r\nOK\r\n", Reply::Rejected},
        {"text echo reading ERROR", errorText + ctrlZBytes + "\r\n+CMGS: 3\r\n\r\nOK\r\n", Reply::Accepted,
         errorText},
        {"text echo reading ERROR, no Ctrl-Z echoed", errorText + "\r\n+CMGS: 3\r\n\r\nOK\r\n", Reply::Accepted,
         errorText},
        {"text echo reading ERROR, Ctrl-Z not here yet", errorText, Reply::Pending, errorText},
        {"text echo reading ERROR, half of it", errorText.left(14), Reply::Pending, errorText},
        {"text echo reading like acceptance, then ERROR", fakeAcceptance + ctrlZBytes + "\r\nERROR\r\n",
         Reply::Rejected, fakeAcceptance},
        {"text echo reading like acceptance, Ctrl-Z not here yet", fakeAcceptance, Reply::Pending,
         fakeAcceptance},
        {"ERROR not a line of its own", "\r\nNO ERROR HERE\r\n", Reply::Pending},
        {"nothing yet", "", Reply::Pending},
        {"line end only", "\r\n", Reply::Pending},
        {"echo only", "Hi\x1a", Reply::Pending, "Hi"},
        {"reference, OK still to come: the reference decides", "\r\n+CMGS: 12\r\n", Reply::Accepted},
        {"reference, OK not ended yet", "\r\n+CMGS: 12\r\n\r\nOK", Reply::Accepted},
        {"a line slipped into the echo", "He\r\n^RSSI: 3\r\nllo\x1a\r\n+CMGS: 4\r\n\r\nOK\r\n", Reply::Accepted,
         "Hello"},
        {"OK slipped into the echo", "He\r\nOK\r\nllo\x1a\r\n+CMGS: 4\r\n\r\nOK\r\n", Reply::Accepted, "Hello"},
        {"ERROR slipped into the echo, then refused", "He\r\nERROR\r\nllo\x1a\r\n+CMS ERROR: 38\r\n",
         Reply::Rejected, "Hello"},
        {"ERROR slipped into an echo without Ctrl-Z", "He\r\nERROR\r\nllo\r\n+CMGS: 4\r\n\r\nOK\r\n",
         Reply::Accepted, "Hello"},
        {"error code still coming", "\r\n+CMS ERROR: 5", Reply::Pending},
        {"ERROR half here", "\r\nERR", Reply::Pending},
    };
    for (const Transcript& t : transcripts) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(judgeSendReply(t.bytes, t.textEcho), t.verdict);
    }
}

TEST(ModemProtocol, AnswersToASendCommand)
{
    const Transcript transcripts[] = {
        {"prompt", "\r\n> ", Reply::Prompt},
        {"prompt, echo", "AT +CMGS=555\r\r\n> ", Reply::Prompt},
        {"prompt without a line end before it", "> ", Reply::Prompt},
        {"nothing yet", "", Reply::Pending},
        {"echo only", "AT +CMGS=555\r", Reply::Pending},
        {"prompt half here", "AT +CMGS=555\r\r\n>", Reply::Pending},
        {"ERROR", "\r\nERROR\r\n", Reply::Rejected},
        {"+CMS ERROR, echo", "AT +CMGS=555\r\r\n+CMS ERROR: 330\r\n", Reply::Rejected},
        {"+CME ERROR", "\r\n+CME ERROR: 10\r\n", Reply::Rejected},
        {"OK instead of the prompt", "\r\nOK\r\n", Reply::Rejected},
    };
    for (const Transcript& t : transcripts) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(judgePromptReply(t.bytes), t.verdict);
    }
}

TEST(ModemProtocol, AnswersToACommand)
{
    const Transcript transcripts[] = {
        {"OK", "\r\nOK\r\n", Reply::Accepted},
        {"OK, echo", "AT+CMGF=1\r\r\nOK\r\n", Reply::Accepted},
        {"OK, echo of our LF after it", "AT+CMGF=1\r\r\nOK\r\n\n", Reply::Accepted},
        {"information, then OK", "AT+CSCA?\r\r\n+CSCA: \"+447785016005\",145\r\n\r\nOK\r\n", Reply::Accepted},
        {"ERROR", "\r\nERROR\r\n", Reply::Rejected},
        {"ERROR, echo", "AT+CMGF=1\r\r\nERROR\r\n", Reply::Rejected},
        {"+CMS ERROR", "\r\n+CMS ERROR: 302\r\n", Reply::Rejected},
        {"+CME ERROR", "\r\n+CME ERROR: 3\r\n", Reply::Rejected},
        {"prompt", "AT+CMGS=555\r\r\n> ", Reply::Prompt},
        {"echo naming ERROR", "AT+X=ERROR\r", Reply::Pending},
        {"echo not ended", "AT+CMGF=1", Reply::Pending},
        {"OK half here", "AT+CMGF=1\r\r\nO", Reply::Pending},
        {"nothing yet", "", Reply::Pending},
    };
    for (const Transcript& t : transcripts) {
        SCOPED_TRACE(t.what);
        EXPECT_EQ(judgeCommandReply(t.bytes), t.verdict);
    }
}

TEST(ModemProtocol, OkReplyIsOneThatEndsInOk)
{
    EXPECT_TRUE(isOkReply("\r\nOK\r\n"));
    EXPECT_TRUE(isOkReply("AT+CMGF=1\r\r\nOK\r\n"));
    EXPECT_FALSE(isOkReply(""));
    EXPECT_FALSE(isOkReply("\r\nOK"));
    EXPECT_FALSE(isOkReply("AT+CMGF=1\r\r\nERROR\r\n"));
    EXPECT_FALSE(isOkReply("\r\n+CME ERROR: 3\r\n"));
    EXPECT_FALSE(isOkReply("garbage\r\nBOOK\r\n"));
}

TEST(ModemProtocol, SendCommandQuotesInternationalNumbersOnly)
{
    EXPECT_EQ(sendCommandBytes("555"), QByteArray("AT +CMGS=555\r"));
    EXPECT_EQ(sendCommandBytes("07700900123"), QByteArray("AT +CMGS=07700900123\r"));
    EXPECT_EQ(sendCommandBytes("+447700900123"), QByteArray("AT +CMGS=\"+447700900123\"\r"));
}

TEST(ModemProtocol, CommandAndMessageSplitTheOnePieceSendAtThePrompt)
{
    EXPECT_EQ(commandBytes("AT+CMGF=1"), QByteArray("AT+CMGF=1\r\n"));
    EXPECT_EQ(messageBytes("Hi"), QByteArray("Hi\x1a\r\n"));
    EXPECT_EQ(sendCommandBytes("555") + messageBytes("Hi"), QByteArray("AT +CMGS=555\rHi\x1a\r\n"));
}

TEST(ModemProtocol, MessageTextIsSanitisedAndUtf8)
{
    EXPECT_EQ(messageBytes(QStringLiteral("a\x1a" "b\x1b" "c")), QByteArray("abc\x1a\r\n"));
    EXPECT_EQ(messageBytes(QStringLiteral("Grüße €")), QStringLiteral("Grüße €").toUtf8() + "\x1a\r\n");
}

TEST(ModemProtocol, OnlyPlusAndDigitsAreSendableNumbers)
{
    for (const char* number : {"555", "07700900123", "+447700900123"})
        EXPECT_TRUE(isSendableNumber(QString::fromUtf8(number))) << number;
    for (const char* number : {"", "+", "++44", "44+1", "555 1", "555\r", "555\rATD1;", "\"555", "555,129", "٣٤٥"})
        EXPECT_FALSE(isSendableNumber(QString::fromUtf8(number))) << number;
}

TEST(ModemProtocol, EchoOfTheSendCommandIsRecognised)
{
    const QByteArray command = sendCommandBytes("555");
    EXPECT_TRUE(echoesCommand("AT +CMGS=555\r\r\n> ", command));
    EXPECT_FALSE(echoesCommand("\r\n> ", command));
    EXPECT_FALSE(echoesCommand("AT +CMGS=5550\r\r\n> ", command));
}

} // namespace
} // namespace halvex::modem
