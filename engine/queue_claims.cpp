/*
 * Shares out queue rows among engines through SMSCLAIMS, where a claim carries an engine's token,
 * the end of its lease and, once handed over, the time and the modem. claim() takes rows in
 * blocks, hand() must succeed before a text goes to a modem, and releaseAll() gives claims up or
 * renews them. abandoned() and dropAbandoned() deal with lapsed claims on rows already handed.
 * Leases are set and compared by the database's CURRENT_TIMESTAMP, so the engines' own clocks need
 * not agree on them.
 */
#include "engine/queue_claims.h"

#include <QStringList>

#include <unordered_map>

namespace halvex::engine {

namespace {

// Each row in a block of its own: a row another engine is claiming at the same
// moment (a lock conflict, a duplicate key) undoes only that row's work. A lapsed
// claim is taken over only where no modem had the text.
QString claimSql(std::size_t rows)
{
    // The values are bound by position: token, lease, now, then one id per row. claimBlock() adds
    // its parameters in this order, so a change here needs the same change there.
    QString declarations = QStringLiteral("T VARCHAR(64) = ?, L INTEGER = ?, NOW_ TIMESTAMP = ?");
    QString body;
    for (std::size_t i = 0; i < rows; ++i) {
        declarations += QStringLiteral(", I%1 INTEGER = ?").arg(i);
        // C tells whether this row was claimed. The row must still be queued and due; then a
        // lapsed claim of another engine is taken over, but only with HANDEDAT null, and failing
        // that a new claim is inserted if the row has none. An error leaves C at 0 and the id out
        // of R, and the next row's block still runs.
        body += QStringLiteral(
                    "  BEGIN\n"
                    "    C = 0;\n"
                    "    IF (EXISTS (SELECT 1 FROM SMSQUEUE WHERE QUEUEID = :I%1 AND (NEXTTRY IS NULL OR NEXTTRY <= "
                    ":NOW_))) THEN BEGIN\n"
                    "      UPDATE SMSCLAIMS SET TOKEN = :T, UNTIL = DATEADD(:L SECOND TO CURRENT_TIMESTAMP), "
                    "HANDEDAT = NULL, MODEM = NULL WHERE QUEUEID = :I%1 AND TOKEN <> :T AND HANDEDAT IS NULL AND "
                    "UNTIL < CURRENT_TIMESTAMP;\n"
                    "      C = ROW_COUNT;\n"
                    "      IF (C = 0 AND NOT EXISTS (SELECT 1 FROM SMSCLAIMS WHERE QUEUEID = :I%1)) THEN BEGIN\n"
                    "        INSERT INTO SMSCLAIMS (QUEUEID, TOKEN, UNTIL) VALUES (:I%1, :T, "
                    "DATEADD(:L SECOND TO CURRENT_TIMESTAMP));\n"
                    "        C = ROW_COUNT;\n"
                    "      END\n"
                    "    END\n"
                    "    IF (C = 1) THEN R = R || :I%1 || ',';\n"
                    "    WHEN ANY DO C = 0;\n"
                    "  END\n")
                    .arg(i);
    }
    // SUSPEND gives back one row, with R empty when nothing was claimed. Sixteen ids of at most 11
    // characters, each with a comma, need 192 of R's 8000.
    return QStringLiteral(
               "EXECUTE BLOCK (%1) RETURNS (R VARCHAR(8000)) AS DECLARE C INTEGER; BEGIN\n  R = '';\n%2  SUSPEND;\nEND")
        .arg(declarations, body);
}

} // namespace

QueueClaims::QueueClaims(db::Connection& connection, QString token, int leaseSeconds)
    : db_(connection), token_(token.left(64)), leaseSeconds_(leaseSeconds)
{
}

std::vector<QueuedMessage> QueueClaims::claim(const std::vector<QueuedMessage>& candidates, const QDateTime& now)
{
    std::vector<QueuedMessage> held;
    // 40 candidates go out as blocks of 16, 16 and 8, each in a transaction of its own, so blocks
    // already committed stay claimed if a later one throws.
    for (std::size_t start = 0; start < candidates.size(); start += kRowsPerClaim) {
        std::vector<QueuedMessage> block =
            claimBlock(candidates.data() + start, std::min(kRowsPerClaim, candidates.size() - start), now);
        held.insert(held.end(), std::make_move_iterator(block.begin()), std::make_move_iterator(block.end()));
    }
    return held;
}

std::vector<QueuedMessage> QueueClaims::claimBlock(const QueuedMessage* rows, std::size_t count, const QDateTime& now)
{
    db::Params params;
    params.add(token_);
    params.add(leaseSeconds_);
    params.add(now);
    for (std::size_t i = 0; i < count; ++i)
        params.add(rows[i].queueId);
    static const QString fullBlock = claimSql(kRowsPerClaim);
    db::Transaction tx = db_.begin(db::LockWait::NoWait);
    const db::Row row = tx.executeReturning(count == kRowsPerClaim ? fullBlock : claimSql(count), params);
    tx.commit();
    std::set<std::int64_t> claimed;
    // R ends in a comma, as in "12,15,", so the empty last part is skipped.
    for (const QString& id : row.toString(0).split(u',', Qt::SkipEmptyParts))
        claimed.insert(id.toLongLong());
    std::vector<QueuedMessage> held;
    for (std::size_t i = 0; i < count; ++i) {
        if (claimed.count(rows[i].queueId))
            held.push_back(rows[i]);
    }
    return held;
}

bool QueueClaims::hand(std::int64_t queueId, const QString& modem)
{
    try {
        db::Transaction tx = db_.begin(db::LockWait::NoWait);
        // RETURNING gives null when no row matched, that is when the claim is gone or carries
        // another token; the caller must then not send.
        const db::Row row = tx.executeReturning(
            QStringLiteral("UPDATE SMSCLAIMS SET HANDEDAT = CURRENT_TIMESTAMP, UNTIL = DATEADD(? SECOND TO "
                           "CURRENT_TIMESTAMP), MODEM = ? WHERE QUEUEID = ? AND TOKEN = ? RETURNING QUEUEID"),
            {leaseSeconds_, modem.left(20), queueId, token_});
        tx.commit();
        return !row.isNull(0);
    } catch (const db::DbError& e) {
        if (e.connectionLost())
            throw;
        return false;   // another engine is taking the row over right now
    }
}

void QueueClaims::releaseAll(const std::set<std::int64_t>& kept)
{
    if (kept.empty()) {
        db_.execute(QStringLiteral("DELETE FROM SMSCLAIMS WHERE TOKEN = ?"), {token_});
        return;
    }
    // The kept claims get a fresh lease in the same transaction that deletes the others, so both
    // take effect together.
    db::Transaction tx = db_.begin();
    std::vector<std::int64_t> ids;
    for (const db::Row& row : tx.query(QStringLiteral("SELECT QUEUEID FROM SMSCLAIMS WHERE TOKEN = ?"), {token_}))
        ids.push_back(row.toInt64(0));
    for (const std::int64_t id : ids) {
        if (kept.count(id))
            tx.execute(QStringLiteral("UPDATE SMSCLAIMS SET UNTIL = DATEADD(? SECOND TO CURRENT_TIMESTAMP) WHERE "
                                      "QUEUEID = ?"),
                       {leaseSeconds_, id});
        else
            tx.execute(QStringLiteral("DELETE FROM SMSCLAIMS WHERE QUEUEID = ?"), {id});
    }
    tx.commit();
}

std::vector<QueueClaims::Abandoned> QueueClaims::abandoned()
{
    db_.execute(QStringLiteral("DELETE FROM SMSCLAIMS C WHERE C.UNTIL < CURRENT_TIMESTAMP AND NOT EXISTS "
                               "(SELECT 1 FROM SMSQUEUE Q WHERE Q.QUEUEID = C.QUEUEID)"));
    std::vector<Abandoned> result;
    for (const db::Row& row : db_.query(QStringLiteral("SELECT QUEUEID, TOKEN, MODEM FROM SMSCLAIMS WHERE TOKEN <> ? "
                                                       "AND HANDEDAT IS NOT NULL AND UNTIL < CURRENT_TIMESTAMP "
                                                       "ORDER BY QUEUEID"),
                                        {token_}))
        result.push_back({row.toInt64(0), row.toString(1), row.toString(2)});
    return result;
}

bool QueueClaims::dropAbandoned(const Abandoned& claim)
{
    try {
        db::Transaction tx = db_.begin(db::LockWait::NoWait);
        // The conditions are tested again at the delete, since the claim may have been renewed or
        // removed after abandoned() listed it; then no row comes back and the answer is false.
        const db::Row row = tx.executeReturning(
            QStringLiteral("DELETE FROM SMSCLAIMS WHERE QUEUEID = ? AND TOKEN = ? AND HANDEDAT IS NOT NULL AND UNTIL < "
                           "CURRENT_TIMESTAMP RETURNING QUEUEID"),
            {claim.queueId, claim.token});
        tx.commit();
        return !row.isNull(0);
    } catch (const db::DbError& e) {
        if (e.connectionLost())
            throw;
        return false;
    }
}

} // namespace halvex::engine
