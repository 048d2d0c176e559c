// A message's life after the queue, against a real database and the simulated
// modem: refusals by their kind, retries and expiry, a silent modem, the SIM's PIN,
// status reports, and the history every message ends in.
#include "tests/engine/send_run_fixture.h"

#include "common/message_composer.h"
#include "tests/support/wait_until.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

namespace halvex::engine {
namespace {

struct HistoryRow {
    QString number;
    QString status;
    QString detail;
    int parts = 0;
    bool delivered = false;   // DELIVEREDAT set
};

class MessageLifeTest : public SendRunTest {
protected:
    std::map<std::int64_t, HistoryRow> history() {
        std::map<std::int64_t, HistoryRow> rows;
        for (const db::Row& r : db->query(QStringLiteral(
                 "SELECT QUEUEID, SMSNUMBER, STATUS, DETAIL, PARTS, DELIVEREDAT FROM SMSHISTORY")))
            rows[r.toInt64(0)] = {r.toString(1), r.toString(2), r.toString(3), r.toInt(4), !r.isNull(5)};
        return rows;
    }
    int attemptsOf(std::int64_t queueId) {
        return int(db->query(QStringLiteral("SELECT ATTEMPTS FROM SMSQUEUE WHERE QUEUEID = ?"), {queueId})
                       .at(0)
                       .toInt64(0));
    }
    int sendCommands() {
        int n = 0;
        for (const QByteArray& c : modem.commands()) n += c.toUpper().contains("CMGS=") ? 1 : 0;
        return n;
    }
    SendRunResult run(SendRun& sendRun) {
        window.clear();
        return sendRun.run();
    }
};

// What a refusal means decides what becomes of the message and of the run.
TEST_F(MessageLifeTest, RefusalsAreSortedByTheirReason) {
    struct Case {
        int code;
        QString line;
        QString status;          // of the refused message in the history; empty: still queued
        bool runGoesOn;
        QString after;           // the line after "send fail: ..."
    };
    const Case cases[] = {
        {1, "send fail: +CMS ERROR: 1 (unassigned (unallocated) number)", kStatusFailed, true,
         "  failed for good; taken off the queue"},
        {38, "send fail: +CMS ERROR: 38 (network out of order)", QString(), true, "  tried again from 14/12/2026 8:32"},
        {330, "send fail: +CMS ERROR: 330 (SMSC address unknown)", QString(), false,
         "  the modem cannot send now; the run stops and every message stays queued"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        db->execute(QStringLiteral("DELETE FROM SMSQUEUE"));
        const auto refused = rows.queued(QStringLiteral("5551"), QStringLiteral("refused"));
        const auto next = rows.queued(QStringLiteral("5552"), QStringLiteral("next"));
        modem.scriptAnswers({{Fault::CmsError, c.code}});
        const std::size_t before = modem.messages().size();

        const auto result = send();
        const int at = int(window.indexOf(c.line));
        ASSERT_GE(at, 0) << window.join(u'|').toStdString();
        EXPECT_EQ(window.value(at + 1), c.after);
        EXPECT_EQ(statusOf(refused), c.status);
        EXPECT_EQ(result.failed, c.status == kStatusFailed ? 1 : 0);
        // The next message goes unless the modem as a whole cannot send.
        EXPECT_EQ(modem.messages().size() - before, c.runGoesOn ? 1u : 0u);
        EXPECT_EQ(statusOf(next).isEmpty(), !c.runGoesOn);
        if (c.status == kStatusFailed) {
            EXPECT_EQ(history()[refused].detail, c.line.mid(11));
        }
    }
}

// A temporary refusal is tried again after a pause that grows, new messages go
// first, and a message refused for longer than GiveUpHours expires.
TEST_F(MessageLifeTest, TemporaryRefusalsBackOffStandAsideForNewMessagesAndExpire) {
    modem.setFault(Fault::CmsError);
    modem.setCmsErrorCode(42);
    const auto dead = rows.queued(QStringLiteral("5551"), QStringLiteral("congested"));
    SendRun sendRun(store, *log, clock, settings());

    struct Step {
        int hour, minute, day;
        bool tried;
        int attempts;
    };
    const Step steps[] = {
        {8, 31, 0, true, 1},  {8, 32, 0, true, 2},  {8, 33, 0, false, 2},
        {8, 34, 0, true, 3},  {8, 37, 0, false, 3}, {8, 38, 0, true, 4},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(QStringLiteral("%1:%2").arg(s.hour).arg(s.minute).toStdString());
        at(s.hour, s.minute, s.day);
        const int before = sendCommands();
        run(sendRun);
        EXPECT_EQ(sendCommands() - before, s.tried ? 1 : 0);
        EXPECT_EQ(attemptsOf(dead), s.attempts);
    }

    // A new message is sent before the one whose retry has come.
    modem.setFault(Fault::None);
    const auto fresh = rows.queued(QStringLiteral("5552"), QStringLiteral("new"));
    at(8, 46);
    run(sendRun);
    ASSERT_GE(modem.messages().size(), 2u);
    EXPECT_EQ(modem.messages()[0].text, QByteArray("new"));
    EXPECT_EQ(modem.messages()[1].text, QByteArray("congested"));
    EXPECT_EQ(statusOf(fresh), kStatusPending);
    EXPECT_EQ(statusOf(dead), kStatusPending);

    // One that keeps being refused expires a day after it was queued.
    modem.setFault(Fault::CmsError);
    const auto doomed = rows.queued(QStringLiteral("5553"), QStringLiteral("doomed"));
    at(8, 47);
    run(sendRun);
    EXPECT_EQ(attemptsOf(doomed), 1);
    at(8, 48, 1);
    run(sendRun);
    EXPECT_EQ(statusOf(doomed), kStatusExpired);
    EXPECT_TRUE(window.contains(QStringLiteral("expired: 5553, last refusal: +CMS ERROR: 42 (congestion)")))
        << window.join(u'|').toStdString();
    EXPECT_TRUE(rows.queue().empty());
}

// A modem that falls silent in the middle of a run ends it: nothing more is tried,
// everything not sent stays queued, and the next run, with the modem back, sends
// each message once.
TEST_F(MessageLifeTest, ModemFallingSilentEndsTheRunAndNothingGoesTwice) {
    for (int i = 1; i <= 6; ++i) rows.queued(QStringLiteral("555%1").arg(i), QStringLiteral("m%1").arg(i));
    modem.silentAfterMessages(1);
    modemSettings.attempts = 2;
    auto result = send();
    EXPECT_EQ(result.sent, 1);
    EXPECT_EQ(window.filter(QStringLiteral("send fail: the modem did not ask for the text")).size(), 3);
    EXPECT_EQ(window.filter(QStringLiteral("the modem stopped answering")).size(), 1);
    EXPECT_EQ(window.filter(QStringLiteral("to: ")).size(), 4);
    EXPECT_EQ(rows.queue().size(), 5u);

    modem.setSilentToAll(false);
    at(9, 0);
    result = send();
    EXPECT_EQ(result.sent, 5);
    std::map<QByteArray, int> times;
    for (const auto& m : modem.messages()) ++times[m.text];
    EXPECT_EQ(times.size(), 6u);
    for (const auto& [text, n] : times) EXPECT_EQ(n, 1) << text.constData();
    EXPECT_TRUE(rows.queue().empty());
}

// A PIN the SIM refused is never given again (three wrong ones lock the SIM), not
// even after a restart; a new PIN in the settings is tried.
TEST_F(MessageLifeTest, RefusedPinIsNeverTriedAgainUntilTheSettingChanges) {
    modem.setPin("1234");
    rows.queued(QStringLiteral("5551"), QStringLiteral("after the PIN"));
    modemSettings.pin = QStringLiteral("9999");
    for (int restart = 0; restart < 2; ++restart) {
        SendRun sendRun(store, *log, clock, settings());
        for (int minute = 0; minute < 2; ++minute) {
            at(8, 31 + 2 * restart + minute);
            run(sendRun);
            EXPECT_EQ(window.filter(QStringLiteral("the SIM refused the PIN")).size(), minute == 0 ? 1 : 0)
                << window.join(u'|').toStdString();
        }
    }
    EXPECT_EQ(modem.pinAttempts(), std::vector<QByteArray>{"9999"});
    EXPECT_TRUE(modem.messages().empty());
    EXPECT_EQ(rows.queue().size(), 1u);
    for (const QString& line : window) EXPECT_FALSE(line.contains(QStringLiteral("9999")));

    modemSettings.pin = QStringLiteral("1234");
    at(8, 40);
    EXPECT_EQ(send().sent, 1);
    EXPECT_EQ(modem.pinAttempts(), (std::vector<QByteArray>{"9999", "1234"}));
}

// The mark of a refused PIN tells nothing to whoever reads the database: it is keyed
// with the installation's own key (a file of the engine's user), so trying every PIN
// of four to eight digits against it gets nowhere. A plain digest an earlier version
// left still keeps the PIN from being tried, and is replaced.
TEST_F(MessageLifeTest, TheRefusedPinsMarkIsKeyedPerInstallation) {
    const auto unkeyed = [](const QByteArray& pin) {
        return QString::fromLatin1(QCryptographicHash::hash("halvex-refused-pin:" + pin, QCryptographicHash::Sha256).toHex());
    };
    modem.setPin("1234");
    modemSettings.pin = QStringLiteral("9999");
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    QStringList marks;
    for (const QString& installation : {QStringLiteral("first"), QStringLiteral("second")}) {
        SCOPED_TRACE(installation.toStdString());
        MessageHistory(*db).setRefusedPin(std::nullopt);
        SendRunSettings s = settings();
        s.pinKeyPath = folder.filePath(installation + QStringLiteral(".pin-key"));
        SendRun sendRun(store, *log, clock, s);
        run(sendRun);
        const std::optional<QString> mark = MessageHistory(*db).refusedPin();
        ASSERT_TRUE(mark);
        EXPECT_NE(*mark, unkeyed("9999"));
        marks << *mark;
        const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                          QFile::WriteOther | QFile::ExeOther;
        EXPECT_EQ(QFile::permissions(s.pinKeyPath) & others, QFile::Permissions());
    }
    EXPECT_NE(marks[0], marks[1]) << "two installations share a mark";
    EXPECT_EQ(modem.pinAttempts(), (std::vector<QByteArray>{"9999", "9999"}));

    // As an earlier version left it.
    MessageHistory(*db).setRefusedPin(unkeyed("9999"));
    SendRunSettings s = settings();
    s.pinKeyPath = folder.filePath(QStringLiteral("first.pin-key"));
    SendRun sendRun(store, *log, clock, s);
    run(sendRun);
    EXPECT_EQ(modem.pinAttempts().size(), 2u) << "the PIN was given again";
    EXPECT_EQ(MessageHistory(*db).refusedPin(), marks[0]);
}

// What keeps a modem from sending as it comes is said once, and loses nothing.
TEST_F(MessageLifeTest, ModemThatCannotSendSaysWhyOnceAndKeepsEverything) {
    struct Case {
        const char* what;
        std::function<void(SimulatedModem&)> make;
        QString line;
    };
    const Case cases[] = {
        {"PIN and none set", [](SimulatedModem& m) { m.setPin("1234"); },
         "modem not ready: the SIM needs its PIN: set [Modem] Pin in halvex.conf (+CPIN: SIM PIN)"},
        {"no network", [](SimulatedModem& m) { m.setRegistration(3, -1); },
         "modem not ready: the modem is not registered on a network (+CREG: 0,3)"},
        {"no service centre", [](SimulatedModem& m) { m.setServiceCentre({}); },
         "modem not ready: the SIM has no service centre number: set [Modem] ServiceCentre in halvex.conf "
         "(+CSCA: \"\",129)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SimulatedModem sim;
        c.make(sim);
        modemSettings.portMap.insert(QStringLiteral("COM3"), sim.slavePath());
        db->execute(QStringLiteral("DELETE FROM SMSQUEUE"));
        rows.queued(QStringLiteral("5551"), QStringLiteral("waits"));
        SendRun sendRun(store, *log, clock, settings());
        run(sendRun);
        EXPECT_TRUE(window.contains(c.line)) << window.join(u'|').toStdString();
        run(sendRun);
        EXPECT_FALSE(window.contains(c.line));
        EXPECT_TRUE(sim.messages().empty());
        EXPECT_EQ(rows.queue().size(), 1u);
    }
}

// Status reports, stored or pushed, in and out of order, end as the right state of
// the right message; "delivered" is said once per message, not per part.
TEST_F(MessageLifeTest, StatusReportsSettleTheRightMessage) {
    const auto plain = rows.queued(QStringLiteral("+447700900001"), QStringLiteral("plain"));
    const QueueText longText = splitForQueue(QString::fromUtf8("Ж").repeated(100));   // two parts
    const auto twoParts = rows.queued(QStringLiteral("+447700900002"), longText.part1, longText.part2);
    const auto failing = rows.queued(QStringLiteral("+447700900003"), QStringLiteral("to a dead phone"));
    SendRun sendRun(store, *log, clock, settings());
    run(sendRun);
    ASSERT_EQ(modem.messages().size(), 4u);
    for (const auto& m : modem.messages()) EXPECT_TRUE(m.reportRequested);
    EXPECT_EQ(statusOf(plain), kStatusPending);
    const int plainRef = modem.messages()[0].reference;
    const int part1Ref = modem.messages()[1].reference;
    const int part2Ref = modem.messages()[2].reference;
    const int failingRef = modem.messages()[3].reference;

    // Out of order: the second part first, the first one still trying, then done.
    modem.reportStatus(part2Ref, 0x00);
    modem.reportStatus(part1Ref, 0x21);
    modem.reportStatus(plainRef, 0x00);
    modem.reportStatus(failingRef, 0x46);
    modem.storeRawReport(SimulatedModem::statusReportPdu(99, "+449999", 0x00));
    at(8, 32);
    run(sendRun);   // nothing queued: the port is opened for the reports alone
    EXPECT_EQ(statusOf(plain), kStatusDelivered);
    EXPECT_EQ(statusOf(twoParts), kStatusPending);
    EXPECT_EQ(history()[twoParts].detail, QStringLiteral("still trying: recipient busy"));
    EXPECT_EQ(statusOf(failing), kStatusDeliveryFailed);
    EXPECT_TRUE(window.contains(QStringLiteral("delivered: +447700900001")));
    EXPECT_TRUE(window.contains(QStringLiteral("delivery failed: +447700900003, validity period expired")));
    EXPECT_TRUE(window.contains(
        QStringLiteral("delivery report for nothing sent: reference 99, +449999, received by the recipient")));
    EXPECT_EQ(modem.storedReports(), 0);
    EXPECT_EQ(db->query(QStringLiteral("SELECT COUNT(*) FROM SMSREPORTS")).at(0).toInt64(0), 1);

    modem.reportStatus(part1Ref, 0x00);
    modem.reportStatus(plainRef, 0x00);   // a repeat changes nothing
    at(8, 33);
    run(sendRun);
    EXPECT_EQ(statusOf(twoParts), kStatusDelivered);
    EXPECT_TRUE(history()[twoParts].delivered);
    EXPECT_EQ(window.filter(QStringLiteral("delivered: ")).size(), 1) << window.join(u'|').toStdString();
    EXPECT_TRUE(window.contains(QStringLiteral("delivered: +447700900002")));
    EXPECT_EQ(modem.storedReports(), 0);

    // Nothing waits for a report any more: the port stays closed (but for reading
    // replies, which this installation does not).
    const std::size_t commands = modem.commands().size();
    at(8, 34);
    readReceived = false;
    SendRun notReading(store, *log, clock, settings());
    run(notReading);
    EXPECT_EQ(modem.commands().size(), commands);
}

// A modem that cannot store reports pushes them; one pushed while the port was
// closed waits on the line and is taken when it opens.
TEST_F(MessageLifeTest, PushedReportsAreTakenToo) {
    modem.setStoredReports(false);
    const auto first = rows.queued(QStringLiteral("5551"), QStringLiteral("first"));
    SendRun sendRun(store, *log, clock, settings());
    run(sendRun);
    EXPECT_TRUE(modem.commands().back() != QByteArray("AT+CNMI=2,1,0,2,0"));
    modem.reportStatus(modem.messages().at(0).reference, 0x00);
    at(8, 32);
    run(sendRun);
    EXPECT_EQ(statusOf(first), kStatusDelivered);
    EXPECT_TRUE(window.contains(QStringLiteral("delivered: 5551"))) << window.join(u'|').toStdString();
}

// The reference wraps at 256: a report is matched to the sending its centre's
// time stamp speaks of, not to an older one with the same reference.
TEST_F(MessageLifeTest, ReusedReferenceIsMatchedByTheTimeOfItsSending) {
    modem.setNextReference(7);
    const auto monday = rows.queued(QStringLiteral("5551"), QStringLiteral("monday"));
    SendRun sendRun(store, *log, clock, settings());
    run(sendRun);
    at(9, 0, 3);
    modem.setNextReference(7);
    const auto thursday = rows.queued(QStringLiteral("5551"), QStringLiteral("thursday"));
    run(sendRun);
    ASSERT_EQ(modem.messages().size(), 2u);
    ASSERT_EQ(modem.messages()[1].reference, 7);

    // The test's zone is the modem's: local wall-clock time read as UTC.
    modem.setReportTime(QDateTime(QDate(2026, 12, 17), QTime(9, 0, 5), Qt::UTC));
    modem.reportStatus(7, 0x00, "5551");
    at(9, 1, 3);
    run(sendRun);
    EXPECT_EQ(statusOf(thursday), kStatusDelivered);
    EXPECT_EQ(statusOf(monday), kStatusPending);

    modem.setReportTime(QDateTime(QDate(2026, 12, 14), QTime(8, 31, 5), Qt::UTC));
    modem.reportStatus(7, 0x46, "5551");
    at(9, 2, 3);
    run(sendRun);
    EXPECT_EQ(statusOf(monday), kStatusDeliveryFailed);
    EXPECT_EQ(statusOf(thursday), kStatusDelivered);
}

// The history carries where a message came from, and every message that leaves
// the queue is in it, whatever its end.
TEST_F(MessageLifeTest, HistoryKeepsWhereEachMessageCameFrom) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    testing::ScheduleSpec s;
    s.userId = ann;
    s.minute = 31;
    const auto schedule = rows.schedule(s);
    ScheduleRunSettings scheduleSettings;
    scheduleSettings.locale = QLocale(QLocale::English, QLocale::UnitedKingdom);
    ScheduleRun(store, clock, *log, scheduleSettings).run();
    send();
    const auto row = db->query(QStringLiteral("SELECT SCHEDULEID, USERID, SMSTEXT, PARTS, QUEUEDAT, SENTAT, STATUS "
                                              "FROM SMSHISTORY"));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].toInt64(0), schedule);
    EXPECT_EQ(row[0].toInt64(1), ann);
    EXPECT_EQ(row[0].toString(2), QStringLiteral("Hello Ann"));
    EXPECT_EQ(row[0].toInt(3), 1);
    EXPECT_FALSE(row[0].isNull(4));
    EXPECT_EQ(row[0].toDateTime(5).time(), QTime(8, 31));
    EXPECT_EQ(row[0].toString(6), kStatusPending);
}

// The journal is settled into the database without ever lowering what is there:
// a record of the first part of a text the database knows two parts of changes
// nothing, and nothing is sent twice.
TEST_F(MessageLifeTest, SettlingTheJournalNeverLowersThePartsSent) {
    const QString journal = QDir(folder.path()).filePath(QStringLiteral("logs/halvex.sent"));
    const QueueText text = splitForQueue(QString::fromUtf8("Ж").repeated(200));   // three parts
    const auto id = rows.queued(QStringLiteral("5551"), text.part1, text.part2);
    db->execute(QStringLiteral("INSERT INTO SMSQUEUEPARTS (QUEUEID, PARTSSENT) VALUES (?, 2)"), {id});
    {
        SentJournal stale(journal);
        EXPECT_FALSE(stale.record({id, 1, 3, 5, QStringLiteral("5551"), clock.now()}));
    }
    SendRun sendRun(store, *log, clock, settings(journal));
    sendRun.settleJournal();
    EXPECT_EQ(db->query(QStringLiteral("SELECT PARTSSENT FROM SMSQUEUEPARTS WHERE QUEUEID = ?"), {id}).at(0).toInt(0), 2);
    run(sendRun);
    ASSERT_EQ(modem.messages().size(), 1u);
    EXPECT_EQ(modem.messages()[0].sequence, 3);
    EXPECT_EQ(statusOf(id), kStatusPending);
}

} // namespace
} // namespace halvex::engine
