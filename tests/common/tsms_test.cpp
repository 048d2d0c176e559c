#include "common/modem/tsms.h"
#include "tests/common/tsms_fixture.h"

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
        // Opened clean: whatever an earlier program left half typed is cancelled first.
        EXPECT_EQ(modem.commands(), (std::vector<QByteArray>{"AT", "AT+CMGF=1", "AT +CMGS=555", "AT +CMGS=555"}));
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
    EXPECT_EQ(modem.commands(), (std::vector<QByteArray>{"AT", "AT+CMGF=1", "AT +CMGS=555"}));
}

TEST(Tsms, RefusedPartIsResumedFromThatPart)
{
    SimulatedModem modem;
    modem.scriptReplies({Fault::None, Fault::CmsError});
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    const QString text = times("Ж", 200);   // three parts
    std::vector<int> heard;
    auto hear = [&](const PartAccepted& part) {
        EXPECT_EQ(part.parts, 3);
        heard.push_back(part.part);
    };
    SendReport report = driver.SendMessage("555", text, 0, 77, hear);
    EXPECT_EQ(report.outcome, SendOutcome::Refused);
    EXPECT_EQ(report.partsAccepted, 1);
    EXPECT_EQ(heard, std::vector<int>{1});
    EXPECT_TRUE(modem.delivered().empty());

    report = driver.SendMessage("555", text, 1, 77, hear);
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

// A modem that offers PDU mode and then refuses to switch: the text is refused
// (for now, not for good), nothing is sent, and plain texts still go.
TEST(Tsms, PduModeOfferedButRefusedIsARefusalOfThatText)
{
    SimulatedModem modem;
    modem.setPduModeRefused(true);
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    const SendReport report = driver.SendMessage("555", QString::fromUtf8("Zoë"));
    EXPECT_EQ(report.outcome, SendOutcome::Refused);
    ASSERT_TRUE(report.refusal);
    EXPECT_EQ(report.refusal->line, QByteArray("ERROR"));
    EXPECT_EQ(report.refusal->kind, RefusalKind::Temporary);
    EXPECT_TRUE(driver.SendSms("555", "plain"));
    EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "plain"}}));
    for (const QByteArray& command : modem.commands())
        EXPECT_FALSE(command.startsWith("AT+CMGS=")) << command.constData();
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

// An answer that comes after the reply time-out counts for its own text, and for
// no other: the text is not sent again, and the next one is judged by its own answer.
TEST(Tsms, LateAnswerCountsForItsOwnTextAndNoOther)
{
    for (const bool pdu : {false, true}) {
        SCOPED_TRACE(pdu ? "PDU mode" : "text mode");
        SimulatedModem modem;
        modem.scriptAnswers({{Fault::None, 0, 600ms}, {Fault::CmsError, 38, 0ms}, {Fault::None, 0, 0ms}});
        ModemSettings settings = quickSettings(modem);
        settings.resultTimeout = 200ms;
        settings.lateAnswerTimeout = 30s;
        TSMS driver(settings);
        driver.OpenDefaultPort();
        const QString first = pdu ? QString::fromUtf8("erste Zoë") : QStringLiteral("first");
        const QString second = pdu ? QString::fromUtf8("zweite Zoë") : QStringLiteral("second");

        std::vector<int> references;
        const SendReport late =
            driver.SendMessage("555", first, 0, 1, [&](const PartAccepted& p) { references.push_back(p.reference); });
        EXPECT_EQ(late.outcome, SendOutcome::Accepted);
        ASSERT_EQ(references.size(), 1u);
        EXPECT_EQ(references[0], modem.messages().at(0).reference);
        // The late "+CMGS" of the first must not make the refused second look accepted.
        const SendReport refused = driver.SendMessage("555", second);
        EXPECT_EQ(refused.outcome, SendOutcome::Refused);
        ASSERT_TRUE(refused.refusal);
        EXPECT_EQ(refused.refusal->line, QByteArray("+CMS ERROR: 38"));
        EXPECT_EQ(driver.SendMessage("555", second).outcome, SendOutcome::Accepted);

        const auto delivered = modem.delivered();
        ASSERT_EQ(delivered.size(), 2u);
        EXPECT_EQ(delivered[0].text, first);
        EXPECT_EQ(delivered[1].text, second);
    }
}

// A refusal is handed back at once, with the modem's own line and its kind: trying
// the same text again is the caller's decision, not six attempts in a row.
TEST(Tsms, RefusalComesBackAtOnceWithItsReason)
{
    struct Case {
        SimulatedModem::Answer answer;
        QByteArray line;
        RefusalKind kind;
    };
    const Case cases[] = {
        {{Fault::Error, 0}, "ERROR", RefusalKind::Temporary},
        {{Fault::CmsError, 38}, "+CMS ERROR: 38", RefusalKind::Temporary},
        {{Fault::CmsError, 1}, "+CMS ERROR: 1", RefusalKind::Message},
        {{Fault::CmsError, 330}, "+CMS ERROR: 330", RefusalKind::Modem},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.constData());
        SimulatedModem modem;
        modem.scriptAnswers({c.answer});
        TSMS driver(quickSettings(modem));
        driver.OpenDefaultPort();
        const SendReport report = driver.SendMessage("555", "Hi");
        EXPECT_EQ(report.outcome, SendOutcome::Refused);
        ASSERT_TRUE(report.refusal);
        EXPECT_EQ(report.refusal->line, c.line);
        EXPECT_EQ(report.refusal->kind, c.kind);
        EXPECT_EQ(sendCommandsReceived(modem), 1);
        EXPECT_TRUE(modem.messages().empty());
    }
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

TEST(Tsms, SilentModemGetsNoTextAndSpoilsNothingWhenItWakes)
{
    SimulatedModem modem;
    modem.setSilentToAll(true);
    ModemSettings settings = quickSettings(modem);
    settings.promptTimeout = 100ms;
    settings.attempts = 2;
    TSMS driver(settings);
    driver.OpenDefaultPort(); // a modem that does not answer still opens: the run decides
    EXPECT_TRUE(driver.IsOpen());
    EXPECT_EQ(driver.Prepare().readiness, Readiness::Silent);

    EXPECT_EQ(driver.SendMessage("555", "Hi").outcome, SendOutcome::NoPrompt);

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

// Nothing the modem sends before it has our Ctrl-Z is its answer: not a line it
// slips into the echo, and not the text's own lines, which never go in text mode.
TEST(Tsms, NothingBeforeTheEndOfTheTextDecidesItsAnswer)
{
    for (const QByteArray& inserted : {QByteArray("^RSSI: 3"), QByteArray("OK"), QByteArray("ERROR")}) {
        SCOPED_TRACE(inserted.constData());
        SimulatedModem modem;
        modem.setLineInsideEcho(inserted);
        TSMS driver(quickSettings(modem));
        driver.OpenDefaultPort();
        EXPECT_EQ(driver.SendMessage("555", "Hello there").outcome, SendOutcome::Accepted);
        EXPECT_EQ(modem.messages().size(), 1u);
        EXPECT_EQ(sendCommandsReceived(modem), 1);
    }
    for (const bool echo : {true, false}) {
        SCOPED_TRACE(echo ? "echo on" : "echo off");
        SimulatedModem modem;
        modem.setEcho(echo);
        TSMS driver(quickSettings(modem));
        driver.OpenDefaultPort();
        const QString errorText = QStringLiteral("Reply\r\nERROR\r\nto stop");
        EXPECT_TRUE(driver.SendSms("555", errorText));
        modem.setFault(Fault::Error);
        EXPECT_FALSE(driver.SendSms("555", QStringLiteral("See\r\n+CMGS: 1\r\n\r\nOK\r\n")));
        ASSERT_EQ(modem.delivered().size(), 1u);
        EXPECT_EQ(modem.delivered()[0].text, errorText);
        EXPECT_TRUE(modem.delivered()[0].pdu);   // a modem in text mode would prompt again at its CR
        EXPECT_EQ(sendCommandsReceived(modem), 0);
    }
}

TEST(Tsms, ControlCharactersInTheTextNeverReachTheModem)
{
    SimulatedModem modem;
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();

    const QString text = QStringLiteral("Hi\x1a" "AT+CMGF=0\r\x1b" "ATD999;\r") + QChar(0) + QStringLiteral("\tend");
    EXPECT_TRUE(driver.SendSms("555", text));
    ASSERT_EQ(modem.delivered().size(), 1u);
    EXPECT_EQ(modem.delivered()[0].text, QStringLiteral("HiAT+CMGF=0\rATD999;\rend"));
    for (const QByteArray& command : modem.commands())
        EXPECT_FALSE(command.contains("ATD")) << command.constData();
}

TEST(Tsms, NumberThatCouldCarryACommandIsNotSent)
{
    SimulatedModem modem;
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    const SendReport report = driver.SendMessage("555\rATD999;", "Hi");
    EXPECT_EQ(report.outcome, SendOutcome::Refused);
    ASSERT_TRUE(report.refusal);
    EXPECT_EQ(report.refusal->kind, RefusalKind::Message);
    EXPECT_FALSE(driver.SendSms("", "Hi"));
    for (const QByteArray& command : modem.commands())
        EXPECT_FALSE(command.contains("CMGS") || command.contains("ATD")) << command.constData();
}

TEST(Tsms, SlowAnswersAreWaitedForButNoLonger)
{
    SimulatedModem modem;
    modem.setPromptDelay(150ms);
    modem.setLatency(300ms);
    ModemSettings settings = quickSettings(modem);
    // Waiting these out once the answer is in would time the test out: that the
    // test ends is the proof that no more than the answer is waited for.
    settings.promptTimeout = 15min;
    settings.resultTimeout = 15min;
    settings.commandTimeout = 15min;
    TSMS driver(settings);
    driver.OpenDefaultPort();

    EXPECT_TRUE(driver.SendSms("555", "Hi"));
    EXPECT_TRUE(driver.SendSms("555", QString::fromUtf8("Zoë, two ") + times("Ж", 80)));
    EXPECT_EQ(modem.messages().size(), 3u);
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
    EXPECT_EQ(modem.commands(), (std::vector<QByteArray>{"AT", "AT+CMGF=1"}));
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

    reply = driver.SendCommand("AT+XYZ?", true);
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
