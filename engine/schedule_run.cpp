#include "engine/schedule_run.h"

#include "engine_rules/due_messages.h"

#include <algorithm>

namespace halvex::engine {

namespace {

QString timeLine(const QDateTime& minute) {
    const QDate d = minute.date();
    const QTime t = minute.time();
    return QStringLiteral("%1/%2/%3 %4:%5").arg(d.day()).arg(d.month()).arg(d.year()).arg(t.hour()).arg(t.minute());
}

QString spanText(const QDateTime& from, const QDateTime& to) {
    return timeLine(from) + QStringLiteral(" to ") + timeLine(to);
}

} // namespace

QDateTime wallClockMinute(const QDateTime& local) {
    const QTime t = local.time();
    return QDateTime(local.date(), QTime(t.hour(), t.minute()), Qt::UTC);
}

QDateTime earliestMinuteWithin(const QDateTime& local, qint64 seconds) {
    const QDateTime from = local.addSecs(-seconds);
    QDateTime earliest = wallClockMinute(from);
    // The labels only go back where the offset from UTC drops. An hour a step finds
    // every such change (they lie months apart); each is narrowed down to its minute.
    constexpr qint64 kStep = 3600;
    QDateTime before = from;
    for (qint64 done = 0; done < seconds;) {
        const qint64 step = std::min(kStep, seconds - done);
        const QDateTime after = before.addSecs(step);
        if (after.offsetFromUtc() < before.offsetFromUtc()) {
            QDateTime lo = before, hi = after;
            while (lo.secsTo(hi) > 30) {
                const QDateTime mid = lo.addSecs(lo.secsTo(hi) / 2);
                (mid.offsetFromUtc() == lo.offsetFromUtc() ? lo : hi) = mid;
            }
            earliest = std::min(earliest, wallClockMinute(hi));
        }
        before = after;
        done += step;
    }
    return earliest;
}

ScheduleRun::ScheduleRun(EngineStore& store, const platform::Clock& clock, EngineLog& log, ScheduleRunSettings settings)
    : store_(store), clock_(clock), log_(log), settings_(std::move(settings)) {}

void ScheduleRun::run() {
    const QDateTime local = clock_.now();
    const QDateTime now = wallClockMinute(local);
    EvaluatedMinute last;
    {
        auto tx = store_.connection().begin();
        last = store_.lastEvaluated(tx);
        tx.commit();
    }

    QDateTime next = last.minute ? last.minute->addSecs(60) : now;
    const qint64 windowSecs = std::chrono::duration_cast<std::chrono::seconds>(settings_.catchUpWindow).count();
    // For a day after summer time has ended, the stored minute may lie up to the
    // repeated hour ahead of the clock without the clock ever having been wrong.
    const qint64 repeatedSecs = std::max(0, local.addDays(-1).offsetFromUtc() - local.offsetFromUtc());
    if (last.minute && *last.minute > now.addSecs(windowSecs + repeatedSecs)) {
        if (!last.by.isEmpty() && last.by != settings_.engineName) {
            // Another engine's record: moving it back would queue its minutes again.
            // Its clock was ahead of this one's; this engine waits until it gets there.
            if (waitingFor_ != *last.minute)
                log_.writeLog(QStringLiteral("the last evaluated minute ") + timeLine(*last.minute) +
                              QStringLiteral(", evaluated by the engine ") + last.by +
                              QStringLiteral(", is later than the current minute ") + timeLine(now) +
                              QStringLiteral("; this engine evaluates again from the minute after it"));
            waitingFor_ = *last.minute;
            return;
        }
        // The clock was once set far ahead and has been put right: waiting for it to
        // catch up with the stored minute would stop the engine for that long.
        log_.writeLog(QStringLiteral("the last evaluated minute ") + timeLine(*last.minute) +
                      QStringLiteral(" is later than the current minute ") + timeLine(now) +
                      QStringLiteral(" by more than the catch-up window; evaluation continues from the current minute"));
        next = now;
    }
    waitingFor_ = QDateTime();
    // A clock set back a little (or the hour repeated when summer time ends) finds
    // its minutes already evaluated; they are not evaluated again.
    if (next > now) return;

    // The window is elapsed time: a minute the clock showed within it is caught up,
    // also one the clock showed twice when summer time ended, the second time
    // within the window; the wall-clock minutes summer time skips were never missed
    // by a stopped engine, and are caught up at the first minute after them.
    const QDateTime oldestToCatchUp = earliestMinuteWithin(local, windowSecs);
    if (next < oldestToCatchUp) {
        log_.writeLog(QStringLiteral("skipped the minutes ") + spanText(next, oldestToCatchUp.addSecs(-60)) +
                      QStringLiteral(": the engine was stopped"));
        next = oldestToCatchUp;
    }

    std::optional<QDateTime> previous = last.minute;
    for (QDateTime minute = next; minute <= now; minute = minute.addSecs(60)) {
        try {
            auto tx = store_.connection().begin();
            if (!takeMinute(tx, previous, minute)) {
                // Another engine evaluated it meanwhile; it carries on from there.
                log_.writeLog(QStringLiteral("the minute ") + timeLine(minute) +
                              QStringLiteral(" is evaluated by another engine"));
                return;
            }
            evaluateMinute(tx, minute);
            tx.commit();
            previous = minute;
        } catch (const db::DbError& e) {
            // Lines already logged "added" went with the minute's transaction.
            log_.writeLog(QStringLiteral("nothing of the minute ") + timeLine(minute) +
                          QStringLiteral(" was queued; it is evaluated again: ") + e.text());
            throw;
        }
        log_.writeLog(QString());
    }
}

// A conflict with another engine's transaction on the same record means that
// engine is evaluating the minute right now.
bool ScheduleRun::takeMinute(db::Transaction& tx, const std::optional<QDateTime>& last, const QDateTime& minute) {
    try {
        return store_.takeMinute(tx, last, minute, settings_.engineName);
    } catch (const db::DbError& e) {
        if (e.connectionLost() || !e.lockConflict()) throw;
        return false;
    }
}

namespace {

// What a minute reads, from the database in the minute's own transaction.
class StoreSource final : public DueSource {
public:
    StoreSource(EngineStore& store, db::Transaction& tx) : store_(store), tx_(tx) {}

    const std::vector<ScheduleRow>& schedules() override {
        schedules_ = store_.schedules(tx_);
        return schedules_;
    }
    std::optional<Recipient> user(std::int64_t userId, std::int64_t eventId) override {
        return store_.user(tx_, userId, eventId);
    }
    const std::vector<Recipient>& groupMembers(std::int64_t groupId, std::int64_t eventId) override {
        members_ = store_.groupMembers(tx_, groupId, eventId);
        return members_;
    }
    const OptOutList& optOuts() override {
        if (!optOuts_) optOuts_ = store_.optOuts(tx_);
        return *optOuts_;
    }

private:
    EngineStore& store_;
    db::Transaction& tx_;
    std::vector<ScheduleRow> schedules_;
    std::vector<Recipient> members_;
    std::optional<OptOutList> optOuts_;
};

// Hands what is due to the queue writer and logs each step; every other line waits
// for the rows queued before it, so the log reads in the order things happened.
class QueueingVisitor final : public DueVisitor {
public:
    QueueingVisitor(QueueWriter& writer, EngineLog& log) : writer_(writer), log_(log) {}

    void considering(const ScheduleRow& schedule) override { say(QStringLiteral("Processing ") + schedule.name); }
    void addressingEvent(const ScheduleRow& schedule) override {
        say(QStringLiteral("  event: ") + QString::number(schedule.eventId));
    }
    void addressingUser(const ScheduleRow&) override { say(QStringLiteral("  single user")); }
    void addressingGroup(const ScheduleRow& schedule) override {
        say(QStringLiteral("  group: ") + (schedule.groupId ? QString::number(*schedule.groupId) : QString()));
    }
    void optedOut(const ScheduleRow&, const Recipient& user) override {
        ++optedOut_;
        writer_.skip(lineFor(user), QStringLiteral("  opted out"));
    }
    void due(const ScheduleRow& schedule, const Recipient& user, const QString& text) override {
        QueueText halves = splitForQueue(text);
        writer_.add({user.fields.smsNumber, std::move(halves.part1), std::move(halves.part2), schedule.id, user.userId},
                    lineFor(user));
    }

    int optedOutCount() const { return optedOut_; }

private:
    static QString lineFor(const Recipient& user) {
        return QStringLiteral("  msg to user ") + QString::number(user.userId) + QStringLiteral(": ") +
               user.fields.smsNumber;
    }
    void say(const QString& line) {
        writer_.flush();
        log_.writeLog(line);
    }

    QueueWriter& writer_;
    EngineLog& log_;
    int optedOut_ = 0;
};

} // namespace

void ScheduleRun::evaluateMinute(db::Transaction& tx, const QDateTime& minute) {
    log_.writeLog(timeLine(minute));
    QueueWriter writer(store_, tx, log_, clock_.now());
    StoreSource source(store_, tx);
    QueueingVisitor visitor(writer, log_);
    forEachDue(source, minute, MessageComposer(minute.date(), settings_.locale), visitor);
    if (const std::size_t refused = writer.finish())
        log_.writeLog(QStringLiteral("messages of this minute the database refused: %1").arg(refused));
    if (visitor.optedOutCount() > 0)
        log_.writeLog(QStringLiteral("not queued, opted out: %1").arg(visitor.optedOutCount()));
}

} // namespace halvex::engine
