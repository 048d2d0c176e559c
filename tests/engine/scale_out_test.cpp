// Beyond one modem and one engine: several modems worked at once by one send run,
// several engines sending from one queue, and the schedules evaluated by one
// engine at a time, taken over when it dies.
#include "tests/engine/send_run_fixture.h"

#include "tests/support/wait_until.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

#include <map>
#include <thread>

namespace halvex::engine {
namespace {

using namespace std::chrono_literals;

class RecordingUi : public EngineUi {
public:
    QStringList errors;
    void showError(const QString& text) override { errors << text; }
    void requestExit() override {}
};

// COM3 is the fixture's modem; COM4 and COM5 stand beside it.
class SeveralModemsTest : public SendRunTest {
protected:
    SimulatedModem com4;
    SimulatedModem com5;
    std::vector<SimulatedModem*> modems{&modem, &com4, &com5};
    const QStringList ports{QStringLiteral("COM3"), QStringLiteral("COM4"), QStringLiteral("COM5")};

    void SetUp() override {
        SendRunTest::SetUp();
        modemSettings.portMap.insert(QStringLiteral("COM4"), com4.slavePath());
        modemSettings.portMap.insert(QStringLiteral("COM5"), com5.slavePath());
        for (SimulatedModem* m : modems) m->setLatency(20ms);
    }
    SendRunResult sendThroughAll() {
        window.clear();
        SendRunSettings s = settings();
        s.modems = ports;
        return SendRun(store, *log, clock, s).run();
    }
    void queueTexts(int count) {
        for (int i = 0; i < count; ++i) rows.queued(QStringLiteral("+44770090%1").arg(i, 4, 10, QChar(u'0')),
                                                   QStringLiteral("text %1").arg(i));
    }
    // How often each text reached a handset, over all modems.
    std::map<QByteArray, int> sentTexts() {
        std::map<QByteArray, int> sent;
        for (SimulatedModem* m : modems)
            for (const auto& message : m->messages()) ++sent[message.text];
        return sent;
    }
    std::map<QByteArray, int> eachOnce(int count) {
        std::map<QByteArray, int> once;
        for (int i = 0; i < count; ++i) once[QStringLiteral("text %1").arg(i).toUtf8()] = 1;
        return once;
    }
};

// A modem waiting for a row another transaction holds (here the test's, in real
// life another thread's or engine's) holds up no other modem: each works on an
// attachment of its own.
TEST_F(SeveralModemsTest, AModemWaitingOnALockedRowHoldsUpNoOtherModem) {
    queueTexts(6);
    const std::int64_t first = rows.queue().front().id;
    auto holder = db->begin();
    holder.execute(QStringLiteral("UPDATE SMSQUEUE SET SMSNUMBER = SMSNUMBER WHERE QUEUEID = ?"), {first});
    SendRunResult result;
    std::thread run([&] { result = sendThroughAll(); });
    // The modem that took the first text waits to record it; the others send the rest.
    const bool othersWentOn = halvex::testing::waitUntil([&] {
        int sent = 0;
        for (SimulatedModem* m : modems) sent += int(m->messages().size());
        return sent >= 6;
    }, 60s);
    holder.rollback();
    run.join();
    EXPECT_TRUE(othersWentOn);
    EXPECT_EQ(result.sent, 6);
    EXPECT_EQ(sentTexts(), eachOnce(6));
    EXPECT_TRUE(rows.queue().empty());
}

TEST_F(SeveralModemsTest, TheModemsShareTheQueueAndEveryLineNamesItsModem) {
    queueTexts(30);
    const SendRunResult result = sendThroughAll();
    EXPECT_EQ(result.sent, 30);
    EXPECT_EQ(sentTexts(), eachOnce(30));
    for (SimulatedModem* m : modems) EXPECT_FALSE(m->messages().empty());
    EXPECT_TRUE(rows.queue().empty());
    const QRegularExpression sendLine(QStringLiteral("to: |send (ok|fail|unknown)"));
    EXPECT_EQ(window.filter(sendLine).size(), 60);
    EXPECT_EQ(window.filter(QRegularExpression(QStringLiteral("^COM[345]: (to: |send ok)"))).size(), 60);
    // A message's lines stay together, whichever modem sent it.
    const int to = int(window.indexOf(QRegularExpression(QStringLiteral("COM4: to: .*"))));
    ASSERT_GE(to, 0);
    EXPECT_TRUE(window[to + 1].startsWith(QStringLiteral("COM4:   text ")));
    EXPECT_EQ(window[to + 2], QStringLiteral("COM4: send ok"));
    EXPECT_EQ(window.back(), QString());
    EXPECT_EQ(window[window.size() - 2], QStringLiteral("Send queue cleared, 30 messages sent"));
}

// COM4 fails in mid-run in each way a modem can; the others carry the run, and
// every text reaches its handset once.
TEST_F(SeveralModemsTest, AModemThatFailsMidRunLeavesItsWorkToTheOthers) {
    enum class Left {
        Nothing,
        TextInHand,   // its text in hand when the line went: not known, tried again after the pause
        Unknowns,     // texts it never answered for: tried again after the pause, never at once
    };
    struct Case {
        const char* what;
        std::function<void(SimulatedModem&)> fault;
        Left left;
    };
    const Case cases[] = {
        {"unplugged", [](SimulatedModem& m) { m.unplugAfterMessages(2); }, Left::TextInHand},
        {"falls silent", [](SimulatedModem& m) { m.silentAfterMessages(2); }, Left::Nothing},
        {"dead from the start", [](SimulatedModem& m) { m.setSilentToAll(true); }, Left::Nothing},
        {"never answers a text", [](SimulatedModem& m) { m.setFault(Fault::Silent); }, Left::Unknowns},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db->execute(QStringLiteral("DELETE FROM SMSQUEUE"));
        SimulatedModem fresh3, fresh4, fresh5;
        modems = {&fresh3, &fresh4, &fresh5};
        modemSettings.portMap[QStringLiteral("COM3")] = fresh3.slavePath();
        modemSettings.portMap[QStringLiteral("COM4")] = fresh4.slavePath();
        modemSettings.portMap[QStringLiteral("COM5")] = fresh5.slavePath();
        for (SimulatedModem* m : modems) m->setLatency(20ms);
        c.fault(fresh4);
        queueTexts(20);

        at(8, 31);
        SendRunResult result = sendThroughAll();
        EXPECT_FALSE(result.portFailure);
        switch (c.left) {
        case Left::Nothing:
            EXPECT_EQ(result.sent, 20);
            EXPECT_EQ(result.unknown, 0);
            break;
        case Left::TextInHand:
            EXPECT_GE(result.sent, 19);
            EXPECT_TRUE(window.contains(QStringLiteral("COM4: send fail: the line to the modem is lost")))
                << window.join(u'\n').toStdString();
            // It waits like a temporarily refused text, so that one that keeps
            // stopping a modem never holds up the rest.
            at(8, 32);
            sendThroughAll();
            break;
        case Left::Unknowns:
            EXPECT_GT(result.unknown, 0);
            EXPECT_EQ(result.sent + result.unknown, 20);
            EXPECT_EQ(int(sentTexts().size()), result.sent);
            fresh4.setFault(Fault::None);
            at(8, 32);
            sendThroughAll();
            break;
        }
        EXPECT_EQ(sentTexts(), eachOnce(20));
        EXPECT_TRUE(rows.queue().empty());
        EXPECT_TRUE(db->query(QStringLiteral("SELECT 1 FROM SMSCLAIMS")).empty());
    }
}

TEST_F(SeveralModemsTest, AModemThatCannotBeOpenedLeavesTheRunToTheOthers) {
    modemSettings.portMap[QStringLiteral("COM4")] = folder.filePath(QStringLiteral("no-such-device"));
    queueTexts(10);
    const SendRunResult result = sendThroughAll();
    EXPECT_EQ(result.sent, 10);
    EXPECT_FALSE(result.portFailure);
    EXPECT_EQ(window.filter(QRegularExpression(QStringLiteral("^COM4: modem not ready: Unable to open COM4"))).size(), 1);
    EXPECT_EQ(sentTexts(), eachOnce(10));
}

// The two modems count their references alike, so both give the first text
// reference 1; COM4's report must settle the text COM4 sent.
TEST_F(SeveralModemsTest, AReportMatchesOnlyWhatItsOwnModemSent) {
    modems = {&modem, &com4};
    for (int i = 0; i < 2; ++i) rows.queued(QStringLiteral("+447700900001"), QStringLiteral("text %1").arg(i));
    window.clear();
    SendRunSettings s = settings();
    s.modems = QStringList{QStringLiteral("COM3"), QStringLiteral("COM4")};
    // Each modem takes one text and holds it until the other has one too.
    modem.holdAnswers(true);
    com4.holdAnswers(true);
    std::thread release([&] {
        modem.waitForHeldText(30s);
        com4.waitForHeldText(30s);
        modem.holdAnswers(false);
        com4.holdAnswers(false);
    });
    SendRun(store, *log, clock, s).run();
    release.join();
    ASSERT_EQ(modem.messages().size(), 1u);
    ASSERT_EQ(com4.messages().size(), 1u);
    ASSERT_EQ(modem.messages()[0].reference, com4.messages()[0].reference);
    const auto sentBy = [&](const char* port) {
        return db->query(QStringLiteral("SELECT QUEUEID FROM SMSPARTS WHERE MODEM = ?"), {QString::fromLatin1(port)})
            .at(0)
            .toInt64(0);
    };
    com4.reportStatus(com4.messages()[0].reference, 0);
    SendRun(store, *log, clock, s).run();
    EXPECT_EQ(statusOf(sentBy("COM4")), kStatusDelivered);
    EXPECT_EQ(statusOf(sentBy("COM3")), kStatusPending);
}

// --- several engines on one database ----------------------------------------

// Another engine: its own attachment, its own modem and name.
struct OtherEngine {
    std::unique_ptr<db::Connection> db;
    EngineStore store;
    SimulatedModem modem;
    OtherEngine(const testing::TempDatabase& database) : db(database.connect()), store(*db) {}
};

// Ann's schedule falls due at 8:31, the minute after the last one evaluated.
void scheduleAnnAfterTheLastMinute(testing::EngineRows& rows, db::Connection& db) {
    testing::ScheduleSpec spec;
    spec.userId = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    spec.minute = 31;
    rows.schedule(spec);
    db.execute(QStringLiteral("UPDATE ENGINESTATE SET LASTMINUTE = ?"),
               {QDateTime(QDate(2026, 12, 14), QTime(8, 30), Qt::UTC)});
}

std::int64_t queuedCount(db::Connection& db) {
    return db.query(QStringLiteral("SELECT COUNT(*) FROM SMSQUEUE")).at(0).toInt64(0);
}

TEST_F(SendRunTest, TwoSenderEnginesStartedAtOnceSendEachOfTenThousandOnce) {
    constexpr int kTexts = 10'000;
    db->execute(QStringLiteral(
                    "EXECUTE BLOCK (N INTEGER = ?) AS DECLARE I INTEGER = 0; BEGIN WHILE (I < N) DO BEGIN "
                    "INSERT INTO SMSQUEUE (QUEUEID, SMSNUMBER, SMSMESSAGE1) VALUES (-1, '+4477' || LPAD(:I, 8, '0'), "
                    "'text ' || :I); I = I + 1; END END"),
                {kTexts});
    OtherEngine other(database);
    modemSettings.deliveryReports = false;
    SendRunSettings first = settings();
    first.engineName = QStringLiteral("first");
    SendRunSettings second = first;
    second.engineName = QStringLiteral("second");
    second.modem.portMap[QStringLiteral("COM3")] = other.modem.slavePath();

    SendRunResult a, b;
    std::thread one([&] { a = SendRun(store, *log, clock, first).run(); });
    std::thread two([&] { b = SendRun(other.store, *log, clock, second).run(); });
    one.join();
    two.join();

    EXPECT_EQ(a.sent + b.sent, kTexts);
    EXPECT_GT(a.sent, 0);
    EXPECT_GT(b.sent, 0);
    std::map<QByteArray, int> sent;
    for (const auto& m : modem.messages()) ++sent[m.text];
    for (const auto& m : other.modem.messages()) ++sent[m.text];
    EXPECT_EQ(sent.size(), std::size_t(kTexts));
    EXPECT_TRUE(std::all_of(sent.begin(), sent.end(), [](const auto& s) { return s.second == 1; }));
    EXPECT_TRUE(rows.queue().empty());
    EXPECT_TRUE(db->query(QStringLiteral("SELECT 1 FROM SMSCLAIMS")).empty());
}

// An engine died holding claims: the rows no modem had are sent by another once
// the lease has passed; the one a modem had is not sent again blindly.
TEST_F(SendRunTest, ClaimsOfADeadEngineAreTakenOverOnlyWhereNothingWentOut) {
    for (int i = 1; i <= 3; ++i) rows.queued(QStringLiteral("555%1").arg(i), QStringLiteral("m%1").arg(i));
    {
        auto dead = database.connect();
        QueueClaims claims(*dead, QStringLiteral("dead"), 600);
        ASSERT_EQ(claims.claim(EngineStore(*dead).queue(clock.now()), clock.now()).size(), 3u);
        ASSERT_TRUE(claims.hand(rows.queue().front().id, QStringLiteral("COM7")));
    }
    // Before the lease has passed, none is this engine's to send.
    SendRunSettings s = settings();
    s.engineName = QStringLiteral("alive");
    SendRun(store, *log, clock, s).run();
    EXPECT_TRUE(modem.messages().empty());

    // The lease passes.
    db->execute(QStringLiteral("UPDATE SMSCLAIMS SET UNTIL = DATEADD(-1 SECOND TO CURRENT_TIMESTAMP)"));
    window.clear();
    SendRun(store, *log, clock, s).run();
    std::map<QByteArray, int> sent;
    for (const auto& m : modem.messages()) ++sent[m.text];
    EXPECT_EQ(sent, (std::map<QByteArray, int>{{"m2", 1}, {"m3", 1}}));
    EXPECT_TRUE(window.contains(QStringLiteral("send unknown: 5551, given to COM7 by the engine dead, which stopped "
                                               "before its outcome was recorded")))
        << window.join(u'\n').toStdString();
    EXPECT_EQ(remainingTexts(), QStringList{QStringLiteral("m1")});
    // Tried again after the usual pause, as any text whose outcome is unknown.
    clock.set(QDateTime(QDate(2026, 12, 14), QTime(8, 32)));
    SendRun(store, *log, clock, s).run();
    EXPECT_TRUE(rows.queue().empty());
}

// The evaluating engine dies inside the minute it is evaluating; a sender takes
// the evaluation over once the lease has passed, and the minute is queued once.
TEST_F(SendRunTest, AMinuteWhoseEvaluatorDiesIsEvaluatedOnceByASender) {
    scheduleAnnAfterTheLastMinute(rows, *db);
    const auto queuedForAnn = [&] { return queuedCount(*db); };

    // The evaluator renews its lease and starts on 8:31, then its attachment dies.
    auto evaluator = database.connect();
    ASSERT_TRUE(EvaluationLease(*evaluator, QStringLiteral("evaluator"), 1, true).take());
    EngineStore evaluatorStore(*evaluator);
    auto minute = evaluator->begin();
    ASSERT_TRUE(evaluatorStore.takeMinute(minute, QDateTime(QDate(2026, 12, 14), QTime(8, 30), Qt::UTC),
                                          QDateTime(QDate(2026, 12, 14), QTime(8, 31), Qt::UTC)));
    ScheduleRun(evaluatorStore, clock, *log).evaluateMinute(minute, QDateTime(QDate(2026, 12, 14), QTime(8, 31), Qt::UTC));

    RecordingUi ui;
    EngineSettings senderSettings;
    senderSettings.serverClock = &clock;
    senderSettings.modem = modemSettings;
    senderSettings.sender = true;
    senderSettings.engineName = QStringLiteral("sender");
    senderSettings.leaseSeconds = 1;
    Engine sender(*db, clock, *log, ui, senderSettings);
    window.clear();
    sender.processScheduleTimer();   // the evaluator's minute is in progress
    EXPECT_EQ(window, QStringList{QStringLiteral("another engine evaluates the schedules")});

    const auto evaluatorId = evaluator->query(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")).at(0).toInt64(0);
    database.connect()->execute(QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?"), {evaluatorId});
    EXPECT_EQ(queuedForAnn(), 0);

    ASSERT_TRUE(testing::waitUntil([&] {
        sender.processScheduleTimer();
        return queuedForAnn() > 0;
    }));
    EXPECT_TRUE(window.contains(QStringLiteral("this engine evaluates the schedules now")));
    EXPECT_TRUE(ui.errors.isEmpty()) << ui.errors.join(u'\n').toStdString();
    // The evaluator comes back within the same minute: nothing is queued twice.
    auto back = database.connect();
    EngineStore backStore(*back);
    ASSERT_TRUE(EvaluationLease(*back, QStringLiteral("evaluator"), 180, true).take());
    ScheduleRun(backStore, clock, *log).run();
    sender.processScheduleTimer();
    EXPECT_EQ(queuedForAnn(), 1);
    EXPECT_TRUE(window.contains(QStringLiteral("another engine evaluates the schedules")));
}

// Two engines whose clocks are two hours apart, the one without a role stopped for
// a while: every minute is queued once, by the engine whose clock agrees with the
// database server's, and none early.
TEST_F(SendRunTest, EnginesTwoHoursApartQueueEveryMinuteOnce) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    std::map<std::int64_t, QString> minuteOf;   // schedule id: the minute it is due
    for (const int hour : {8, 10}) {
        for (int minute = 30; minute <= 50; ++minute) {
            testing::ScheduleSpec spec;
            spec.userId = ann;
            spec.hour = hour;
            spec.minute = minute;
            minuteOf[rows.schedule(spec)] = QStringLiteral("%1:%2").arg(hour).arg(minute);
        }
    }
    const QDateTime start(QDate(2026, 12, 14), QTime(8, 30, 10));
    platform::FixedClock server(start), own(start), ahead(start.addSecs(2 * 3600));
    auto makeEngine = [&](platform::FixedClock& clock, db::Connection& connection, const char* name, bool sender,
                          RecordingUi& ui) {
        EngineSettings s;
        s.modem = modemSettings;
        s.engineName = QString::fromLatin1(name);
        s.sender = sender;
        s.serverClock = &server;
        s.schedule.locale = QLocale(QLocale::English, QLocale::UnitedKingdom);
        return std::make_unique<Engine>(connection, clock, *log, ui, s);
    };
    auto firstDb = database.connect();
    auto secondDb = database.connect();
    RecordingUi firstUi, secondUi;
    auto first = makeEngine(own, *firstDb, "first", false, firstUi);
    auto second = makeEngine(ahead, *secondDb, "second", true, secondUi);

    window.clear();
    for (int m = 0; m <= 20; ++m) {
        for (platform::FixedClock* c : {&server, &own, &ahead}) c->advance(m == 0 ? 0s : 60s);
        // The first engine is stopped from 8:35 to 8:44; its lease has passed.
        const bool firstStopped = m >= 5 && m < 15;
        if (m == 5) db->execute(QStringLiteral("UPDATE ENGINESTATE SET EVALUATORUNTIL = DATEADD(-1 SECOND TO "
                                               "CURRENT_TIMESTAMP)"));
        if (!firstStopped) first->processScheduleTimer();
        second->processScheduleTimer();
    }

    std::map<QString, int> queued;
    for (const db::Row& r : db->query(QStringLiteral("SELECT SCHEDULEID FROM SMSQUEUE")))
        ++queued[minuteOf[r.toInt64(0)]];
    std::map<QString, int> once;
    for (int minute = 30; minute <= 50; ++minute) once[QStringLiteral("8:%1").arg(minute)] = 1;
    EXPECT_EQ(queued, once);
    EXPECT_EQ(window.filter(QStringLiteral("this engine's clock reads 14/12/2026 10:30:10 and the database "
                                           "server's 14/12/2026 8:30:10: it does not evaluate the schedules while "
                                           "they differ by more than 30 seconds, and only sends"))
                  .size(),
              1)
        << window.join(u'\n').toStdString();
    EXPECT_TRUE(firstUi.errors.isEmpty() && secondUi.errors.isEmpty());
}

// Two evaluators racing for one minute (the lease having passed in between):
// only one queues it.
TEST_F(SendRunTest, TwoRunsOfOneMinuteQueueItOnce) {
    scheduleAnnAfterTheLastMinute(rows, *db);
    OtherEngine other(database);
    std::thread a([&] { ScheduleRun(store, clock, *log).run(); });
    std::thread b([&] { ScheduleRun(other.store, clock, *log).run(); });
    a.join();
    b.join();
    EXPECT_EQ(queuedCount(*db), 1);
}

} // namespace
} // namespace halvex::engine
