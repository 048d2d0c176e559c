// The schedule run against a real database: what is due, for whom, what is queued,
// what is logged, and that every minute is evaluated exactly once.
#include "engine/schedule_run.h"
#include "tests/support/database_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/local_zone.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

namespace halvex::engine {
namespace {

using testing::LocalZone;
using testing::ScheduleSpec;

// The 12 seconds matter: they keep the moment off the full minute, so the tests show that a run
// works by the minute it falls in, and 30 seconds later (8:30:42) is still 8:30.
const QDateTime kMonday0830(QDate(2026, 12, 14), QTime(8, 30, 12));

// Runs the schedule code against the test database with a clock set by hand. Member order counts:
// store and rows are initialised from `*db`, which the base class must have ready by then, and
// `window` is declared before `log` so that it outlives the callback that appends to it.
class ScheduleRunTest : public testing::DatabaseTest {
protected:
    QTemporaryDir folder;
    platform::FixedClock clock{kMonday0830};
    QStringList window;
    // Held by pointer because it is built in SetUp(), after the folder for its files has been
    // made.
    std::unique_ptr<EngineLog> log;
    EngineStore store{*db};
    testing::EngineRows rows{*db};
    ScheduleRunSettings settings;

    void SetUp() override {
        QDir(folder.path()).mkdir(QStringLiteral("logs"));
        log = std::make_unique<EngineLog>(QDir(folder.path()), clock, [this](const QString& l) { window << l; });
        // Pinned so that date texts such as "14 Dec 2026" do not depend on the locale of the
        // machine running the tests.
        settings.locale = QLocale(QLocale::English, QLocale::UnitedKingdom);
    }

    // One tick at `moment`; returns the lines it logged.
    QStringList tick(const QDateTime& moment) {
        // The clock must be set and the old lines dropped before the run. The run object is new
        // for each tick, so whatever stops a minute from being evaluated twice has to come from
        // outside it. Settings are passed at each call, so a test may change them between ticks.
        clock.set(moment);
        window.clear();
        ScheduleRun(store, clock, *log, settings).run();
        return window;
    }

    // Gives one text per queue row: the number, a space, then both message columns joined. A NULL
    // second column adds nothing.
    QStringList queuedTexts() {
        QStringList texts;
        for (const auto& q : rows.queue()) texts << q.number + u' ' + q.part1 + q.part2.value_or(QString());
        return texts;
    }
};

TEST_F(ScheduleRunTest, GroupScheduleQueuesEachMemberAndLogsEachStep) {
    // One number is stored with a plus and the other with leading zeros. Both must reach the log
    // and the queue exactly as stored.
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("+447700900001"),
                               QStringLiteral("Ms."));
    const auto bob = rows.user(QStringLiteral("Bob"), QStringLiteral("Tan"), QStringLiteral("0044770090002"),
                               QStringLiteral("Dr."));
    const auto group = rows.group(QStringLiteral("Staff"));
    rows.member(group, ann);
    rows.member(group, bob);
    ScheduleSpec greet;
    greet.name = QStringLiteral("Greeting");
    greet.groupId = group;
    greet.message = QStringLiteral("Dear {TT} {LN}, {d1}");
    rows.schedule(greet);
    ScheduleSpec other;
    other.name = QStringLiteral("Later");
    // Differs from the first schedule in its hour, so it is not due at 8:30. It still gets its
    // "Processing" line, but no group, user or "added" line after it.
    other.hour = 9;
    rows.schedule(other);

    // The full log of one minute: the time line, then a block per schedule whether due or not,
    // then an empty line that closes the minute.
    const QStringList expected = {
        QStringLiteral("14/12/2026 8:30"),
        QStringLiteral("Processing Greeting"),
        QStringLiteral("  group: %1").arg(group),
        QStringLiteral("  msg to user %1: +447700900001").arg(ann),
        QStringLiteral("  added"),
        QStringLiteral("  msg to user %1: 0044770090002").arg(bob),
        QStringLiteral("  added"),
        QStringLiteral("Processing Later"),
        QString(),
    };
    EXPECT_EQ(tick(kMonday0830), expected);
    EXPECT_EQ(queuedTexts(), (QStringList{QStringLiteral("+447700900001 Dear Ms. Lee, 14 Dec 2026"),
                                          QStringLiteral("0044770090002 Dear Dr. Tan, 14 Dec 2026")}));

    // The file is named after year and month, 202612 for December 2026. It holds the same lines as
    // the window, each ended by CR LF, so the closing empty line makes it end in two of them.
    QFile file(folder.filePath(QStringLiteral("logs/202612.log")));
    // Opened without text mode, so that the line ends are compared as they were written.
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(file.readAll()), expected.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n"));
}

// Runs one schedule, due at 8:30 by the defaults of ScheduleSpec, with varied tick times and end
// dates. A fitting minute is not enough: the end date must also lie after the current day.
TEST_F(ScheduleRunTest, DueOnlyAtItsHourAndMinuteWhileBeforeItsEndDate) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("555"));
    struct Case {
        const char* what;
        QTime time;
        QDate endDate;
        bool queued;
    };
    // The end date is exclusive: on 14 December a schedule ending on the 14th queues nothing,
    // while one ending on the 15th does. A missing end date means not due, rather than running for
    // ever.
    const Case cases[] = {
        {"a minute early", QTime(8, 29), QDate(2099, 1, 1), false},
        {"a minute late", QTime(8, 31), QDate(2099, 1, 1), false},
        {"on time", QTime(8, 30), QDate(2099, 1, 1), true},
        {"ends today", QTime(8, 30), QDate(2026, 12, 14), false},
        {"ends tomorrow", QTime(8, 30), QDate(2026, 12, 15), true},
        {"no end date", QTime(8, 30), QDate(), false},
    };
    int day = 0;
    for (const auto& c : cases) {
        // Both tables are emptied so that the queue size checked below belongs to this case alone.
        db->execute(QStringLiteral("DELETE FROM SCHEDULES"));
        db->execute(QStringLiteral("DELETE FROM SMSQUEUE"));
        ScheduleSpec s;
        s.userId = ann;
        s.endDate = c.endDate;
        rows.schedule(s);
        // A fresh minute each time, so the record of evaluated minutes never stands in the way.
        const QDateTime moment(QDate(2026, 12, 14), c.time);
        // With no last minute on record, a run evaluates just the current one. If the 8:29 of the
        // first case stayed on record, the 8:31 case would catch up on 8:30 and queue a message;
        // and 8:30 after 8:31 would count as done.
        db->execute(QStringLiteral("UPDATE ENGINESTATE SET LASTMINUTE = NULL"));
        const QStringList lines = tick(moment.addDays(0));
        EXPECT_EQ(rows.queue().size(), c.queued ? 1u : 0u) << c.what;
        // The "single user" line is written once a schedule is found due, so it must appear in
        // exactly the cases that queue a message.
        EXPECT_EQ(lines.contains(QStringLiteral("  single user")), c.queued) << c.what;
        ++day;
    }
}

// For an event schedule the date comes from the member, and its year is ignored: 14 December 1975
// matches a run on 14 December 2026, and 15 December 1975 does not.
TEST_F(ScheduleRunTest, EventScheduleSendsOnEachMembersOwnDate) {
    const auto birthday = rows.event(QStringLiteral("Birthday"), 70);
    const auto today = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    const auto otherDay = rows.user(QStringLiteral("Bob"), QStringLiteral("Tan"), QStringLiteral("5552"));
    // Two ways of having no date are covered: this user gets no date row at all, the next one a
    // row whose date is null. Neither may receive a message.
    const auto noDate = rows.user(QStringLiteral("Cy"), QStringLiteral("Wu"), QStringLiteral("5553"));
    const auto nullDate = rows.user(QStringLiteral("Di"), QStringLiteral("Ng"), QStringLiteral("5554"));
    rows.userDate(today, birthday, QDate(1975, 12, 14));
    rows.userDate(otherDay, birthday, QDate(1975, 12, 15));
    rows.userDate(nullDate, birthday, QDate());
    const auto group = rows.group(QStringLiteral("All"));
    for (auto u : {today, otherDay, noDate, nullDate}) rows.member(group, u);
    ScheduleSpec s;
    s.name = QStringLiteral("Birthdays");
    s.eventId = birthday;
    s.recurrence = 70;
    s.startDate = QDate();   // plays no part for an event schedule
    s.groupId = group;
    s.message = QStringLiteral("Happy birthday {FN}");
    rows.schedule(s);

    const QStringList lines = tick(kMonday0830);
    EXPECT_EQ(queuedTexts(), QStringList{QStringLiteral("5551 Happy birthday Ann")});
    EXPECT_TRUE(lines.contains(QStringLiteral("  event: %1").arg(birthday)));
    // Members whose date does not match are passed over before anything is logged about them, so a
    // single message line is left for the group of four.
    EXPECT_EQ(lines.filter(QStringLiteral("msg to user")), QStringList{QStringLiteral("  msg to user %1: 5551").arg(today)});
}

// Six schedules fall due in the same minute, and four targets or members lead nowhere. Two
// messages must remain: one to Ann through the group, and the one with the NULL template.
TEST_F(ScheduleRunTest, MissingUsersAndGroupsQueueNothingAndDoNotFail) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    const auto group = rows.group(QStringLiteral("G"));
    rows.member(group, ann);
    rows.member(group, 9999);   // a member whose user row is gone
    ScheduleSpec toGroup;
    toGroup.groupId = group;
    rows.schedule(toGroup);
    ScheduleSpec toGoneUser;
    toGoneUser.userId = 8888;
    rows.schedule(toGoneUser);
    ScheduleSpec toGoneGroup;
    toGoneGroup.groupId = 7777;
    rows.schedule(toGoneGroup);
    ScheduleSpec toNobody;   // neither user nor group
    rows.schedule(toNobody);
    ScheduleSpec nullTemplate;
    nullTemplate.userId = ann;
    nullTemplate.message.reset();
    rows.schedule(nullTemplate);

    EXPECT_NO_THROW(tick(kMonday0830));
    const auto queue = rows.queue();
    // An ASSERT, because the checks below index into the queue and would read past its end if a
    // row were missing.
    ASSERT_EQ(queue.size(), 2u);
    EXPECT_EQ(queue[0].part1, QStringLiteral("Hello Ann"));
    EXPECT_EQ(queue[1].part1, QString());   // a NULL template still queues an (empty) message
    EXPECT_EQ(queue[1].number, QStringLiteral("5551"));
}

// The split comes after the placeholders are filled in. The template has 251 + 4 = 255 characters;
// with {R1} replaced by 255 characters of remark the text grows to 506. The first column takes 255
// of them (251 t and 4 r) and the second the other 251.
TEST_F(ScheduleRunTest, LongTextIsSplitOverBothColumns) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    db->execute(QStringLiteral("UPDATE USER_TBL SET REMARKS1 = ? WHERE USERID = ?"), {QString(255, u'r'), ann});
    ScheduleSpec s;
    s.userId = ann;
    s.message = QString(251, u't') + QStringLiteral("{R1}");
    rows.schedule(s);
    tick(kMonday0830);
    const auto queue = rows.queue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue[0].part1, QString(251, u't') + QString(4, u'r'));
    EXPECT_EQ(queue[0].part2, QString(251, u'r'));
}

TEST_F(ScheduleRunTest, EachMinuteIsEvaluatedExactlyOnce) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    ScheduleSpec s;
    s.userId = ann;
    rows.schedule(s);

    tick(kMonday0830);
    tick(kMonday0830.addSecs(30));   // a second tick in the same minute
    EXPECT_EQ(rows.queue().size(), 1u);

    // A restart of the program within the minute: a new run object, same database.
    EngineStore freshStore(*db);
    // tick() makes a new run object every time anyway, so the new store is what counts here. The
    // clock still stands at 8:30:42, and the queue can stay at one row only if the evaluated
    // minute is read back from the database.
    ScheduleRun(freshStore, clock, *log, settings).run();
    EXPECT_EQ(rows.queue().size(), 1u);

    // Clock set back an hour: those minutes were evaluated already.
    EXPECT_TRUE(tick(kMonday0830.addSecs(-3600)).isEmpty());
    EXPECT_EQ(rows.queue().size(), 1u);
}

// A minute with no tick of its own is evaluated by the next tick, as long as it lies within the
// catch-up window. A schedule is therefore matched against each minute made up for, not just
// against the time of the tick.
TEST_F(ScheduleRunTest, LateTickCatchesUpOnEveryMissedMinuteInOrder) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    ScheduleSpec s;
    s.userId = ann;
    rows.schedule(s);

    // Puts 8:28 on record. The catch-up then begins with the minute after it, 8:29.
    tick(QDateTime(QDate(2026, 12, 14), QTime(8, 28)));
    // A long send run held the thread until 8:32: 8:29 to 8:32 are evaluated now.
    const QStringList lines = tick(QDateTime(QDate(2026, 12, 14), QTime(8, 32, 5)));
    // The pattern is anchored to the start of the line, so it picks out the time lines, one for
    // each evaluated minute.
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^14/12/2026 "))),
              (QStringList{"14/12/2026 8:29", "14/12/2026 8:30", "14/12/2026 8:31", "14/12/2026 8:32"}));
    EXPECT_EQ(rows.queue().size(), 1u);
}

// With a window of 5 minutes and the clock at 8:30, evaluation resumes at 8:25. The minutes from
// 5:01 to 8:24 are passed over and reported in one line, which writes minutes without a leading
// zero ("5:1").
TEST_F(ScheduleRunTest, MinutesOlderThanTheCatchUpWindowAreSkippedWithOneLine) {
    settings.catchUpWindow = std::chrono::minutes(5);
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    ScheduleSpec stale;
    stale.userId = ann;
    // The minute keeps its default, so this is due at 6:30, inside the skipped stretch.
    stale.hour = 6;   // due while the engine was stopped, long ago
    rows.schedule(stale);

    tick(QDateTime(QDate(2026, 12, 14), QTime(5, 0)));
    const QStringList lines = tick(QDateTime(QDate(2026, 12, 14), QTime(8, 30)));
    EXPECT_EQ(lines.first(), QStringLiteral("skipped the minutes 14/12/2026 5:1 to 14/12/2026 8:24: the engine was "
                                            "stopped"));
    // Six, not five: the five minutes of the window and the current one. The "skipped" line has
    // its dates further in, so the anchored pattern does not count it.
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^14/12/2026 "))).size(), 6);   // 8:25 to 8:30
    EXPECT_TRUE(rows.queue().empty());
}

TEST_F(ScheduleRunTest, SummerTimeChangesNeitherLoseNorRepeatAScheduledMinute) {
    // In London 1:00 to 1:59 does not exist on the spring day and comes twice on the
    // autumn one. A schedule in the missing hour fires with the first minute after it;
    // one in the repeated hour fires the first time round only; and the minutes after
    // the change go on as usual.
    const LocalZone london("Europe/London");
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    // 1:30 lies in the hour that is missing in spring and repeated in autumn; 2:01 comes just
    // after the change and shows that evaluation carries on normally.
    for (const QTime at : {QTime(1, 30), QTime(2, 1)}) {
        ScheduleSpec s;
        s.userId = ann;
        s.hour = at.hour();
        s.minute = at.minute();
        rows.schedule(s);
    }

    struct Case {
        const char* what;
        QDateTime from;       // the first tick, UTC; one a minute from there
        QDateTime to;
        const char* firesAt;  // the ticks that queue a message, UTC
        int catchUpMinutes;
        // The engine is stopped from this tick up to the last before `stoppedTo`.
        QDateTime stoppedFrom = {};
        QDateTime stoppedTo = {};
    };
    // Ticks come 20 seconds into the minute, which is why the expected instants end in ":20Z".
    const auto utc = [](int month, int day, int hour, int minute) {
        return QDateTime(QDate(2026, month, day), QTime(hour, minute, 20), Qt::UTC);
    };
    // 0:55 GMT to 2:05 BST: 1:30 is due at 2:00 BST, 2:01 at 2:01 BST.
    const QDateTime springFrom = utc(3, 29, 0, 55), springTo = utc(3, 29, 1, 5);
    const char* spring = "2026-03-29T01:00:20Z 2026-03-29T01:01:20Z";
    // 1:25 BST to 2:05 GMT: 1:30 is due at 1:30 BST (1:30 GMT is the same minute again),
    // 2:01 at 2:01 GMT.
    const QDateTime autumnFrom = utc(10, 25, 0, 25), autumnTo = utc(10, 25, 2, 5);
    const char* autumn = "2026-10-25T00:30:20Z 2026-10-25T02:01:20Z";
    // The 15-minute cases show that the window must be measured in time really passed. In spring
    // the wall clock jumps from 0:59 to 2:00, 61 minutes by its face but one in fact, so nothing
    // may be skipped and 1:30 must still fire.
    const Case cases[] = {
        {"spring", springFrom, springTo, spring, 60},
        {"spring, short catch-up window", springFrom, springTo, spring, 15},
        {"autumn", autumnFrom, autumnTo, autumn, 60},
        {"autumn, short catch-up window", autumnFrom, autumnTo, autumn, 15},
        // Stopped at 1:22 BST, back at 1:40 GMT: 79 minutes passed, but the second 1:30
        // lay within the last 60, so it is caught up; 1:22 to 1:39 are not skipped.
        {"autumn, stopped before the first 1:30 and back in the repeated hour", utc(10, 25, 0, 15), autumnTo,
         "2026-10-25T01:40:20Z 2026-10-25T02:01:20Z", 60, utc(10, 25, 0, 22), utc(10, 25, 1, 40)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db->execute(QStringLiteral("DELETE FROM SMSQUEUE"));
        db->execute(QStringLiteral("UPDATE ENGINESTATE SET LASTMINUTE = NULL"));
        settings.catchUpWindow = std::chrono::minutes(c.catchUpMinutes);
        QStringList fired;
        std::size_t queued = 0;
        // Stepping in UTC gives one tick per real minute across the change. The run is handed
        // local time, so in autumn it sees 1:30 twice, at 0:30 and at 1:30 UTC.
        for (QDateTime at = c.from; at <= c.to; at = at.addSecs(60)) {
            // The start is left out and the end is kept: with 0:22 and 1:40 UTC the last tick
            // before the stop is 0:21 and the first after it 1:40. Cases without a stop have an
            // invalid `stoppedFrom`.
            if (c.stoppedFrom.isValid() && at >= c.stoppedFrom && at < c.stoppedTo) continue;
            const QStringList lines = tick(at.toLocalTime());
            EXPECT_TRUE(lines.filter(QStringLiteral("skipped")).isEmpty()) << lines.join(u'\n').toStdString();
            // Notes the instant of the tick once per new queue row, so a message queued twice in
            // one tick would show up as a repeated instant.
            for (const std::size_t now = rows.queue().size(); queued < now; ++queued)
                fired << at.toString(Qt::ISODate);
        }
        EXPECT_EQ(fired.join(u' ').toStdString(), c.firesAt);
    }
}

TEST_F(ScheduleRunTest, ClockOnceSetFarAheadDoesNotStopTheEngine) {
    settings.catchUpWindow = std::chrono::minutes(5);
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    ScheduleSpec s;
    s.userId = ann;
    rows.schedule(s);

    // Nothing is due at 10:00, so this tick queues nothing, but it leaves a last minute far in the
    // future on record.
    tick(QDateTime(QDate(2027, 3, 1), QTime(10, 0)));   // a year ahead, then put right
    QStringList lines = tick(kMonday0830);
    EXPECT_EQ(lines.first(), QStringLiteral("the last evaluated minute 1/3/2027 10:0 is later than the current minute "
                                            "14/12/2026 8:30 by more than the catch-up window; evaluation continues "
                                            "from the current minute"));
    EXPECT_TRUE(lines.contains(QStringLiteral("14/12/2026 8:30")));
    EXPECT_EQ(rows.queue().size(), 1u);

    // Said once: the next minute is evaluated as usual.
    lines = tick(kMonday0830.addSecs(60));
    EXPECT_EQ(lines.first(), QStringLiteral("14/12/2026 8:31"));

    // A small step back still evaluates nothing twice.
    EXPECT_TRUE(tick(kMonday0830.addSecs(-120)).isEmpty());
    EXPECT_EQ(rows.queue().size(), 1u);
}

// Another engine's record of the last minute, far ahead of this engine's clock, is
// never moved back: that engine queued those minutes, and going back would queue
// them again. A record this engine wrote itself (its clock was once wrong) is.
TEST_F(ScheduleRunTest, OnlyTheEngineThatWroteTheLastMinuteMovesItBack) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    ScheduleSpec s;
    s.userId = ann;
    rows.schedule(s);
    // Marked as UTC, but its digits are what the log prints as the local minute, 10:30. The
    // expected values read back from the column follow the same form.
    const QDateTime ahead(QDate(2026, 12, 14), QTime(10, 30), Qt::UTC);
    struct Case {
        const char* writer;
        const char* firstLine;
        std::size_t queued;
        QDateTime lastAfter;
    };
    const Case cases[] = {
        {"other", "the last evaluated minute 14/12/2026 10:30, evaluated by the engine other, is later than the current "
                  "minute 14/12/2026 8:30; this engine evaluates again from the minute after it",
         0, ahead},
        {"this", "the last evaluated minute 14/12/2026 10:30 is later than the current minute 14/12/2026 8:30 by more "
                 "than the catch-up window; evaluation continues from the current minute",
         1, QDateTime(QDate(2026, 12, 14), QTime(8, 30), Qt::UTC)},
    };
    settings.engineName = QStringLiteral("this");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.writer);
        db->execute(QStringLiteral("DELETE FROM SMSQUEUE"));
        // Plants a last minute together with the name of its writer. The run compares that name
        // with `settings.engineName`, so the same future minute is kept for "other" and given up
        // for "this".
        db->execute(QStringLiteral("UPDATE ENGINESTATE SET LASTMINUTE = ?, LASTMINUTEBY = ?"),
                    {ahead, QString::fromLatin1(c.writer)});
        // One run object serves both calls of run() here, where tick() would build a second one,
        // because the test also checks that the notice is not repeated.
        ScheduleRun run(store, clock, *log, settings);
        clock.set(kMonday0830);
        window.clear();
        run.run();
        ASSERT_FALSE(window.isEmpty());
        EXPECT_EQ(window.first(), QString::fromLatin1(c.firstLine));
        EXPECT_EQ(rows.queue().size(), c.queued);
        // The record shows the outcome: it stays at 10:30 when another engine wrote it, and moves
        // back to 8:30 when this engine did.
        EXPECT_EQ(db->query(QStringLiteral("SELECT LASTMINUTE FROM ENGINESTATE")).at(0).toDateTime(0), c.lastAfter);
        // Said once, not every minute.
        if (c.queued == 0) {
            clock.set(kMonday0830.addSecs(60));
            window.clear();
            run.run();
            EXPECT_TRUE(window.isEmpty()) << window.join(u'\n').toStdString();
        }
    }
}

TEST_F(ScheduleRunTest, RowsTheDatabaseRefusesAreLoggedWithItsReasonAndCounted) {
    const auto group = rows.group(QStringLiteral("Staff"));
    std::vector<std::int64_t> users;
    // The numbers run from 5551 to 5553, and the trigger below bars the middle one, so there is a
    // good row on either side of the refused one.
    for (int i = 1; i <= 3; ++i) {
        users.push_back(rows.user(QStringLiteral("U%1").arg(i), QStringLiteral("L"), QStringLiteral("555%1").arg(i)));
        rows.member(group, users.back());
    }
    ScheduleSpec s;
    s.groupId = group;
    rows.schedule(s);
    db->execute(QStringLiteral("CREATE EXCEPTION NO_QUEUE 'number barred'"));
    // Raises the exception for that one number. Its text, "number barred", has to reach the log as
    // the reason.
    db->execute(QStringLiteral("CREATE TRIGGER SMSQUEUE_BAR FOR SMSQUEUE BEFORE INSERT AS "
                               "BEGIN IF (NEW.SMSNUMBER = '5552') THEN EXCEPTION NO_QUEUE; END"));

    const QStringList lines = tick(kMonday0830);
    const qsizetype at = lines.indexOf(QStringLiteral("  msg to user %1: 5552").arg(users[1]));
    // indexOf() gives -1 for a missing line, and at 0 there would be no line before it, so the
    // neighbours may be read only when the index is above 0.
    ASSERT_GT(at, 0);
    EXPECT_EQ(lines[at - 1], QStringLiteral("  added"));
    EXPECT_TRUE(lines[at + 1].startsWith(QStringLiteral("  not queued, the database refused it: "))) << lines[at + 1].toStdString();
    EXPECT_TRUE(lines[at + 1].contains(QStringLiteral("number barred")));
    // Two lines after the refusal, since the message line of the third user lies between them. One
    // refused row does not end the run for the members that follow.
    EXPECT_EQ(lines[at + 3], QStringLiteral("  added"));
    EXPECT_EQ(lines.filter(QStringLiteral("  added")).size(), 2);
    EXPECT_TRUE(lines.contains(QStringLiteral("messages of this minute the database refused: 1")));
    EXPECT_EQ(rows.queue().size(), 2u);
}

TEST_F(ScheduleRunTest, NoSchedulesLogsTheTimeLineAndAnEmptyLine) {
    EXPECT_EQ(tick(kMonday0830), (QStringList{QStringLiteral("14/12/2026 8:30"), QString()}));
}

TEST_F(ScheduleRunTest, QueueRowTheDatabaseRefusesIsSkippedAndTheRestKept) {
    auto tx = db->begin();
    std::vector<QueueRow> batch;
    // The empty third field leaves the second message column unset, which the last check expects
    // to read back as no value rather than as an empty text.
    for (int i = 0; i < 45; ++i) batch.push_back({QStringLiteral("555%1").arg(i), QStringLiteral("m%1").arg(i), {}});
    batch[41].number = QString(21, u'9');   // longer than the column takes
    // The result is the number of rows refused, not stored: 1 of 45. The refusal must leave the
    // transaction usable, so that the commit keeps the other 44.
    EXPECT_EQ(store.enqueue(tx, batch, QDateTime(QDate(2026, 12, 14), QTime(8, 30))), 1u);
    tx.commit();
    const auto queue = rows.queue();
    ASSERT_EQ(queue.size(), 44u);
    EXPECT_EQ(queue[40].part1, QStringLiteral("m40"));
    // The refused row leaves no gap: m42 follows m40 directly, so the order of the remaining rows
    // is kept.
    EXPECT_EQ(queue[41].part1, QStringLiteral("m42"));
    EXPECT_FALSE(queue[0].part2.has_value());
}

} // namespace
} // namespace halvex::engine
