#include "tests/support/simulated_modem.h"
#include "common/sms/sms_pdu.h"

#include "platform/serial.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

using namespace std::chrono_literals;
using halvex::platform::SerialError;
using halvex::platform::SerialPort;
using halvex::testing::SimulatedModem;
using Fault = SimulatedModem::Fault;
using Message = SimulatedModem::ReceivedMessage;
using Clock = std::chrono::steady_clock;

namespace {

const QByteArray ctrlZ = "\x1a";

bool isFinalResult(const QByteArray& reply)
{
    if (reply.endsWith("\r\nOK\r\n") || reply.endsWith("\r\nERROR\r\n"))
        return true;
    const qsizetype cms = reply.lastIndexOf("\r\n+CMS ERROR: ");
    return cms >= 0 && reply.endsWith("\r\n") && reply.size() > cms + 16;
}

// The program's end of the line, talking to the modem the way a driver would.
class Client {
public:
    explicit Client(const SimulatedModem& modem) { port.open("COM3", modem.slavePath(), {.readTotal = 300ms}); }

    // Everything up to and including the modem's final result line.
    QByteArray exchange(const QByteArray& bytes)
    {
        port.write(bytes);
        return readUntil(isFinalResult);
    }

    QByteArray readUntilPrompt()
    {
        return readUntil([](const QByteArray& reply) { return reply.endsWith("> "); });
    }

    // What follows the prompt: with echo off, the answer to the message.
    QByteArray sendMessage(const QByteArray& command, const QByteArray& text)
    {
        port.write(command + "\r");
        readUntilPrompt();
        return exchange(text + ctrlZ);
    }

    // Gives up after a generous while and returns what came, so a test fails
    // rather than hangs.
    template <typename Done>
    QByteArray readUntil(Done done)
    {
        QByteArray reply;
        const auto deadline = Clock::now() + 5s;
        while (!done(reply) && Clock::now() < deadline)
            reply += port.readSome(4096, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
        return reply;
    }

    QByteArray readForAWhile() { return port.read(4096); }

    SerialPort port;
};

std::string str(const QByteArray& bytes)
{
    return bytes.toStdString();
}

std::string accepted(int reference)
{
    return "\r\n+CMGS: " + std::to_string(reference) + "\r\n\r\nOK\r\n";
}

std::string errorText(const std::function<void()>& action)
{
    try {
        action();
        return {};
    } catch (const SerialError& e) {
        return e.what();
    }
}

} // namespace

class SimulatedModemTest : public ::testing::Test {
protected:
    SimulatedModem modem;
    Client client{modem};
};

TEST_F(SimulatedModemTest, EchoesCommandsUntilToldNotTo)
{
    EXPECT_EQ(str(client.exchange("AT\r")), "AT\r\r\nOK\r\n");
    EXPECT_EQ(str(client.exchange("ATE0\r")), "ATE0\r\r\nOK\r\n");
    EXPECT_EQ(str(client.exchange("AT\r")), "\r\nOK\r\n");
    EXPECT_EQ(str(client.exchange("ate1\r")), "\r\nOK\r\n");
    EXPECT_EQ(str(client.exchange("AT\r")), "AT\r\r\nOK\r\n");

    modem.setEcho(false);
    EXPECT_EQ(str(client.exchange("AT\r")), "\r\nOK\r\n");
}

TEST_F(SimulatedModemTest, AnswersCommandsCaseInsensitively)
{
    modem.setEcho(false);
    struct Case {
        const char* command;
        const char* reply;
    };
    const Case cases[] = {
        {"AT\r", "\r\nOK\r\n"},
        {"at\r", "\r\nOK\r\n"},
        {"AT+CMGF=1\r", "\r\nOK\r\n"},
        {"at+cmgf=1\r", "\r\nOK\r\n"},
        {"AT+CMGF=?\r", "\r\n+CMGF: (0,1)\r\n\r\nOK\r\n"},
        {"at+cmgf=0\r", "\r\nOK\r\n"},
        {"AT+CMGF?\r", "\r\n+CMGF: 0\r\n\r\nOK\r\n"},
        {"AT+CMGF=1\r", "\r\nOK\r\n"},
        {"AT+CSCA?\r", "\r\nERROR\r\n"},
        {"ATD0170123;\r", "\r\nERROR\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(str(client.exchange(c.command)), c.reply);
    }
}

TEST_F(SimulatedModemTest, PduModeDecodesGsm7Ucs2AndConcatenatedParts)
{
    modem.setEcho(false);
    EXPECT_EQ(str(client.exchange("AT+CMGF=0\r")), "\r\nOK\r\n");
    EXPECT_EQ(str(client.sendMessage("AT+CMGS=22", "0001000B916407281553F800000AE8329BFD4697D9EC37")), accepted(1));
    EXPECT_EQ(str(client.sendMessage("AT+CMGS=13", "000100038155F500080404160061")), accepted(2));
    // The parts of a long text, out of order: shown once all have come.
    const QString longText = QString::fromUtf8("Ж").repeated(150);
    const auto parts = halvex::sms::submitPdus("555", longText, 9);
    ASSERT_EQ(parts.size(), 3u);
    for (const std::size_t i : {2u, 0u, 1u})
        client.sendMessage("AT+CMGS=" + QByteArray::number(parts[i].tpduLength), parts[i].hex);

    const auto delivered = modem.delivered();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].number, QByteArray("+46708251358"));
    EXPECT_EQ(delivered[0].text, QStringLiteral("hellohello"));
    EXPECT_EQ(delivered[1].text, QString::fromUtf8("Жa"));
    EXPECT_EQ(delivered[2].text, longText);
    EXPECT_EQ(delivered[2].parts, 3);
    EXPECT_TRUE(delivered[2].pdu);
    EXPECT_EQ(modem.messages().size(), 5u);
}

TEST_F(SimulatedModemTest, PduThatDoesNotMatchItsLengthIsRefused)
{
    modem.setEcho(false);
    client.exchange("AT+CMGF=0\r");
    EXPECT_EQ(str(client.sendMessage("AT+CMGS=21", "0001000B916407281553F800000AE8329BFD4697D9EC37")),
              "\r\n+CMS ERROR: 304\r\n");
    EXPECT_EQ(str(client.sendMessage("AT+CMGS=3", "00zz01")), "\r\n+CMS ERROR: 304\r\n");
    EXPECT_TRUE(modem.messages().empty());
}

TEST_F(SimulatedModemTest, TextModeIsWhatARealModemMakesOfIt)
{
    modem.setEcho(false);
    EXPECT_EQ(str(client.sendMessage("AT+CMGS=555", QByteArray(161, 'a'))), "\r\n+CMS ERROR: 305\r\n");
    EXPECT_EQ(str(client.sendMessage("AT+CMGS=555", QByteArray(160, 'a'))), accepted(1));
    EXPECT_EQ(str(client.sendMessage("AT+CMGS=555", QString::fromUtf8("Zoë").toUtf8())), accepted(2));
    ASSERT_EQ(modem.delivered().size(), 2u);
    EXPECT_EQ(modem.delivered()[1].text, QStringLiteral("Zo??"));
}

TEST_F(SimulatedModemTest, ModemOfferingTextModeOnly)
{
    modem.setEcho(false);
    modem.setTextModeOnly(true);
    EXPECT_EQ(str(client.exchange("AT+CMGF=?\r")), "\r\n+CMGF: (1)\r\n\r\nOK\r\n");
    EXPECT_EQ(str(client.exchange("AT+CMGF=0\r")), "\r\nERROR\r\n");
}

TEST_F(SimulatedModemTest, UnsolicitedLinesComeAmidTheAnswers)
{
    modem.setEcho(false);
    modem.setUnsolicitedLines(true);
    EXPECT_EQ(str(client.exchange("AT\r")), "\r\n+CDSI: \"SR\",2\r\n\r\nOK\r\n");
    client.port.write("AT+CMGS=555\r");
    EXPECT_EQ(str(client.readUntilPrompt()), "\r\n+CDSI: \"SR\",2\r\n\r\nRING\r\n\r\n> ");
    EXPECT_EQ(str(client.exchange("Hi" + ctrlZ)), "\r\n+CMTI: \"SM\",3\r\n" + accepted(1));
}

TEST_F(SimulatedModemTest, ReferenceWithoutOk)
{
    modem.setEcho(false);
    modem.setFault(Fault::ReferenceOnly);
    client.port.write("AT+CMGS=555\r");
    client.readUntilPrompt();
    client.port.write("Hi" + ctrlZ);
    EXPECT_EQ(str(client.readUntil([](const QByteArray& r) { return r.endsWith("+CMGS: 1\r\n"); })),
              "\r\n+CMGS: 1\r\n");
    EXPECT_EQ(str(client.exchange("AT\r")), "\r\nOK\r\n");
    EXPECT_EQ(modem.messages().size(), 1u);
}

TEST_F(SimulatedModemTest, LineFeedAfterCarriageReturnIsNoCommand)
{
    modem.setEcho(false);
    EXPECT_EQ(str(client.exchange("AT\r\n")), "\r\nOK\r\n");
    EXPECT_EQ(str(client.exchange("AT+CMGF=1\r\n")), "\r\nOK\r\n");
    EXPECT_EQ(str(client.readForAWhile()), "");
    EXPECT_EQ(modem.commands(), (std::vector<QByteArray>{"AT", "AT+CMGF=1"}));
}

TEST_F(SimulatedModemTest, SendMessageCommandAcceptsItsUsualSpellings)
{
    modem.setEcho(false);
    struct Case {
        const char* command;
        const char* number;
    };
    const Case cases[] = {
        {R"(AT+CMGS="+4915112345678")", "+4915112345678"},
        {"AT+CMGS=+4915112345678", "+4915112345678"},
        {R"(AT +CMGS="0170123")", "0170123"},
        {"AT +CMGS=0170123", "0170123"},
        {R"(at+cmgs="0170123",129)", "0170123"},
        {"AT+CMGS=+49170123,145", "+49170123"},
    };
    int reference = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        client.port.write(QByteArray(c.command) + "\r");
        EXPECT_EQ(str(client.readUntilPrompt()), "\r\n> ");
        EXPECT_EQ(str(client.exchange("Hello" + ctrlZ)), accepted(++reference));
        ASSERT_EQ(modem.messages().size(), static_cast<std::size_t>(reference));
        EXPECT_EQ(modem.messages().back(), (Message{c.number, "Hello"}));
    }
}

TEST_F(SimulatedModemTest, MalformedSendMessageCommandsAreErrors)
{
    modem.setEcho(false);
    const char* const commands[] = {
        R"(AT+CMGS="0170123)", "AT+CMGS=", R"(AT+CMGS="")", "AT+CMGS=0170 123", R"(AT+CMGS="0170123",abc)",
        "AT+CMGS",
    };
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(str(client.exchange(QByteArray(command) + "\r")), "\r\nERROR\r\n");
        // Still taking commands, not collecting a message text.
        EXPECT_EQ(str(client.exchange("AT\r")), "\r\nOK\r\n");
    }
    EXPECT_TRUE(modem.messages().empty());
}

TEST_F(SimulatedModemTest, TextMayFollowWithOrWithoutWaitingForThePrompt)
{
    const QByteArray command = "AT+CMGS=\"0170123\"\r";
    const std::string expected = "AT+CMGS=\"0170123\"\r\r\n> Hello\x1a" + accepted(1);

    client.port.write(command + "Hello" + ctrlZ);
    EXPECT_EQ(str(client.readUntil(isFinalResult)), expected);

    SimulatedModem patient;
    Client waiting(patient);
    waiting.port.write(command);
    QByteArray reply = waiting.readUntilPrompt();
    reply += waiting.exchange("Hello" + ctrlZ);
    EXPECT_EQ(str(reply), expected);

    EXPECT_EQ(modem.messages(), patient.messages());
}

TEST_F(SimulatedModemTest, RecordsEveryMessageWithItsExactBytes)
{
    modem.setEcho(false);
    const QByteArray awkward = "Line 1\rLine 2\n\"quoted\" @ \xc4\xe9\xff end";
    EXPECT_EQ(str(client.sendMessage(R"(AT+CMGS="0170123")", "Hi")), accepted(1));
    EXPECT_EQ(str(client.sendMessage(R"(AT+CMGS="0170123")", "Hi")), accepted(2));
    EXPECT_EQ(str(client.sendMessage(R"(AT+CMGS="+49301234")", awkward)), accepted(3));

    const std::vector<Message> expected{{"0170123", "Hi"}, {"0170123", "Hi"}, {"+49301234", awkward}};
    EXPECT_EQ(modem.messages(), expected);
    EXPECT_TRUE(modem.rejected().empty());
}

TEST_F(SimulatedModemTest, LineEndAfterCtrlZIsIgnored)
{
    modem.setEcho(false);
    client.port.write(R"(AT+CMGS="0170123")" "\r");
    client.readUntilPrompt();
    EXPECT_EQ(str(client.exchange("Hi" + ctrlZ + "\r\n")), accepted(1));
    EXPECT_EQ(str(client.exchange("AT\r")), "\r\nOK\r\n");
    EXPECT_EQ(str(client.readForAWhile()), "");
}

TEST_F(SimulatedModemTest, EscapeCancelsTheMessage)
{
    modem.setEcho(false);
    client.port.write(R"(AT+CMGS="0170123")" "\r");
    client.readUntilPrompt();
    EXPECT_EQ(str(client.exchange("never mind\x1b")), "\r\nOK\r\n");
    EXPECT_TRUE(modem.messages().empty());
    EXPECT_TRUE(modem.rejected().empty());

    EXPECT_EQ(str(client.sendMessage(R"(AT+CMGS="0170123")", "Hi")), accepted(1));
}

TEST(SimulatedModemFaults, FaultyAnswersRejectTheMessage)
{
    struct Case {
        Fault fault;
        int cmsErrorCode; // 0: left at its default
        const char* reply;
    };
    const Case cases[] = {
        {Fault::Error, 0, "\r\nERROR\r\n"},
        {Fault::CmsError, 0, "\r\n+CMS ERROR: 500\r\n"},
        {Fault::CmsError, 38, "\r\n+CMS ERROR: 38\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reply);
        SimulatedModem modem;
        Client client(modem);
        modem.setEcho(false);
        modem.setFault(c.fault);
        if (c.cmsErrorCode != 0)
            modem.setCmsErrorCode(c.cmsErrorCode);

        EXPECT_EQ(str(client.sendMessage("AT+CMGS=0170123", "Hi")), c.reply);
        EXPECT_TRUE(modem.messages().empty());
        EXPECT_EQ(modem.rejected(), (std::vector<Message>{{"0170123", "Hi"}}));

        modem.setFault(Fault::None);
        EXPECT_EQ(str(client.sendMessage("AT+CMGS=0170123", "Again")), accepted(1));
    }
}

TEST_F(SimulatedModemTest, SilentFaultAnswersNothing)
{
    modem.setEcho(false);
    modem.setFault(Fault::Silent);
    client.port.write("AT+CMGS=0170123\r");
    client.readUntilPrompt();
    client.port.write("Hi" + ctrlZ);
    EXPECT_EQ(str(client.readForAWhile()), "");
    EXPECT_TRUE(modem.messages().empty());
    EXPECT_EQ(modem.rejected().size(), 1u);

    modem.setFault(Fault::None);
    EXPECT_EQ(str(client.sendMessage("AT+CMGS=0170123", "Hi")), accepted(1));
}

TEST_F(SimulatedModemTest, ScriptedRepliesComeFirstThenTheSteadyFault)
{
    modem.setEcho(false);
    modem.setFault(Fault::Error);
    modem.scriptReplies({Fault::CmsError, Fault::Error, Fault::None});

    const std::string replies[] = {"\r\n+CMS ERROR: 500\r\n", "\r\nERROR\r\n", accepted(1), "\r\nERROR\r\n"};
    for (const std::string& reply : replies)
        EXPECT_EQ(str(client.sendMessage("AT+CMGS=0170123", "Hi")), reply);
    EXPECT_EQ(modem.messages().size(), 1u);
    EXPECT_EQ(modem.rejected().size(), 3u);
}

TEST_F(SimulatedModemTest, DelaysAreHonoured)
{
    modem.setEcho(false);
    modem.setPromptDelay(200ms);
    modem.setLatency(300ms);

    auto start = Clock::now();
    client.port.write("AT+CMGS=0170123\r");
    EXPECT_EQ(str(client.readUntilPrompt()), "\r\n> ");
    EXPECT_GE(Clock::now() - start, 200ms);

    start = Clock::now();
    EXPECT_EQ(str(client.exchange("Hi" + ctrlZ)), accepted(1));
    EXPECT_GE(Clock::now() - start, 300ms);
}

TEST_F(SimulatedModemTest, DeadModemSaysNothingAtAll)
{
    modem.setSilentToAll(true);
    client.port.write("AT\r");
    EXPECT_EQ(str(client.readForAWhile()), "");
    EXPECT_TRUE(modem.commands().empty());

    modem.setSilentToAll(false);
    EXPECT_EQ(str(client.exchange("AT\r")), "AT\r\r\nOK\r\n");
}

TEST_F(SimulatedModemTest, KeepsARecordOfCommandsAndCanBeWaitedFor)
{
    modem.setEcho(false);
    EXPECT_FALSE(modem.waitForMessages(1, 50ms));
    client.exchange("AT\r");
    client.exchange("at+cmgf=1\r");
    client.sendMessage(R"(AT+CMGS="0170123")", "Hi");
    EXPECT_TRUE(modem.waitForMessages(1, 5s));
    EXPECT_EQ(modem.commands(), (std::vector<QByteArray>{"AT", "at+cmgf=1", R"(AT+CMGS="0170123")"}));
}

TEST_F(SimulatedModemTest, LineSurvivesThePortBeingReopened)
{
    modem.setEcho(false);
    client.port.close();
    client.port.open("COM3", modem.slavePath(), {.readTotal = 300ms});
    EXPECT_EQ(str(client.exchange("AT\r")), "\r\nOK\r\n");
}

TEST_F(SimulatedModemTest, UnpluggingBreaksTheLine)
{
    modem.unplug();
    EXPECT_TRUE(modem.isUnplugged());
    EXPECT_EQ(errorText([&] { client.port.read(10); }), "Unable to read COM3");
    EXPECT_EQ(errorText([&] { client.port.write("AT\r"); }), "Unable to write COM3");
}

TEST_F(SimulatedModemTest, UnplugsAfterTheGivenNumberOfMessages)
{
    modem.setEcho(false);
    modem.unplugAfterMessages(2);
    EXPECT_EQ(str(client.sendMessage("AT+CMGS=0170123", "one")), accepted(1));
    EXPECT_FALSE(modem.isUnplugged());
    EXPECT_EQ(str(client.sendMessage("AT+CMGS=0170123", "two")), accepted(2));

    EXPECT_THROW(client.sendMessage("AT+CMGS=0170123", "three"), SerialError);
    EXPECT_TRUE(modem.isUnplugged());
    EXPECT_EQ(modem.messages().size(), 2u);
}
