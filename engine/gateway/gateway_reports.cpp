#include "engine/gateway/gateway_reports.h"

#include "messages/message_history.h"

namespace halvex::engine::gateway {

std::optional<ReportMeaning> reportMeaning(int kannelType)
{
    switch (kannelType) {
    case 1: return ReportMeaning{kStatusDelivered, QString()};
    case 2: return ReportMeaning{kStatusDeliveryFailed, QStringLiteral("not delivered to the phone")};
    case 4: return ReportMeaning{kStatusPending, QStringLiteral("queued at the centre")};
    case 8: return ReportMeaning{kStatusPending, QStringLiteral("accepted by the centre")};
    case 16: return ReportMeaning{kStatusDeliveryFailed, QStringLiteral("refused by the centre")};
    default: return std::nullopt;
    }
}

namespace {

// The endpoint shares its attachment with the send run's thread, whose calls wait
// while one of ours runs: waiting here for a row that thread holds would wait
// forever. A row in use is refused at once instead, and the report comes again
// (held, or called again by Kannel).
db::Transaction beginWithoutWaiting(db::Connection& db)
{
    return db.begin(db::LockWait::NoWait);
}

} // namespace

GatewayReportOutcome GatewayReports::apply(std::int64_t queueId, const ReportMeaning& meaning, const QDateTime& now)
{
    db::Transaction tx = beginWithoutWaiting(db_);
    GatewayReportOutcome outcome = apply(tx, queueId, meaning, now);
    tx.commit();
    return outcome;
}

std::vector<GatewayReportOutcome> GatewayReports::applyAll(const std::vector<Report>& reports, const QDateTime& now)
{
    std::vector<GatewayReportOutcome> outcomes;
    if (reports.empty())
        return outcomes;
    outcomes.reserve(reports.size());
    db::Transaction tx = beginWithoutWaiting(db_);
    for (const Report& r : reports)
        outcomes.push_back(apply(tx, r.queueId, r.meaning, now));
    tx.commit();
    return outcomes;
}

std::vector<GatewayReports::Applied> GatewayReports::applyEach(const std::vector<Report>& reports,
                                                              const QDateTime& now)
{
    std::vector<Applied> applied(reports.size());
    try {
        const std::vector<GatewayReportOutcome> all = applyAll(reports, now);
        for (std::size_t i = 0; i < all.size(); ++i)
            applied[i].outcome = all[i];
        return applied;
    } catch (const db::DbError&) {
    }
    for (std::size_t i = 0; i < reports.size(); ++i) {
        try {
            applied[i].outcome = apply(reports[i].queueId, reports[i].meaning, now);
        } catch (const db::DbError& e) {
            applied[i].refusal = e.text();
        }
    }
    return applied;
}

GatewayReportOutcome GatewayReports::apply(db::Transaction& tx, std::int64_t queueId, const ReportMeaning& meaning,
                                           const QDateTime& now)
{
    GatewayReportOutcome outcome;
    const QString inHistory = QStringLiteral("SELECT STATUS, SMSNUMBER FROM SMSHISTORY WHERE QUEUEID = ?");
    auto row = tx.queryOne(inHistory, {queueId});
    if (!row) {
        if (tx.queryOne(QStringLiteral("SELECT SMSNUMBER FROM SMSQUEUE WHERE QUEUEID = ?"), {queueId})) {
            outcome.kind = GatewayReportOutcome::Kind::Queued;
            return outcome;
        }
        // Each statement sees what is committed when it starts: the acceptance
        // that moves the message from the queue into the history may have been
        // committed between the two looks, so the history is looked at once more.
        row = tx.queryOne(inHistory, {queueId});
        if (!row) {
            outcome.kind = GatewayReportOutcome::Kind::Unknown;
            return outcome;
        }
    }
    outcome.number = row->toString(1);
    const QString current = row->toString(0);
    const bool open = current == kStatusSent || current == kStatusPending || current == kStatusUnknown;
    // A report that the centre has it, coming after the one that it was delivered
    // (they may come out of order), changes nothing; nor does a repeat.
    if (!open || current == meaning.status) {
        outcome.kind = GatewayReportOutcome::Kind::Unchanged;
        return outcome;
    }
    const bool delivered = meaning.status == kStatusDelivered;
    tx.execute(QStringLiteral("UPDATE SMSHISTORY SET STATUS = ?, DETAIL = ?, DELIVEREDAT = ? WHERE QUEUEID = ?"),
               {meaning.status, db::textOrNull(meaning.detail.left(255)), delivered ? db::Value(now) : db::Null,
                queueId});
    outcome.kind = GatewayReportOutcome::Kind::Changed;
    outcome.status = meaning.status;
    outcome.detail = meaning.detail;
    return outcome;
}

} // namespace halvex::engine::gateway
