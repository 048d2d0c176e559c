#pragma once

#include "common/db/database.h"
#include "platform/clock.h"

#include <QString>

#include <chrono>
#include <optional>

namespace halvex::engine {

// Which engine evaluates the schedules when several share one database: the one
// holding the lease in ENGINESTATE, renewed at every schedule tick. The engine
// without a role (there is one) takes it whenever it ticks; a sender engine only
// when it is free or has lapsed (by the server's clock), so that the minutes go
// on being evaluated when the evaluating engine has died. Evaluating a minute
// twice is prevented apart from this, by the minute's own record (see
// ScheduleRun): the lease only keeps two engines from doing the same work.
class EvaluationLease {
public:
    EvaluationLease(db::Connection& connection, QString token, int leaseSeconds, bool primary);

    // True when this engine holds the lease now, renewed for another lease time.
    // Another engine changing the lease at this moment counts as not held.
    bool take();
    // Gives the lease up at once when this engine holds it, so that another engine
    // may evaluate from its next tick rather than after the lease time.
    void release();

private:
    db::Connection& db_;
    QString token_;
    int leaseSeconds_;
    bool primary_;
};

// The database server's clock, as its own wall-clock time (Firebird keeps no time
// zone): the one clock every engine's minutes are counted on.
class ServerClock final : public platform::Clock {
public:
    explicit ServerClock(db::Connection& connection) : db_(connection) {}
    QDateTime now() const override;

private:
    db::Connection& db_;
};

// How far an engine's clock may be from the database server's for it to evaluate:
// beyond it two engines would label the same moment with different minutes.
inline constexpr std::chrono::seconds kClockBound{30};

// The line to log when the wall-clock times of `own` and `server` (a different
// time or time zone alike) differ by more than kClockBound; nothing when they agree.
std::optional<QString> clockDisagreement(const platform::Clock& own, const platform::Clock& server);

} // namespace halvex::engine
