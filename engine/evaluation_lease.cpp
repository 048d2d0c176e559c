#include "engine/evaluation_lease.h"

#include <cstdlib>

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

void EvaluationLease::release()
{
    try {
        db::Transaction tx = db_.begin(db::LockWait::NoWait);
        tx.execute(QStringLiteral("UPDATE ENGINESTATE SET EVALUATOR = NULL, EVALUATORUNTIL = NULL WHERE STATEID = 1 "
                                  "AND EVALUATOR = ?"),
                   {token_});
        tx.commit();
    } catch (const db::DbError& e) {
        if (e.connectionLost())
            throw;
        // Another engine is changing the lease this moment: it is not this one's.
    }
}

QDateTime ServerClock::now() const
{
    return db_.query(QStringLiteral("SELECT CURRENT_TIMESTAMP FROM RDB$DATABASE")).at(0).toDateTime(0);
}

namespace {

// A moment as the label a clock shows, whatever zone it was read in.
QDateTime label(const QDateTime& moment)
{
    return QDateTime(moment.date(), moment.time(), Qt::UTC);
}

QString shown(const QDateTime& moment)
{
    const QDate d = moment.date();
    const QTime t = moment.time();
    return QStringLiteral("%1/%2/%3 %4:%5:%6")
        .arg(d.day())
        .arg(d.month())
        .arg(d.year())
        .arg(t.hour())
        .arg(t.minute(), 2, 10, QChar(u'0'))
        .arg(t.second(), 2, 10, QChar(u'0'));
}

} // namespace

std::optional<QString> clockDisagreement(const platform::Clock& own, const platform::Clock& server)
{
    // The server is read first: the engine's reading comes after the round trip and
    // so is never early by the time the answer took.
    const QDateTime theirs = server.now();
    const QDateTime ours = own.now();
    if (std::chrono::milliseconds(std::abs(label(theirs).msecsTo(label(ours)))) <= kClockBound)
        return std::nullopt;
    return QStringLiteral("this engine's clock reads %1 and the database server's %2: it does not evaluate the "
                          "schedules while they differ by more than %3 seconds, and only sends")
        .arg(shown(ours), shown(theirs))
        .arg(kClockBound.count());
}

} // namespace halvex::engine
