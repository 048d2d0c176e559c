#include "common/modem/tsms.h"

#include "common/modem/modem_protocol.h"
#include "tests/support/simulated_modem.h"
#include "tests/support/wait_until.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

namespace halvex::modem {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedModem;
using Fault = SimulatedModem::Fault;
using Message = SimulatedModem::ReceivedMessage;
using Clock = std::chrono::steady_clock;

// Short time-outs keep the failing cases quick; the simulated modem answers at once.
ModemSettings quickSettings(const QString& devicePath)
{
    ModemSettings settings;
    settings.portMap.insert(QStringLiteral("COM3"), devicePath);
    settings.commandTimeout = 300ms;
    settings.promptTimeout = 300ms;
    settings.resultTimeout = 500ms;
    return settings;
}

ModemSettings quickSettings(const SimulatedModem& modem)
{
    return quickSettings(modem.slavePath());
}

QString openError(TSMS& driver, const QString& name = QString())
{
    try {
        driver.OpenPort(name);
        return {};
    } catch (const ModemError& e) {
        return e.text();
    }
}

long sendCommandsReceived(const SimulatedModem& modem)
{
    const std::vector<QByteArray> commands = modem.commands();
    return std::count_if(commands.begin(), commands.end(),
                         [](const QByteArray& command) { return command.startsWith("AT +CMGS="); });
}

TEST(Tsms, AcceptedMessageReachesTheModemOnceWithEchoOnOrOff)
{
    for (const bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        SimulatedModem modem;
        modem.setEcho(echo);
        TSMS driver(quickSettings(modem));
        driver.OpenDefaultPort();
        EXPECT_TRUE(driver.IsOpen());

        EXPECT_TRUE(driver.SendSms("555", "Hi"));
        EXPECT_TRUE(driver.SendSms("555", "Hi again"));

        EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "Hi"}, {"555", "Hi again"}}));
        EXPECT_TRUE(modem.rejected().empty());
        EXPECT_EQ(modem.commands(), (std::vector<QByteArray>{"AT+CMGF=1", "AT +CMGS=555", "AT +CMGS=555"}));
    }
}

TEST(Tsms, InternationalNumberArrivesWhole)
{
    SimulatedModem modem;
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    EXPECT_TRUE(driver.SendSms("+447700900123", "Hi"));
    EXPECT_EQ(modem.messages(), (std::vector<Message>{{"+447700900123", "Hi"}}));
    EXPECT_EQ(modem.commands().back(), QByteArray("AT +CMGS=\"+447700900123\""));
}

QString times(const char* unit, int n) { return QString::fromUtf8(unit).repeated(n); }

TEST(Tsms, EveryTextArrivesAsComposedInTheModeItNeeds)
{
    struct Case {
        QString text;
        bool pdu;
        int parts;
    };
    const Case cases[] = {
        {QStringLiteral("Plain ASCII, 10:30 > 9:30!"), false, 1},
        {times("a", 160), false, 1},
        {times("a", 161), true, 2},
        {QString::fromUtf8("Liebe Zoë,\r\nalles Gute — 10:30 > 9:30 €"), true, 1},
        {QString::fromUtf8("Ångström @ 5 € [ok] {x} ~ \\ ^ |"), true, 1},
        {QString::fromUtf8("Привет, Анна! Ваш заказ готов."), true, 1},
        {QString::fromUtf8("Καλημέρα σας"), true, 1},
        {QString::fromUtf8("你好，世界"), true, 1},
        {QString::fromUtf8("Happy birthday 🎂🎉"), true, 1},
        {times("€", 80), true, 1},
        {times("€", 81), true, 2},
        {times("@", 306), true, 2},
        {times("@", 307), true, 3},
        {times("Ж", 70), true, 1},
        {times("Ж", 71), true, 2},
        {times("Ж", 134), true, 2},
        {times("Ж", 135), true, 3},
        {times("Ж", 66) + QString::fromUtf8("😀") + times("Ж", 3), true, 2},
        {times("漢", 255) + times("字", 255), true, 8},
    };
    SimulatedModem modem;
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    int reference = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const SendReport report = driver.SendMessage("+447700900123", c.text, 0, ++reference);
        EXPECT_EQ(report.outcome, SendOutcome::Accepted);
        EXPECT_EQ(report.parts, c.parts);
        EXPECT_EQ(report.partsAccepted, c.parts);
        const auto delivered = modem.delivered();
        ASSERT_EQ(delivered.size(), std::size_t(reference));
        EXPECT_EQ(delivered.back().text, c.text);
        EXPECT_EQ(delivered.back().pdu, c.pdu);
        EXPECT_EQ(delivered.back().parts, c.parts);
        EXPECT_EQ(delivered.back().number, QByteArray("+447700900123"));
        // Whatever went before, the modem is left in text mode.
        EXPECT_EQ(modem.commands().back(), c.pdu ? QByteArray("AT+CMGF=1") : QByteArray("AT +CMGS=\"+447700900123\""));
    }
    EXPECT_TRUE(modem.rejected().empty());
}

TEST(Tsms, PlainTextGoesInTextModeWithTheUsualBytes)
{
    SimulatedModem modem;
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    EXPECT_TRUE(driver.SendSms("555", "Hi"));
    EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "Hi"}}));
    EXPECT_EQ(modem.commands(), (std::vector<QByteArray>{"AT+CMGF=1", "AT +CMGS=555"}));
}

TEST(Tsms, RealisticModemShowsWhyTextModeCannotCarryEverything)
{
    // What the driver avoids: a text mode modem given UTF-8 and a long text.
    SimulatedModem modem;
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    driver.SendCommand(QStringLiteral("AT +CMGS=555"), true);
    driver.SendCommand(QString::fromUtf8("Zoë") + QChar(ctrlZ), true);
    ASSERT_EQ(modem.delivered().size(), 1u);
    EXPECT_TRUE(modem.delivered()[0].text.endsWith(QStringLiteral("Zo??"))) << modem.delivered()[0].text.toStdString();
    driver.SendCommand(QStringLiteral("AT +CMGS=555"), true);
    const QByteArray reply = driver.SendCommand(times("a", 161) + QChar(ctrlZ), true);
    EXPECT_TRUE(reply.contains("+CMS ERROR: 305")) << reply.constData();
}

TEST(Tsms, RefusedPartIsResumedFromThatPart)
{
    SimulatedModem modem;
    modem.scriptReplies({Fault::None, Fault::CmsError, Fault::CmsError});
    ModemSettings settings = quickSettings(modem);
    settings.attempts = 2;
    TSMS driver(settings);
    driver.OpenDefaultPort();
    const QString text = times("Ж", 200);   // three parts
    std::vector<int> heard;
    SendReport report = driver.SendMessage("555", text, 0, 77, [&](int n) { heard.push_back(n); });
    EXPECT_EQ(report.outcome, SendOutcome::Refused);
    EXPECT_EQ(report.partsAccepted, 1);
    EXPECT_EQ(heard, std::vector<int>{1});
    EXPECT_TRUE(modem.delivered().empty());

    report = driver.SendMessage("555", text, 1, 77, [&](int n) { heard.push_back(n); });
    EXPECT_EQ(report.outcome, SendOutcome::Accepted);
    EXPECT_EQ(heard, (std::vector<int>{1, 2, 3}));
    ASSERT_EQ(modem.delivered().size(), 1u);
    EXPECT_EQ(modem.delivered()[0].text, text);
    EXPECT_EQ(modem.messages().size(), 3u);   // each part once
}

TEST(Tsms, ModemWithoutPduModeSendsPlainTextsOnly)
{
    SimulatedModem modem;
    modem.setTextModeOnly(true);
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    EXPECT_EQ(driver.SendMessage("555", QString::fromUtf8("Zoë")).outcome, SendOutcome::NoPduMode);
    EXPECT_EQ(driver.SendMessage("555", times("a", 161)).outcome, SendOutcome::NoPduMode);
    EXPECT_TRUE(driver.SendSms("555", "plain"));
    EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "plain"}}));
    const auto commands = modem.commands();
    EXPECT_EQ(std::count(commands.begin(), commands.end(), QByteArray("AT+CMGF=?")), 1);
    EXPECT_EQ(std::count(commands.begin(), commands.end(), QByteArray("AT+CMGF=0")), 0);
}

TEST(Tsms, ReferenceWithoutOkIsAcceptance)
{
    for (const bool pdu : {false, true}) {
        SimulatedModem modem;
        modem.setFault(Fault::ReferenceOnly);
        TSMS driver(quickSettings(modem));
        driver.OpenDefaultPort();
        const QString text = pdu ? QString::fromUtf8("Zoë") : QStringLiteral("Zoe");
        EXPECT_EQ(driver.SendMessage("555", text).outcome, SendOutcome::Accepted);
        const auto commands = modem.commands();
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                [](const QByteArray& c) { return c.startsWith("AT +CMGS=") || c.startsWith("AT+CMGS="); }),
                  1);
        EXPECT_EQ(modem.messages().size(), 1u);
    }
}

TEST(Tsms, UnsolicitedLinesAmidTheExchangeAreNoAnswer)
{
    SimulatedModem modem;
    modem.setUnsolicitedLines(true);
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    EXPECT_TRUE(driver.SendSms("555", "plain"));
    EXPECT_TRUE(driver.SendSms("555", times("Ж", 100)));
    modem.setFault(Fault::Error);
    EXPECT_FALSE(driver.SendSms("555", "refused"));
    EXPECT_EQ(modem.delivered().size(), 2u);
    EXPECT_EQ(modem.messages().size(), 3u);
}

TEST(Tsms, LateAnswerIsNeitherRepeatedNorTakenForTheNextMessage)
{
    for (const bool pdu : {false, true}) {
        SCOPED_TRACE(pdu ? "PDU mode" : "text mode");
        SimulatedModem modem;
        modem.setLatency(600ms);   // answers after the driver stopped waiting
        ModemSettings settings = quickSettings(modem);
        settings.resultTimeout = 200ms;
        TSMS driver(settings);
        driver.OpenDefaultPort();
        const QString first = pdu ? QString::fromUtf8("erste Zoë") : QStringLiteral("first");
        const QString second = pdu ? QString::fromUtf8("zweite Zoë") : QStringLiteral("second");

        EXPECT_EQ(driver.SendMessage("555", first).outcome, SendOutcome::Unknown);
        modem.setLatency(0ms);
        modem.setFault(Fault::Error);
        // The late "+CMGS" of the first must not make the refused second look accepted.
        EXPECT_EQ(driver.SendMessage("555", second).outcome, SendOutcome::Refused);
        modem.setFault(Fault::None);
        EXPECT_EQ(driver.SendMessage("555", second).outcome, SendOutcome::Accepted);

        const auto delivered = modem.delivered();
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_EQ(delivered[0].text, first);
        EXPECT_EQ(delivered[1].text, second);
    }
}

TEST(Tsms, RejectedAttemptsAreRepeatedUntilOneIsAccepted)
{
    SimulatedModem modem;
    modem.scriptReplies({Fault::CmsError, Fault::Error});
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();

    EXPECT_TRUE(driver.SendSms("555", "Hi"));
    EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "Hi"}}));
    EXPECT_EQ(modem.rejected().size(), 2u);
    EXPECT_EQ(sendCommandsReceived(modem), 3);
}

TEST(Tsms, GivesUpAfterSixRejections)
{
    for (const Fault fault : {Fault::Error, Fault::CmsError}) {
        SimulatedModem modem;
        modem.setFault(fault);
        TSMS driver(quickSettings(modem));
        driver.OpenDefaultPort();

        EXPECT_FALSE(driver.SendSms("555", "Hi"));
        EXPECT_TRUE(modem.messages().empty());
        EXPECT_EQ(modem.rejected().size(), 6u);
        EXPECT_EQ(sendCommandsReceived(modem), 6);
    }
}

TEST(Tsms, NumberOfAttemptsIsASetting)
{
    SimulatedModem modem;
    modem.setFault(Fault::Error);
    ModemSettings settings = quickSettings(modem);
    settings.attempts = 2;
    TSMS driver(settings);
    driver.OpenDefaultPort();

    EXPECT_FALSE(driver.SendSms("555", "Hi"));
    EXPECT_EQ(sendCommandsReceived(modem), 2);
}

TEST(Tsms, UnansweredTextIsNotSentAgainButTheNextOneGoes)
{
    SimulatedModem modem;
    modem.setFault(Fault::Silent);
    ModemSettings settings = quickSettings(modem);
    settings.resultTimeout = 150ms;
    TSMS driver(settings);
    driver.OpenDefaultPort();

    EXPECT_EQ(driver.SendMessage("555", "Hi").outcome, SendOutcome::Unknown);
    EXPECT_EQ(sendCommandsReceived(modem), 1);

    modem.setFault(Fault::None);
    EXPECT_TRUE(driver.SendSms("555", "Hi again"));
    EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "Hi again"}}));
}

TEST(Tsms, SilentModemIsGivenUpOnAfterSixAttempts)
{
    SimulatedModem modem;
    modem.setSilentToAll(true);
    ModemSettings settings = quickSettings(modem);
    settings.promptTimeout = 100ms;
    TSMS driver(settings);
    driver.OpenDefaultPort(); // the answer to AT+CMGF=1 is not required
    EXPECT_TRUE(driver.IsOpen());

    EXPECT_FALSE(driver.SendSms("555", "Hi"));

    // The modem wakes up with the last ESC still unread: it must not spoil the next command.
    modem.setSilentToAll(false);
    EXPECT_TRUE(driver.SendSms("555", "Hi"));
    EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "Hi"}}));
}

TEST(Tsms, LatePromptIsAbandonedWithEscape)
{
    SimulatedModem modem;
    modem.setPromptDelay(400ms);
    ModemSettings settings = quickSettings(modem);
    settings.promptTimeout = 100ms;
    settings.attempts = 1;
    TSMS driver(settings);
    driver.OpenDefaultPort();

    EXPECT_FALSE(driver.SendSms("555", "first"));
    // Let the late prompt come and meet the escape.
    halvex::testing::waitUntil([&] { return modem.cancelled() >= 1; });
    ASSERT_EQ(modem.cancelled(), 1);
    modem.setPromptDelay(0ms);

    // Had the modem been left waiting for a text, this command would have become one.
    EXPECT_TRUE(driver.SendSms("555", "second"));
    EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "second"}}));
    EXPECT_TRUE(modem.rejected().empty());
}

TEST(Tsms, TextReadingLikeAResultDoesNotDecideTheAnswer)
{
    for (const bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        SimulatedModem modem;
        modem.setEcho(echo);
        TSMS driver(quickSettings(modem));
        driver.OpenDefaultPort();

        const QString errorText = QStringLiteral("Reply\r\nERROR\r\nto stop");
        EXPECT_TRUE(driver.SendSms("555", errorText));
        EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", errorText.toUtf8()}}));
        EXPECT_EQ(sendCommandsReceived(modem), 1);

        modem.setFault(Fault::Error);
        EXPECT_FALSE(driver.SendSms("555", QStringLiteral("See\r\n+CMGS: 1\r\n\r\nOK\r\n")));
        EXPECT_EQ(modem.messages().size(), 1u);
        EXPECT_EQ(sendCommandsReceived(modem), 7);
    }
}

TEST(Tsms, ControlCharactersInTheTextNeverReachTheModem)
{
    SimulatedModem modem;
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();

    const QString text = QStringLiteral("Hi\x1a" "AT+CMGF=0\r\x1b" "ATD999;\r") + QChar(0) + QStringLiteral("\tend");
    EXPECT_TRUE(driver.SendSms("555", text));
    EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "HiAT+CMGF=0\rATD999;\rend"}}));
    EXPECT_EQ(modem.commands(), (std::vector<QByteArray>{"AT+CMGF=1", "AT +CMGS=555"}));
}

TEST(Tsms, NumberThatCouldCarryACommandIsNotSent)
{
    SimulatedModem modem;
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    EXPECT_FALSE(driver.SendSms("555\rATD999;", "Hi"));
    EXPECT_FALSE(driver.SendSms("", "Hi"));
    EXPECT_EQ(modem.commands(), (std::vector<QByteArray>{"AT+CMGF=1"}));
}

TEST(Tsms, SlowAnswersAreWaitedForButNoLonger)
{
    SimulatedModem modem;
    modem.setPromptDelay(150ms);
    modem.setLatency(300ms);
    ModemSettings settings = quickSettings(modem);
    settings.promptTimeout = 5s;
    settings.resultTimeout = 10s;
    TSMS driver(settings);
    driver.OpenDefaultPort();

    bool accepted = false;
    accepted = driver.SendSms("555", "Hi");
    EXPECT_TRUE(accepted);
    EXPECT_EQ(modem.messages().size(), 1u);
}

TEST(Tsms, UnpluggedModemFailsThisAndLaterMessagesQuickly)
{
    SimulatedModem modem;
    modem.unplugAfterMessages(1);
    ModemSettings settings = quickSettings(modem);
    // Waiting these out instead of noticing the unplugged line would time the test out.
    settings.promptTimeout = 15min;
    settings.resultTimeout = 15min;
    TSMS driver(settings);
    driver.OpenDefaultPort();

    EXPECT_TRUE(driver.SendSms("555", "one"));
    EXPECT_FALSE(driver.SendSms("555", "two"));
    EXPECT_FALSE(driver.SendSms("555", "three"));
    EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "one"}}));
}

TEST(Tsms, ModemUnpluggedWhileAnsweringFailsWithoutWaitingOutTheAttempts)
{
    SimulatedModem modem;
    modem.setFault(Fault::Silent);
    ModemSettings settings = quickSettings(modem);
    settings.resultTimeout = 15min;  // waiting out the attempts would time the test out
    TSMS driver(settings);
    driver.OpenDefaultPort();

    std::thread unplugger([&] {
        halvex::testing::waitUntil([&] { return !modem.rejected().empty(); });
        modem.unplug();
    });
    bool accepted = true;
    accepted = driver.SendSms("555", "Hi");
    unplugger.join();
    EXPECT_FALSE(accepted);

    EXPECT_FALSE(driver.SendSms("555", "later"));
    EXPECT_THROW(driver.SendCommand("AT", true), ModemError);
}

TEST(Tsms, OpeningAMissingDeviceFailsNamingThePort)
{
    TSMS driver(quickSettings(QStringLiteral("/nonexistent/halvex-modem")));
    EXPECT_EQ(openError(driver).toStdString(), "Unable to open COM3");
    EXPECT_FALSE(driver.IsOpen());

    ModemSettings settings = quickSettings(QStringLiteral("/nonexistent/halvex-modem"));
    settings.portMap.insert(QStringLiteral("COM7"), QStringLiteral("/nonexistent/halvex-modem"));
    TSMS other(settings);
    EXPECT_EQ(openError(other, QStringLiteral("COM7")).toStdString(), "Unable to open COM7");
}

TEST(Tsms, OpeningSomethingThatIsNoSerialPortFailsNamingThePort)
{
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    TSMS driver(quickSettings(file.fileName()));
    EXPECT_EQ(openError(driver).toStdString(), "Unable to get COM3 state");
    EXPECT_FALSE(driver.IsOpen());
}

TEST(Tsms, NothingIsSentWithoutAnOpenPort)
{
    TSMS driver(quickSettings(QStringLiteral("/nonexistent/halvex-modem")));
    EXPECT_FALSE(openError(driver).isEmpty());

    EXPECT_FALSE(driver.SendSms("555", "Hi"));
    EXPECT_THROW(driver.SendCommand("AT", true), ModemError);
    driver.ClosePort();
    driver.ClosePort();
}

TEST(Tsms, OpeningAgainDoesNothing)
{
    SimulatedModem modem;
    TSMS driver(quickSettings(modem));
    driver.OpenPort(QStringLiteral("COM3"));
    driver.OpenPort(QStringLiteral("COM3"));
    driver.OpenDefaultPort();
    EXPECT_TRUE(driver.IsOpen());
    EXPECT_EQ(modem.commands(), (std::vector<QByteArray>{"AT+CMGF=1"}));
}

TEST(Tsms, ClosingTwiceIsHarmlessAndThePortCanBeOpenedAgain)
{
    SimulatedModem modem;
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    driver.ClosePort();
    driver.ClosePort();
    EXPECT_FALSE(driver.IsOpen());
    EXPECT_FALSE(driver.SendSms("555", "Hi"));

    driver.OpenDefaultPort();
    EXPECT_TRUE(driver.SendSms("555", "Hi"));
    EXPECT_EQ(modem.messages().size(), 1u);
}

TEST(Tsms, PortHeldByOneDriverCannotBeOpenedByAnother)
{
    SimulatedModem modem;
    TSMS first(quickSettings(modem));
    TSMS second(quickSettings(modem));
    first.OpenDefaultPort();
    EXPECT_EQ(openError(second).toStdString(), "Unable to open COM3");
    EXPECT_FALSE(second.IsOpen());
    EXPECT_TRUE(first.SendSms("555", "Hi"));

    first.ClosePort();
    EXPECT_EQ(openError(second), QString());
    EXPECT_TRUE(second.SendSms("555", "Hi"));
    EXPECT_EQ(modem.messages().size(), 2u);
}

TEST(Tsms, CommandReplyEndsAtItsResultCode)
{
    SimulatedModem modem;
    ModemSettings settings = quickSettings(modem);
    settings.commandTimeout = 15min;  // a reply that waited this out would time the test out
    TSMS driver(settings);
    driver.OpenDefaultPort();

    QByteArray reply;
    reply = driver.SendCommand("AT", true);
    EXPECT_TRUE(reply.startsWith("AT\r\r\nOK\r\n")) << reply.toStdString();
    EXPECT_TRUE(isOkReply(reply));

    reply = driver.SendCommand("AT+CSCA?", true);
    EXPECT_EQ(judgeCommandReply(reply), Reply::Rejected);

    EXPECT_EQ(driver.SendCommand("AT", false), QByteArray());
}

TEST(Tsms, CommandReplyEndsAtThePrompt)
{
    SimulatedModem modem;
    modem.setEcho(false);
    ModemSettings settings = quickSettings(modem);
    settings.commandTimeout = 15min;  // a reply that waited this out would time the test out
    TSMS driver(settings);
    driver.OpenDefaultPort();

    QByteArray reply;
    reply = driver.SendCommand("AT+CMGS=555", true);
    EXPECT_EQ(reply, QByteArray("\r\n> "));
    EXPECT_TRUE(isOkReply(driver.SendCommand(QString(QChar(escape)), true)));
    EXPECT_TRUE(modem.messages().empty());
    EXPECT_TRUE(modem.rejected().empty());
}

} // namespace
} // namespace halvex::modem
