// Figures for the engine: a schedule run for a group of 100,000 beside a plain
// query-per-member way of doing the same work; a send run through a modem that takes
// half a second per message; the dispatcher's resident memory idle and after the
// large run; the split of that minute's time; send runs of plain and of two-part
// UCS-2 texts; a run matching a thousand stored status reports against a history of
// a million; the 100,000-message minute with 10,000 numbers on the opt-out list
// beside the same minute without; a run reading 500 messages people sent; several
// modems at once, and two sender engines claiming from one queue; the longest any
// database step waits while four modems send, the delivery reports' endpoint takes
// reports and the schedule timer ticks, all at once. Run it on a quiet machine:
// build/bench/engine_bench [--skip-send | --send-only | --reports-only | --inbox-only | --scale-only [texts] |
//                           --minute-only | --stall-only [seconds]]
#include "common/db/slowest_step.h"
#include "engine/engine.h"
#include "engine/gateway/sendsms.h"
#include "engine/queue_claims.h"
#include "tests/support/database_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/simulated_modem.h"

#include <QCoreApplication>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <atomic>
#include <set>
#include <cstdio>
#include <thread>

using namespace halvex;
namespace ht = halvex::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Size of the one group that the schedule, opt-out and memory figures share. Each member gets one
// text from the due schedule, so this is also the number of queue rows a large minute has to
// write.
constexpr int kMembers = 100'000;
// Schedules that are set for 03:03, so the timed 8:30 minute has to look at them and pass them
// over. They put the cost of reading schedules that are not due into the figures.
constexpr int kIdleSchedules = 1'000;

double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Fills an empty database and hands the new group's key back through groupId. The group is made
// before the transaction starts, because the block below takes its key as a parameter. RETURNING
// then passes the key of each new user on to that user's membership row, so no key has to be read
// back by the client.
void seed(db::Connection& db, std::int64_t& groupId) {
    ht::EngineRows rows(db);
    groupId = rows.group(QStringLiteral("Everyone"));
    auto tx = db.begin();
    tx.execute(QStringLiteral(
                   "EXECUTE BLOCK (N INTEGER = ?, G INTEGER = ?) AS DECLARE I INTEGER = 0; DECLARE U INTEGER; BEGIN "
                   "WHILE (I < N) DO BEGIN "
                   "INSERT INTO USER_TBL (USERID, FIRSTNAME, LASTNAME, TITLE, COMPANY, SMSNUMBER, REMARKS1) "
                   "VALUES (-1, 'First' || :I, 'Last' || :I, 'Ms.', 'Company ' || :I, '+4477' || LPAD(:I, 8, '0'), "
                   "'Remark') RETURNING USERID INTO :U; "
                   "INSERT INTO GROUPMEMBERS (GROUPID, USERID) VALUES (:G, :U); I = I + 1; END END"),
               {kMembers, groupId});
    tx.execute(QStringLiteral("EXECUTE BLOCK (N INTEGER = ?) AS DECLARE I INTEGER = 0; BEGIN WHILE (I < N) DO BEGIN "
                              "INSERT INTO SCHEDULES (SCHEDULEID, SNAME, STARTDATE, RECURRANCE, ENDDATE, SCHEDULEDHOUR, "
                              "SCHEDULEDMINUTE, SMSMESSAGE, USERID) VALUES (-1, 'Idle ' || :I, '2026-01-01', 10, "
                              "'2099-01-01', 3, 3, 'Never now', 1); I = I + 1; END END"),
               {kIdleSchedules});
    tx.commit();
}

// Leaves exactly one schedule named 'Due' by deleting the one from an earlier call, so a minute is
// not queued twice over. Of `at` just the hour and minute count: 08:30:45 gives a schedule for
// 8:30, and its dates are whatever ScheduleSpec starts with.
void setDueSchedule(db::Connection& db, std::int64_t groupId, const QDateTime& at) {
    db.execute(QStringLiteral("DELETE FROM SCHEDULES WHERE SNAME = 'Due'"));
    ht::ScheduleSpec due;
    due.name = QStringLiteral("Due");
    due.groupId = groupId;
    due.hour = at.time().hour();
    due.minute = at.time().minute();
    // timeSplit holds its own copy of this text. Change both together, or the split times the
    // composing of another message than the schedule run composes.
    due.message = QStringLiteral("Dear {TT} {LN} of {CO}, your number {NO} is due on {D1}. {R1}");
    ht::EngineRows(db).schedule(due);
}

// An empty queue as the send run leaves it: its deleted rows long since cleared away
// by the server, as they are by the time the next large minute comes in real use.
// Reading the table once does that clearing now instead of during the timed run.
void reset(db::Connection& db, const QDateTime& lastMinute) {
    db.execute(QStringLiteral("DELETE FROM SMSQUEUE"));
    db.query(QStringLiteral("SELECT COUNT(*) FROM SMSQUEUE"));
    // There is no WHERE, so every row of the table gets the value. LargeMinute passes the minute
    // before the one to be run, 8:29 for 8:30, so that the run finds 8:30 still to do.
    db.execute(QStringLiteral("UPDATE ENGINESTATE SET LASTMINUTE = ?"), {lastMinute});
}

std::int64_t queued(db::Connection& db) {
    return db.query(QStringLiteral("SELECT COUNT(*) FROM SMSQUEUE")).at(0).toInt64(0);
}

// The same minute done the plain way: one query per member, one insert per message.
void plainRun(db::Connection& db, engine::EngineLog& log, const QDateTime& minute) {
    // The whole minute is one transaction: the schedules, the members and the inserts are all read
    // and written through it, and the queue rows are committed together at the end.
    auto tx = db.begin();
    log.writeLog(minute.toString());
    const QLocale locale(QLocale::English, QLocale::UnitedKingdom);
    // The query takes every schedule and the time is compared in the loop, after the log line.
    // With 1,000 idle schedules that means 1,000 extra "Processing" lines before the minute is
    // done, a cost that belongs to the plain way.
    for (const auto& s : tx.query(QStringLiteral("SELECT SNAME, SCHEDULEDHOUR, SCHEDULEDMINUTE, GROUPID, SMSMESSAGE "
                                                 "FROM SCHEDULES"))) {
        log.writeLog(QStringLiteral("Processing ") + s.toString(0));
        if (s.toInt(1) != minute.time().hour() || s.toInt(2) != minute.time().minute()) continue;
        for (const auto& m : tx.query(QStringLiteral("SELECT USERID FROM GROUPMEMBERS WHERE GROUPID = ?"),
                                      {s.toInt64(3)})) {
            // One round trip to the server for each member, and another for the insert below:
            // 100,000 members cost 200,000 statements on top of the list of members. This is the
            // cost the schedule run is compared against.
            const auto u = tx.queryOne(QStringLiteral("SELECT FIRSTNAME, LASTNAME, TITLE, COMPANY, SMSNUMBER, REMARKS1, "
                                                      "REMARKS2, REMARKS3 FROM USER_TBL WHERE USERID = ?"),
                                       {m.toInt64(0)});
            // A membership whose user no longer exists is passed over, without a log line or a
            // queue row.
            if (!u) continue;
            // The values are placed by position: the columns of the SELECT above have to stay in
            // the order of the members of UserFields. Swapping two columns would still compile and
            // put, say, the company where the title belongs.
            UserFields f{u->toString(0), u->toString(1), u->toString(2), u->toString(3),
                                 u->toString(4), u->toString(5), u->toString(6), u->toString(7)};
            log.writeLog(QStringLiteral("  msg to user ") + m.toString(0) + QStringLiteral(": ") + f.smsNumber);
            const auto text = splitForQueue(composeMessage(s.toString(4), f, minute.date(), locale));
            // A text that fits the first column stores NULL in the second, not an empty string.
            tx.execute(QStringLiteral("INSERT INTO SMSQUEUE (QUEUEID, SMSNUMBER, SMSMESSAGE1, SMSMESSAGE2) "
                                      "VALUES (-1, ?, ?, ?)"),
                       {f.smsNumber, text.part1, text.part2.isEmpty() ? db::Value(db::Null) : db::Value(text.part2)});
            log.writeLog(QStringLiteral("  added"));
        }
    }
    tx.commit();
    log.writeLog(QString());
}

// Where the time of the large minute goes, each step on its own (the run itself
// overlaps the queue inserts with the rest).
void timeSplit(ht::TempDatabase& database, db::Connection& db, std::int64_t groupId, const QDateTime& minute,
               const QLocale& locale) {
    // Works from the members alone and does not read SCHEDULES, which is why it can run straight
    // after seeding, with no due schedule set. The clock is fixed at the minute for the log's
    // sake; the durations come from the steady clock.
    platform::FixedClock clock(minute);
    engine::EngineStore store(db);
    // One transaction spans the member query and the queue inserts and stays open through
    // composing and logging, so the commit can be timed by itself at the end.
    auto tx = db.begin();
    auto start = Clock::now();
    // std::clock counts this process's processor time, while `start` counts elapsed time. With one
    // thread busy, 1.0 s elapsed against 0.4 s here leaves 0.6 s spent waiting, mainly for the
    // server, which is a process of its own.
    const std::clock_t queryCpuStart = std::clock();
    const auto members = store.groupMembers(tx, groupId);
    const double query = seconds(start);
    const double queryCpu = double(std::clock() - queryCpuStart) / CLOCKS_PER_SEC;

    start = Clock::now();
    // Built once for all the members but inside the timed step, so whatever it prepares for the
    // date and locale counts as composing.
    const MessageComposer composer(minute.date(), locale);
    const QString message = QStringLiteral("Dear {TT} {LN} of {CO}, your number {NO} is due on {D1}. {R1}");
    std::vector<engine::QueueRow> rows;
    rows.reserve(members.size());
    QStringList lines;
    for (const auto& m : members) {
        QueueText text = splitForQueue(composer.compose(message, m.fields));
        // The parts are moved because `text` ends with this pass. The number is copied, since the
        // logging step below reads it from `members` again.
        rows.push_back({m.fields.smsNumber, std::move(text.part1), std::move(text.part2)});
    }
    const double composing = seconds(start);

    start = Clock::now();
    engine::EngineLog log(database.folder(), clock);
    for (std::size_t i = 0; i < members.size(); ++i) {
        lines << QStringLiteral("  msg to user ") + QString::number(members[i].userId) + QStringLiteral(": ") +
                     members[i].fields.smsNumber
              << QStringLiteral("  added");
        // Each member adds two lines, so this writes once per kRowsPerBlock members: if that were
        // 50, after every 100 lines. Comparing with == works because the list grows by exactly two
        // and the limit is even.
        if (lines.size() == 2 * int(engine::EngineStore::kRowsPerBlock)) {
            log.writeLines(lines);
            lines.clear();
        }
    }
    // Writes what is left after the last full block; the list is empty here when the number of
    // members is a multiple of the block size.
    log.writeLines(lines);
    const double logging = seconds(start);

    start = Clock::now();
    const std::clock_t cpuStart = std::clock();
    // The rows are handed over in one call, and the commit is left out of this step's time.
    store.enqueue(tx, rows, QDateTime::currentDateTime());
    const double inserts = seconds(start);
    const double insertsCpu = double(std::clock() - cpuStart) / CLOCKS_PER_SEC;
    start = Clock::now();
    tx.commit();
    const double commit = seconds(start);
    // Takes the committed rows out again after the commit has been timed, so the queue is empty
    // for whatever is measured next. The null time is of no matter to LargeMinute::run(), which
    // sets its own minute before each run.
    reset(db, QDateTime());
    std::printf("split of the minute, each step alone: member query %.2f s (of which %.2f s in this process), composing %.2f s, log lines %.2f s, "
                "queue inserts %.2f s (of which %.2f s in this process), commit %.2f s\n",
                query, queryCpu, composing, logging, inserts, insertsCpu, commit);
    std::fflush(stdout);
}

// The resident size of another process in kB, as Linux reports it: a line "VmRSS:   20480 kB"
// gives 20480, printed by the callers as 20.0 MB. The result is -1 when the process is gone, and
// also when it has ended but not been waited for, since its status then has no such line.
long residentKb(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').first().toLong();
    return -1;
}

// Returns the folder it was given, so it can stand in a constructor's argument and have "logs" in
// place before the EngineLog is built. Where the folder exists already, mkdir fails without
// effect.
QDir withLogsFolder(QDir folder) {
    folder.mkdir(QStringLiteral("logs"));
    return folder;
}

// The large minute, due at 8:30, evaluated afresh by each run().
struct LargeMinute {
    // The order of these members matters, as C++ initialises them in the order declared: the clock
    // is made from `minute`, the log from the clock, and the store from `db`. Moving one above
    // what it uses would have it read a member not yet set.
    const QDateTime minute{QDate(2026, 12, 14), QTime(8, 30)};
    db::Connection& db;
    platform::FixedClock clock{minute};
    engine::EngineLog log;
    engine::EngineStore store{db};
    engine::ScheduleRunSettings settings;

    // Building the object changes the database: any 'Due' schedule is replaced by one for this
    // group at 8:30. The group has to be seeded already, and a later setDueSchedule on the same
    // database takes the schedule away from this object.
    LargeMinute(ht::TempDatabase& database, db::Connection& connection, std::int64_t groupId)
        : db(connection), log(withLogsFolder(database.folder()), clock) {
        setDueSchedule(db, groupId, minute);
        settings.locale = QLocale(QLocale::English, QLocale::UnitedKingdom);
    }
    // The seconds the schedule run took, and what it queued.
    std::pair<double, long long> run() {
        // Done before the timer starts. It empties the queue, so that the count covers this run
        // alone, and turns the state back to 8:29, without which a second run() would find 8:30
        // already dealt with.
        reset(db, minute.addSecs(-60));
        const auto start = Clock::now();
        engine::ScheduleRun(store, clock, log, settings).run();
        // A braced list is evaluated from left to right, so the time is taken before queued()
        // counts the rows. Written as ordinary function arguments the order would be open, and the
        // count could end up in the timing.
        return {seconds(start), (long long)queued(db)};
    }
};

// The two ways take turns within each round, so a change in the machine's load falls on both and
// not on one. The last figure printed is the plain time over ours: 20 s against 4 s reads 5.0x.
void scheduleRunFigures(ht::TempDatabase& database, db::Connection& db, std::int64_t groupId) {
    LargeMinute large(database, db, groupId);
    const QDateTime& minute = large.minute;
    for (int round = 1; round <= 3; ++round) {
        const auto [ours, oursCount] = large.run();

        // plainRun does not look at the last minute, but it needs the empty queue: otherwise its
        // count would include the rows of the run before it, and its inserts would go into a
        // fuller table.
        reset(db, minute.addSecs(-60));
        const auto start = Clock::now();
        plainRun(db, large.log, minute);
        const double plain = seconds(start);
        const auto plainCount = queued(db);
        std::printf("schedule run, round %d: %lld messages in %.2f s; plain way: %lld messages in %.2f s (%.1fx)\n",
                    round, oursCount, ours, (long long)plainCount, plain, plain / ours);
        std::fflush(stdout);
    }
    timeSplit(database, db, groupId, minute, large.settings.locale);
}

// Starts the real dispatcher twice on this database, first with nothing due, then with the large
// group due. The simulated modem is declared before the process and so outlives it; the settings
// written here point the dispatcher at the modem's device.
void memoryFigures(ht::TempDatabase& database, db::Connection& db, std::int64_t groupId) {
    ht::SimulatedModem modem;
    ht::writeInstallationSettings(database, modem.slavePath());
    reset(db, QDateTime());
    // Takes out the schedule earlier figures left behind, so that the large minute cannot fall due
    // while the idle figure is taken.
    db.execute(QStringLiteral("DELETE FROM SCHEDULES WHERE SNAME = 'Due'"));
    QProcess engine;
    ht::startOffscreen(engine, QStringLiteral(HALVEX_DISPATCHER), database.folder());
    engine.waitForStarted();
    // Gives the dispatcher time to finish starting, so the figure is that of an idle process and
    // not of one still loading.
    std::this_thread::sleep_for(5s);
    std::printf("dispatcher resident memory, idle: %.1f MB\n", residentKb(engine.processId()) / 1024.0);
    engine.kill();
    // Waiting is needed before the same QProcess is used again below: start() does nothing but
    // warn while the process is still running.
    engine.waitForFinished();

    // The large group is due in the current minute; the engine evaluates it at start.
    const QDateTime now = QDateTime::currentDateTime();
    setDueSchedule(db, groupId, now);
    // Puts the last minute done two minutes back, ahead of the start, so the minute the schedule
    // is due in still lies after it: for a start at 10:15 the state says 10:13.
    reset(db, engine::wallClockMinute(now).addSecs(-120));
    const auto start = Clock::now();
    ht::startOffscreen(engine, QStringLiteral(HALVEX_DISPATCHER), database.folder());
    engine.waitForStarted();
    while (queued(db) < kMembers && seconds(start) < 120) std::this_thread::sleep_for(200ms);
    // Lets the process settle after the last insert before its memory is read. The same 2 s are
    // taken off the time printed below, which is as coarse as the 200 ms between two looks at the
    // queue.
    std::this_thread::sleep_for(2s);
    std::printf("dispatcher resident memory after queueing %lld messages: %.1f MB (start to queued: %.1f s)\n",
                (long long)queued(db), residentKb(engine.processId()) / 1024.0, seconds(start) - 2);
    engine.kill();
    engine.waitForFinished();
}

// The modem takes half a second per SMS, so its limit is 120 SMS a minute; a long
// text counts one for each of its parts.
void sendRunFigures(const char* what, const QString& text, int count) {
    // Uses a database of its own, so the queue holds just the texts put in here. They are inserted
    // directly, without users or schedules, each to its own number: i = 7 gives +447700900007.
    ht::TempDatabase database;
    auto db = database.connect();
    ht::SimulatedModem modem;
    modem.setLatency(500ms);
    ht::EngineRows rows(*db);
    // Split once, as every row stores the same text. The queue's two columns are not the parts
    // that go over the air; those are counted from the modem further down.
    const QueueText stored = splitForQueue(text);
    for (int i = 0; i < count; ++i)
        rows.queued(QStringLiteral("+4477009%1").arg(i, 5, 10, QChar(u'0')), stored.part1, stored.part2);
    platform::SystemClock clock;
    engine::EngineLog log(database.folder(), clock);
    engine::EngineStore store(*db);
    engine::SendRunSettings settings;
    settings.modem.portMap.insert(QStringLiteral("COM3"), modem.slavePath());
    const auto start = Clock::now();
    const auto result = engine::SendRun(store, log, clock, settings).run();
    const double took = seconds(start);
    // Counts what reached the modem, not the queue rows: 200 two-part texts are 400 SMS. If they
    // took 210 s, that is 114.3 a minute, or 95.2 % of the limit. Opening and preparing the modem
    // is inside the time, so a small count lowers the share.
    const int parts = int(modem.messages().size());
    const double perMinute = parts / took * 60;
    std::printf("send run, %s: %d messages (%d SMS) in %.1f s = %.1f SMS a minute (the modem's limit: 120, %.1f %%)\n",
                what, result.sent, parts, took, perMinute, perMinute / 120 * 100);
    std::fflush(stdout);
}

// A million messages in the history, sent over the last 400 days, one part each,
// references cycling as a modem's do; the newest thousand still wait for their
// reports, which the modem holds. One send run reads, matches and deletes them.
void reportFigures() {
    constexpr int kHistory = 1'000'000;
    constexpr int kReports = 1'000;
    ht::TempDatabase database;
    auto db = database.connect();
    ht::SimulatedModem modem;
    platform::SystemClock clock;
    const QDateTime now = clock.now();
    auto start = Clock::now();
    {
        auto tx = db->begin();
        tx.execute(QStringLiteral(
                       "EXECUTE BLOCK (N INTEGER = ?, P INTEGER = ?, T TIMESTAMP = ?) AS DECLARE I INTEGER = 0; "
                       "DECLARE S TIMESTAMP; DECLARE NUM VARCHAR(20); BEGIN WHILE (I < N) DO BEGIN "
                       "S = DATEADD(-(N - I) * 34 SECOND TO T); NUM = '+4477' || LPAD(MOD(:I, 50000), 8, '0'); "
                       "INSERT INTO SMSHISTORY (QUEUEID, SMSNUMBER, SMSTEXT, PARTS, SENTAT, FINISHEDAT, STATUS) "
                       "VALUES (:I + 1, :NUM, 'Message', 1, :S, :S, IIF(:I >= :N - :P, 'delivery pending', 'delivered')); "
                       "INSERT INTO SMSPARTS (QUEUEID, PART, MODEMREF, SMSNUMBER, SENTAT, REPORT) "
                       "VALUES (:I + 1, 1, MOD(:I, 256), :NUM, :S, IIF(:I >= :N - :P, NULL, 0)); I = I + 1; END END"),
                   {kHistory, kReports, now});
        tx.commit();
    }
    std::printf("history of %d messages written (%.1f s)\n", kHistory, seconds(start));
    // Builds the reports from the same formulas as the SQL above, and the two have to be changed
    // together. For i = 999,000 both give reference 88 and number +447700049000; with either one
    // off, the report would fit no waiting message.
    for (int i = kHistory - kReports; i < kHistory; ++i)
        modem.storeRawReport(ht::SimulatedModem::statusReportPdu(
            i % 256, QStringLiteral("+4477%1").arg(i % 50000, 8, 10, QChar(u'0')).toLatin1(), 0));
    engine::EngineLog log(database.folder(), clock);
    engine::EngineStore store(*db);
    engine::SendRunSettings settings;
    settings.modem.portMap.insert(QStringLiteral("COM3"), modem.slavePath());
    // The queue of this new database is empty, so the run has no text to send and the time is that
    // of the reports, the opening of the modem included.
    engine::SendRun run(store, log, clock, settings);
    start = Clock::now();
    run.run();
    const double took = seconds(start);
    // 999,000 rows were written as delivered from the start, so when every report finds its
    // message this reads 1,000,000, with 0 left in the modem.
    const auto delivered = db->query(QStringLiteral("SELECT COUNT(*) FROM SMSHISTORY WHERE STATUS = 'delivered'"))
                               .at(0)
                               .toInt64(0);
    std::printf("send run reading %d stored reports against a history of %d: %.2f s (goal: under 2 s); "
                "%lld delivered, %d left in the modem\n",
                kReports, kHistory, took, (long long)delivered, modem.storedReports());
    std::fflush(stdout);
}

// The large minute with and without an opt-out list of 10,000 numbers, half of them
// written the national way, so the look-up by a number's tail is exercised too.
void optOutFigures(ht::TempDatabase& database, db::Connection& db, std::int64_t groupId) {
    // The listed numbers are those of members 0, 10, 20 up to 99,990, so all of them are in the
    // group. Even entries start +4477 and odd ones 077: +447700000000, then 07700000010. When both
    // spellings are matched, the minute queues 90,000 texts instead of 100,000.
    constexpr int kOptedOut = 10'000;
    LargeMinute large(database, db, groupId);
    const QDateTime& minute = large.minute;
    auto timed = [&] { return large.run(); };
    std::vector<double> without, with;
    long long queuedWithout = 0, queuedWith = 0;
    for (int round = 1; round <= 3; ++round) {
        // The second half of the round before left its list in the table; without this the first
        // timing of rounds two and three would be taken with the list as well.
        db.execute(QStringLiteral("DELETE FROM OPTOUT"));
        const auto [a, countA] = timed();
        db.execute(QStringLiteral(
                       "EXECUTE BLOCK (N INTEGER = ?, T TIMESTAMP = ?) AS DECLARE I INTEGER = 0; BEGIN "
                       "WHILE (I < N) DO BEGIN INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT) VALUES ("
                       "IIF(MOD(:I, 2) = 0, '+4477', '077') || LPAD(:I * 10, 8, '0'), :T); I = I + 1; END END"),
                   {kOptedOut, minute});
        const auto [b, countB] = timed();
        without.push_back(a);
        with.push_back(b);
        queuedWithout = countA;
        queuedWith = countB;
        std::printf("schedule run, round %d: %lld messages in %.2f s; with %d opted out: %lld messages in %.2f s "
                    "(ratio %.2f)\n",
                    round, queuedWithout, a, kOptedOut, queuedWith, b, b / a);
        std::fflush(stdout);
    }
    // Index 1 is the median because there are three rounds; another number of rounds needs another
    // index. The two lists are sorted apart, so the ratio is that of the medians and need not be
    // the ratio of any one round.
    std::sort(without.begin(), without.end());
    std::sort(with.begin(), with.end());
    std::printf("opt-out list: median %.2f s with, %.2f s without, ratio %.2f (goal: no slower)\n", with[1],
                without[1], with[1] / without[1]);
    std::fflush(stdout);
}

// 500 messages people sent waiting in the modem (a tenth of them long texts in two
// parts), read and stored in one run.
void inboxFigures() {
    constexpr int kMessages = 500;
    ht::TempDatabase database;
    auto db = database.connect();
    ht::SimulatedModem modem;
    platform::SystemClock clock;
    int stored = 0;
    // `stored` counts SMS and not messages. Ten values of i give eleven SMS, so the loop stops
    // after i = 453: 46 long messages in two parts and 408 short ones make exactly 500 SMS, and
    // 454 messages once joined.
    for (int i = 0; stored < kMessages; ++i) {
        const QString sender = QStringLiteral("+4477%1").arg(i, 8, 10, QChar(u'0'));
        if (i % 10 == 0) {
            for (int part = 1; part <= 2; ++part) {
                ht::DeliverOptions o;
                // A reference shared by both parts, the number of parts, and which one this is.
                // The reference is kept below 256 so that it fits one byte; the sender differs for
                // each message too, so parts of two messages cannot be mixed up.
                o.part = std::array{i % 256, 2, part};
                // Part 1 is all "b" and part 2 all "c", so their order shows in the joined text.
                // In the 7-bit alphabet a part of a long text holds 153 characters, so 150 fit.
                modem.receive(ht::SimulatedModem::deliverPdu(sender, QString(150, QChar(char16_t(u'a' + part))), o));
                ++stored;
            }
        } else {
            modem.receive(ht::SimulatedModem::deliverPdu(sender, QStringLiteral("Thanks, see you at %1").arg(i)));
            ++stored;
        }
    }
    QDir(database.folder()).mkdir(QStringLiteral("logs"));
    engine::EngineLog log(database.folder(), clock);
    engine::EngineStore store(*db);
    engine::SendRunSettings settings;
    settings.modem.portMap.insert(QStringLiteral("COM3"), modem.slavePath());
    engine::SendRun run(store, log, clock, settings);
    const auto start = Clock::now();
    run.run();
    const double took = seconds(start);
    const auto kept = db->query(QStringLiteral("SELECT COUNT(*) FROM SMSINBOX")).at(0).toInt64(0);
    std::printf("send run reading and storing %d received messages (%lld once joined): %.2f s (goal: under 5 s); "
                "%d left in the modem\n",
                stored, (long long)kept, took, modem.storedReceived());
    std::fflush(stdout);
}

// N modems, each at today's limit (half a second a message: 120 a minute), worked
// by one send run: the texts a minute against N times one modem's limit.
// Returns the texts a minute.
double severalModemsFigures(int modems, int perModem, double oneModem) {
    ht::TempDatabase database;
    auto db = database.connect();
    // Held by pointer, so a modem stays at one place in memory while the vector grows.
    std::vector<std::unique_ptr<ht::SimulatedModem>> sims;
    engine::SendRunSettings settings;
    // The list is emptied first, so that the run works exactly the modems made here. For four
    // modems the ports are COM3 to COM6, each mapped to its own simulated device.
    settings.modems.clear();
    // Without reports the modems have nothing to do but send, so the rate is that of sending
    // alone.
    settings.modem.deliveryReports = false;
    for (int i = 0; i < modems; ++i) {
        sims.push_back(std::make_unique<ht::SimulatedModem>());
        sims.back()->setLatency(500ms);
        const QString port = QStringLiteral("COM%1").arg(3 + i);
        settings.modem.portMap.insert(port, sims.back()->slavePath());
        settings.modems << port;
    }
    ht::EngineRows rows(*db);
    for (int i = 0; i < modems * perModem; ++i)
        rows.queued(QStringLiteral("+4477009%1").arg(i, 5, 10, QChar(u'0')), QStringLiteral("Message %1").arg(i));
    platform::SystemClock clock;
    engine::EngineLog log(database.folder(), clock);
    engine::EngineStore store(*db);
    const auto start = Clock::now();
    const auto result = engine::SendRun(store, log, clock, settings).run();
    const double took = seconds(start);
    const double perMinute = result.sent / took * 60;
    // The first share is against the 120 a minute of each modem, the second against what one modem
    // really reached, start-up included. 456 a minute from four modems is 95.0 % of 480, and 98.3
    // % of four times a measured 116. With no single-modem figure given, the run is compared with
    // itself and the second share is 100 %.
    std::printf("%d modem(s): %d messages in %.1f s (the port opened and the modems prepared included) = %.1f SMS "
                "a minute; %d x 120 = %d: %.1f %%; %d x one modem as measured: %.1f %% (goal 95 %%)\n",
                modems, result.sent, took, perMinute, modems, modems * 120, perMinute / (modems * 120) * 100, modems,
                perMinute / (modems * (oneModem > 0 ? oneModem : perMinute)) * 100);
    std::fflush(stdout);
    return perMinute;
}

// Two sender engines on one database, each on its own attachment, take texts off
// one queue through claims, "send" each at once (a fake sender: the modem's
// acceptance is recorded as a modem's would be) and record it. Every text must be
// sent once; the time of claiming and of the per-text check before sending is
// what claims add to each text.
void twoSendersFigures(int texts) {
    ht::TempDatabase database;
    auto db = database.connect();
    auto start = Clock::now();
    db->execute(QStringLiteral(
                    "EXECUTE BLOCK (N INTEGER = ?) AS DECLARE I INTEGER = 0; BEGIN WHILE (I < N) DO BEGIN "
                    "INSERT INTO SMSQUEUE (QUEUEID, SMSNUMBER, SMSMESSAGE1, QUEUEDAT) VALUES (-1, '+4477' || "
                    "LPAD(:I, 8, '0'), 'Message ' || :I, CURRENT_TIMESTAMP); I = I + 1; END END"),
                {texts});
    std::printf("queued %d texts (%.1f s)\n", texts, seconds(start));
    // What one sender did, with its times in seconds. Each thread writes to its own element of
    // `figures`, and the main thread reads them after both joins, so no lock is needed.
    struct Figures {
        std::vector<std::int64_t> sent;
        double claiming = 0, handing = 0, recording = 0, total = 0;
    };
    Figures figures[2];
    auto sender = [&](int which) {
        auto connection = database.connect();
        engine::EngineStore store(*connection);
        engine::MessageHistory history(*connection);
        engine::QueueClaims claims(*connection, QStringLiteral("engine-%1").arg(which), 180);
        Figures& f = figures[which];
        const auto began = Clock::now();
        const QDateTime now = QDateTime::currentDateTime();
        // Both senders read the queue before claiming from it, so their lists largely overlap, and
        // a list may still name texts the other has since sent. The claims decide who gets a text,
        // not this list.
        const std::vector<engine::QueuedMessage> queue = store.queue(now);
        // Goes through the list in claims of kRowsPerClaim. If that were 50, 120 texts would make
        // blocks from 0, 50 and 100, the last cut to 20 rows by the std::min.
        for (std::size_t at = 0; at < queue.size(); at += engine::QueueClaims::kRowsPerClaim) {
            const std::vector<engine::QueuedMessage> block(
                queue.begin() + std::ptrdiff_t(at),
                queue.begin() + std::ptrdiff_t(std::min(queue.size(), at + engine::QueueClaims::kRowsPerClaim)));
            auto t = Clock::now();
            const auto held = claims.claim(block, now);
            f.claiming += seconds(t);
            for (const auto& m : held) {
                t = Clock::now();
                // Asked right before the sending, for each text, since a claim made for a block
                // can be some time old by the time its last text is reached. A text that is no
                // longer this engine's is left alone and not counted as sent.
                const bool mine = claims.hand(m.queueId, QStringLiteral("COM3"));
                f.handing += seconds(t);
                if (!mine) continue;
                t = Clock::now();
                // Recorded as part 1 of 1, with the low byte of the queue id as the modem's
                // reference: id 300 gives 44. No report is asked for, so nothing is left waiting
                // for one.
                history.recordAcceptance({m.queueId, 1, 1, int(m.queueId & 0xFF), m.number, now}, engine::ReportsAsked::No);
                f.recording += seconds(t);
                f.sent.push_back(m.queueId);
            }
        }
        const auto t = Clock::now();
        // Giving claims back is part of what claims cost, so it is added to the claiming time.
        claims.releaseAll();
        f.claiming += seconds(t);
        f.total = seconds(began);
    };
    start = Clock::now();
    std::thread a(sender, 0), b(sender, 1);
    a.join();
    b.join();
    const double took = seconds(start);
    // The set drops doubles while `total` keeps them, so a text sent by both engines shows as more
    // sent than different. A full run of 100,000 texts prints 100,000 for both and 0 left.
    std::set<std::int64_t> all;
    std::size_t total = 0;
    for (const Figures& f : figures) {
        all.insert(f.sent.begin(), f.sent.end());
        total += f.sent.size();
    }
    const auto left = db->query(QStringLiteral("SELECT COUNT(*) FROM SMSQUEUE")).at(0).toInt64(0);
    std::printf("two sender engines, %d texts: %zu sent (%zu different, %lld left queued) in %.1f s = %.0f texts a "
                "second\n",
                texts, total, all.size(), (long long)left, took, total / took);
    for (int i = 0; i < 2; ++i) {
        const Figures& f = figures[i];
        // At least 1, so that an engine whose rival took every text prints its times instead of
        // dividing by zero.
        const double n = double(std::max<std::size_t>(1, f.sent.size()));
        std::printf("  engine %d: %zu texts; per text: claiming %.3f ms, check before sending %.3f ms "
                    "(claims' overhead %.3f ms), recording %.3f ms, all %.3f ms\n",
                    i + 1, f.sent.size(), f.claiming / n * 1000, f.handing / n * 1000,
                    (f.claiming + f.handing) / n * 1000, f.recording / n * 1000, f.total / n * 1000);
    }
    std::fflush(stdout);
}

void scaleFigures(int texts) {
    // A minute's worth a modem, so that opening and preparing the modems (about
    // two seconds, alike for any number) weighs as it does in a real large run.
    const double one = severalModemsFigures(1, 120, 0);
    // Each modem gets the same 120 texts whatever the number of modems, so a perfect run lasts as
    // long with four as with one and the rates can be set side by side.
    for (const int n : {2, 4}) severalModemsFigures(n, 120, one);
    twoSendersFigures(texts);
}

// Four modems sending (each reporting every text's delivery), the delivery
// reports' endpoint answering a steady stream of reports and the schedule timer
// queueing a minute of 100 texts every quarter second, for `runFor`: the longest any
// database statement or commit took, its wait for its turn included. The send runs
// go on a thread of their own, the endpoint and the schedule runs on the main one,
// as in the engine; `sharedSendAttachment` puts the send runs on the main thread's
// attachment, as the engine once did.
void stallFigures(std::chrono::seconds runFor, bool sharedSendAttachment) {
    ht::TempDatabase database;
    auto db = database.connect();
    ht::EngineRows rows(*db);
    const std::int64_t group = rows.group(QStringLiteral("Everyone"));
    db->execute(QStringLiteral(
                    "EXECUTE BLOCK (N INTEGER = ?, G INTEGER = ?) AS DECLARE I INTEGER = 0; DECLARE U INTEGER; BEGIN "
                    "WHILE (I < N) DO BEGIN INSERT INTO USER_TBL (USERID, FIRSTNAME, LASTNAME, SMSNUMBER) VALUES "
                    "(-1, 'First' || :I, 'Last' || :I, '+4477' || LPAD(:I, 8, '0')) RETURNING USERID INTO :U; "
                    "INSERT INTO GROUPMEMBERS (GROUPID, USERID) VALUES (:G, :U); I = I + 1; END END"),
                {100, group});
    // One schedule for each value of the minute, because the timer below moves the clock on by a
    // minute at every tick.
    for (int minute = 0; minute < 60; ++minute) {
        ht::ScheduleSpec spec;
        spec.groupId = group;
        spec.minute = minute;
        rows.schedule(spec);
    }
    // Messages sent through Kannel, waiting for their reports.
    constexpr int kReported = 5000;
    db->execute(QStringLiteral("EXECUTE BLOCK (N INTEGER = ?) AS DECLARE I INTEGER = 0; BEGIN WHILE (I < N) DO BEGIN "
                               "INSERT INTO SMSHISTORY (QUEUEID, SMSNUMBER, SMSTEXT, PARTS, QUEUEDAT, SENTAT, "
                               "FINISHEDAT, STATUS) VALUES (1000000 + :I, '+447700900000', 'Hello', 1, "
                               "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP, 'sent'); I = I + 1; END END"),
                {kReported});

    std::vector<std::unique_ptr<ht::SimulatedModem>> sims;
    engine::SendRunSettings settings;
    settings.modems.clear();
    for (int i = 0; i < 4; ++i) {
        sims.push_back(std::make_unique<ht::SimulatedModem>());
        // Far quicker than the half second used elsewhere: at 20 ms a text four modems can take up
        // to 200 texts a second, where half a second would allow 8. That crowds the database with
        // steps, and waiting for a turn is what is measured here.
        sims.back()->setLatency(20ms);
        const QString port = QStringLiteral("COM%1").arg(3 + i);
        settings.modem.portMap.insert(port, sims.back()->slavePath());
        settings.modems << port;
    }
    platform::FixedClock clock(QDateTime(QDate(2026, 12, 14), QTime(8, 0, 5)));
    engine::EngineLog log(withLogsFolder(database.folder()), clock);

    // Listening on port 0 has the system pick a free port. The probe is closed at the end of the
    // block, which it has to be before the endpoint can listen on the same port.
    quint16 port = 0;
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        port = probe.serverPort();
    }
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/halvex/dlr").arg(port));
    const QString secret(64, u'b');
    engine::gateway::ReportEndpoint endpoint(*db, log, clock, url, secret);
    if (const auto problem = endpoint.listen()) {
        std::printf("  the endpoint cannot listen: %s\n", qPrintable(*problem));
        return;
    }
    engine::EngineStore windowStore(*db);
    engine::ScheduleRunSettings scheduleSettings;
    scheduleSettings.locale = QLocale(QLocale::English, QLocale::UnitedKingdom);
    engine::ScheduleRun scheduleRun(windowStore, clock, log, scheduleSettings);

    // In the shared case there is no second attachment, and the sending thread and the main one
    // work through `db`. The pointer is declared ahead of the store and the run because both use
    // what it holds.
    auto sendDb = sharedSendAttachment ? nullptr : database.connect();
    engine::EngineStore sendStore(sendDb ? *sendDb : *db);
    engine::SendRun sendRun(sendStore, log, clock, settings);

    // Comes after the seeding, whose large blocks would otherwise be the slowest step on record
    // and hide the ones under test.
    db::resetSlowestStep();
    // These three are used from both threads while the run lasts, hence atomic. sendFailure is a
    // plain string because the main thread reads it after the join.
    std::atomic<bool> stop = false;
    std::atomic<int> sendRuns = 0;
    std::atomic<int> sent = 0;
    QString sendFailure;
    std::thread sender([&] {
        // An exception that leaves a thread's function ends the whole program. Here its text is
        // kept for the final lines instead; the sending stops, while the endpoint and the timer
        // carry on.
        try {
            while (!stop) {
                sent += sendRun.run().sent;
                ++sendRuns;
            }
        } catch (const std::exception& e) {
            sendFailure = QString::fromLocal8Bit(e.what());
        }
    });

    int minutes = 0;
    QString scheduleFailure;
    QTimer tick;
    QObject::connect(&tick, &QTimer::timeout, [&] {
        clock.advance(60s);
        // Nothing may be thrown out of a slot into Qt's event loop. A failed run leaves `minutes`
        // as it is and its text is kept, a later one replacing it, and the timer goes on ticking.
        try {
            scheduleRun.run();
            ++minutes;
        } catch (const std::exception& e) {
            scheduleFailure = QString::fromLocal8Bit(e.what());
        }
    });
    tick.start(250);

    QNetworkAccessManager network;
    int answered = 0, refused = 0, next = 0;
    // Sends one report and, when the answer is in, the next, so each call below starts a chain
    // that keeps one request under way. The next one is started from the event loop and not from
    // within this call, so the stack does not grow.
    std::function<void()> report = [&] {
        if (stop) return;
        QUrl target = url;
        QUrlQuery query;
        const int n = next++;
        const std::int64_t key = 1000000 + n % kReported;
        query.addQueryItem(QStringLiteral("key"), QString::number(key));
        query.addQueryItem(QStringLiteral("token"), engine::gateway::reportToken(secret, key));
        // The type changes after each pass over the messages: reports 0 to 4,999 carry 8, reports
        // 5,000 to 9,999 carry 1, then 8 again. A message thus gets the other type the next time
        // its turn comes.
        query.addQueryItem(QStringLiteral("type"), n / kReported % 2 == 0 ? QStringLiteral("8") : QStringLiteral("1"));
        target.setQuery(query);
        QNetworkReply* reply = network.get(QNetworkRequest(target));
        // The reply pointer is captured by value because it is a local that ends with this call;
        // the rest is captured by reference and lives until stallFigures returns.
        QObject::connect(reply, &QNetworkReply::finished, [&, reply] {
            (reply->error() == QNetworkReply::NoError ? answered : refused)++;
            // Deleted later, not at once, as the reply is still in the middle of emitting this
            // signal.
            reply->deleteLater();
            report();
        });
    };
    // Eight chains, so up to eight reports are under way at any moment.
    for (int i = 0; i < 8; ++i) report();

    QTimer::singleShot(std::chrono::duration_cast<std::chrono::milliseconds>(runFor), [&] {
        // Set before the run is asked to stop: the other way round, the run could return and the
        // sender's loop start a new one before seeing the flag. It also ends the chains of
        // reports.
        stop = true;
        sendRun.requestStop();
        QCoreApplication::quit();
    });
    // The endpoint, the timer, the requests and their answers are all served from this loop on the
    // main thread. A slow database step here therefore holds up all of them.
    QCoreApplication::exec();
    tick.stop();
    // Waits for the send run to come to its end, so the slowest step read next covers its last
    // statements and the counts no longer change.
    sender.join();
    const db::SlowestStep slowest = db::slowestStep();
    std::printf("stall, %s: %d s with 4 modems (%d texts sent in %d runs), the endpoint (%d reports answered, %d "
                "refused) and the schedule timer (%d minutes of 100 texts queued): longest database step %.3f s (%s) "
                "(goal under 1 s)\n",
                sharedSendAttachment ? "send runs on the window's attachment" : "an attachment per thread",
                int(runFor.count()), int(sent), int(sendRuns), answered, refused, minutes,
                std::chrono::duration<double>(slowest.took).count(), qPrintable(slowest.sql.left(80)));
    if (!sendFailure.isEmpty()) std::printf("  a send run failed: %s\n", qPrintable(sendFailure));
    if (!scheduleFailure.isEmpty()) std::printf("  a schedule run failed: %s\n", qPrintable(scheduleFailure));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const bool skipSend = app.arguments().contains(QStringLiteral("--skip-send"));
    // The number after the switch is optional. A missing one gives 100,000, and so does anything
    // that is not a number above zero, since toInt() returns 0 for text it cannot read. This and
    // the next three switches return before the large group is seeded, which they do not need.
    if (const auto at = app.arguments().indexOf(QStringLiteral("--scale-only")); at >= 0) {
        const int texts = at + 1 < app.arguments().size() ? app.arguments()[at + 1].toInt() : 100'000;
        scaleFigures(texts > 0 ? texts : 100'000);
        return 0;
    }
    if (const auto at = app.arguments().indexOf(QStringLiteral("--stall-only")); at >= 0) {
        const int secs = at + 1 < app.arguments().size() ? app.arguments()[at + 1].toInt() : 30;
        // The same load twice, first with an attachment per thread and then with the shared one,
        // so the given seconds are spent two times over: the default 30 takes about a minute.
        stallFigures(std::chrono::seconds(secs > 0 ? secs : 30), false);
        stallFigures(std::chrono::seconds(secs > 0 ? secs : 30), true);
        return 0;
    }
    if (app.arguments().contains(QStringLiteral("--reports-only"))) {
        reportFigures();
        return 0;
    }
    if (app.arguments().contains(QStringLiteral("--send-only"))) {
        sendRunFigures("plain texts", QStringLiteral("Message number 1, plain text"), 200);
        // Twelve letters nine times over make 108, cut to 100.
        sendRunFigures("two-part UCS-2 texts", QString::fromUtf8("Здравствуйте").repeated(9).left(100), 200);
        return 0;
    }
    ht::TempDatabase database;
    auto db = database.connect();
    std::int64_t groupId = 0;
    const auto start = Clock::now();
    seed(*db, groupId);
    std::printf("seeded %d users in one group and %d schedules that are not due (%.1f s)\n", kMembers, kIdleSchedules,
                seconds(start));
    std::fflush(stdout);
    // Covers the opt-out list as well as the received messages. The opt-out figures use the group
    // seeded above, while the inbox figures make a database of their own.
    if (app.arguments().contains(QStringLiteral("--inbox-only"))) {
        optOutFigures(database, *db, groupId);
        inboxFigures();
        return 0;
    }
    if (app.arguments().contains(QStringLiteral("--minute-only"))) {
        scheduleRunFigures(database, *db, groupId);
        return 0;
    }
    if (app.arguments().contains(QStringLiteral("--split-only"))) {
        timeSplit(database, *db, groupId, QDateTime(QDate(2026, 12, 14), QTime(8, 30)),
                  QLocale(QLocale::English, QLocale::UnitedKingdom));
        return 0;
    }
    scheduleRunFigures(database, *db, groupId);
    optOutFigures(database, *db, groupId);
    memoryFigures(database, *db, groupId);
    // What --skip-send leaves out is everything worked through a send run in this process, the
    // reading of reports and received messages included, and the two-engine claims. The
    // dispatcher's memory is still measured.
    if (!skipSend) {
        sendRunFigures("plain texts", QStringLiteral("Message number 1, plain text"), 200);
        // 100 Cyrillic letters: UCS-2, two parts of 67 and 33.
        sendRunFigures("two-part UCS-2 texts", QString::fromUtf8("Здравствуйте").repeated(9).left(100), 200);
        reportFigures();
        inboxFigures();
        scaleFigures(100'000);
    }
    return 0;
}
