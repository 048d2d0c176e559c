// The dry run against the schedule run: for a day of schedules of every recurrence
// code, plain and by event, the console's preview and the engine's queue must agree
// message for message.
#include "engine_rules/dry_run.h"
#include "engine_rules/recurrence.h"
#include "engine/schedule_run.h"
#include "tests/support/database_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/local_zone.h"

#include <QTemporaryDir>

#include <map>

#include <gtest/gtest.h>

namespace halvex::engine {
namespace {

using testing::LocalZone;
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
                // The schedule's time, as the queue's lines carry it: a minute the clocks
                // skip is queued later than it reads.
                const ScheduleRow& schedule = dry.schedules()[entry.schedule];
                lines << QTime(schedule.hour, schedule.minute).toString(QStringLiteral("hh:mm")) + u' ' +
                             QString::number(schedule.id) + u' ' + m.number + u' ' + m.text;
            }
            EXPECT_EQ(parts, entry.parts);
            EXPECT_EQ(sent, entry.messages) << entry.minute.toString().toStdString();
            EXPECT_EQ(optedOut, entry.optedOut) << entry.minute.toString().toStdString();
        }
        return lines;
    }

    // The engine ticking through the day against a fixed clock, at most an hour apart
    // so that no minute falls outside its catch-up window; the queue in queue order.
    QStringList engineLines(const QDate& day = kDay) {
        QTemporaryDir folder;
        platform::FixedClock clock{QDateTime(day, QTime(0, 0))};
        EngineLog log(QDir(folder.path()), clock, [](const QString&) {});
        EngineStore store(*db);
        ScheduleRunSettings settings;
        settings.locale = locale;
        QStringList lines;
        // Apart in elapsed time, so that a day the clocks change on is walked the same.
        const QDateTime lastTick(day, QTime(23, 59, 30));
        for (QDateTime tick(day, QTime(0, 0, 30));; tick = std::min(tick.addSecs(59 * 60), lastTick)) {
            clock.set(tick);
            ScheduleRun(store, clock, log, settings).run();
            if (tick == lastTick) break;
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

// On the days the clocks change, the preview holds what the engine queues: a minute
// the clocks skip is caught up at the minute after them, a repeated one is sent once.
TEST_F(DryRunTest, AgreesWithTheScheduleRunOnTheDaysTheClocksChange) {
    const LocalZone zone("Europe/London");
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("+447700900001"));
    const auto bob = rows.user(QStringLiteral("Bob"), QStringLiteral("Tan"), QStringLiteral("+447700900002"));
    const auto group = rows.group(QStringLiteral("Everyone"));
    for (auto u : {ann, bob}) rows.member(group, u);
    for (const QTime& at : {QTime(0, 59), QTime(1, 0), QTime(1, 30), QTime(1, 59), QTime(2, 0), QTime(2, 30)}) {
        ScheduleSpec s;
        s.name = at.toString(QStringLiteral("hh:mm"));
        s.hour = at.hour();
        s.minute = at.minute();
        s.groupId = group;
        s.message = QStringLiteral("{FN} at ") + s.name;
        rows.schedule(s);
    }
    struct Day {
        const char* what;
        QDate day;
        int messages;
        QTime lastQueuedAt;   // the local time the 02:30 schedule is queued at
    };
    for (const Day& d : {Day{"clocks forward", QDate(2026, 3, 29), 12, QTime(2, 30)},
                         Day{"clocks back", QDate(2026, 10, 25), 12, QTime(2, 30)}}) {
        SCOPED_TRACE(d.what);
        db->execute(QStringLiteral("DELETE FROM SMSQUEUE"));
        db->execute(QStringLiteral("UPDATE ENGINESTATE SET LASTMINUTE = NULL"));
        DryRun dry(locale);
        const auto entries =
            dry.run(*db, QDateTime(d.day, QTime(0, 0, 30)), QDateTime(d.day.addDays(1), QTime(0, 0)));
        const QStringList preview = dryRunLines(dry, entries);
        EXPECT_EQ(preview.join(u'\n').toStdString(), engineLines(d.day).join(u'\n').toStdString());
        EXPECT_EQ(preview.size(), d.messages);
        ASSERT_FALSE(entries.empty());
        EXPECT_EQ(entries.back().minute.time().hour() * 60 + entries.back().minute.time().minute(),
                  d.lastQueuedAt.hour() * 60 + d.lastQueuedAt.minute());
    }
    // The minutes 01:00 to 01:59 that London skips are queued at 02:00, one after the other.
    DryRun dry(locale);
    const auto spring = dry.run(*db, QDateTime(QDate(2026, 3, 29), QTime(0, 0)), QDateTime(QDate(2026, 3, 30), QTime(0, 0)));
    QStringList queuedAt;
    for (const auto& e : spring)
        queuedAt << dry.schedules()[e.schedule].name + QStringLiteral(" at ") +
                        e.minute.time().toString(QStringLiteral("hh:mm")) + u' ' + QString::number(e.minuteMessages);
    EXPECT_EQ(queuedAt.join(u','), QStringLiteral("00:59 at 00:59 2,01:00 at 02:00 2,01:30 at 02:00 4,01:59 at 02:00 6,"
                                                  "02:00 at 02:00 8,02:30 at 02:30 2"));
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

// Runs sharing a cache of the people, as the Upcoming tab's do: each change another
// attachment makes to who is addressed, or how, shows in the next run; with none the
// people are not read again.
TEST_F(DryRunTest, KeptPeopleServeUntilAnotherAttachmentChangesThem) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("+447700900001"));
    const auto bob = rows.user(QStringLiteral("Bob"), QStringLiteral("Tan"), QStringLiteral("+447700900002"));
    const auto cat = rows.user(QStringLiteral("Cat"), QStringLiteral("Fox"), QStringLiteral("+447700900003"));
    const auto staff = rows.group(QStringLiteral("Staff"));
    rows.member(staff, ann);
    rows.member(staff, bob);
    ScheduleSpec daily;
    daily.hour = 9;
    daily.minute = 0;
    daily.groupId = staff;
    rows.schedule(daily);
    // Once a year on each member's own date: only a date in the span shows.
    const auto renewal = rows.event(QStringLiteral("Renewal"), recurrence::Yearly);
    rows.userDate(cat, renewal, QDate(2000, 6, 1));
    ScheduleSpec onDate;
    onDate.hour = 10;
    onDate.minute = 0;
    onDate.eventId = renewal;
    onDate.recurrence = recurrence::Yearly;
    onDate.userId = cat;
    onDate.message = QStringLiteral("{FN}, renew by {D2}");
    rows.schedule(onDate);

    auto cache = std::make_shared<PeopleCache>();
    auto other = database.connect();   // every change comes from another attachment
    // Per entry of a three-day span: "hh:mm messages/opted out/UCS-2", then the first text.
    const auto figures = [&] {
        DryRun dry(locale, cache);
        const auto entries = dry.run(*db, QDateTime(kDay, QTime(0, 0)), QDateTime(kDay.addDays(3), QTime(0, 0)));
        QStringList lines;
        for (const auto& e : entries)
            lines << QStringLiteral("%1 %2/%3/%4 %5")
                         .arg(e.minute.toString(QStringLiteral("dd hh:mm")))
                         .arg(e.messages)
                         .arg(e.optedOut)
                         .arg(e.unicode)
                         .arg(dry.messages(e).front().text);
        return lines.join(u'\n').toStdString();
    };
    std::string shown = figures();
    EXPECT_EQ(shown, "14 09:00 2/0/0 Hello Ann\n15 09:00 2/0/0 Hello Ann\n16 09:00 2/0/0 Hello Ann");
    EXPECT_EQ(cache->freshReads(), 1);

    struct Change {
        const char* what;
        QString sql;
        db::Params params;
        bool reread;
    };
    const Change changes[] = {
        {"nothing", {}, {}, false},
        {"a user renamed", QStringLiteral("UPDATE USER_TBL SET FIRSTNAME = 'Ąnn' WHERE USERID = ?"), {ann}, true},
        {"a member added", QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) VALUES (?, ?)"), {staff, cat}, true},
        {"an opt-out added", QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT) VALUES ('+447700900002', "
                                            "'2026-01-01 09:00:00')"), {}, true},
        {"an event date moved into the span",
         QStringLiteral("UPDATE USERDATEVALUE SET DATEVALUE = '2001-12-15' WHERE USERID = ? AND FIELDID = ?"),
         {cat, renewal}, true},
        {"nothing again", {}, {}, false},
    };
    const char* const expected[] = {
        "14 09:00 2/0/0 Hello Ann\n15 09:00 2/0/0 Hello Ann\n16 09:00 2/0/0 Hello Ann",
        "14 09:00 2/0/1 Hello Ąnn\n15 09:00 2/0/1 Hello Ąnn\n16 09:00 2/0/1 Hello Ąnn",
        "14 09:00 3/0/1 Hello Ąnn\n15 09:00 3/0/1 Hello Ąnn\n16 09:00 3/0/1 Hello Ąnn",
        "14 09:00 2/1/1 Hello Ąnn\n15 09:00 2/1/1 Hello Ąnn\n16 09:00 2/1/1 Hello Ąnn",
        "14 09:00 2/1/1 Hello Ąnn\n15 09:00 2/1/1 Hello Ąnn\n15 10:00 1/0/0 Cat, renew by 15 December 2026\n"
        "16 09:00 2/1/1 Hello Ąnn",
        "14 09:00 2/1/1 Hello Ąnn\n15 09:00 2/1/1 Hello Ąnn\n15 10:00 1/0/0 Cat, renew by 15 December 2026\n"
        "16 09:00 2/1/1 Hello Ąnn",
    };
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        const Change& c = changes[i];
        if (!c.sql.isEmpty()) other->execute(c.sql, c.params);
        const int before = cache->freshReads();
        EXPECT_EQ(figures(), expected[i]) << c.what;
        EXPECT_EQ(cache->freshReads() - before, c.reread ? 1 : 0) << c.what;
    }
}

// A change still uncommitted when a run reads is not seen by it; its commit must make
// the next run read again, though the change itself moved the counter before that run.
TEST_F(DryRunTest, AChangeCommittedAfterARunReadIsSeenByTheNext) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("+447700900001"));
    ScheduleSpec s;
    s.userId = ann;
    rows.schedule(s);
    auto cache = std::make_shared<PeopleCache>();
    const auto firstText = [&] {
        DryRun dry(locale, cache);
        const auto entries = dry.run(*db, QDateTime(kDay, QTime(0, 0)), QDateTime(kDay.addDays(1), QTime(0, 0)));
        return entries.size() == 1 ? dry.messages(entries[0]).at(0).text : QString();
    };
    EXPECT_EQ(firstText(), QStringLiteral("Hello Ann"));

    auto other = database.connect();
    auto tx = other->begin();
    tx.execute(QStringLiteral("UPDATE USER_TBL SET FIRSTNAME = 'Anna' WHERE USERID = ?"), {ann});
    EXPECT_EQ(firstText(), QStringLiteral("Hello Ann"));   // read afresh, but the change is not there yet
    tx.commit();
    EXPECT_EQ(firstText(), QStringLiteral("Hello Anna"));
    const int reads = cache->freshReads();
    EXPECT_EQ(firstText(), QStringLiteral("Hello Anna"));
    EXPECT_EQ(cache->freshReads(), reads);

    // Kept no longer than the cache's time, whatever the counter says.
    cache = std::make_shared<PeopleCache>(std::chrono::milliseconds(0));
    EXPECT_EQ(firstText(), QStringLiteral("Hello Anna"));
    EXPECT_EQ(firstText(), QStringLiteral("Hello Anna"));
    EXPECT_EQ(cache->freshReads(), 2);
}

// Without the counter and every trigger that moves it, nothing can tell a change:
// every run reads afresh.
TEST_F(DryRunTest, WithoutTheChangeCounterEveryRunReadsAfresh) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("+447700900001"));
    ScheduleSpec s;
    s.userId = ann;
    rows.schedule(s);
    db->execute(QStringLiteral("DROP TRIGGER OPTOUT_PEOPLE_CHANGED"));
    auto cache = std::make_shared<PeopleCache>();
    for (int run = 1; run <= 2; ++run) {
        DryRun dry(locale, cache);
        EXPECT_EQ(dry.run(*db, QDateTime(kDay, QTime(0, 0)), QDateTime(kDay.addDays(1), QTime(0, 0))).size(), 1u);
        EXPECT_EQ(cache->freshReads(), run);
    }
}

// The rule at its plainest, for comparison: every schedule offered for every minute,
// each person read from the database when asked for and each text composed and measured.
class EveryScheduleEachMinute final : public DueSource {
public:
    explicit EveryScheduleEachMinute(db::Transaction& tx)
        : tx_(tx), all_(reader_.schedules(tx)), optOuts_(reader_.optOuts(tx)) {}
    const std::vector<ScheduleRow>& schedules() override { return all_; }
    std::optional<Recipient> user(std::int64_t userId, std::int64_t eventId) override {
        return reader_.user(tx_, userId, eventId);
    }
    const std::vector<Recipient>& groupMembers(std::int64_t groupId, std::int64_t eventId) override {
        read_ = reader_.groupMembers(tx_, groupId, eventId);
        return read_;
    }
    const OptOutList& optOuts() override { return optOuts_; }

private:
    db::Transaction& tx_;
    ScheduleReader reader_;
    std::vector<ScheduleRow> all_;
    OptOutList optOuts_;
    std::vector<Recipient> read_;
};

// An entry as one line: when, which schedule, and every figure of it.
QString entryLine(const QDateTime& minute, std::int64_t schedule, int messages, int optedOut, int parts,
                  int largestParts, int unicode, int minuteMessages) {
    return QStringLiteral("%1 #%2: %3 sent, %4 opted out, %5 SMS (up to %6), %7 UCS-2, %8 in the minute")
        .arg(minute.toString(Qt::ISODate))
        .arg(schedule)
        .arg(messages)
        .arg(optedOut)
        .arg(parts)
        .arg(largestParts)
        .arg(unicode)
        .arg(minuteMessages);
}

class EntryLines final : public DueVisitor {
public:
    EntryLines(QStringList& lines, const QDateTime& minute) : lines_(lines), minute_(minute) {}
    ~EntryLines() override { flush(); }
    void considering(const ScheduleRow& schedule) override {
        flush();
        schedule_ = schedule.id;
    }
    void optedOut(const ScheduleRow&, const Recipient&) override {
        ++optedOut_;
        any_ = true;
    }
    void due(const ScheduleRow&, const Recipient&, const QString& text) override {
        const QueueText halves = splitForQueue(text);
        const sms::PartPlan plan = sms::planParts(halves.part1 + halves.part2);
        ++messages_;
        ++minuteMessages_;
        parts_ += plan.parts;
        largest_ = std::max(largest_, plan.parts);
        if (plan.coding == sms::Coding::Ucs2) ++unicode_;
        any_ = true;
    }

private:
    void flush() {
        if (any_)
            lines_ << entryLine(minute_, schedule_, messages_, optedOut_, parts_, largest_, unicode_,
                                minuteMessages_);
        any_ = false;
        messages_ = optedOut_ = parts_ = largest_ = unicode_ = 0;
    }

    QStringList& lines_;
    QDateTime minute_;
    std::int64_t schedule_ = 0;
    bool any_ = false;
    int messages_ = 0, optedOut_ = 0, parts_ = 0, largest_ = 0, unicode_ = 0, minuteMessages_ = 0;
};

TEST_F(DryRunTest, FiguresMatchThePlainRuleMinuteByMinute) {
    // People whose fields bring placeholders of their own, one of them a date: Fay's
    // text takes one SMS on the 31st of May and two on the 1st of June.
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("+447700900001"),
                               QStringLiteral("Dr"));
    const auto zoe = rows.user(QStringLiteral("Zoë"), QStringLiteral("Ωmega"), QStringLiteral("+447700900003"));
    const auto dan = rows.user(QStringLiteral("Dan"), QStringLiteral("Opt"), QStringLiteral("+447700900004"));
    const auto eve = rows.user(QStringLiteral("Eve"), QStringLiteral("{D2}"), QStringLiteral("+447700900005"));
    const auto fay = rows.user(QStringLiteral("Fay {co}"), QStringLiteral("Day"), QStringLiteral("+447700900006"),
                               QString(), QStringLiteral("{d2}") + QString(145, u'x'));
    const auto everyone = rows.group(QStringLiteral("Everyone"));
    for (auto u : {ann, zoe, dan, eve, fay}) rows.member(everyone, u);
    const auto few = rows.group(QStringLiteral("Few"));
    for (auto u : {ann, dan}) rows.member(few, u);
    rows.group(QStringLiteral("Nobody"));
    db->execute(QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT) VALUES (?, ?)"),
                {QStringLiteral("+447700900004"), QDateTime(QDate(2026, 1, 1), QTime(9, 0))});
    const auto birthday = rows.event(QStringLiteral("Birthday"), recurrence::Yearly);
    rows.userDate(ann, birthday, QDate(1990, 12, 16));
    rows.userDate(zoe, birthday, QDate(1985, 3, 29));
    rows.userDate(eve, birthday, QDate(1970, 10, 25));
    rows.userDate(dan, birthday, QDate(1970, 10, 25));
    const auto visit = rows.event(QStringLiteral("Visit"), recurrence::Weekly);
    rows.userDate(ann, visit, QDate(2026, 1, 4));   // Sundays
    rows.userDate(fay, visit, QDate(2026, 1, 6));   // Tuesdays

    // Times in and around the hours clocks change in (1:00 to 2:00 in London, 2:00 to
    // 2:30 on Lord Howe Island), and the day's last minute.
    const QString longUnicode = QStringLiteral("Ωμέγα {FN} ") + QString(200, u'x');
    struct Plan {
        int hour, minute;
        std::optional<int> recurrence;
        QDate start, end;
        QString message;
        std::optional<std::int64_t> group, user;
        std::int64_t event = 0;
    };
    const QDate always(2026, 1, 1), never(2099, 1, 1);
    const Plan plans[] = {
        {1, 30, recurrence::Daily, always, never, QStringLiteral("Hello {FN}"), everyone, {}},
        {1, 30, recurrence::Daily, always, never, QStringLiteral("{TT} {LN}: see you"), everyone, {}},
        {1, 0, recurrence::Daily, always, never, QStringLiteral("No placeholder at all"), few, {}},
        {2, 15, recurrence::Daily, always, never, QStringLiteral("On {D1}, {FN}"), everyone, {}},
        {12, 30, recurrence::Daily, always, never, QStringLiteral("{FN}"), everyone, {}},
        // One SMS up to the 31st of May ("31 May 2026"), two from the 1st of June.
        {12, 45, recurrence::Daily, always, never, QStringLiteral("{D2}") + QString(149, u'x'), few, {}},
        {2, 0, recurrence::Daily, always, never, longUnicode, {}, zoe},
        {0, 59, recurrence::Weekly, QDate(2026, 3, 29), never, QStringLiteral("{LN} weekly"), everyone, {}},
        {23, 59, recurrence::Monthly, QDate(2020, 5, 25), never, QStringLiteral("Monthly {FN}"), few, {}},
        {12, 0, recurrence::Yearly, QDate(2000, 12, 16), never, QStringLiteral("Yearly {FN}"), everyone, {}},
        {1, 45, recurrence::Once, QDate(2026, 10, 25), never, QStringLiteral("Once {NO}"), {}, ann},
        {2, 30, recurrence::Daily, always, QDate(2026, 12, 17), QStringLiteral("Until the 17th {FN}"), few, {}},
        {1, 30, recurrence::Daily, always, QDate(2026, 3, 29), QStringLiteral("Until spring {FN}"), few, {}},
        {1, 30, recurrence::Daily, always, QDate(2026, 10, 25), QStringLiteral("Until autumn {FN}"), few, {}},
        {8, 0, recurrence::Daily, always, QDate(), QStringLiteral("No end date"), everyone, {}},
        {8, 0, 99, always, never, QStringLiteral("Unknown code"), everyone, {}},
        {8, 0, std::nullopt, always, never, QStringLiteral("No code"), everyone, {}},
        {9, 0, recurrence::Daily, always, never, QStringLiteral("Nobody {FN}"), rows.group(QStringLiteral("Empty")), {}},
        {9, 0, recurrence::Daily, always, never, QStringLiteral("Gone {FN}"), {}, 999999},
        {1, 30, recurrence::Yearly, always, never, QStringLiteral("Happy birthday {FN}, {D2}"), everyone, {}, birthday},
        {10, 0, recurrence::Weekly, always, never, QStringLiteral("See you {FN}"), everyone, {}, visit},
        {10, 0, recurrence::Weekly, always, never, QStringLiteral("See you {FN}"), {}, fay, visit},
    };
    for (const Plan& p : plans) {
        ScheduleSpec s;
        s.hour = p.hour;
        s.minute = p.minute;
        s.recurrence = p.recurrence;
        s.startDate = p.start;
        s.endDate = p.end;
        s.message = p.message;
        s.groupId = p.group;
        s.userId = p.user;
        s.eventId = p.event;
        rows.schedule(s);
    }

    struct Span {
        const char* what;
        const char* zone;
        QDate from;
        QTime fromTime;
        QDate to;
    };
    const Span spans[] = {
        {"a week in winter", "Europe/London", QDate(2026, 12, 13), QTime(0, 0), QDate(2026, 12, 20)},
        {"from part-way through a minute", "Europe/London", QDate(2026, 12, 14), QTime(1, 29, 30), QDate(2026, 12, 15)},
        {"clocks forward in London", "Europe/London", QDate(2026, 3, 28), QTime(0, 0), QDate(2026, 3, 31)},
        {"clocks back in London", "Europe/London", QDate(2026, 10, 24), QTime(0, 0), QDate(2026, 10, 27)},
        {"clocks forward during the span's first hour", "Europe/London", QDate(2026, 3, 29), QTime(0, 40),
         QDate(2026, 3, 30)},
        {"clocks back during the span's first hour", "Europe/London", QDate(2026, 10, 25), QTime(0, 40),
         QDate(2026, 10, 26)},
        {"starting in the repeated hour", "Europe/London", QDate(2026, 10, 25), QTime(1, 20), QDate(2026, 10, 26)},
        {"half an hour forward on Lord Howe Island", "Australia/Lord_Howe", QDate(2026, 10, 3), QTime(0, 0),
         QDate(2026, 10, 6)},
        {"half an hour back on Lord Howe Island", "Australia/Lord_Howe", QDate(2026, 4, 4), QTime(0, 0),
         QDate(2026, 4, 7)},
        {"half an hour forward during the span's first hour", "Australia/Lord_Howe", QDate(2026, 10, 4), QTime(1, 10),
         QDate(2026, 10, 5)},
        {"a week without clock changes", "UTC", QDate(2026, 12, 14), QTime(0, 0), QDate(2026, 12, 21)},
        {"the turn of a month", "UTC", QDate(2026, 5, 30), QTime(0, 0), QDate(2026, 6, 2)},
    };
    for (const Span& span : spans) {
        SCOPED_TRACE(span.what);
        const LocalZone zone(span.zone);
        const QDateTime from(span.from, span.fromTime), to(span.to, QTime(0, 0));

        QStringList plain;
        {
            auto tx = db->begin();
            EveryScheduleEachMinute source(tx);
            // Each wall-clock minute once, as the engine does: those the clocks skip
            // at the minute after them, those they repeat only the first time.
            const auto wallClock = [](const QDateTime& local) {
                return QDateTime(local.date(), QTime(local.time().hour(), local.time().minute()), Qt::UTC);
            };
            // Before the span the engine got as far as the clock ever showed.
            QDateTime last = wallClock(from.addSecs(-60));
            for (int back = 2; back <= 120; ++back) last = std::max(last, wallClock(from.addSecs(-60 * back)));
            for (QDateTime minute = from; minute < to; minute = minute.addSecs(60)) {
                const QDateTime wall = wallClock(minute);
                if (wall <= last) continue;
                EntryLines lines(plain, minute);
                for (QDateTime w = last.addSecs(60); w <= wall; w = w.addSecs(60))
                    forEachDue(source, w, MessageComposer(w.date(), locale), lines);
                last = wall;
            }
            tx.commit();
        }

        DryRun dry(locale);
        const auto entries = dry.run(*db, from, to);
        QStringList fast;
        for (const UpcomingEntry& e : entries) {
            fast << entryLine(e.minute, dry.schedules()[e.schedule].id, e.messages, e.optedOut, e.parts,
                              e.largestParts, e.unicode, e.minuteMessages);
            // Figures taken over from an earlier day are those of the texts themselves.
            int messages = 0, optedOut = 0, parts = 0;
            for (const UpcomingMessage& m : dry.messages(e)) {
                messages += !m.optedOut;
                optedOut += m.optedOut;
                parts += m.optedOut ? 0 : m.plan.parts;
            }
            EXPECT_EQ(messages, e.messages) << fast.last().toStdString();
            EXPECT_EQ(optedOut, e.optedOut) << fast.last().toStdString();
            EXPECT_EQ(parts, e.parts) << fast.last().toStdString();
        }
        EXPECT_FALSE(plain.isEmpty());
        EXPECT_EQ(fast.join(u'\n').toStdString(), plain.join(u'\n').toStdString());
    }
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
