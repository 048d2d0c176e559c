#include "engine/evaluation_lease.h"

namespace halvex::engine {

EvaluationLease::EvaluationLease(db::Connection& connection, QString token, int leaseSeconds, bool primary)
    : db_(connection), token_(token.left(64)), leaseSeconds_(leaseSeconds), primary_(primary)
{
}

bool EvaluationLease::take()
{
    const QString sql =
        QStringLiteral("UPDATE ENGINESTATE SET EVALUATOR = ?, EVALUATORUNTIL = DATEADD(? SECOND TO CURRENT_TIMESTAMP) "
                       "WHERE STATEID = 1") +
        (primary_ ? QString()
                  : QStringLiteral(" AND (EVALUATOR IS NULL OR EVALUATOR = ? OR EVALUATORUNTIL IS NULL OR "
                                   "EVALUATORUNTIL < CURRENT_TIMESTAMP)")) +
        QStringLiteral(" RETURNING STATEID");
    db::Params params{token_, leaseSeconds_};
    if (!primary_)
        params.add(token_);
    try {
        // The engine without a role waits out a sender's minute in progress; a
        // sender never waits.
        db::Transaction tx = db_.begin(primary_ ? db::LockWait::Wait : db::LockWait::NoWait);
        const db::Row row = tx.executeReturning(sql, params);
        tx.commit();
        // Without the state row (a database older than it) there is nothing to
        // share: the engine evaluates as it always did.
        return !row.isNull(0) || (primary_ && db_.query(QStringLiteral(
                                                  "SELECT 1 FROM ENGINESTATE WHERE STATEID = 1")).empty());
    } catch (const db::DbError& e) {
        if (e.connectionLost())
            throw;
        return false;   // another engine holds the row this moment: a minute being evaluated
    }
}

} // namespace halvex::engine
