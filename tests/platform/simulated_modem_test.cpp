#include "tests/support/simulated_modem.h"
#include "common/sms/sms_pdu.h"

#include "platform/serial.h"

#include <gtest/gtest.h>

#include <QDateTime>

#include <chrono>
#include <functional>
#include <stdexcept>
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
        const auto deadline = Clock::now() + 30s;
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
        {"AT+XYZ?\r", "\r\nERROR\r\n"},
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
    EXPECT_TRUE(modem.waitForMessages(1, 30s));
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

// What a driver sets up at every port open, the SIM, the network, and the status
// reports that come back.

namespace {

const std::string okReply = "\r\nOK\r\n";

std::string info(const std::string& line)
{
    return "\r\n" + line + "\r\n" + okReply;
}

std::string cms(int code)
{
    return "\r\n+CMS ERROR: " + std::to_string(code) + "\r\n";
}

// Beyond the fixture's final results: "+CME ERROR: <n>" and the prompt.
bool isAnswered(const QByteArray& reply)
{
    if (isFinalResult(reply) || reply.endsWith("> "))
        return true;
    const qsizetype cme = reply.lastIndexOf("\r\n+CME ERROR: ");
    return cme >= 0 && reply.endsWith("\r\n") && reply.size() > cme + 16;
}

// Reads until `done`, giving up only after a ceiling no busy machine reaches.
template <typename Done>
QByteArray await(Client& client, Done done)
{
    QByteArray reply;
    const auto deadline = Clock::now() + 30s;
    while (!done(reply) && Clock::now() < deadline)
        reply += client.port.readSome(4096, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    return reply;
}

QByteArray ask(Client& client, const QByteArray& command)
{
    client.port.write(command + "\r");
    return await(client, isAnswered);
}

// What follows the prompt; the refusal when there is none.
QByteArray sendText(Client& client, const QByteArray& command, const QByteArray& text)
{
    const QByteArray prompt = ask(client, command);
    if (!prompt.endsWith("> "))
        return prompt;
    client.port.write(text + ctrlZ);
    return await(client, isAnswered);
}

struct Step {
    const char* command;
    std::string reply;
};

void expectDialogue(Client& client, const std::vector<Step>& steps)
{
    for (const Step& step : steps) {
        SCOPED_TRACE(step.command);
        EXPECT_EQ(str(ask(client, step.command)), step.reply);
    }
}

// 15 Dec 2026 14:30:05 UTC as TP-SCTS / TP-DT: each two-digit field nibble-swapped, zone 0.
const QDateTime reportTime(QDate(2026, 12, 15), QTime(14, 30, 5), Qt::UTC);
const QByteArray reportTimeOctets = "62215141035000";
const std::string reportTimeText = "26/12/15,14:30:05+00";

// The modem's default service centre, +447700900000, as a PDU's first field.
const QByteArray serviceCentreOctets = "0791447700090000";

} // namespace

TEST_F(SimulatedModemTest, AnswersTheCommandsADriverSetsItUpWith)
{
    modem.setEcho(false);
    expectDialogue(client, {
        {"AT+CGMI", info("Simulated Modems Ltd")},
        {"at+cgmm", info("SM-900")},
        {"AT+CSQ", info("+CSQ: 21,99")},
        {"AT+CMEE=1", okReply},
        {"AT+CMEE?", info("+CMEE: 1")},
        {"AT+CMEE=3", "\r\nERROR\r\n"},
        {"AT+CPIN?", info("+CPIN: READY")},
        {"AT+CREG?", info("+CREG: 0,1")},
        {"AT+CSCS?", info("+CSCS: \"IRA\"")},
        {"AT+CSCS=\"GSM\"", okReply},
        {"at+cscs?", info("+CSCS: \"GSM\"")},
        {"AT+CSCS=\"KLINGON\"", "\r\n+CME ERROR: 4\r\n"},
        {"AT+CSMP?", info("+CSMP: 17,167,0,0")},
        {"AT+CSMP=49,167,0,0", okReply},
        {"AT+CSMP=,,,8", okReply},
        {"AT+CSMP?", info("+CSMP: 49,167,0,8")},
        {"AT+CSMP=256", "\r\nERROR\r\n"},
        {"AT+CSCA?", info("+CSCA: \"+447700900000\",145")},
        {"AT+CSCA=\"07700900111\",129", okReply},
        {"at+csca?", info("+CSCA: \"07700900111\",129")},
        {"AT+CSCA=\"\"", okReply},
        {"AT+CSCA?", info("+CSCA: \"\",129")},
        {"AT+CNMI=?", info("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)")},
        {"AT+CNMI=2,1,0,2,0", okReply},
        {"AT+CNMI?", info("+CNMI: 2,1,0,2,0")},
        {"AT+CNMI=2,1,0,3,0", "\r\nERROR\r\n"},
        {"AT+CNMI=2,1,1,1,0", "\r\nERROR\r\n"},
        {"AT+CNMI?", info("+CNMI: 2,1,0,2,0")},
        {"AT+CNMA", okReply},
    });
    EXPECT_EQ(modem.acknowledgements(), 1);

    // As other software may have left it.
    modem.setIdentity("Acme", "X1");
    modem.setSignal(7);
    modem.setCharacterSet("UCS2");
    modem.setTextModeParameters(1, 2, 3, 4);
    modem.setServiceCentre("+3312345");
    modem.setStoredReports(false);
    expectDialogue(client, {
        {"AT+CGMI", info("Acme")},
        {"AT+CGMM", info("X1")},
        {"AT+CSQ", info("+CSQ: 7,99")},
        {"AT+CSCS?", info("+CSCS: \"UCS2\"")},
        {"AT+CSMP?", info("+CSMP: 1,2,3,4")},
        {"AT+CSCA?", info("+CSCA: \"+3312345\",145")},
        {"AT+CNMI=?", info("+CNMI: (0-2),(0-3),(0,2),(0,1),(0,1)")},
        {"AT+CNMI=2,1,0,2,0", "\r\nERROR\r\n"},
        {"AT+CNMI=2,1,0,1,0", okReply},
    });
}

TEST_F(SimulatedModemTest, SimAsksForItsPinUntilTheRightOneIsGiven)
{
    modem.setEcho(false);
    modem.setPin("1234");
    expectDialogue(client, {
        {"AT+CMEE=1", okReply},
        {"AT+CPIN?", info("+CPIN: SIM PIN")},
        {"AT+CREG?", info("+CREG: 0,0")},
        {"AT+CMGS=\"555\"", cms(311)},
        {"AT+CPIN=\"0000\"", "\r\n+CME ERROR: 16\r\n"},
        {"AT+CPIN?", info("+CPIN: SIM PIN")},
        {"AT+CPIN=1234", okReply},
        {"AT+CPIN?", info("+CPIN: READY")},
        {"AT+CREG?", info("+CREG: 0,1")},
        {"AT+CPIN=\"1234\"", "\r\n+CME ERROR: 3\r\n"},
    });
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "Hi")), accepted(1));
    EXPECT_EQ(modem.pinAttempts(), (std::vector<QByteArray>{"0000", "1234", "1234"}));
}

TEST(SimulatedModemPin, ThreeWrongPinsBlockTheSim)
{
    struct Case {
        int cmee;
        std::string wrongPin;
        std::string blocked;
    };
    const Case cases[] = {
        {0, "\r\nERROR\r\n", "\r\nERROR\r\n"},
        {1, "\r\n+CME ERROR: 16\r\n", "\r\n+CME ERROR: 12\r\n"},
        {2, "\r\n+CME ERROR: incorrect password\r\n", "\r\n+CME ERROR: SIM PUK required\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cmee);
        SimulatedModem modem;
        Client client(modem);
        modem.setEcho(false);
        modem.setPin("1234");
        const std::string cmee = "AT+CMEE=" + std::to_string(c.cmee);
        expectDialogue(client, {
            {cmee.c_str(), okReply},
            {"AT+CPIN=\"1111\"", c.wrongPin},
            {"AT+CPIN=\"2222\"", c.wrongPin},
            {"AT+CPIN?", info("+CPIN: SIM PIN")},
            {"AT+CPIN=\"3333\"", c.wrongPin},
            {"AT+CPIN?", info("+CPIN: SIM PUK")},
            {"AT+CPIN=\"1234\"", c.blocked},
            {"AT+CPIN?", info("+CPIN: SIM PUK")},
            {"AT+CMGS=\"555\"", cms(316)},
        });
        EXPECT_EQ(modem.pinAttempts(), (std::vector<QByteArray>{"1111", "2222", "3333", "1234"}));
    }
}

TEST(SimulatedModemRegistration, MessagesWaitForTheNetwork)
{
    struct Case {
        int stat;
        int queriesUntilRegistered;
        std::vector<const char*> answers;   // to successive AT+CREG?
        std::string before;                 // the answer to a text before those queries
        std::string after;
    };
    const Case cases[] = {
        {2, 2, {"+CREG: 0,2", "+CREG: 0,2", "+CREG: 0,1", "+CREG: 0,1"}, cms(331), accepted(1)},
        {3, -1, {"+CREG: 0,3", "+CREG: 0,3", "+CREG: 0,3", "+CREG: 0,3"}, cms(331), cms(331)},
        {5, -1, {"+CREG: 0,5", "+CREG: 0,5", "+CREG: 0,5", "+CREG: 0,5"}, accepted(1), accepted(2)},
        {2, 0, {"+CREG: 0,1", "+CREG: 0,1", "+CREG: 0,1", "+CREG: 0,1"}, accepted(1), accepted(2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stat) + " for " + std::to_string(c.queriesUntilRegistered));
        SimulatedModem modem;
        Client client(modem);
        modem.setEcho(false);
        modem.setRegistration(c.stat, c.queriesUntilRegistered);
        // A text sent does not bring the registration nearer; only time (queries) does.
        EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "Hi")), c.before);
        for (const char* answer : c.answers)
            EXPECT_EQ(str(ask(client, "AT+CREG?")), info(answer));
        EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "Hi")), c.after);
    }
}

TEST(SimulatedModemTextMode, CharacterSetAndCodingDecideWhatTheHandsetShows)
{
    struct Case {
        const char* name;
        std::function<void(SimulatedModem&)> leftAs;
        std::vector<const char*> setUp;
        QString shown;
        bool reportRequested;
    };
    const auto unchanged = [](SimulatedModem&) {};
    const Case cases[] = {
        {"as it came", unchanged, {}, QStringLiteral("Hello"), false},
        {"left in UCS2", [](SimulatedModem& m) { m.setCharacterSet("UCS2"); }, {}, QStringLiteral("?????"), false},
        {"left with 8-bit data", [](SimulatedModem& m) { m.setTextModeParameters(17, 167, 0, 4); }, {},
         QStringLiteral("?????"), false},
        {"left in UCS2, set to GSM", [](SimulatedModem& m) { m.setCharacterSet("UCS2"); }, {"AT+CSCS=\"GSM\""},
         QStringLiteral("Hello"), false},
        {"left with UCS2 coding, reset", [](SimulatedModem& m) { m.setTextModeParameters(17, 167, 0, 8); },
         {"AT+CSMP=17,167,0,0"}, QStringLiteral("Hello"), false},
        {"set to ask for a report", unchanged, {"AT+CSMP=49,167,0,0"}, QStringLiteral("Hello"), true},
        {"left asking for a report", [](SimulatedModem& m) { m.setTextModeParameters(49, 167, 0, 0); }, {},
         QStringLiteral("Hello"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedModem modem;
        Client client(modem);
        modem.setEcho(false);
        c.leftAs(modem);
        for (const char* command : c.setUp)
            EXPECT_EQ(str(ask(client, command)), okReply);
        EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "Hello")), accepted(1));
        ASSERT_EQ(modem.delivered().size(), 1u);
        EXPECT_EQ(modem.delivered()[0].text, c.shown);
        ASSERT_EQ(modem.messages().size(), 1u);
        EXPECT_EQ(modem.messages()[0].text, QByteArray("Hello"));   // the bytes as sent, whatever became of them
        EXPECT_EQ(modem.messages()[0].reportRequested, c.reportRequested);
    }
}

TEST_F(SimulatedModemTest, WithoutAServiceCentreOnlyAPduNamingOneGoes)
{
    modem.setEcho(false);
    modem.setServiceCentre("");
    const QByteArray tpdu = "01000B916407281553F800000AE8329BFD4697D9EC37";
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "Hi")), cms(330));
    ask(client, "AT+CMGF=0");
    EXPECT_EQ(str(sendText(client, "AT+CMGS=22", "00" + tpdu)), cms(330));
    EXPECT_EQ(str(sendText(client, "AT+CMGS=22", serviceCentreOctets + tpdu)), accepted(1));
    ask(client, "AT+CMGF=1");
    EXPECT_EQ(str(ask(client, "AT+CSCA=\"+447700900000\"")), okReply);
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "Hi")), accepted(2));
    EXPECT_EQ(modem.rejected().size(), 2u);
}

TEST_F(SimulatedModemTest, ReferencesWrapAndEachPartRecordsWhetherItAskedForAReport)
{
    modem.setEcho(false);
    modem.setNextReference(254);
    ask(client, "AT+CSMP=49,167,0,0");
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "one")), accepted(254));
    ask(client, "AT+CSMP=17,167,0,0");
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "two")), accepted(255));
    // A refused text takes no reference.
    modem.scriptReplies({Fault::Error});
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "three")), "\r\nERROR\r\n");
    ask(client, "AT+CMGF=0");
    // The same SMS-SUBMIT with TP-SRR set (first octet 21) and without (01).
    const QByteArray tpdu = "000B916407281553F800000AE8329BFD4697D9EC37";
    EXPECT_EQ(str(sendText(client, "AT+CMGS=22", "0021" + tpdu)), accepted(0));
    EXPECT_EQ(str(sendText(client, "AT+CMGS=22", "0001" + tpdu)), accepted(1));

    const auto messages = modem.messages();
    ASSERT_EQ(messages.size(), 4u);
    const int references[] = {254, 255, 0, 1};
    const bool reports[] = {true, false, true, false};
    for (std::size_t i = 0; i < messages.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(messages[i].reference, references[i]);
        EXPECT_EQ(messages[i].reportRequested, reports[i]);
    }
    ASSERT_EQ(modem.rejected().size(), 1u);
    EXPECT_EQ(modem.rejected()[0].reference, -1);
}

TEST_F(SimulatedModemTest, EachMessageCanBeGivenItsOwnAnswer)
{
    modem.setEcho(false);
    modem.setLatency(1h);   // the steady answer would never come within the test
    modem.scriptAnswers({
        {Fault::CmsError, 38, 0ms},
        {Fault::CmsError, 0, 0ms},
        {Fault::None, 0, 300ms},
        {Fault::Error, 0, 0ms},
    });
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "a")), cms(38));
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "b")), cms(500));

    EXPECT_EQ(str(ask(client, "AT+CMGS=555")), "\r\n> ");
    const auto start = Clock::now();
    client.port.write("c" + ctrlZ);
    EXPECT_EQ(str(await(client, isAnswered)), accepted(1));
    EXPECT_GE(Clock::now() - start, 300ms);
    // Right after a late one, one that comes at once.
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "d")), "\r\nERROR\r\n");
}

TEST_F(SimulatedModemTest, TextModeEchoCarriesWhatRealModemsPutInIt)
{
    struct Case {
        const char* line;
        QByteArray text;
        QByteArray echo;
    };
    const Case cases[] = {
        {"", "Hello", "Hello\x1a"},
        {"^RSSI: 3", "Hello", "Hel\r\n^RSSI: 3\r\nlo\x1a"},
        {"OK", "Hello", "Hel\r\nOK\r\nlo\x1a"},
        {"OK", "Hi", "Hi\x1a"},
        {"", "One\rTwo", "One\r\r\n> Two\x1a"},
        {"^RSSI: 3", "A\rBC", "A\r\r\n> B\r\n^RSSI: 3\r\nC\x1a"},
    };
    int reference = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.echo.toStdString());
        modem.setLineInsideEcho(c.line);
        EXPECT_EQ(str(ask(client, "AT+CMGS=\"555\"")), "AT+CMGS=\"555\"\r\r\n> ");
        const std::string expected = c.echo.toStdString() + accepted(++reference);
        client.port.write(c.text + ctrlZ);
        EXPECT_EQ(str(await(client, [&](const QByteArray& r) { return r.size() >= qsizetype(expected.size()); })),
                  expected);
        ASSERT_EQ(modem.messages().size(), std::size_t(reference));
        EXPECT_EQ(modem.messages().back().text, c.text);
    }

    // PDU mode echoes hex, not a text to edit.
    EXPECT_EQ(str(ask(client, "AT+CMGF=0")), "AT+CMGF=0\r" + okReply);
    const QByteArray pdu = "0001000B916407281553F800000AE8329BFD4697D9EC37";
    ask(client, "AT+CMGS=22");
    client.port.write(pdu + ctrlZ);
    EXPECT_EQ(str(await(client, isFinalResult)), str(pdu + ctrlZ) + accepted(++reference));
}

TEST_F(SimulatedModemTest, FallsSilentAfterTheGivenNumberOfMessages)
{
    modem.setEcho(false);
    modem.silentAfterMessages(2);
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "one")), accepted(1));
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "two")), accepted(2));

    client.port.write("AT\r");
    EXPECT_EQ(str(client.readForAWhile()), "");
    EXPECT_EQ(modem.commands().back(), QByteArray("AT+CMGS=555"));

    modem.setSilentToAll(false);
    EXPECT_EQ(str(ask(client, "AT")), okReply);
}

TEST(SimulatedModemReports, PduIsLaidOutAsTheNetworkSendsIt)
{
    struct Case {
        int reference;
        QByteArray number;
        int status;
        QByteArray serviceCentre;
        QByteArray pdu;
    };
    const Case cases[] = {
        // No centre; 12 digits international: 44 77 00 90 01 23 swapped.
        {5, "+447700900123", 0x00, "", "00" "0605" "0C91447700091032" + reportTimeOctets + reportTimeOctets + "00"},
        // The centre's own address; 11 digits of unknown type, the last octet filled with F.
        {255, "07700900123", 0x46, "+447700900000",
         serviceCentreOctets + "06FF" "0B817007900021F3" + reportTimeOctets + reportTimeOctets + "46"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pdu.toStdString());
        EXPECT_EQ(SimulatedModem::statusReportPdu(c.reference, c.number, c.status, reportTime, c.serviceCentre),
                  c.pdu);
    }
}

TEST(SimulatedModemReports, ReportGoesWhereTheIndicationSettingSays)
{
    const std::string pushedAsText =
        "\r\n+CDS: 6,1,\"+447700900123\",145,\"" + reportTimeText + "\",\"" + reportTimeText + "\",0\r\n";
    const std::string pushedAsPdu = "\r\n+CDS: 25\r\n" +
                                    str(serviceCentreOctets + "06010C91447700091032" + reportTimeOctets +
                                        reportTimeOctets + "00") +
                                    "\r\n";
    struct Case {
        const char* cnmi;   // empty: never set
        bool pduMode;
        std::string pushed; // ahead of the next command's answer
        int stored;
    };
    const Case cases[] = {
        {"", false, "", 1},
        {"AT+CNMI=2,1,0,0,0", true, "", 1},
        {"AT+CNMI=2,1,0,1,0", false, pushedAsText, 0},
        {"AT+CNMI=2,1,0,1,0", true, pushedAsPdu, 0},
        {"AT+CNMI=2,1,0,2,0", false, "\r\n+CDSI: \"SR\",1\r\n", 1},
        {"AT+CNMI=2,1,0,2,0", true, "\r\n+CDSI: \"SR\",1\r\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.cnmi) + (c.pduMode ? " in PDU mode" : " in text mode"));
        SimulatedModem modem;
        Client client(modem);
        modem.setEcho(false);
        modem.setReportTime(reportTime);
        if (*c.cnmi != '\0') {
            EXPECT_EQ(str(ask(client, c.cnmi)), okReply);
        }
        EXPECT_EQ(str(sendText(client, "AT+CMGS=\"+447700900123\"", "Hi")), accepted(1));
        if (c.pduMode)
            ask(client, "AT+CMGF=0");

        modem.reportStatus(1, 0);
        EXPECT_EQ(modem.storedReports(), c.stored);
        EXPECT_EQ(str(ask(client, "AT")), c.pushed + okReply);
    }
}

TEST_F(SimulatedModemTest, PushedReportWaitsUntilTheMessageTextIsAnswered)
{
    modem.setEcho(false);
    modem.setReportTime(reportTime);
    ask(client, "AT+CNMI=2,1,0,1,0");
    EXPECT_EQ(str(sendText(client, "AT+CMGS=555", "one")), accepted(1));
    EXPECT_EQ(str(ask(client, "AT+CMGS=555")), "\r\n> ");

    modem.reportStatus(1, 0);
    client.port.write("two" + ctrlZ);
    const std::string expected = accepted(2) + "\r\n+CDS: 6,1,\"555\",129,\"" + reportTimeText + "\",\"" +
                                 reportTimeText + "\",0\r\n";
    EXPECT_EQ(str(await(client, [&](const QByteArray& r) { return r.size() >= qsizetype(expected.size()); })),
              expected);
    EXPECT_EQ(str(ask(client, "AT+CNMA")), okReply);
    EXPECT_EQ(modem.acknowledgements(), 1);
}

TEST_F(SimulatedModemTest, StoredReportsAreListedReadAndDeleted)
{
    modem.setEcho(false);
    modem.setReportTime(reportTime);
    ask(client, "AT+CNMI=2,1,0,2,0");
    sendText(client, "AT+CMGS=\"+447700900123\"", "one");
    sendText(client, "AT+CMGS=555", "two");

    EXPECT_THROW(modem.reportStatus(9, 0), std::invalid_argument);   // nothing went out with 9
    modem.reportStatus(1, 0x00);
    modem.reportStatus(2, 0x30);
    // A report for nothing this modem sent, as the centre may still have one.
    const QByteArray stray = SimulatedModem::statusReportPdu(77, "+15550001", 0x46, reportTime);
    modem.storeRawReport(stray);
    EXPECT_EQ(str(ask(client, "AT")),
              "\r\n+CDSI: \"SR\",1\r\n\r\n+CDSI: \"SR\",2\r\n\r\n+CDSI: \"SR\",3\r\n" + okReply);
    EXPECT_EQ(modem.storedReports(), 3);

    const QByteArray first = SimulatedModem::statusReportPdu(1, "+447700900123", 0x00, reportTime, "+447700900000");
    const QByteArray second = SimulatedModem::statusReportPdu(2, "555", 0x30, reportTime, "+447700900000");
    const std::string times = ",\"" + reportTimeText + "\",\"" + reportTimeText + "\",";
    expectDialogue(client, {
        {"AT+CMGL=4", cms(302)},   // text mode lists by name
        {"AT+CMGL=\"ALL\"",
         "\r\n+CMGL: 1,\"REC READ\",6,1,\"+447700900123\",145" + times + "0" +
             "\r\n+CMGL: 2,\"REC READ\",6,2,\"555\",129" + times + "48" +
             "\r\n+CMGL: 3,\"REC READ\",6,77,\"+15550001\",145" + times + "70\r\n" + okReply},
        {"AT+CMGL=\"REC UNREAD\"", okReply},
        {"AT+CMGR=2", info("+CMGR: \"REC READ\",6,2,\"555\",129" + times + "48")},
        {"AT+CMGF=0", okReply},
        {"AT+CMGL=4",
         "\r\n+CMGL: 1,1,,25\r\n" + str(first) + "\r\n+CMGL: 2,1,,21\r\n" + str(second) +
             "\r\n+CMGL: 3,1,,23\r\n" + str(stray) + "\r\n" + okReply},
        {"AT+CMGL=0", okReply},
        {"AT+CMGR=2", "\r\n+CMGR: 1,,21\r\n" + str(second) + "\r\n" + okReply},
        {"AT+CMGD=2", okReply},
        {"AT+CMGD=2", cms(321)},
        {"AT+CMGR=2", cms(321)},
        {"AT+CMGL=4",
         "\r\n+CMGL: 1,1,,25\r\n" + str(first) + "\r\n+CMGL: 3,1,,23\r\n" + str(stray) + "\r\n" + okReply},
    });
    EXPECT_EQ(modem.storedReports(), 2);

    // A report to a number of the test's choosing takes the first free index.
    modem.reportStatus(9, 0x00, "+4930123");
    EXPECT_EQ(str(ask(client, "AT")), "\r\n+CDSI: \"SR\",2\r\n" + okReply);
    EXPECT_EQ(str(ask(client, "AT+CMGR=2")),
              "\r\n+CMGR: 1,,23\r\n" +
                  str(SimulatedModem::statusReportPdu(9, "+4930123", 0x00, reportTime, "+447700900000")) + "\r\n" +
                  okReply);
}
