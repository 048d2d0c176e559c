// The driver bringing a modem to a known state, as real hardware is found: a text
// left half typed, a SIM asking for its PIN, no network yet, a character set and
// text-mode parameters left by other software, no service centre; and the status
// reports the modem stores or pushes.
#include "common/modem/tsms.h"
#include "tests/common/tsms_fixture.h"

#include "common/sms/status_report.h"
#include "platform/serial.h"
#include "tests/support/simulated_modem.h"
#include "tests/support/wait_until.h"

#include <QDateTime>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace halvex::modem {
namespace {

using namespace std::chrono_literals;
using testing::SimulatedModem;
using Fault = SimulatedModem::Fault;
using Message = SimulatedModem::ReceivedMessage;
using Clock = std::chrono::steady_clock;
using Commands = std::vector<QByteArray>;

// The commands the modem received from index `from` on.
Commands commandsFrom(const SimulatedModem& modem, std::size_t from)
{
    const Commands all = modem.commands();
    return from >= all.size() ? Commands{} : Commands(all.begin() + long(from), all.end());
}

long countOf(const Commands& commands, const QByteArray& command)
{
    return std::count(commands.begin(), commands.end(), command);
}

// Another program on the same port, talking to the modem directly: writes
// `bytes` and reads until `until` has come (or a second has passed).
QByteArray rawExchange(platform::SerialPort& port, const QByteArray& bytes, const QByteArray& until)
{
    port.write(bytes);
    QByteArray reply;
    const auto giveUp = Clock::now() + 1s;
    while (!reply.contains(until) && Clock::now() < giveUp)
        reply += port.readSome(4096, 100ms);
    return reply;
}

platform::SerialPort openRaw(const SimulatedModem& modem)
{
    platform::SerialPort port;
    port.open(QStringLiteral("RAW"), modem.slavePath());
    return port;
}

// What a modem prepared with delivery reports (the default) is sent after the
// PIN and the network: character set, text mode and its parameters, the centre,
// the identity, and the status-report indications.
const Commands kAfterRegistration{
    "AT+CSCS=\"GSM\"", "AT+CMGF=1", "AT+CSMP=49,167,0,0", "AT+CSCA?", "AT+CGMI", "AT+CGMM", "AT+CSQ",
    "AT+CSMS?",        "AT+CNMI=?", "AT+CNMI=2,1,0,2,0",
};

Commands concat(std::initializer_list<Commands> lists)
{
    Commands all;
    for (const Commands& list : lists)
        all.insert(all.end(), list.begin(), list.end());
    return all;
}

// Runs of AT+CREG? (a modem polled for its network) counted as one, so that a
// case can state the commands without betting on how often the clock let it ask.
Commands collapseRegistrationPolls(const Commands& commands)
{
    Commands collapsed;
    for (const QByteArray& command : commands) {
        if (command == "AT+CREG?" && !collapsed.empty() && collapsed.back() == command)
            continue;
        collapsed.push_back(command);
    }
    return collapsed;
}

QDateTime reportTime()
{
    return QDateTime(QDate(2024, 5, 17), QTime(10, 30, 0), Qt::UTC);
}

// An SMS-DELIVER from 555 saying "Hi": a received message, no status report.
QByteArray deliverPdu()
{
    return QByteArray("00")            // no service centre address
           + "04"                      // SMS-DELIVER (TP-MTI 0), no more messages to send
           + "03" "81" "55F5"          // originating address 555, national
           + "00" "00"                 // TP-PID, TP-DCS (GSM 7-bit)
           + "42507101030000"          // TP-SCTS 2024-05-17 10:30:00 +00
           + "02" "C834";              // "Hi"
}

// 1. A program that crashed at the prompt left the modem taking whatever comes
// next as the text of its message. Opening anew cancels that text (ESC): the next
// message arrives intact, and nothing of the half-typed one is ever delivered.
TEST(TsmsSetup, TextLeftHalfTypedByAnotherProgramIsCancelledAtOpening)
{
    enum class Left { RawText, RawPdu, Driver };
    for (const Left left : {Left::RawText, Left::RawPdu, Left::Driver}) {
        SCOPED_TRACE(left == Left::RawText  ? "text mode, left by a raw serial port"
                     : left == Left::RawPdu ? "PDU mode, left by a raw serial port"
                                            : "left by a driver closed mid-text");
        SimulatedModem modem;
        if (left == Left::RawText) {
            platform::SerialPort crashed = openRaw(modem);
            EXPECT_TRUE(rawExchange(crashed, "AT +CMGS=555\r", "> ").contains("> "));
            crashed.write("Half a mess");
            crashed.close();
        } else if (left == Left::RawPdu) {
            platform::SerialPort crashed = openRaw(modem);
            EXPECT_TRUE(rawExchange(crashed, "AT+CMGF=0\r", "OK").contains("OK"));
            EXPECT_TRUE(rawExchange(crashed, "AT+CMGS=20\r", "> ").contains("> "));
            crashed.write("0001000381");
            crashed.close();
        } else {
            TSMS crashed(quickSettings(modem));
            crashed.OpenDefaultPort();
            EXPECT_TRUE(crashed.SendCommand(QStringLiteral("AT +CMGS=555"), true).contains("> "));
            crashed.SendCommand(QStringLiteral("Half a mess"), false);
            crashed.ClosePort();
        }
        ASSERT_EQ(modem.cancelled(), 0);

        TSMS driver(quickSettings(modem));
        driver.OpenDefaultPort();
        EXPECT_EQ(modem.cancelled(), 1);
        EXPECT_TRUE(driver.SendSms("555", "Hello"));

        EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "Hello"}}));
        EXPECT_TRUE(modem.rejected().empty());
        const auto delivered = modem.delivered();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_EQ(delivered[0].text, QStringLiteral("Hello"));
        EXPECT_EQ(delivered[0].number, QByteArray("555"));
    }
}

// 2. Prepare on a modem as it comes, for every state that keeps it from sending and
// those it gets out of by itself: what it finds, what it says, what it sent.
TEST(TsmsSetup, PrepareFindsTheModemAsItComes)
{
    struct Case {
        const char* name;
        std::function<void(SimulatedModem&)> arrange;
        std::function<void(ModemSettings&)> configure;
        bool mayGivePin;
        Readiness readiness;
        QString detail;        // a substring of Preparation::detail
        Commands prepare;      // what Prepare sent, runs of AT+CREG? as one
        std::vector<QByteArray> pinAttempts;
        long registrationPolls;   // AT+CREG? sent; -1: at least one, however many
    };
    const auto nothing = [](SimulatedModem&) {};
    const auto defaults = [](ModemSettings&) {};
    const auto withPin = [](const char* pin) {
        return [pin](ModemSettings& s) { s.pin = QString::fromLatin1(pin); };
    };
    const Commands start{"AT+CMEE=1", "AT+CPIN?"};
    const Commands registered = concat({{"AT+CREG?"}, kAfterRegistration});
    const Case cases[] = {
        {"ready", nothing, defaults, true, Readiness::Ready, {}, concat({start, registered}), {}, 1},
        {"PIN asked and the right one set", [](SimulatedModem& m) { m.setPin("1234"); }, withPin("1234"), true,
         Readiness::Ready, {}, concat({start, {"AT+CPIN=\"1234\""}, registered}), {"1234"}, 1},
        {"PIN asked and none set", [](SimulatedModem& m) { m.setPin("1234"); }, defaults, true,
         Readiness::PinNeeded, QStringLiteral("SIM PIN"), start, {}, 0},
        {"PIN asked and none may be given", [](SimulatedModem& m) { m.setPin("1234"); }, withPin("1234"), false,
         Readiness::PinNeeded, QStringLiteral("SIM PIN"), start, {}, 0},
        {"wrong PIN", [](SimulatedModem& m) { m.setPin("1234"); }, withPin("4321"), true, Readiness::PinRefused,
         QStringLiteral("+CME ERROR: 16"), concat({start, {"AT+CPIN=\"4321\""}}), {"4321"}, 0},
        {"SIM blocked by three wrong PINs given directly",
         [](SimulatedModem& m) {
             m.setPin("1234");
             platform::SerialPort other = openRaw(m);
             for (int i = 0; i < 3; ++i)
                 EXPECT_TRUE(rawExchange(other, "AT+CPIN=\"0000\"\r", "ERROR").contains("ERROR"));
         },
         withPin("1234"), true, Readiness::PukNeeded, QStringLiteral("SIM PUK"), start, {"0000", "0000", "0000"}, 0},
        {"not registered for two queries, then registered", [](SimulatedModem& m) { m.setRegistration(2, 2); },
         [](ModemSettings& s) { s.registrationWait = 30s; }, true, Readiness::Ready, {}, concat({start, registered}),
         {}, 3},
        {"never registered", [](SimulatedModem& m) { m.setRegistration(2, -1); }, defaults, true,
         Readiness::NotRegistered, QStringLiteral("+CREG: 0,2"), concat({start, {"AT+CREG?"}}), {}, -1},
        {"registration denied", [](SimulatedModem& m) { m.setRegistration(3, -1); },
         [](ModemSettings& s) { s.registrationWait = 30s; }, true, Readiness::NotRegistered,
         QStringLiteral("+CREG: 0,3"), concat({start, {"AT+CREG?"}}), {}, 1},
        {"no service centre", [](SimulatedModem& m) { m.setServiceCentre(""); }, defaults, true,
         Readiness::NoServiceCentre, QStringLiteral("+CSCA: \"\""),
         concat({start, {"AT+CREG?", "AT+CSCS=\"GSM\"", "AT+CMGF=1", "AT+CSMP=49,167,0,0", "AT+CSCA?"}}), {}, 1},
        {"no service centre on the SIM, one set", [](SimulatedModem& m) { m.setServiceCentre(""); },
         [](ModemSettings& s) { s.serviceCentre = QStringLiteral("+447700900555"); }, true, Readiness::Ready, {},
         concat({start,
                 {"AT+CREG?", "AT+CSCS=\"GSM\"", "AT+CMGF=1", "AT+CSMP=49,167,0,0", "AT+CSCA=\"+447700900555\",145",
                  "AT+CGMI", "AT+CGMM", "AT+CSQ", "AT+CSMS?", "AT+CNMI=?", "AT+CNMI=2,1,0,2,0"}}),
         {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SimulatedModem modem;
        c.arrange(modem);
        ModemSettings settings = quickSettings(modem);
        c.configure(settings);
        TSMS driver(settings);
        driver.OpenDefaultPort();
        const std::size_t opened = modem.commands().size();

        const auto started = Clock::now();
        const Preparation preparation = driver.Prepare(c.mayGivePin);
        const auto took = Clock::now() - started;

        EXPECT_EQ(preparation.readiness, c.readiness);
        EXPECT_TRUE(preparation.detail.contains(c.detail)) << preparation.detail.toStdString();
        const Commands sent = commandsFrom(modem, opened);
        EXPECT_EQ(collapseRegistrationPolls(sent), c.prepare);
        if (c.registrationPolls >= 0) {
            EXPECT_EQ(countOf(sent, "AT+CREG?"), c.registrationPolls);
        } else {
            EXPECT_GE(countOf(sent, "AT+CREG?"), 1);
        }
        EXPECT_EQ(modem.pinAttempts(), c.pinAttempts);
        // Nothing of the long registration wait is spent once the modem has said.
        if (settings.registrationWait == 30s) {
            EXPECT_LT(took, 10s);
        }

        if (c.readiness == Readiness::Ready) {
            EXPECT_TRUE(driver.SendSms("555", "Ready to go"));
            EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "Ready to go"}}));
        }
    }
}

// A modem that is not prepared cannot send what Prepare would have fixed: the
// service centre case shows what the setting is for.
TEST(TsmsSetup, ServiceCentreSetIsWhatLetsTheMessageGo)
{
    SimulatedModem modem;
    modem.setServiceCentre("");
    TSMS unprepared(quickSettings(modem));
    unprepared.OpenDefaultPort();
    const SendReport refused = unprepared.SendMessage("555", "Hi");
    EXPECT_EQ(refused.outcome, SendOutcome::Refused);
    ASSERT_TRUE(refused.refusal);
    EXPECT_EQ(refused.refusal->line, QByteArray("+CMS ERROR: 330"));
    unprepared.ClosePort();

    ModemSettings settings = quickSettings(modem);
    settings.serviceCentre = QStringLiteral("07700900555");
    TSMS driver(settings);
    driver.OpenDefaultPort();
    EXPECT_EQ(driver.Prepare().readiness, Readiness::Ready);
    const Commands commands = modem.commands();
    EXPECT_EQ(countOf(commands, "AT+CSCA=\"07700900555\",129"), 1);
    EXPECT_TRUE(driver.SendSms("555", "Hi"));
    EXPECT_EQ(modem.messages(), (std::vector<Message>{{"555", "Hi"}}));
}

// 3. Character set and text-mode parameters left by other software garble a plain
// text in text mode; after Prepare it arrives as written.
TEST(TsmsSetup, CharacterSetAndTextParametersLeftByOtherSoftwareAreSetRight)
{
    const QString text = QStringLiteral("Your appointment is at 10:30");
    for (const bool prepare : {false, true}) {
        SCOPED_TRACE(prepare ? "prepared" : "not prepared");
        SimulatedModem modem;
        modem.setCharacterSet("UCS2");
        modem.setTextModeParameters(17, 167, 0, 8);
        TSMS driver(quickSettings(modem));
        driver.OpenDefaultPort();
        if (prepare) {
            ASSERT_EQ(driver.Prepare().readiness, Readiness::Ready);
        }
        EXPECT_TRUE(driver.SendSms("555", text));
        const auto delivered = modem.delivered();
        ASSERT_EQ(delivered.size(), 1u);
        EXPECT_FALSE(delivered[0].pdu);
        if (prepare) {
            EXPECT_EQ(delivered[0].text, text);
        } else {
            EXPECT_EQ(delivered[0].text, QString(text.size(), u'?'));   // what the handset shows
        }
    }
}

// 4. Who made the modem and how well it hears the network, also with the modem
// saying things of its own accord amid its answers (a stored report announced
// before each answer, a ring, a message received): no such line is the maker, the
// model or the signal.
TEST(TsmsSetup, IdentityAndSignalComeBack)
{
    for (const bool unsolicited : {false, true}) {
        SCOPED_TRACE(unsolicited ? "with lines of its own" : "quiet");
        SimulatedModem modem;
        modem.setUnsolicitedLines(unsolicited);
        modem.setIdentity("Acme Wireless", "GSM-7 Pro");
        modem.setSignal(17);
        TSMS driver(quickSettings(modem));
        driver.OpenDefaultPort();
        const Preparation preparation = driver.Prepare();
        EXPECT_EQ(preparation.readiness, Readiness::Ready);
        EXPECT_EQ(preparation.identity.maker.toStdString(), "Acme Wireless");
        EXPECT_EQ(preparation.identity.model.toStdString(), "GSM-7 Pro");
        EXPECT_EQ(preparation.identity.signal, 17);
    }
}

// 5. With delivery reports the network is asked for a report of every message,
// in text mode (AT+CSMP's first octet) and in PDU mode (the PDU's TP-SRR); without
// them, of none, whatever other software left set.
TEST(TsmsSetup, DeliveryReportsAreRequestedInBothModesOrInNeither)
{
    for (const bool reports : {true, false}) {
        SCOPED_TRACE(reports ? "delivery reports" : "no delivery reports");
        SimulatedModem modem;
        // Left by other software the other way round from what is wanted.
        modem.setTextModeParameters(reports ? 17 : 49, 167, 0, 0);
        ModemSettings settings = quickSettings(modem);
        settings.deliveryReports = reports;
        TSMS driver(settings);
        driver.OpenDefaultPort();
        ASSERT_EQ(driver.Prepare().readiness, Readiness::Ready);
        EXPECT_TRUE(driver.SendSms("555", "Plain"));
        EXPECT_TRUE(driver.SendSms("555", QString::fromUtf8("Zoë")));

        const auto messages = modem.messages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_FALSE(messages[0].pdu);
        EXPECT_TRUE(messages[1].pdu);
        EXPECT_EQ(messages[0].reportRequested, reports);
        EXPECT_EQ(messages[1].reportRequested, reports);
        const Commands commands = modem.commands();
        EXPECT_EQ(countOf(commands, reports ? "AT+CSMP=49,167,0,0" : "AT+CSMP=17,167,0,0"), 1);
        // Without reports, the modem's indications are not touched.
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                [](const QByteArray& c) { return c.startsWith("AT+CNMI="); }) > 0,
                  reports);
    }
}

// Sends `texts` to 555 one by one, each in one part; the references the driver heard.
std::vector<int> sendAll(TSMS& driver, const std::vector<QString>& texts)
{
    std::vector<int> heard;
    for (const QString& text : texts) {
        const SendReport report =
            driver.SendMessage("555", text, 0, 0, [&](const PartAccepted& part) { heard.push_back(part.reference); });
        EXPECT_EQ(report.outcome, SendOutcome::Accepted);
    }
    return heard;
}

// 6. A modem that stores reports keeps them while nobody listens: they are read
// in PDU mode, decoded, matched to the references the sending heard, and deleted
// once taken; what the modem holds that is no status report is left alone.
TEST(TsmsSetup, StoredReportsAreReadAndDeletedAndNothingElseIs)
{
    SimulatedModem modem;
    modem.setNextReference(200);
    modem.setReportTime(reportTime());
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    ASSERT_EQ(driver.Prepare().readiness, Readiness::Ready);
    EXPECT_EQ(countOf(modem.commands(), "AT+CNMI=2,1,0,2,0"), 1);

    const std::vector<int> heard = sendAll(driver, {QStringLiteral("first"), QStringLiteral("second")});
    ASSERT_EQ(heard.size(), 2u);
    const auto messages = modem.messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(heard[0], messages[0].reference);
    EXPECT_EQ(heard[1], messages[1].reference);
    EXPECT_NE(heard[0], heard[1]);

    modem.reportStatus(heard[0], 0);      // delivered
    modem.reportStatus(heard[1], 0x46);   // failed: validity period expired
    ASSERT_EQ(modem.storedReports(), 2);

    const std::size_t before = modem.commands().size();
    std::vector<ModemReport> reports = driver.ReadStored().reports;
    // A modem that knows no AT+CPMS has its one storage listed.
    EXPECT_EQ(commandsFrom(modem, before), (Commands{"AT+CMGF=0", "AT+CPMS=?", "AT+CMGL=4", "AT+CMGF=1"}));
    EXPECT_TRUE(driver.StoredMessagesWaiting());   // the +CDSI of each was heard on the way
    ASSERT_EQ(reports.size(), 2u);
    std::sort(reports.begin(), reports.end(),
              [](const ModemReport& a, const ModemReport& b) { return a.storedIndex < b.storedIndex; });
    const int statuses[] = {0, 0x46};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(reports[i].storedIndex, 0);
        ASSERT_TRUE(reports[i].report) << reports[i].raw.toStdString();
        EXPECT_EQ(reports[i].report->reference, heard[i]);
        EXPECT_EQ(reports[i].report->status, statuses[i]);
        EXPECT_EQ(reports[i].report->recipient, QStringLiteral("555"));
        EXPECT_EQ(reports[i].report->dischargedAt, reportTime());
    }
    EXPECT_NE(reports[0].storedIndex, reports[1].storedIndex);

    for (const ModemReport& report : reports)
        driver.DeleteStored(report.storedIndex);
    EXPECT_EQ(modem.storedReports(), 0);
    EXPECT_TRUE(driver.ReadStored().reports.empty());

    // A received message in the same storage is not the driver's to read or delete.
    modem.storeRawReport(deliverPdu());
    const std::vector<int> third = sendAll(driver, {QStringLiteral("third")});
    ASSERT_EQ(third.size(), 1u);
    modem.reportStatus(third[0], 0);
    ASSERT_EQ(modem.storedReports(), 2);
    reports = driver.ReadStored().reports;
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_TRUE(reports[0].report);
    EXPECT_EQ(reports[0].report->reference, third[0]);
    driver.DeleteStored(reports[0].storedIndex);
    EXPECT_EQ(modem.storedReports(), 1);   // the received message stays
    EXPECT_TRUE(driver.ReadStored().reports.empty());

    // And the modem is back in text mode for the next message.
    EXPECT_TRUE(driver.SendSms("555", "after"));
    EXPECT_FALSE(modem.messages().back().pdu);
}

// Reports in the modem's own storage and messages received in another: every
// storage offered is selected and listed in turn, each entry deleted in its own
// (an index means something else elsewhere), and the storage in use at the start is
// selected again.
TEST(TsmsSetup, EachStorageIsListedAndItsEntriesDeletedThere) {
    SimulatedModem modem;
    modem.setStorages("SR", "ME");
    modem.setReportTime(reportTime());
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    ASSERT_EQ(driver.Prepare().readiness, Readiness::Ready);
    const std::vector<int> heard = sendAll(driver, {QStringLiteral("first")});
    ASSERT_EQ(heard.size(), 1u);
    modem.reportStatus(heard[0], 0);
    modem.receive(deliverPdu());

    const std::size_t before = modem.commands().size();
    StoredMessages stored = driver.ReadStored();
    EXPECT_EQ(commandsFrom(modem, before),
              (Commands{"AT+CMGF=0", "AT+CPMS=?", "AT+CPMS?", "AT+CMGL=4", "AT+CPMS=\"ME\"", "AT+CMGL=4",
                        "AT+CPMS=\"SR\"", "AT+CMGL=4", "AT+CPMS=\"SM\"", "AT+CMGF=1"}));
    ASSERT_EQ(stored.reports.size(), 1u);
    ASSERT_EQ(stored.received.size(), 1u);
    EXPECT_EQ(stored.reports[0].storage, QByteArray("SR"));
    EXPECT_EQ(stored.received[0].storage, QByteArray("ME"));

    driver.DeleteStored({{stored.received[0].storage, stored.received[0].index},
                         {stored.reports[0].storage, stored.reports[0].storedIndex}});
    EXPECT_EQ(modem.storedReports(), 0);
    EXPECT_EQ(modem.storedReceived(), 0);
    stored = driver.ReadStored();
    EXPECT_TRUE(stored.reports.empty());
    EXPECT_TRUE(stored.received.empty());
}

// Takes the pushed reports until `count` have come (or the ceiling has passed).
std::vector<ModemReport> takePushed(TSMS& driver, std::size_t count)
{
    std::vector<ModemReport> taken;
    halvex::testing::waitUntil([&] {
        for (ModemReport& report : driver.TakePushedReports())
            taken.push_back(std::move(report));
        return taken.size() >= count;
    });
    return taken;
}

// A modem that cannot store reports pushes them (+CDS, in text form in text mode);
// each is taken however it came, and only acknowledged where the modem wants it.
TEST(TsmsSetup, PushedReportsAreTakenWhenTheModemStoresNone)
{
    SimulatedModem modem;
    modem.setStoredReports(false);
    modem.setNextReference(77);
    modem.setReportTime(reportTime());
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    ASSERT_EQ(driver.Prepare().readiness, Readiness::Ready);
    const Commands commands = modem.commands();
    EXPECT_EQ(countOf(commands, "AT+CNMI=2,1,0,1,0"), 1);
    EXPECT_EQ(countOf(commands, "AT+CNMI=2,1,0,2,0"), 0);

    const std::vector<int> heard = sendAll(driver, {QStringLiteral("first"), QStringLiteral("second")});
    ASSERT_EQ(heard.size(), 2u);
    modem.reportStatus(heard[0], 0);
    modem.reportStatus(heard[1], 0x41);
    EXPECT_EQ(modem.storedReports(), 0);

    const std::vector<ModemReport> reports = takePushed(driver, 2);
    ASSERT_EQ(reports.size(), 2u);
    const int statuses[] = {0, 0x41};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(reports[i].storedIndex, -1);
        EXPECT_TRUE(reports[i].raw.startsWith("+CDS: 6,")) << reports[i].raw.toStdString();   // text form
        ASSERT_TRUE(reports[i].report) << reports[i].raw.toStdString();
        EXPECT_EQ(reports[i].report->reference, heard[i]);
        EXPECT_EQ(reports[i].report->status, statuses[i]);
        EXPECT_EQ(reports[i].report->recipient, QStringLiteral("555"));
        EXPECT_EQ(reports[i].report->dischargedAt, reportTime());
    }
    EXPECT_TRUE(driver.TakePushedReports().empty());   // each is taken once

    // This modem is in service 0: its reports want no AT+CNMA.
    EXPECT_EQ(countOf(modem.commands(), "AT+CSMS?"), 1);
    for (std::size_t i = 0; i < reports.size(); ++i)
        driver.AcknowledgeReport();
    EXPECT_EQ(modem.acknowledgements(), 0);
    EXPECT_EQ(countOf(modem.commands(), "AT+CNMA"), 0);
}

// In service 1 a pushed report waits for its acknowledgement, one for each.
TEST(TsmsSetup, PushedReportsAreAcknowledgedWhereTheModemWantsIt)
{
    SimulatedModem modem;
    modem.setStoredReports(false);
    modem.setMessageService(1);
    TSMS driver(quickSettings(modem));
    driver.OpenDefaultPort();
    ASSERT_EQ(driver.Prepare().readiness, Readiness::Ready);
    const std::vector<int> heard = sendAll(driver, {QStringLiteral("first")});
    ASSERT_EQ(heard.size(), 1u);
    modem.reportStatus(heard[0], 0);
    ASSERT_EQ(takePushed(driver, 1).size(), 1u);
    driver.AcknowledgeReport();
    EXPECT_EQ(modem.acknowledgements(), 1);
}

// A report the modem pushed while no program had the port open waits on the line;
// the next opening throws away what was waiting, but not that report.
TEST(TsmsSetup, ReportPushedWhileThePortWasClosedIsKeptAtOpening)
{
    SimulatedModem modem;
    modem.setStoredReports(false);
    std::vector<int> heard;
    {
        TSMS run(quickSettings(modem));
        run.OpenDefaultPort();
        ASSERT_EQ(run.Prepare().readiness, Readiness::Ready);
        heard = sendAll(run, {QStringLiteral("first")});
        run.ClosePort();
    }
    ASSERT_EQ(heard.size(), 1u);
    modem.reportStatus(heard[0], 0);
    // The modem pushes it at once: wait until its thread has written it out.
    ASSERT_TRUE(modem.waitForPushed(1, 30s));

    TSMS next(quickSettings(modem));
    next.OpenDefaultPort();
    const std::vector<ModemReport> reports = next.TakePushedReports();
    ASSERT_EQ(reports.size(), 1u);
    ASSERT_TRUE(reports[0].report) << reports[0].raw.toStdString();
    EXPECT_EQ(reports[0].report->reference, heard[0]);
    EXPECT_EQ(reports[0].report->status, 0);
    // And the drained line spoils nothing.
    ASSERT_EQ(next.Prepare().readiness, Readiness::Ready);
    EXPECT_TRUE(next.SendSms("555", "second"));
    EXPECT_EQ(modem.delivered().back().text, QStringLiteral("second"));
}

// 7. A report the modem pushes while a message is being sent (it comes right after
// that message's answer, between answers) is still taken, and the message keeps
// its own answer: its own reference, not the one of the report. In text mode, in
// PDU mode between the parts of a long text, and after an answer without OK.
TEST(TsmsSetup, ReportPushedWhileSendingIsTakenAndLeavesTheAnswerAlone)
{
    enum class Kind { Text, PduParts, ReferenceOnly };
    for (const Kind kind : {Kind::Text, Kind::PduParts, Kind::ReferenceOnly}) {
        SCOPED_TRACE(kind == Kind::Text ? "text mode" : kind == Kind::PduParts ? "PDU parts" : "no OK after +CMGS");
        SimulatedModem modem;
        modem.setStoredReports(false);
        modem.setNextReference(10);
        TSMS driver(quickSettings(modem));
        driver.OpenDefaultPort();
        ASSERT_EQ(driver.Prepare().readiness, Readiness::Ready);
        const std::vector<int> earlier = sendAll(driver, {QStringLiteral("earlier")});
        ASSERT_EQ(earlier.size(), 1u);

        const QString text = kind == Kind::PduParts ? QString(100, QChar(0x416)) : QStringLiteral("now");   // "Ж"
        if (kind == Kind::ReferenceOnly)
            modem.scriptAnswers({{Fault::ReferenceOnly}});
        modem.holdAnswers(true);
        std::vector<PartAccepted> heard;
        SendReport report;
        std::thread sender([&] {
            report = driver.SendMessage("555", text, 0, 5, [&](const PartAccepted& p) { heard.push_back(p); });
        });
        const bool held = modem.waitForHeldText(10s);
        if (held)
            modem.reportStatus(earlier[0], 0);   // pushed as soon as the modem has answered
        modem.holdAnswers(false);
        sender.join();
        ASSERT_TRUE(held);

        EXPECT_EQ(report.outcome, SendOutcome::Accepted);
        const auto messages = modem.messages();
        const std::size_t parts = kind == Kind::PduParts ? 2 : 1;
        ASSERT_EQ(messages.size(), 1 + parts);
        ASSERT_EQ(heard.size(), parts);
        for (std::size_t i = 0; i < parts; ++i) {
            EXPECT_EQ(heard[i].reference, messages[1 + i].reference);
            EXPECT_NE(heard[i].reference, earlier[0]);
        }
        ASSERT_EQ(modem.delivered().size(), 2u);
        EXPECT_EQ(modem.delivered().back().text, text);

        const std::vector<ModemReport> reports = takePushed(driver, 1);
        ASSERT_EQ(reports.size(), 1u);
        // Between parts the modem is in PDU mode and pushes the report as a PDU.
        EXPECT_EQ(reports[0].raw.startsWith("+CDS: 6,"), kind != Kind::PduParts) << reports[0].raw.toStdString();
        ASSERT_TRUE(reports[0].report) << reports[0].raw.toStdString();
        EXPECT_EQ(reports[0].report->reference, earlier[0]);
        EXPECT_EQ(reports[0].storedIndex, -1);

        // Nothing is left over to spoil the next exchange.
        EXPECT_TRUE(driver.SendSms("555", "next"));
        EXPECT_EQ(modem.delivered().back().text, QStringLiteral("next"));
        EXPECT_TRUE(driver.TakePushedReports().empty());
    }
}

} // namespace
} // namespace halvex::modem
