#pragma once

#include "engine/engine_log.h"
#include "engine/engine_store.h"
#include "platform/clock.h"

#include <QLocale>

#include <chrono>
#include <optional>

namespace halvex::engine {

struct ScheduleRunSettings {
    // After the engine has been stopped for longer than this, the older minutes are
    // skipped (with one log line) rather than sending a backlog of stale messages.
    std::chrono::minutes catchUpWindow{60};
    QLocale locale = QLocale::system();
    // The engine that evaluates, written beside the last evaluated minute: an
    // engine moves that record back (its clock once set far ahead) only past a
    // minute it wrote itself. Empty: anonymous, as a database from before it.
    QString engineName;
};

// Finds the schedules due and queues their messages. Each minute is evaluated exactly
// once: the last evaluated minute is kept in the database and committed together
// with that minute's messages, so a late tick catches up on the minutes it missed
// and a restart never queues a minute twice. Minutes are wall-clock minutes: those
// the clock skips when summer time begins are evaluated with the first minute after
// the gap (what is due at 1:30 goes out at 2:00, never lost), and those it repeats
// when summer time ends once, the first time round the engine is there for them.
// How far back a stopped engine catches up is elapsed time, not the clock's labels.
class ScheduleRun {
public:
    ScheduleRun(EngineStore& store, const platform::Clock& clock, EngineLog& log, ScheduleRunSettings settings = {});

    // One tick: evaluates every minute after the last evaluated one up to the current
    // one, in order. Database errors propagate; minutes not yet committed are
    // evaluated by the next call.
    void run();

    // Evaluates one minute and queues what is due in it, without touching the record
    // of evaluated minutes. `minute` is local wall-clock time.
    void evaluateMinute(db::Transaction& tx, const QDateTime& minute);

private:
    bool takeMinute(db::Transaction& tx, const std::optional<QDateTime>& last, const QDateTime& minute);

    EngineStore& store_;
    const platform::Clock& clock_;
    EngineLog& log_;
    ScheduleRunSettings settings_;
    QDateTime waitingFor_;   // another engine's minute ahead of the clock, as last logged
};

// The earliest wall-clock minute the clock showed in the `seconds` up to `local`:
// the minute `seconds` ago, or, when summer time ended in between, the first of
// the repeated hour.
QDateTime earliestMinuteWithin(const QDateTime& local, qint64 seconds);

// The minute a local time falls in, as wall-clock time without a time zone, so that
// stepping from minute to minute is never shifted by a change to or from summer time.
QDateTime wallClockMinute(const QDateTime& local);

} // namespace halvex::engine
