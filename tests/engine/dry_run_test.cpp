// The dry run against the schedule run: for a day of schedules of every recurrence
// code, plain and by event, the console's preview and the engine's queue must agree
// message for message.
#include "engine_rules/dry_run.h"
#include "engine_rules/recurrence.h"
#include "engine/schedule_run.h"
#include "tests/support/database_fixture.h"
#include "tests/support/engine_fixture.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halvex::engine {
namespace {

using testing::ScheduleSpec;

const QDate kDay(2026, 12, 14);   // a Monday

class DryRunTest : public testing::DatabaseTest {
protected:
    testing::EngineRows rows{*db};
    QLocale locale{QLocale::English, QLocale::UnitedKingdom};

    // Each line: "hh:mm schedule number text", in the order the messages are queued.
    QStringList dryRunLines(DryRun& dry, const std::vector<UpcomingEntry>& entries) {
        QStringList lines;
        for (const UpcomingEntry& entry : entries) {
            const auto messages = dry.messages(entry);
            int parts = 0, sent = 0, optedOut = 0;
            for (const auto& m : messages) {
                // Those on the opt-out list are listed, marked, and sent nothing.
                if (m.optedOut) {
                    ++optedOut;
                    EXPECT_TRUE(m.text.isEmpty());
                    continue;
                }
                ++sent;
                parts += m.plan.parts;
                lines << entry.minute.time().toString(QStringLiteral("hh:mm")) + u' ' +
                             QString::number(dry.schedules()[entry.schedule].id) + u' ' + m.number + u' ' + m.text;
            }
            EXPECT_EQ(parts, entry.parts);
            EXPECT_EQ(sent, entry.messages) << entry.minute.toString().toStdString();
            EXPECT_EQ(optedOut, entry.optedOut) << entry.minute.toString().toStdString();
        }
        return lines;
    }

    // The engine ticking through the day against a fixed clock, at most an hour apart
    // so that no minute falls outside its catch-up window; the queue in queue order.
    QStringList engineLines() {
        QTemporaryDir folder;
        platform::FixedClock clock{QDateTime(kDay, QTime(0, 0))};
        EngineLog log(QDir(folder.path()), clock, [](const QString&) {});
        EngineStore store(*db);
        ScheduleRunSettings settings;
        settings.locale = locale;
        QStringList lines;
        for (int minuteOfDay = 0;; minuteOfDay = std::min(minuteOfDay + 59, 24 * 60 - 1)) {
            const QDateTime tick(kDay, QTime(minuteOfDay / 60, minuteOfDay % 60, 30));
            clock.set(tick);
            ScheduleRun(store, clock, log, settings).run();
            if (minuteOfDay == 24 * 60 - 1) break;
        }
        // The queue holds the tick's time, not the minute's: the minute comes from the schedule.
        for (const auto& r : db->query(QStringLiteral(
                 "SELECT q.SCHEDULEID, q.SMSNUMBER, q.SMSMESSAGE1, q.SMSMESSAGE2, s.SCHEDULEDHOUR, s.SCHEDULEDMINUTE "
                 "FROM SMSQUEUE q JOIN SCHEDULES s ON s.SCHEDULEID = q.SCHEDULEID ORDER BY q.QUEUEID")))
            lines << QTime(r.toInt(4), r.toInt(5)).toString(QStringLiteral("hh:mm")) + u' ' +
                         QString::number(r.toInt64(0)) + u' ' + r.toString(1) + u' ' + r.toString(2) + r.toString(3);
        return lines;
    }
};

TEST_F(DryRunTest, AgreesWithTheScheduleRunForEveryRecurrenceCodeAndEvent) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("+447700900001"));
    const auto bob = rows.user(QStringLiteral("Bob"), QStringLiteral("Tan"), QStringLiteral("07700900002"));
    const auto cat = rows.user(QStringLiteral("Zoë"), QStringLiteral("Ωmega"), QStringLiteral("+447700900003"));
    const auto dan = rows.user(QStringLiteral("Dan"), QStringLiteral("Opt"), QStringLiteral("+447700900004"));
    const auto eve = rows.user(QStringLiteral("Eve"), QStringLiteral("{D2}"), QStringLiteral("+447700900005"));
    const auto group = rows.group(QStringLiteral("Everyone"));
    for (auto u : {ann, bob, cat, dan, eve}) rows.member(group, u);
    db->execute(QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT) VALUES (?, ?)"),
                {QStringLiteral("+447700900004"), QDateTime(QDate(2026, 1, 1), QTime(9, 0))});

    // Per code: a reference date that fires on the day and one that does not.
    struct Code {
        int code;
        QDate fires;
        QDate idle;
    };
    const Code codes[] = {
        {recurrence::Daily, QDate(2020, 3, 3), QDate()},
        {recurrence::Weekly, QDate(2026, 11, 2), QDate(2026, 11, 3)},
        {recurrence::Monthly, QDate(2025, 7, 14), QDate(2025, 7, 13)},
        {recurrence::Yearly, QDate(1990, 12, 14), QDate(1990, 11, 14)},
        {recurrence::Once, kDay, kDay.addDays(1)},
    };
    const QString longUnicode = QStringLiteral("Ωμέγα {FN} ") + QString(200, u'x');
    int slot = 0;
    for (const Code& c : codes) {
        // Plain schedules: the group, and a single user.
        for (const QDate& start : {c.fires, c.idle}) {
            ScheduleSpec s;
            s.name = QStringLiteral("plain %1").arg(c.code);
            s.hour = slot / 60;
            s.minute = slot % 60;
            slot += 37;
            s.recurrence = c.code;
            s.startDate = start;
            s.groupId = group;
            s.message = QStringLiteral("Dear {FN} {LN}, today is {D1} ({d3}). ") + (c.code == recurrence::Yearly ? longUnicode : QString());
            rows.schedule(s);
            s.groupId.reset();
            s.userId = cat;
            s.minute = (s.minute + 1) % 60;
            rows.schedule(s);
        }
        // An event of this code: each member's own date decides.
        const auto event = rows.event(QStringLiteral("Event %1").arg(c.code), c.code);
        rows.userDate(ann, event, c.fires);
        if (c.idle.isValid()) rows.userDate(bob, event, c.idle);
        rows.userDate(cat, event, c.fires);
        rows.userDate(dan, event, c.fires);
        rows.userDate(eve, event, c.fires);
        ScheduleSpec e;
        e.name = QStringLiteral("event %1").arg(c.code);
        e.hour = slot / 60;
        e.minute = slot % 60;
        slot += 41;
        e.eventId = event;
        e.recurrence = c.code;
        e.groupId = group;
        e.message = QStringLiteral("{TT}{FN}, your day: {D2}");
        rows.schedule(e);
        e.groupId.reset();
        e.userId = ann;
        rows.schedule(e);
    }
    // Never due: ended today, no recurrence, a group and a user that do not exist.
    ScheduleSpec ended;
    ended.endDate = kDay;
    ended.groupId = group;
    rows.schedule(ended);
    ScheduleSpec noCode;
    noCode.recurrence.reset();
    noCode.groupId = group;
    rows.schedule(noCode);
    ScheduleSpec nobody;
    nobody.userId = 999999;
    rows.schedule(nobody);

    DryRun dry(locale);
    const auto entries = dry.run(*db, QDateTime(kDay, QTime(0, 0)), QDateTime(kDay.addDays(1), QTime(0, 0)));
    const QStringList preview = dryRunLines(dry, entries);
    const QStringList queued = engineLines();

    EXPECT_EQ(preview, queued);
    // Every code fires for the group (less the opted-out member) and for the user;
    // the event schedules reach those whose own date fires (not Bob's).
    EXPECT_EQ(queued.size(), 5 * (4 + 1) + 5 * (3 + 1));
    int optedOut = 0, unicode = 0;
    for (const auto& e : entries) {
        optedOut += e.optedOut;
        unicode += e.unicode;
    }
    EXPECT_EQ(optedOut, 5 + 5);
    EXPECT_GT(unicode, 0);
    // The preview read; it wrote nothing, and the queue the engine made is all there is.
    EXPECT_EQ(db->query(QStringLiteral("SELECT COUNT(*) FROM SMSQUEUE")).at(0).toInt(0), queued.size());
}

TEST_F(DryRunTest, SpanCoversOnlyItsOwnMinutesAndReadsNothingIntoTheQueue) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("+447700900001"));
    ScheduleSpec s;
    s.userId = ann;
    s.hour = 8;
    s.minute = 30;
    rows.schedule(s);
    DryRun dry(locale);
    const auto week = dry.run(*db, QDateTime(kDay, QTime(8, 30)), QDateTime(kDay.addDays(7), QTime(8, 30)));
    ASSERT_EQ(week.size(), 7u);
    EXPECT_EQ(week.front().minute, QDateTime(kDay, QTime(8, 30)));
    EXPECT_EQ(week.back().minute, QDateTime(kDay.addDays(6), QTime(8, 30)));
    EXPECT_EQ(dry.messages(week[2]).at(0).text, QStringLiteral("Hello Ann"));
    EXPECT_EQ(db->query(QStringLiteral("SELECT COUNT(*) FROM SMSQUEUE")).at(0).toInt(0), 0);
}

TEST_F(DryRunTest, SendRateIsTheTimeBetweenMessagesOfTheHistoryOrTheFallback) {
    {
        auto tx = db->begin();
        EXPECT_EQ(measuredSendRate(tx), 120.0);
        tx.commit();
    }
    // Forty messages a second apart over two minutes (the second half-full: the queue
    // ran out, not the modem), and a lone message an hour later, which is no measure.
    int id = 1;
    auto sent = [&](const QDateTime& at) {
        db->execute(QStringLiteral("INSERT INTO SMSHISTORY (QUEUEID, SMSNUMBER, PARTS, SENTAT, FINISHEDAT, STATUS) "
                                   "VALUES (?, '+447700900001', 1, ?, ?, 'sent')"),
                    {std::int64_t(id++), at, at});
    };
    const QDateTime base(kDay, QTime(10, 0));
    for (int i = 0; i < 30; ++i) sent(base.addSecs(i));
    for (int i = 0; i < 10; ++i) sent(base.addSecs(60 + i));
    sent(base.addSecs(3600));
    auto tx = db->begin();
    EXPECT_DOUBLE_EQ(measuredSendRate(tx), 60.0);
    tx.commit();
}

} // namespace
} // namespace halvex::engine
