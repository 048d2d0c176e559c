#pragma once

#include "common/db/database.h"
#include "engine/engine_store.h"

#include <QString>

#include <cstdint>
#include <set>
#include <vector>

namespace halvex::engine {

// Which engine sends which queue row, when several engines share one database.
// A row is claimed in a short no-wait transaction (a claim held by another engine,
// or being made by one, means: try the next row), and marked handed just before a
// modem gets its text; a row is sent only under a claim that is still this
// engine's at that moment, so no row goes out from two engines. Claims lapse
// (by the server's clock) unless renewed: an engine that dies leaves rows that
// another takes over once the lease has passed, except a row a modem already had,
// whose outcome only the dead engine's journal knows.
class QueueClaims {
public:
    // `token` names this engine among all that use the database (at most 64
    // characters), the same across its restarts.
    QueueClaims(db::Connection& connection, QString token, int leaseSeconds);

    const QString& token() const { return token_; }

    // Of `candidates` (due rows, in sending order), those this engine holds now,
    // in the same order. Rows that left the queue, or whose next try is later than
    // `now`, are not claimed.
    std::vector<QueuedMessage> claim(const std::vector<QueuedMessage>& candidates, const QDateTime& now);

    // Just before the text goes to the modem on port `modem`: true when the claim
    // is still this engine's; the lease is renewed and the row marked handed.
    bool hand(std::int64_t queueId, const QString& modem);

    // Gives up every claim of this engine but those on `kept` (rows whose
    // outcome only this engine's journal knows, which nobody else may send).
    void releaseAll(const std::set<std::int64_t>& kept = {});

    // A row a modem had when its engine stopped renewing the claim.
    struct Abandoned {
        std::int64_t queueId = 0;
        QString token;
        QString modem;
    };
    // Lapsed claims of other engines on rows a modem had and that are still
    // queued; claims on rows that have left the queue are cleared on the way.
    std::vector<Abandoned> abandoned();
    // Takes an abandoned claim off the row: true for the one engine that did, so
    // that two engines never both deal with it.
    bool dropAbandoned(const Abandoned& claim);

    // Ids per claiming statement: one round trip for this many rows.
    static constexpr std::size_t kRowsPerClaim = 16;

private:
    std::vector<QueuedMessage> claimBlock(const QueuedMessage* rows, std::size_t count, const QDateTime& now);

    db::Connection& db_;
    QString token_;
    int leaseSeconds_;
};

} // namespace halvex::engine
