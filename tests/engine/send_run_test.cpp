// The send run against a real database and the simulated modem on a pseudo-terminal.
#include "engine/engine.h"
#include "tests/support/database_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/simulated_modem.h"

#include <gtest/gtest.h>

namespace halvex::engine {
namespace {

using testing::SimulatedModem;
using Fault = SimulatedModem::Fault;

class SendRunTest : public testing::DatabaseTest {
protected:
    QTemporaryDir folder;
    platform::FixedClock clock{QDateTime(QDate(2026, 12, 14), QTime(8, 31))};
    QStringList window;
    std::unique_ptr<EngineLog> log;
    EngineStore store{*db};
    testing::EngineRows rows{*db};
    SimulatedModem modem;
    modem::ModemSettings modemSettings;

    void SetUp() override {
        QDir(folder.path()).mkdir(QStringLiteral("logs"));
        log = std::make_unique<EngineLog>(QDir(folder.path()), clock, [this](const QString& l) { window << l; });
        modemSettings.portMap.insert(QStringLiteral("COM3"), modem.slavePath());
        modemSettings.commandTimeout = std::chrono::milliseconds(300);
        modemSettings.promptTimeout = std::chrono::milliseconds(300);
        modemSettings.resultTimeout = std::chrono::milliseconds(500);
    }

    SendRunResult send() {
        window.clear();
        return SendRun(store, *log, modemSettings).run();
    }
    QStringList remainingTexts() {
        QStringList texts;
        for (const auto& q : rows.queue()) texts << q.part1;
        return texts;
    }
};

TEST_F(SendRunTest, EmptyQueueLogsThreeLinesAndLeavesThePortAlone) {
    const auto result = send();
    EXPECT_EQ(window, (QStringList{QStringLiteral("process send queue"), QStringLiteral("Send queue cleared, 0 messages sent"),
                                   QString()}));
    EXPECT_EQ(result.sent, 0);
    EXPECT_TRUE(modem.commands().empty());
}

TEST_F(SendRunTest, AcceptedMessagesLeaveTheQueueRejectedOnesStay) {
    rows.queued(QStringLiteral("5551"), QStringLiteral("first"));
    rows.queued(QStringLiteral("+445552"), QStringLiteral("second"));
    rows.queued(QStringLiteral("5553"), QStringLiteral("third"));
    // The second message is refused at every one of its attempts.
    modem.scriptReplies({Fault::None, Fault::CmsError, Fault::CmsError, Fault::CmsError, Fault::CmsError,
                         Fault::CmsError, Fault::CmsError, Fault::None});

    const auto result = send();
    EXPECT_EQ(result.sent, 2);
    EXPECT_EQ(window, (QStringList{"process send queue", "start sending", "to: 5551", "  first", "send ok",
                                   "to: +445552", "  second", "send fail", "to: 5553", "  third", "send ok",
                                   "Send queue cleared, 2 messages sent", ""}));
    EXPECT_EQ(remainingTexts(), QStringList{QStringLiteral("second")});
    ASSERT_EQ(modem.messages().size(), 2u);
    EXPECT_EQ(modem.messages()[0].number, QByteArray("5551"));
    EXPECT_EQ(modem.messages()[1].text, QByteArray("third"));

    // A minute later the refused message is tried again, and goes.
    send();
    EXPECT_TRUE(rows.queue().empty());
    EXPECT_EQ(modem.messages().back().number, QByteArray("+445552"));
}

TEST_F(SendRunTest, BothHalvesAreSentAsOneText) {
    rows.queued(QStringLiteral("5551"), QString(255, u'a'), QString(10, u'b'));
    send();
    ASSERT_EQ(modem.messages().size(), 1u);
    EXPECT_EQ(modem.messages()[0].text, QByteArray(255, 'a') + QByteArray(10, 'b'));
}

TEST_F(SendRunTest, ControlCharactersNeverReachTheModemAndTheLogShowsWhatWasSent) {
    rows.queued(QStringLiteral("5551"), QStringLiteral("Hi\x1a" "AT+CMGD=1\x1b there"));
    send();
    ASSERT_EQ(modem.messages().size(), 1u);
    EXPECT_EQ(modem.messages()[0].text, QByteArray("HiAT+CMGD=1 there"));
    EXPECT_TRUE(window.contains(QStringLiteral("  HiAT+CMGD=1 there")));
    for (const QByteArray& command : modem.commands()) EXPECT_FALSE(command.contains("CMGD")) << command.constData();
}

TEST_F(SendRunTest, PortThatCannotOpenFailsEveryMessageAndKeepsThem) {
    modemSettings.portMap.insert(QStringLiteral("COM3"), QStringLiteral("/nonexistent/tty"));
    rows.queued(QStringLiteral("5551"), QStringLiteral("first"));
    rows.queued(QStringLiteral("5552"), QStringLiteral("second"));
    const auto result = send();
    EXPECT_EQ(result.portFailure, QStringLiteral("Unable to open COM3"));
    EXPECT_EQ(window.filter(QStringLiteral("send fail")).size(), 2);
    EXPECT_EQ(remainingTexts(), (QStringList{"first", "second"}));
}

TEST_F(SendRunTest, ModemUnpluggedMidRunKeepsTheRestQueued) {
    for (int i = 1; i <= 4; ++i) rows.queued(QStringLiteral("555%1").arg(i), QStringLiteral("m%1").arg(i));
    modem.unplugAfterMessages(1);
    const auto result = send();
    EXPECT_EQ(result.sent, 1);
    EXPECT_EQ(window.filter(QStringLiteral("send fail")).size(), 3);
    EXPECT_EQ(remainingTexts(), (QStringList{"m2", "m3", "m4"}));
}

TEST_F(SendRunTest, SilentModemFailsTheMessageAndKeepsIt) {
    modem.setSilentToAll(true);
    rows.queued(QStringLiteral("5551"), QStringLiteral("hello"));
    const auto result = send();
    EXPECT_EQ(result.sent, 0);
    EXPECT_TRUE(window.contains(QStringLiteral("send fail")));
    EXPECT_EQ(remainingTexts(), QStringList{QStringLiteral("hello")});
}

// --- the engine around both runs -------------------------------------------

class RecordingUi : public EngineUi {
public:
    QStringList errors;
    int exits = 0;
    void showError(const QString& text) override { errors << text; }
    void requestExit() override { ++exits; }
};

class EngineTest : public SendRunTest {
protected:
    RecordingUi ui;
    std::unique_ptr<Engine> engine;
    void SetUp() override {
        SendRunTest::SetUp();
        EngineSettings settings;
        settings.modem = modemSettings;
        settings.schedule.locale = QLocale(QLocale::English, QLocale::UnitedKingdom);
        engine = std::make_unique<Engine>(*db, clock, *log, ui, settings);
    }
    void killOurAttachment() {
        const auto id = db->query(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")).at(0).toInt64(0);
        database.connect()->execute(QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?"), {id});
    }
};

TEST_F(EngineTest, LostDatabaseIsReportedOnceAndTheNextTickCarriesOn) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    testing::ScheduleSpec s;
    s.userId = ann;
    s.minute = 32;
    rows.schedule(s);

    killOurAttachment();
    engine->processScheduleTimer();
    engine->sendMsgTimer();
    engine->processScheduleTimer();
    EXPECT_EQ(ui.errors.size(), 1) << ui.errors.join(u'\n').toStdString();
    EXPECT_EQ(window.filter(QStringLiteral("error: ")).size(), 1);

    clock.set(QDateTime(QDate(2026, 12, 14), QTime(8, 32)));
    engine->processScheduleTimer();   // reconnects, evaluates 8:32
    engine->sendMsgTimer();
    EXPECT_EQ(ui.errors.size(), 1);
    ASSERT_EQ(modem.messages().size(), 1u);
    EXPECT_EQ(modem.messages()[0].text, QByteArray("Hello Ann"));
    EXPECT_TRUE(rows.queue().empty());
}

TEST_F(EngineTest, DatabaseLostWhileSendingStopsTheRunAndLosesNothing) {
    for (int i = 1; i <= 3; ++i) rows.queued(QStringLiteral("555%1").arg(i), QStringLiteral("m%1").arg(i));
    // The attachment dies as soon as the modem has taken the first message.
    modem.setLatency(std::chrono::milliseconds(100));
    std::thread killer([&] {
        if (modem.waitForMessages(1, std::chrono::seconds(10))) killOurAttachment();
    });
    engine->sendMsgTimer();
    killer.join();
    EXPECT_EQ(ui.errors.size(), 1);
    // Whatever was not sent is still queued; nothing was sent twice.
    engine->sendMsgTimer();
    std::set<QByteArray> sent;
    for (const auto& m : modem.messages()) EXPECT_TRUE(sent.insert(m.text).second) << m.text.constData();
    for (const auto& q : rows.queue()) EXPECT_FALSE(sent.count(q.part1.toUtf8())) << q.part1.toStdString();
    EXPECT_EQ(sent.size() + rows.queue().size(), 3u);
}

TEST_F(EngineTest, PortFailureShowsTheTextAndEndsTheProgramAfterTheRun) {
    modemSettings.portMap.insert(QStringLiteral("COM3"), QStringLiteral("/nonexistent/tty"));
    EngineSettings settings;
    settings.modem = modemSettings;
    engine = std::make_unique<Engine>(*db, clock, *log, ui, settings);
    rows.queued(QStringLiteral("5551"), QStringLiteral("kept"));

    engine->sendMsgTimer();
    EXPECT_EQ(ui.errors, QStringList{QStringLiteral("Unable to open COM3")});
    EXPECT_EQ(ui.exits, 1);
    engine->processScheduleTimer();   // nothing runs any more while the program ends
    EXPECT_FALSE(window.contains(QStringLiteral("14/12/2026 8:31")));
    EXPECT_EQ(remainingTexts(), QStringList{QStringLiteral("kept")});
}

TEST_F(EngineTest, TickArrivingDuringARunDoesNotStartASecondOne) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    testing::ScheduleSpec s;
    s.userId = ann;
    s.minute = 31;
    rows.schedule(s);
    // A timer firing inside a nested event loop calls back into the engine mid-run.
    log = std::make_unique<EngineLog>(QDir(folder.path()), clock, [this](const QString& line) {
        window << line;
        engine->processScheduleTimer();
        engine->sendMsgTimer();
    });
    EngineSettings settings;
    settings.modem = modemSettings;
    engine = std::make_unique<Engine>(*db, clock, *log, ui, settings);
    engine->processScheduleTimer();
    EXPECT_EQ(window.filter(QStringLiteral("14/12/2026 8:31")).size(), 1);
    EXPECT_FALSE(window.contains(QStringLiteral("process send queue")));
    EXPECT_EQ(rows.queue().size(), 1u);
}

TEST_F(EngineTest, OnlyTheFirstEngineOnADatabaseMayRun) {
    auto attach = [&] {
        auto params = database.params();
        params.processName = kEngineProcessName;
        return std::make_unique<db::Connection>(params);
    };
    auto first = attach();
    auto second = attach();
    EXPECT_FALSE(EngineStore(*first).anotherEngineAttached(kEngineProcessName));
    EXPECT_TRUE(EngineStore(*second).anotherEngineAttached(kEngineProcessName));
    first.reset();   // the first engine ends: a new one may start
    EXPECT_FALSE(EngineStore(*second).anotherEngineAttached(kEngineProcessName));
}

} // namespace
} // namespace halvex::engine
