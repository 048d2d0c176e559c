/*
 * Moves outgoing messages from the queue table to the history table and keeps their status there
 * current. A message leaves the queue either when its last part is accepted by a modem or when it
 * is finished without being sent whole; both ways copy the row to SMSHISTORY and delete it from
 * SMSQUEUE in one transaction. Delivery reports are matched to rows of SMSPARTS, written as parts
 * are accepted, and the message's overall status is then worked out from its parts. Since a report
 * can arrive before the last part is sent, that working out runs both after a report and after the
 * last acceptance. Refused messages wait in the queue with growing pauses until they expire.
 */
#include "engine/message_history.h"

#include "common/opt_out.h"

#include <algorithm>

namespace halvex::engine {

namespace {

// Timestamps are stored as wall-clock time; reports carry UTC.
QDateTime storedAsUtc(const QDateTime& stored)
{
    // Only the date and time are taken from the stored value and read as local time; whatever time
    // zone it came back with is ignored.
    return QDateTime(stored.date(), stored.time(), Qt::LocalTime).toUTC();
}

QDateTime utcAsStored(const QDateTime& utc)
{
    const QDateTime local = utc.toLocalTime();
    // The local clock reading is labelled UTC without being shifted, so it keeps its digits: 10:00
    // UTC on a machine two hours ahead becomes 12:00.
    return QDateTime(local.date(), local.time(), Qt::UTC);
}

// Delivered and Failed both count as final; only Pending leaves room for a later report to change
// the part.
bool isFinal(int status)
{
    return sms::deliveryKind(status) != sms::DeliveryKind::Pending;
}

QString clipped(const QString& text, int length = 255)
{
    return text.left(length);
}

} // namespace

void MessageHistory::recordAcceptance(const Acceptance& a, bool reportsRequested)
{
    db::Transaction tx = db_.begin();
    writeAcceptance(tx, a, reportsRequested);
    tx.commit();
}

// All the acceptances go into one transaction, so they are recorded together; an empty list opens
// none.
void MessageHistory::recordAcceptances(const std::vector<Acceptance>& acceptances, bool reportsRequested)
{
    if (acceptances.empty())
        return;
    db::Transaction tx = db_.begin();
    for (const Acceptance& a : acceptances)
        writeAcceptance(tx, a, reportsRequested);
    tx.commit();
}

// Runs inside the caller's transaction and can be repeated for the same part: the part's row is
// matched on QUEUEID and PART, so a second recording updates it instead of adding another. For a
// text of three parts, parts 1 and 2 raise PARTSSENT to 1 and 2, and part 3 moves the message to
// the history with PARTS = 3.
void MessageHistory::writeAcceptance(db::Transaction& tx, const Acceptance& a, bool reportsRequested)
{
    tx.execute(QStringLiteral("UPDATE OR INSERT INTO SMSPARTS (QUEUEID, PART, MODEMREF, SMSNUMBER, SENTAT, MODEM) "
                              "VALUES (?, ?, ?, ?, ?, ?) MATCHING (QUEUEID, PART)"),
               {a.queueId, a.part, a.reference, a.number, a.sentAt, a.modem.left(20)});
    if (a.part < a.parts) {
        // Selecting from SMSQUEUE means no progress row is made for a message that has left the
        // queue. MAXVALUE keeps the count from going back when an earlier part is recorded again.
        tx.execute(QStringLiteral(
                       "MERGE INTO SMSQUEUEPARTS P USING (SELECT QUEUEID FROM SMSQUEUE WHERE QUEUEID = ?) Q "
                       "ON P.QUEUEID = Q.QUEUEID WHEN MATCHED THEN UPDATE SET PARTSSENT = MAXVALUE(PARTSSENT, ?) "
                       "WHEN NOT MATCHED THEN INSERT (QUEUEID, PARTSSENT) VALUES (Q.QUEUEID, ?)"),
                   {a.queueId, a.part, a.part});
    } else {
        // The history row is built from the queue row, so this must come before the delete. If the
        // queue row is already gone, nothing is inserted. Without requested reports the message
        // starts as sent rather than pending.
        tx.execute(QStringLiteral(
                       "INSERT INTO SMSHISTORY (QUEUEID, SCHEDULEID, USERID, SMSNUMBER, SMSTEXT, PARTS, QUEUEDAT, "
                       "SENTAT, FINISHEDAT, STATUS) SELECT QUEUEID, SCHEDULEID, USERID, SMSNUMBER, "
                       "COALESCE(SMSMESSAGE1, '') || COALESCE(SMSMESSAGE2, ''), ?, QUEUEDAT, ?, ?, ? "
                       "FROM SMSQUEUE WHERE QUEUEID = ?"),
                   {a.parts, a.sentAt, a.sentAt, reportsRequested ? kStatusPending : kStatusSent, a.queueId});
        tx.execute(QStringLiteral("DELETE FROM SMSQUEUE WHERE QUEUEID = ?"), {a.queueId});
        // Reports may have come for earlier parts while the rest was still queued.
        settleStatus(tx, a.queueId);
    }
}

// Takes a message off the queue without a whole sending, for instance when it is refused for good
// or has expired. SENTAT stays null, and PARTS holds how many parts did go out, 0 when there is no
// progress row, which is why the join is a left one.
void MessageHistory::finish(std::int64_t queueId, const QString& status, const QString& detail, const QDateTime& now)
{
    db::Transaction tx = db_.begin();
    tx.execute(QStringLiteral(
                   "INSERT INTO SMSHISTORY (QUEUEID, SCHEDULEID, USERID, SMSNUMBER, SMSTEXT, PARTS, QUEUEDAT, "
                   "SENTAT, FINISHEDAT, STATUS, DETAIL) SELECT Q.QUEUEID, Q.SCHEDULEID, Q.USERID, Q.SMSNUMBER, "
                   "COALESCE(Q.SMSMESSAGE1, '') || COALESCE(Q.SMSMESSAGE2, ''), COALESCE(P.PARTSSENT, 0), "
                   "Q.QUEUEDAT, NULL, ?, ?, ? FROM SMSQUEUE Q LEFT JOIN SMSQUEUEPARTS P ON P.QUEUEID = Q.QUEUEID "
                   "WHERE Q.QUEUEID = ?"),
               {now, status, db::textOrNull(clipped(detail)), queueId});
    tx.execute(QStringLiteral("DELETE FROM SMSQUEUE WHERE QUEUEID = ?"), {queueId});
    tx.commit();
}

QString triedAgainLine(const QDateTime& nextTry)
{
    return QStringLiteral("  tried again from ") + nextTry.toString(QStringLiteral("d/M/yyyy H:mm"));
}

// Counts the failed attempt and sets when the message may be tried next. The pause doubles from
// one minute: 1, 2, 4, 8, 16, 32, then 60 for each further attempt.
QDateTime MessageHistory::retryLater(std::int64_t queueId, int attemptsBefore, const QString& detail,
                                     const QDateTime& now)
{
    constexpr int kLongestPauseMinutes = 60;
    const int attempts = attemptsBefore + 1;
    // The shift is held at 10 so that a large attempt count cannot overflow it; the outer minimum
    // then cuts the result to an hour. With attemptsBefore = 6, 1 << 6 gives 64, cut to 60.
    const int pause = std::min(1 << std::min(attempts - 1, 10), kLongestPauseMinutes);
    // Seconds are dropped before the pause is added, so the next try falls on a whole minute: a
    // first failure at 12:00:40 is due again at 12:01:00.
    const QDateTime nextTry =
        QDateTime(now.date(), QTime(now.time().hour(), now.time().minute()), now.timeSpec()).addSecs(60LL * pause);
    // A missing QUEUEDAT is filled in here because expire compares against it, and a null would
    // never count as old enough.
    db_.execute(QStringLiteral("UPDATE SMSQUEUE SET ATTEMPTS = ?, NEXTTRY = ?, LASTERROR = ?, "
                               "QUEUEDAT = COALESCE(QUEUEDAT, ?) WHERE QUEUEID = ?"),
                {attempts, nextTry, db::textOrNull(clipped(detail)), now, queueId});
    return nextTry;
}

// Expires messages that waited too long, then deletes old history, at most 500 messages a call, so
// a large backlog is worked off over several runs. The returned lines cover the expired messages
// only.
QStringList MessageHistory::tidy(int giveUpHours, int historyDays, const QDateTime& now)
{
    constexpr int kPruneStep = 500;
    QStringList lines;
    for (const Expired& e : expire(now.addSecs(-3600LL * giveUpHours), now))
        lines << QStringLiteral("expired: ") + e.number +
                     (e.lastError.isEmpty() ? QString() : QStringLiteral(", last refusal: ") + e.lastError);
    prune(now.addDays(-historyDays), kPruneStep);
    return lines;
}

std::vector<MessageHistory::Expired> MessageHistory::expire(const QDateTime& queuedBefore, const QDateTime& now)
{
    std::vector<Expired> expired;
    // ATTEMPTS > 0 limits this to messages that were tried and put back; one that was never tried
    // does not expire here, however old it is. Each is finished in a transaction of its own, with
    // its last error kept as the detail.
    for (const db::Row& row : db_.query(QStringLiteral("SELECT QUEUEID, SMSNUMBER, LASTERROR FROM SMSQUEUE "
                                                       "WHERE ATTEMPTS > 0 AND QUEUEDAT < ? ORDER BY QUEUEID"),
                                        {queuedBefore})) {
        expired.push_back({row.toInt64(0), row.toString(1), row.toString(2)});
        finish(expired.back().queueId, kStatusExpired, expired.back().lastError, now);
    }
    return expired;
}

// Deletes the messages that finished longest ago first, their part rows together with them in one
// transaction, and returns how many messages went.
int MessageHistory::prune(const QDateTime& before, int limit)
{
    db::Transaction tx = db_.begin();
    std::vector<std::int64_t> ids;
    for (const db::Row& row : tx.query(QStringLiteral("SELECT FIRST %1 QUEUEID FROM SMSHISTORY WHERE FINISHEDAT < ? "
                                                      "ORDER BY FINISHEDAT").arg(limit),
                                       {before}))
        ids.push_back(row.toInt64(0));
    for (const std::int64_t id : ids) {
        tx.execute(QStringLiteral("DELETE FROM SMSPARTS WHERE QUEUEID = ?"), {id});
        tx.execute(QStringLiteral("DELETE FROM SMSHISTORY WHERE QUEUEID = ?"), {id});
    }
    tx.commit();
    return int(ids.size());
}

// Outcomes come back in the order of the reports; SendRun::takeReports relies on this when it
// pairs them by index. It also removes the reports from the modem only after this has committed.
std::vector<ReportOutcome> MessageHistory::applyReports(const std::vector<IncomingReport>& reports,
                                                        const QDateTime& now, const QString& modem)
{
    std::vector<ReportOutcome> outcomes;
    if (reports.empty())
        return outcomes;
    outcomes.reserve(reports.size());
    db::Transaction tx = db_.begin();
    for (const IncomingReport& report : reports)
        outcomes.push_back(applyReport(tx, report, now, modem));
    tx.commit();
    return outcomes;
}

// Finds the sent part a report belongs to, stores the report's status on it and lets settleStatus
// decide what that means for the whole message.
ReportOutcome MessageHistory::applyReport(db::Transaction& tx, const IncomingReport& incoming, const QDateTime& now,
                                          const QString& modem)
{
    ReportOutcome outcome;
    // A report that cannot be tied to a part is stored in SMSREPORTS with its raw text; the
    // decoded columns are null when it could not be read.
    auto keep = [&](ReportOutcome::Kind kind) {
        const sms::StatusReport* r = incoming.report ? &*incoming.report : nullptr;
        tx.execute(QStringLiteral("INSERT INTO SMSREPORTS (REPORTID, RECEIVEDAT, MODEMREF, SMSNUMBER, STATUS, RAW) "
                                  "VALUES (-1, ?, ?, ?, ?, ?)"),
                   {now, r ? db::Value(std::int64_t(r->reference)) : db::Null,
                    r ? db::textOrNull(r->recipient.left(40)) : db::Null,
                    r ? db::Value(std::int64_t(r->status)) : db::Null,
                    db::textOrNull(QString::fromLatin1(incoming.raw.left(1024)))});
        outcome.kind = kind;
        outcome.number = r ? r->recipient : QString();
        return outcome;
    };
    if (!incoming.report)
        return keep(ReportOutcome::Kind::Undecodable);
    const sms::StatusReport& report = *incoming.report;

    struct Candidate {
        std::int64_t queueId;
        int part;
        QDateTime sentAt;
        std::optional<int> status;
        QString number;
    };
    std::vector<Candidate> candidates;
    // The modem name is cut to 20 characters as it was when the part was written, or a longer name
    // would never match. Rows without a modem count as COM3, the port SendRun falls back to when
    // none is configured. The window reaches 60 seconds past now.
    for (const db::Row& row :
         tx.query(QStringLiteral("SELECT QUEUEID, PART, SENTAT, REPORT, SMSNUMBER FROM SMSPARTS "
                                 "WHERE MODEMREF = ? AND SENTAT BETWEEN ? AND ? AND COALESCE(MODEM, 'COM3') = ?"),
                  {report.reference, now.addDays(-kReportWindowDays), now.addSecs(60), modem.left(20)})) {
        if (!sameNumber(row.toString(4), report.recipient))
            continue;
        candidates.push_back({row.toInt64(0), row.toInt(1), row.toDateTime(2),
                              row.isNull(3) ? std::nullopt : std::optional<int>(row.toInt(3)), row.toString(4)});
    }
    if (candidates.empty())
        return keep(ReportOutcome::Kind::Unmatched);

    // The reference wraps at 256, so the same one can come back days later: the
    // centre's time stamp says which sending the report is about; without a usable
    // one, the latest part still waiting for its final report.
    const Candidate* best = nullptr;
    if (report.submittedAt.isValid()) {
        // A candidate counts only within 24 hours of the centre's stamp. With parts sent three
        // days and ten minutes ago and a stamp from ten minutes ago, the second is taken. If none
        // is that close, the choice below decides.
        qint64 nearest = qint64(24) * 3600;
        for (const Candidate& c : candidates) {
            const qint64 distance = std::abs(storedAsUtc(c.sentAt).secsTo(report.submittedAt));
            if (distance <= nearest) {
                nearest = distance;
                best = &c;
            }
        }
    }
    if (!best) {
        for (const Candidate& c : candidates) {
            // A part without a final report beats one that has it, even if sent earlier; between
            // two of the same kind the later sending wins.
            const bool waiting = !c.status || !isFinal(*c.status);
            const bool bestWaiting = best && (!best->status || !isFinal(*best->status));
            if (!best || (waiting && !bestWaiting) || (waiting == bestWaiting && c.sentAt > best->sentAt))
                best = &c;
        }
    }

    // The outcome is a match from here on, even if nothing changes. Its status is filled in only
    // when the message's own status changes, so the caller logs repeats and partial deliveries as
    // nothing.
    outcome.kind = ReportOutcome::Kind::Matched;
    outcome.queueId = best->queueId;
    outcome.number = best->number;
    // A final status is never overwritten: a pending report that comes after it
    // (reports may come out of order) or a repeat of it changes nothing.
    if (best->status && isFinal(*best->status))
        return outcome;
    const QDateTime reportedAt = report.dischargedAt.isValid() ? utcAsStored(report.dischargedAt) : now;
    tx.execute(QStringLiteral("UPDATE SMSPARTS SET REPORT = ?, REPORTEDAT = ? WHERE QUEUEID = ? AND PART = ?"),
               {report.status, reportedAt, best->queueId, best->part});
    if (const auto changed = settleStatus(tx, best->queueId)) {
        outcome.status = changed->first;
        outcome.detail = changed->second;
    }
    return outcome;
}

// Works out a message's status from the reports stored on its parts, and returns the new status
// and detail only if the status changed. It reads all the parts afresh, so it does not matter in
// which order their reports came.
std::optional<std::pair<QString, QString>> MessageHistory::settleStatus(db::Transaction& tx, std::int64_t queueId)
{
    const auto message = tx.queryOne(QStringLiteral("SELECT PARTS, STATUS, DETAIL FROM SMSHISTORY WHERE QUEUEID = ?"),
                                     {queueId});
    if (!message)
        return std::nullopt;   // still queued: settled when its last part goes
    const QString current = message->toString(1);
    // Failed, expired and delivered messages are left as they are, so a late report cannot reopen
    // them.
    if (current != kStatusPending && current != kStatusSent)
        return std::nullopt;   // final already, or it never went whole
    const int parts = message->toInt(0);
    int delivered = 0;
    QDateTime deliveredAt;
    std::optional<int> failed;
    std::optional<int> stillTrying;
    for (const db::Row& row :
         tx.query(QStringLiteral("SELECT REPORT, REPORTEDAT FROM SMSPARTS WHERE QUEUEID = ? AND REPORT IS NOT NULL"),
                  {queueId})) {
        const int status = row.toInt(0);
        switch (sms::deliveryKind(status)) {
        case sms::DeliveryKind::Delivered:
            ++delivered;
            deliveredAt = std::max(deliveredAt, row.toDateTime(1));
            break;
        case sms::DeliveryKind::Failed: failed = status; break;
        case sms::DeliveryKind::Pending: stillTrying = status; break;
        }
    }
    QString status = current;
    QString detail = message->toString(2);
    // One failed part fails the whole message, even if the others arrived. Delivered needs as many
    // delivered parts as the message has: with 2 of 3 delivered and the third pending, the status
    // stays and only the detail says it is still being tried.
    if (failed) {
        status = kStatusDeliveryFailed;
        detail = sms::deliveryStatusText(*failed);
    } else if (delivered >= parts) {
        status = kStatusDelivered;
        detail.clear();
    } else if (stillTrying) {
        detail = QStringLiteral("still trying: ") + sms::deliveryStatusText(*stillTrying);
    }
    if (status == current && detail == message->toString(2))
        return std::nullopt;
    // DELIVEREDAT gets the time of the part delivered last, and stays null unless the whole
    // message was delivered.
    tx.execute(QStringLiteral("UPDATE SMSHISTORY SET STATUS = ?, DETAIL = ?, DELIVEREDAT = ? WHERE QUEUEID = ?"),
               {status, db::textOrNull(clipped(detail)),
                status == kStatusDelivered ? db::Value(deliveredAt) : db::Null, queueId});
    // A change of detail alone has been written but is not returned.
    if (status == current)
        return std::nullopt;
    return std::make_pair(status, detail);
}

// Tells whether a message sent after `since` is still pending; SendRun::run uses it in deciding
// whether to open a modem when the queue is empty.
bool MessageHistory::awaitingReports(const QDateTime& since)
{
    return !db_.query(QStringLiteral("SELECT FIRST 1 1 FROM SMSHISTORY WHERE STATUS = ? AND SENTAT > ?"),
                      {kStatusPending, since})
                .empty();
}

// Returns the stored mark of the refused PIN, not the PIN itself; a missing state row and a null
// column both mean none was refused.
std::optional<QString> MessageHistory::refusedPin()
{
    const auto rows = db_.query(QStringLiteral("SELECT REFUSEDPIN FROM ENGINESTATE WHERE STATEID = 1"));
    if (rows.empty() || rows.front().isNull(0))
        return std::nullopt;
    return rows.front().toString(0);
}

void MessageHistory::setRefusedPin(const std::optional<QString>& digest)
{
    // Only updates the state row and never creates it; an empty optional clears the mark. A lock
    // conflict reaches the caller, and SendRun::keepPinChange tries again.
    db_.execute(QStringLiteral("UPDATE ENGINESTATE SET REFUSEDPIN = ? WHERE STATEID = 1"),
                {digest ? db::Value(*digest) : db::Null});
}

// Empty when the message has no history row, as while it is still queued or after it has been
// pruned.
QString MessageHistory::statusOf(std::int64_t queueId)
{
    const auto rows = db_.query(QStringLiteral("SELECT STATUS FROM SMSHISTORY WHERE QUEUEID = ?"), {queueId});
    return rows.empty() ? QString() : rows.front().toString(0);
}

} // namespace halvex::engine
