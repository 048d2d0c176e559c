// What holds at the moment a text is handed to a modem, against a real database and
// the simulated modem: the opt-out list as it stands then (a STOP read in the middle
// of a long run included), a message that keeps stopping the modem, and reports and
// replies kept in whichever storage the modem names.
#include "tests/engine/send_run_fixture.h"

#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

namespace halvex::engine {
namespace {

using testing::waitUntil;
using namespace std::chrono_literals;

class HandOverTest : public SendRunTest {
protected:
    struct HistoryRow {
        QString status;
        QString detail;
    };
    std::map<std::int64_t, HistoryRow> history() {
        std::map<std::int64_t, HistoryRow> result;
        for (const db::Row& r : db->query(QStringLiteral("SELECT QUEUEID, STATUS, DETAIL FROM SMSHISTORY")))
            result[r.toInt64(0)] = {r.toString(1), r.toString(2)};
        return result;
    }
    int countOf(const char* sql) { return int(db->query(QString::fromLatin1(sql)).at(0).toInt64(0)); }
    std::vector<QByteArray> sentTo(const QByteArray& number) {
        std::vector<QByteArray> texts;
        for (const auto& m : modem.messages())
            if (m.number == number) texts.push_back(m.text);
        return texts;
    }
};

// A STOP read while a run of 500 texts goes on: whoever sent it gets nothing after
// the moment it was read, however the number is written in the queue, and so does a
// number another engine put on the list meanwhile. Their texts leave the queue as
// "opted out"; everyone else's go.
TEST_F(HandOverTest, StopReadInTheMiddleOfALongRunHoldsForTheRestOfIt) {
    struct Person {
        QString queuedAs;     // the number as the queue has it
        QString repliesFrom;  // as the network gives the STOP's sender; empty: another engine read it
        QByteArray dialled;   // as the modem is given the number
    };
    const Person people[] = {
        {QStringLiteral("07700900123"), QStringLiteral("+447700900123"), "07700900123"},
        {QStringLiteral("+447700900456"), QStringLiteral("+447700900456"), "+447700900456"},
        {QStringLiteral("+447700900789"), QString(), "+447700900789"},
    };
    constexpr int kTexts = 500;
    std::map<std::int64_t, int> personOf;   // queue id -> index in people
    for (int i = 0; i < kTexts; ++i) {
        const int slot = i % 10;
        if (slot < 3) {
            personOf[rows.queued(people[slot].queuedAs, QStringLiteral("text %1").arg(i))] = slot;
        } else {
            rows.queued(QStringLiteral("0770091%1").arg(i, 4, 10, QChar(u'0')), QStringLiteral("text %1").arg(i));
        }
    }

    SendRunResult result;
    std::thread running([&] { result = send(); });
    ASSERT_TRUE(modem.waitForMessages(kTexts / 5, 120s));
    for (const Person& p : people) {
        if (p.repliesFrom.isEmpty())
            database.connect()->execute(
                QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT) VALUES (?, ?)"),
                {numberKey(p.queuedAs), clock.now()});
        else
            modem.receive(SimulatedModem::deliverPdu(p.repliesFrom, QStringLiteral("Stop")));
    }
    const std::size_t sentWhenStopped = modem.messages().size();
    running.join();

    // Read while the run went on, not after it.
    for (const Person& p : people) {
        if (p.repliesFrom.isEmpty())
            continue;
        const QString line = QStringLiteral("received from ") + p.repliesFrom + QStringLiteral(": opted out");
        const qsizetype readAt = window.indexOf(line);
        ASSERT_GE(readAt, 0) << p.repliesFrom.toStdString();
        for (qsizetype i = readAt; i < window.size(); ++i)
            EXPECT_NE(window[i], QStringLiteral("to: ") + p.queuedAs) << "line " << i;
    }
    // Each of them got a text or two still on its way when the STOP came, and
    // nothing after: every later one left the queue as opted out.
    const auto rowsNow = history();
    std::map<int, int> optedOut;
    for (const auto& [id, who] : personOf) {
        ASSERT_TRUE(rowsNow.count(id)) << id;
        if (rowsNow.at(id).status == kStatusOptedOut) {
            ++optedOut[who];
            EXPECT_TRUE(rowsNow.at(id).detail.startsWith(QStringLiteral("on the opt-out list since ")));
        }
    }
    const int perPerson = kTexts / 10;
    for (int who = 0; who < 3; ++who) {
        SCOPED_TRACE(people[who].queuedAs.toStdString());
        EXPECT_GT(optedOut[who], perPerson - int(sentWhenStopped) / 10 - 3);
        EXPECT_EQ(int(sentTo(people[who].dialled).size()) + optedOut[who], perPerson);
    }
    EXPECT_EQ(window.count(QStringLiteral("not sent, opted out: ") + people[0].queuedAs), optedOut[0]);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM SMSQUEUE"), 0);
    EXPECT_EQ(result.sent, kTexts - optedOut[0] - optedOut[1] - optedOut[2]);
}

// A modem that stores replies without announcing them: they are still read while a
// run sends, at the pace it is given (every minute in the engine).
TEST_F(HandOverTest, RepliesAreReadDuringARunAlsoWhenTheModemDoesNotAnnounceThem) {
    modem.setReceivedAnnounced(false);
    constexpr int kTexts = 60;
    for (int i = 0; i < kTexts; ++i)
        rows.queued(i % 2 == 0 ? QStringLiteral("+447700900123") : QStringLiteral("+447700900%1").arg(200 + i),
                    QStringLiteral("text %1").arg(i));
    SendRunSettings s = settings();
    s.readEvery = std::chrono::milliseconds(0);
    std::thread running([&] { SendRun(store, *log, clock, s).run(); });
    ASSERT_TRUE(modem.waitForMessages(10, 60s));
    modem.receive(SimulatedModem::deliverPdu(QStringLiteral("+447700900123"), QStringLiteral("STOP")));
    running.join();
    EXPECT_LT(int(sentTo("+447700900123").size()), kTexts / 2);
    EXPECT_GT(int(window.count(QStringLiteral("not sent, opted out: +447700900123"))), 0);
}

// A number put on the list after its text was queued: the text is never sent,
// and the next run does not try it again.
TEST_F(HandOverTest, TextQueuedBeforeItsNumberOptedOutIsNeverSent) {
    const auto early = rows.queued(QStringLiteral("07700900123"), QStringLiteral("queued before the STOP"));
    const auto other = rows.queued(QStringLiteral("07700900999"), QStringLiteral("someone else"));
    db->execute(QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT) VALUES ('+447700900123', ?)"),
                {clock.now()});
    send();
    at(8, 40);
    send();
    EXPECT_TRUE(sentTo("07700900123").empty());
    EXPECT_EQ(sentTo("07700900999").size(), 1u);
    EXPECT_EQ(statusOf(early), kStatusOptedOut);
    EXPECT_EQ(statusOf(other), kStatusPending);
}

// A message whose hand-over is followed, again and again, by a refusal of the modem
// as a whole or by the line going: it waits like a temporarily refused one, so the
// texts behind it go, and the third time in a row it fails with its reason.
TEST_F(HandOverTest, MessageThatKeepsStoppingTheModemNeverBlocksTheQueue) {
    struct Case {
        const char* name;
        bool lineLost;
        QString reason;
    };
    const Case cases[] = {
        {"modem-wide refusal", false, QStringLiteral("+CMS ERROR: 330 (SMSC address unknown)")},
        {"line lost", true, QStringLiteral("the line to the modem was lost")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        db->execute(QStringLiteral("DELETE FROM SMSQUEUE"));
        modemSettings.portMap.insert(QStringLiteral("COM3"), modem.slavePath());
        at(9, 0);
        const auto blocker = rows.queued(QStringLiteral("5551"), QStringLiteral("blocker"));
        const auto behind = rows.queued(QStringLiteral("5552"), QStringLiteral("behind"));

        auto attemptBlocker = [&] {
            if (!c.lineLost) {
                modem.scriptAnswers({{Fault::CmsError, 330}});
                send();
                return;
            }
            // A modem that goes while the blocker's answer is awaited; the next run
            // finds another on the port.
            SimulatedModem going;
            going.holdAnswers(true);
            modemSettings.portMap.insert(QStringLiteral("COM3"), going.slavePath());
            std::thread running([&] { send(); });
            const bool held = going.waitForHeldText(60s);
            going.unplug();
            running.join();
            modemSettings.portMap.insert(QStringLiteral("COM3"), modem.slavePath());
            ASSERT_TRUE(held);
        };

        attemptBlocker();
        EXPECT_TRUE(statusOf(behind).isEmpty());
        // The same minute: the blocker waits, the text behind it goes.
        send();
        EXPECT_EQ(statusOf(behind), kStatusPending);
        EXPECT_TRUE(statusOf(blocker).isEmpty());

        at(9, 2);
        attemptBlocker();
        EXPECT_TRUE(statusOf(blocker).isEmpty());
        at(9, 10);
        attemptBlocker();
        EXPECT_EQ(statusOf(blocker), kStatusFailed);
        EXPECT_EQ(history()[blocker].detail, c.reason);
        EXPECT_TRUE(window.contains(
            QStringLiteral("  the modem stopped after this message 3 times in a row: failed for good; taken off the "
                           "queue")))
            << window.join(u'|').toStdString();
    }
}

// Modems that keep status reports in a storage of their own, and messages received
// in another: each is read from the storage it is in and deleted there, and the
// modem is left with the storage it had.
TEST_F(HandOverTest, ReportsAndRepliesAreReadFromTheStorageTheModemKeepsThemIn) {
    struct Case {
        QByteArray reports;
        QByteArray received;
    };
    const Case cases[] = {{"SR", "ME"}, {"SR", "SM"}, {"ME", "ME"}};
    for (const Case& c : cases) {
        SCOPED_TRACE((c.reports + " " + c.received).toStdString());
        SimulatedModem storing;
        storing.setStorages(c.reports, c.received);
        modemSettings.portMap.insert(QStringLiteral("COM3"), storing.slavePath());
        const auto id = rows.queued(QStringLiteral("07700900123"), QStringLiteral("hello"));
        send();
        ASSERT_EQ(statusOf(id), kStatusPending);

        // While the port is closed: kept by the modem for the next run.
        storing.reportStatus(storing.messages().back().reference, 0);
        // A text of its own per case: the same PDU twice would be kept once.
        storing.receive(SimulatedModem::deliverPdu(QStringLiteral("+447700900123"),
                                                   QStringLiteral("Thanks, ") + QString::fromLatin1(c.reports + c.received)));
        ASSERT_EQ(storing.storedReports(), 1);
        send();
        EXPECT_EQ(statusOf(id), kStatusDelivered) << window.join(u'|').toStdString();
        EXPECT_TRUE(window.contains(QStringLiteral("received from +447700900123")));
        EXPECT_EQ(storing.storedReports(), 0);
        EXPECT_EQ(storing.storedReceived(), 0);
        QByteArray lastSelected;
        for (const QByteArray& command : storing.commands())
            if (command.toUpper().startsWith("AT+CPMS=\"")) lastSelected = command.toUpper();
        EXPECT_EQ(lastSelected, QByteArray("AT+CPMS=\"SM\""));
    }
    modemSettings.portMap.insert(QStringLiteral("COM3"), modem.slavePath());
}

// A modem that has never returned one status report in a whole report window:
// said once, and the port is no longer opened every minute for its reports alone.
TEST_F(HandOverTest, ModemThatNeverReportsIsNotWaitedOnForAWeek) {
    readReceived = false;
    SendRun sendRun(store, *log, clock, settings());
    QStringList lines;
    auto run = [&] {
        window.clear();
        sendRun.run();
        lines << window;
    };
    rows.queued(QStringLiteral("5551"), QStringLiteral("first"));
    run();
    at(9, 0, MessageHistory::kReportWindowDays + 1);
    rows.queued(QStringLiteral("5552"), QStringLiteral("a week later"));
    run();
    for (int minute = 1; minute <= 3; ++minute) {
        SCOPED_TRACE(minute);
        const std::size_t commands = modem.commands().size();
        at(9, minute, MessageHistory::kReportWindowDays + 1);
        run();
        EXPECT_EQ(modem.commands().size(), commands);
    }
    EXPECT_EQ(lines.count(QStringLiteral("no status report has come from the modem in 7 days; its reports are no "
                                         "longer waited for")),
              1)
        << lines.join(u'|').toStdString();
}

// A report that came before its part was written (the acceptance held back while
// the database refused it) is kept as matching nothing, and matched once the part
// is written.
TEST_F(HandOverTest, ReportThatCameBeforeItsPartIsMatchedOnceThePartIsWritten) {
    const auto id = rows.queued(QStringLiteral("07700900123"), QStringLiteral("hello"));
    MessageHistory history(*db);
    const QByteArray raw =
        SimulatedModem::statusReportPdu(42, "+447700900123", 0, clock.now().toUTC(), "+447700900000");
    const auto outcomes = history.applyReports({{sms::decodeStatusReport(raw), raw}}, clock.now());
    ASSERT_EQ(outcomes.at(0).kind, ReportOutcome::Kind::Unmatched);

    history.recordAcceptance({id, 1, 1, 42, QStringLiteral("07700900123"), clock.now(), QStringLiteral("COM3")}, ReportsAsked::FromModem);
    EXPECT_EQ(statusOf(id), kStatusDelivered);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM SMSREPORTS"), 0);
}

// Expiry leaves alone a row an engine holds (a modem of another engine has it, or
// another engine claimed it and its lease holds), and two engines expiring the same
// rows at once both finish their runs, each row expired once.
TEST_F(HandOverTest, ExpiryLeavesHeldRowsAloneAndTwoEnginesExpireEachRowOnce) {
    const QDateTime queuedAt = clock.now().addDays(-2);
    auto refusedLongAgo = [&](const QString& number) {
        const auto id = rows.queued(number, QStringLiteral("refused for two days"));
        db->execute(QStringLiteral("UPDATE SMSQUEUE SET ATTEMPTS = 5, QUEUEDAT = ?, LASTERROR = 'congestion' WHERE "
                                   "QUEUEID = ?"),
                    {queuedAt, id});
        return id;
    };
    const auto handed = refusedLongAgo(QStringLiteral("5551"));
    const auto claimed = refusedLongAgo(QStringLiteral("5552"));
    const auto free = refusedLongAgo(QStringLiteral("5553"));
    db->execute(QStringLiteral("INSERT INTO SMSCLAIMS (QUEUEID, TOKEN, UNTIL, HANDEDAT, MODEM) VALUES (?, 'other', "
                               "DATEADD(180 SECOND TO CURRENT_TIMESTAMP), CURRENT_TIMESTAMP, 'COM4')"),
                {handed});
    db->execute(QStringLiteral("INSERT INTO SMSCLAIMS (QUEUEID, TOKEN, UNTIL) VALUES (?, 'other', "
                               "DATEADD(180 SECOND TO CURRENT_TIMESTAMP))"),
                {claimed});
    MessageHistory history(*db);
    const auto expired = history.expire(clock.now().addDays(-1), clock.now());
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].queueId, free);
    EXPECT_TRUE(statusOf(handed).isEmpty());
    EXPECT_TRUE(statusOf(claimed).isEmpty());
    db->execute(QStringLiteral("DELETE FROM SMSCLAIMS"));
    db->execute(QStringLiteral("DELETE FROM SMSQUEUE"));

    constexpr int kRows = 300;
    for (int i = 0; i < kRows; ++i) refusedLongAgo(QStringLiteral("56%1").arg(i, 3, 10, QChar(u'0')));
    std::vector<MessageHistory::Expired> byEngine[2];
    std::string failure[2];
    std::vector<std::thread> engines;
    for (int e = 0; e < 2; ++e) {
        engines.emplace_back([&, e] {
            try {
                auto connection = database.connect();
                byEngine[e] = MessageHistory(*connection).expire(clock.now().addDays(-1), clock.now());
            } catch (const std::exception& error) {
                failure[e] = error.what();
            }
        });
    }
    for (std::thread& t : engines) t.join();
    EXPECT_EQ(failure[0], "");
    EXPECT_EQ(failure[1], "");
    std::set<std::int64_t> once;
    for (const auto& list : byEngine)
        for (const auto& e : list) EXPECT_TRUE(once.insert(e.queueId).second) << e.queueId;
    EXPECT_EQ(int(once.size()), kRows);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM SMSQUEUE"), 0);
    EXPECT_EQ(countOf("SELECT COUNT(*) FROM SMSCLAIMS"), 0);
}

} // namespace
} // namespace halvex::engine
