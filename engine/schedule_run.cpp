#include "engine/schedule_run.h"

#include "engine/recurrence.h"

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

ScheduleRun::ScheduleRun(EngineStore& store, const platform::Clock& clock, EngineLog& log, ScheduleRunSettings settings)
    : store_(store), clock_(clock), log_(log), settings_(std::move(settings)) {}

void ScheduleRun::run() {
    const QDateTime local = clock_.now();
    const QDateTime now = wallClockMinute(local);
    std::optional<QDateTime> last;
    {
        auto tx = store_.connection().begin();
        last = store_.lastEvaluatedMinute(tx);
        tx.commit();
    }

    QDateTime next = last ? last->addSecs(60) : now;
    const qint64 windowSecs = std::chrono::duration_cast<std::chrono::seconds>(settings_.catchUpWindow).count();
    // For a day after summer time has ended, the stored minute may lie up to the
    // repeated hour ahead of the clock without the clock ever having been wrong.
    const qint64 repeatedSecs = std::max(0, local.addDays(-1).offsetFromUtc() - local.offsetFromUtc());
    if (last && *last > now.addSecs(windowSecs + repeatedSecs)) {
        // The clock was once set far ahead and has been put right: waiting for it to
        // catch up with the stored minute would stop the engine for that long.
        log_.writeLog(QStringLiteral("the last evaluated minute ") + timeLine(*last) +
                      QStringLiteral(" is later than the current minute ") + timeLine(now) +
                      QStringLiteral(" by more than the catch-up window; evaluation continues from the current minute"));
        next = now;
    }
    // A clock set back a little (or the hour repeated when summer time ends) finds
    // its minutes already evaluated; they are not evaluated again.
    if (next > now) return;

    // The window is real time: the wall-clock minutes summer time skips were never
    // missed by a stopped engine, and are caught up at the first minute after them.
    const QDateTime oldestToCatchUp = wallClockMinute(local.addSecs(-windowSecs));
    if (next < oldestToCatchUp) {
        log_.writeLog(QStringLiteral("skipped the minutes ") + spanText(next, oldestToCatchUp.addSecs(-60)) +
                      QStringLiteral(": the engine was stopped"));
        next = oldestToCatchUp;
    }

    for (QDateTime minute = next; minute <= now; minute = minute.addSecs(60)) {
        try {
            auto tx = store_.connection().begin();
            if (!takeMinute(tx, last, minute)) {
                // Another engine evaluated it meanwhile; it carries on from there.
                log_.writeLog(QStringLiteral("the minute ") + timeLine(minute) +
                              QStringLiteral(" is evaluated by another engine"));
                return;
            }
            evaluateMinute(tx, minute);
            tx.commit();
            last = minute;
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
        return store_.takeMinute(tx, last, minute);
    } catch (const db::DbError& e) {
        if (e.connectionLost() || !e.lockConflict()) throw;
        return false;
    }
}

void ScheduleRun::evaluateMinute(db::Transaction& tx, const QDateTime& minute) {
    log_.writeLog(timeLine(minute));
    QueueWriter writer(store_, tx, log_, clock_.now());
    Minute current{tx, minute, MessageComposer(minute.date(), settings_.locale), writer, std::nullopt, 0};
    for (const ScheduleRow& schedule : store_.schedules(tx)) {
        say(current, QStringLiteral("Processing ") + schedule.name);
        if (schedule.hour != minute.time().hour() || schedule.minute != minute.time().minute()) continue;
        if (schedule.eventId <= 0)
            processPlain(current, schedule);
        else
            processEvent(current, schedule);
    }
    if (const std::size_t refused = writer.finish())
        log_.writeLog(QStringLiteral("messages of this minute the database refused: %1").arg(refused));
    if (current.optedOut > 0)
        log_.writeLog(QStringLiteral("not queued, opted out: %1").arg(current.optedOut));
}

void ScheduleRun::say(Minute& minute, const QString& line) {
    minute.writer.flush();
    log_.writeLog(line);
}

void ScheduleRun::processPlain(Minute& minute, const ScheduleRow& schedule) {
    if (!matchesRecurrence(int(schedule.recurrence.value_or(0)), schedule.startDate, minute.at.date())) return;
    if (!isBeforeEndDate(minute.at, schedule.endDate)) return;
    if (schedule.userId) {
        say(minute, QStringLiteral("  single user"));
        if (auto user = store_.user(minute.tx, *schedule.userId))
            queueMessage(minute, *user, schedule);
        return;
    }
    say(minute, QStringLiteral("  group: ") + (schedule.groupId ? QString::number(*schedule.groupId) : QString()));
    if (!schedule.groupId) return;
    for (const Recipient& member : store_.groupMembers(minute.tx, *schedule.groupId))
        queueMessage(minute, member, schedule);
}

void ScheduleRun::processEvent(Minute& minute, const ScheduleRow& schedule) {
    const int code = int(schedule.recurrence.value_or(0));
    auto processEventDate = [&](const Recipient& user) {
        if (!user.eventDate) return;   // no date for this event: nothing, not even a log line
        if (matchesRecurrence(code, *user.eventDate, minute.at.date()) && isBeforeEndDate(minute.at, schedule.endDate))
            queueMessage(minute, user, schedule);
    };

    say(minute, QStringLiteral("  event: ") + QString::number(schedule.eventId));
    if (schedule.userId) {
        say(minute, QStringLiteral("  single user"));
        if (auto user = store_.user(minute.tx, *schedule.userId, schedule.eventId)) processEventDate(*user);
        return;
    }
    say(minute, QStringLiteral("  group: ") + (schedule.groupId ? QString::number(*schedule.groupId) : QString()));
    if (!schedule.groupId) return;
    for (const Recipient& member : store_.groupMembers(minute.tx, *schedule.groupId, schedule.eventId))
        processEventDate(member);
}

void ScheduleRun::queueMessage(Minute& minute, const Recipient& user, const ScheduleRow& schedule) {
    QString line = QStringLiteral("  msg to user ") + QString::number(user.userId) + QStringLiteral(": ") +
                   user.fields.smsNumber;
    if (!minute.optOuts) minute.optOuts = store_.optOuts(minute.tx);
    if (minute.optOuts->contains(user.fields.smsNumber)) {
        ++minute.optedOut;
        minute.writer.skip(std::move(line), QStringLiteral("  opted out"));
        return;
    }
    QueueText text = splitForQueue(minute.composer.compose(schedule.messageTemplate, user.fields));
    minute.writer.add({user.fields.smsNumber, std::move(text.part1), std::move(text.part2), schedule.id, user.userId},
                      std::move(line));
}

} // namespace halvex::engine
