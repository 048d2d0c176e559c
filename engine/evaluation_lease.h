#pragma once

#include "common/db/database.h"

#include <QString>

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

private:
    db::Connection& db_;
    QString token_;
    int leaseSeconds_;
    bool primary_;
};

} // namespace halvex::engine
