/*
 * Moves messages from the queue table to the history table and keeps their delivery status up to
 * date. An accepted part is written to SMSPARTS; the last part, or a final failure, copies the
 * SMSQUEUE row to SMSHISTORY and deletes it in the same transaction. Delivery reports are matched
 * to parts, and settleStatus() then works out the status of the whole message from its parts.
 * Reports that match nothing wait in SMSREPORTS and are tried again when an acceptance is written.
 * Helpers that take a transaction leave the commit to their caller. The opt-out list in memory is
 * shared under optOutsMutex_.
 */
#include "messages/message_history.h"

#include "common/modem/modem_reports.h"
#include "messages/opt_out.h"

#include <algorithm>

namespace halvex::engine {

namespace {

// Timestamps are stored as wall-clock time; reports carry UTC.
QDateTime storedAsUtc(const QDateTime& stored)
{
    // Only the date and time digits are taken, whatever time zone the value carries: a stored
    // 14:00 on a machine two hours ahead of UTC becomes 12:00 UTC.
    return QDateTime(stored.date(), stored.time(), Qt::LocalTime).toUTC();
}

QDateTime utcAsStored(const QDateTime& utc)
{
    // The reverse step: 12:00 UTC becomes 14:00 two hours ahead of UTC. The result carries local
    // digits under a UTC label, so it must not be converted to local time again.
    const QDateTime local = utc.toLocalTime();
    return QDateTime(local.date(), local.time(), Qt::UTC);
}

// 1, 2, 4 ... minutes after the `attempts`th refusal, at most an hour, from the start
// of the current minute.
QDateTime nextTryAfter(int attempts, const QDateTime& now)
{
    constexpr int kLongestPauseMinutes = 60;
    // Refusals 1, 2 and 3 give 1, 2 and 4 minutes; the 7th would give 64 and is held at 60. The
    // inner limit of 10 keeps the shift within an int for large counts, and 0 or less counts as
    // the first refusal.
    const int pause = std::min(1 << std::min(std::max(attempts, 1) - 1, 10), kLongestPauseMinutes);
    // Seconds are dropped before the pause is added: a first refusal at 10:15:40 gives 10:16:00,
    // which is 20 seconds away and not a full minute.
    return QDateTime(now.date(), QTime(now.time().hour(), now.time().minute()), now.timeSpec()).addSecs(60LL * pause);
}

bool isFinal(int status)
{
    // A failure closes a part just as a delivery does; only a pending status leaves room for a
    // later report.
    return sms::deliveryKind(status) != sms::DeliveryKind::Pending;
}

QString clipped(const QString& text, int length = 255)
{
    return text.left(length);
}

// A report kept as it came: a listed PDU, a pushed "+CDS: <length>" with its PDU on
// the next line, or a pushed "+CDS:" in text form.
std::optional<sms::StatusReport> decodeKept(const QByteArray& raw)
{
    if (!raw.startsWith("+CDS:"))
        return sms::decodeStatusReport(raw);
    // The line break tells the two pushed forms apart: with one, the PDU follows it; without one,
    // the line itself holds the report.
    const qsizetype lineEnd = raw.indexOf('\n');
    if (lineEnd >= 0)
        return sms::decodeStatusReport(raw.mid(lineEnd + 1).trimmed());
    return modem::parseTextStatusReport(raw);
}

} // namespace

void MessageHistory::recordAcceptance(const Acceptance& a, ReportsAsked reports)
{
    // One transaction covers the part and the move to history, so a message is not seen in both
    // tables or in neither.
    db::Transaction tx = db_.begin();
    writeAcceptance(tx, a, reports);
    tx.commit();
}

void MessageHistory::recordAcceptances(const std::vector<Acceptance>& acceptances, ReportsAsked reports)
{
    if (acceptances.empty())
        return;
    // All acceptances share one commit, so an exception on the way leaves the whole batch
    // uncommitted.
    db::Transaction tx = db_.begin();
    for (const Acceptance& a : acceptances)
        writeAcceptance(tx, a, reports);
    tx.commit();
}

void MessageHistory::writeAcceptance(db::Transaction& tx, const Acceptance& a, ReportsAsked reports)
{
    // Recording the same part again overwrites its row instead of adding a second. The modem name
    // is cut to 20 characters here and in the lookups by modem below; the two must stay alike or
    // reports no longer find their parts.
    tx.execute(QStringLiteral("UPDATE OR INSERT INTO SMSPARTS (QUEUEID, PART, MODEMREF, SMSNUMBER, SENTAT, MODEM) "
                              "VALUES (?, ?, ?, ?, ?, ?) MATCHING (QUEUEID, PART)"),
               {a.queueId, a.part, a.reference, a.number, a.sentAt, a.modem.left(20)});
    // Of three parts, the first two only raise PARTSSENT to 2 and leave the message queued; the
    // third moves it to history. MAXVALUE keeps the count from falling when an earlier part is
    // recorded again, and selecting from SMSQUEUE adds no count for a message that has left the
    // queue.
    if (a.part < a.parts) {
        tx.execute(QStringLiteral(
                       "MERGE INTO SMSQUEUEPARTS P USING (SELECT QUEUEID FROM SMSQUEUE WHERE QUEUEID = ?) Q "
                       "ON P.QUEUEID = Q.QUEUEID WHEN MATCHED THEN UPDATE SET PARTSSENT = MAXVALUE(PARTSSENT, ?) "
                       "WHEN NOT MATCHED THEN INSERT (QUEUEID, PARTSSENT) VALUES (Q.QUEUEID, ?)"),
                   {a.queueId, a.part, a.part});
    } else {
        // If the queue row is already gone, the SELECT yields nothing and no second history row
        // appears. COALESCE is needed because joining text with NULL gives NULL in SQL, which
        // would lose the whole text of a message that uses one column.
        tx.execute(QStringLiteral(
                       "INSERT INTO SMSHISTORY (QUEUEID, SCHEDULEID, USERID, SMSNUMBER, SMSTEXT, PARTS, QUEUEDAT, "
                       "SENTAT, FINISHEDAT, STATUS) SELECT QUEUEID, SCHEDULEID, USERID, SMSNUMBER, "
                       "COALESCE(SMSMESSAGE1, '') || COALESCE(SMSMESSAGE2, ''), ?, QUEUEDAT, ?, ?, ? "
                       "FROM SMSQUEUE WHERE QUEUEID = ?"),
                   {a.parts, a.sentAt, a.sentAt, reports == ReportsAsked::No ? kStatusSent : kStatusPending, a.queueId});
        // The delete must follow the copy, which reads its values from this row.
        tx.execute(QStringLiteral("DELETE FROM SMSQUEUE WHERE QUEUEID = ?"), {a.queueId});
        // Reports may have come for earlier parts while the rest was still queued.
        settleStatus(tx, a.queueId);
    }
    // This comes last because matching needs the part row written above, and settling the status
    // needs the history row.
    if (reports == ReportsAsked::FromModem)
        matchKeptReports(tx, a);
}

// A report can come before its part is written: the acceptance held in the journal
// while the database was away, or written a moment after the report was read. It
// was kept as matching nothing; now it does.
void MessageHistory::matchKeptReports(db::Transaction& tx, const Acceptance& a)
{
    struct Kept {
        std::int64_t id;
        sms::StatusReport report;
    };
    std::vector<Kept> kept;
    // The search goes back one hour before the sending: for a part sent at 14:00, reports received
    // from 13:00 on are considered. Rows without a modem name count as COM3, as in the other
    // lookups.
    for (const db::Row& row :
         tx.query(QStringLiteral("SELECT REPORTID, RAW, SMSNUMBER FROM SMSREPORTS WHERE MODEMREF = ? AND "
                                 "COALESCE(MODEM, 'COM3') = ? AND RECEIVEDAT >= ?"),
                  {a.reference, a.modem.left(20), a.sentAt.addSecs(-3600)})) {
        if (!sameNumber(row.toString(2), a.number))
            continue;
        // applyReport() stored the bytes as Latin-1, one character for each byte, so this
        // conversion restores them. A report that cannot be decoded stays in the table.
        if (std::optional<sms::StatusReport> report = decodeKept(row.toString(1).toLatin1()))
            kept.push_back({row.toInt64(0), std::move(*report)});
    }
    for (const Kept& k : kept) {
        // The sending time stands in for the current time, so that the search window of
        // matchReport() surely includes this part even when it is written long after it was sent.
        // It also becomes the report time if the report has none.
        if (matchReport(tx, k.report, a.sentAt, a.modem))
            tx.execute(QStringLiteral("DELETE FROM SMSREPORTS WHERE REPORTID = ?"), {k.id});
    }
}

void MessageHistory::finish(std::int64_t queueId, const QString& status, const QString& detail, const QDateTime& now)
{
    db::Transaction tx = db_.begin();
    finishIn(tx, queueId, status, detail, now);
    tx.commit();
}

void MessageHistory::finishIn(db::Transaction& tx, std::int64_t queueId, const QString& status, const QString& detail,
                              const QDateTime& now)
{
    // PARTS holds the number of parts that did go out. The left join keeps messages that have no
    // SMSQUEUEPARTS row, for which the count is 0. SENTAT stays NULL because the message was not
    // sent whole.
    tx.execute(QStringLiteral(
                   "INSERT INTO SMSHISTORY (QUEUEID, SCHEDULEID, USERID, SMSNUMBER, SMSTEXT, PARTS, QUEUEDAT, "
                   "SENTAT, FINISHEDAT, STATUS, DETAIL) SELECT Q.QUEUEID, Q.SCHEDULEID, Q.USERID, Q.SMSNUMBER, "
                   "COALESCE(Q.SMSMESSAGE1, '') || COALESCE(Q.SMSMESSAGE2, ''), COALESCE(P.PARTSSENT, 0), "
                   "Q.QUEUEDAT, NULL, ?, ?, ? FROM SMSQUEUE Q LEFT JOIN SMSQUEUEPARTS P ON P.QUEUEID = Q.QUEUEID "
                   "WHERE Q.QUEUEID = ?"),
               {now, status, db::textOrNull(clipped(detail)), queueId});
    tx.execute(QStringLiteral("DELETE FROM SMSQUEUE WHERE QUEUEID = ?"), {queueId});
}

void MessageHistory::loadOptOuts()
{
    OptOutList list;
    db_.forEachRow(QStringLiteral("SELECT NUMBERKEY, OPTEDOUTAT FROM OPTOUT"), {},
                   [&list](const db::Row& row) { list.add(row.toString(0), row.toDateTime(1)); });
    // The table is read before the lock is taken, so other threads wait only for the swap. If the
    // read throws, the previous list stays in use.
    std::lock_guard lock(optOutsMutex_);
    optOuts_ = std::move(list);
}

void MessageHistory::noteOptChange(const QString& number, OptChange change, const QDateTime& at)
{
    // Only the list in memory changes here; the OPTOUT table is not written.
    std::lock_guard lock(optOutsMutex_);
    if (change == OptChange::OptOut) {
        optOuts_.add(number, at);
    } else if (change == OptChange::OptIn && optOuts_.contains(number)) {
        // The list is rebuilt without any entry that sameNumber() takes for this number, since one
        // number may be held under several spellings. The others keep their dates.
        OptOutList rest;
        for (const OptOutList::Entry& e : optOuts_.entries()) {
            if (!sameNumber(e.key, number))
                rest.add(e.key, e.since);
        }
        optOuts_ = std::move(rest);
    }
}

bool MessageHistory::takeIfOptedOut(std::int64_t queueId, const QString& number, const QDateTime& now)
{
    // The list read at the start knows every way the number may be written on it;
    // the table itself, by the number's own key, what was added since. Either way
    // the row must still be there: an opt-in takes it away.
    QString known;
    {
        // The key is copied while the lock is held, because the entry it points to can vanish when
        // another thread replaces the list. The lock is released before the database is asked.
        std::lock_guard lock(optOutsMutex_);
        if (const OptOutList::Entry* e = optOuts_.find(number))
            known = e->key;
    }
    // A number that yields no key cannot be looked up and is treated as not opted out.
    const QString key = numberKey(number);
    if (key.isEmpty())
        return false;
    db::Transaction tx = db_.begin();
    // Without an entry in memory the same key is passed twice, which keeps one statement for both
    // cases.
    const std::optional<db::Row> row =
        tx.queryOne(QStringLiteral("SELECT FIRST 1 OPTEDOUTAT FROM OPTOUT WHERE NUMBERKEY = ? OR NUMBERKEY = ?"),
                    {key, known.isEmpty() ? key : known});
    if (!row)
        return false;
    // The table was checked in this same transaction, and the message goes to history with the
    // opt-out date as its detail.
    finishIn(tx, queueId, kStatusOptedOut,
             QStringLiteral("on the opt-out list since ") + row->toDateTime(0).toString(QStringLiteral("d/M/yyyy H:mm")),
             now);
    tx.commit();
    return true;
}

MessageHistory::Stall MessageHistory::stalled(std::int64_t queueId, const QString& detail, const QDateTime& now)
{
    Stall stall;
    db::Transaction tx = db_.begin();
    // The counters are raised inside the database and read back in one statement, so no other
    // change can slip in between. QUEUEDAT is filled when NULL because expire() compares it, and a
    // NULL would never match there.
    const db::Row row = tx.executeReturning(
        QStringLiteral("UPDATE SMSQUEUE SET ATTEMPTS = ATTEMPTS + 1, STALLS = STALLS + 1, LASTERROR = ?, "
                       "QUEUEDAT = COALESCE(QUEUEDAT, ?) WHERE QUEUEID = ? RETURNING ATTEMPTS, STALLS"),
        {db::textOrNull(clipped(detail)), now, queueId});
    if (row.isNull(0)) {
        tx.commit();   // it has left the queue meanwhile
        stall.failed = true;
        return stall;
    }
    // STALLS counts refusals in a row, since retryLater() sets it back to 0; reaching the limit
    // ends the message as failed, with no next try set.
    if (row.toInt(1) >= kStallsBeforeFailing) {
        finishIn(tx, queueId, kStatusFailed, detail, now);
        stall.failed = true;
    } else {
        // The pause grows with all attempts, not only the stalls: a first stall after three
        // earlier attempts makes ATTEMPTS 4 and waits 8 minutes.
        stall.nextTry = nextTryAfter(row.toInt(0), now);
        tx.execute(QStringLiteral("UPDATE SMSQUEUE SET NEXTTRY = ? WHERE QUEUEID = ?"), {stall.nextTry, queueId});
    }
    tx.commit();
    return stall;
}

QString triedAgainLine(const QDateTime& nextTry)
{
    return QStringLiteral("  tried again from ") + nextTry.toString(QStringLiteral("d/M/yyyy H:mm"));
}


QDateTime MessageHistory::retryLater(std::int64_t queueId, int attemptsBefore, const QString& detail,
                                     const QDateTime& now)
{
    // The count comes from the caller and overwrites the column, so it must be the one last read
    // from the row: 0 before gives attempt 1 and a pause of one minute.
    const int attempts = attemptsBefore + 1;
    const QDateTime nextTry = nextTryAfter(attempts, now);
    // Any other outcome breaks a run of modem-wide refusals.
    db_.execute(QStringLiteral("UPDATE SMSQUEUE SET ATTEMPTS = ?, NEXTTRY = ?, LASTERROR = ?, STALLS = 0, "
                               "QUEUEDAT = COALESCE(QUEUEDAT, ?) WHERE QUEUEID = ?"),
                {attempts, nextTry, db::textOrNull(clipped(detail)), now, queueId});
    return nextTry;
}

QStringList MessageHistory::tidy(int giveUpHours, int historyDays, const QDateTime& now)
{
    constexpr int kPruneStep = 500;
    QStringList lines;
    // With giveUpHours at 48, messages queued more than two days before now are given up.
    for (const Expired& e : expire(now.addSecs(-3600LL * giveUpHours), now))
        lines << QStringLiteral("expired: ") + e.number +
                     (e.lastError.isEmpty() ? QString() : QStringLiteral(", last refusal: ") + e.lastError);
    // Each call removes at most 500 messages, which keeps the transaction short; 1200 old ones
    // take three calls.
    prune(now.addDays(-historyDays), kPruneStep);
    return lines;
}

std::vector<MessageHistory::Expired> MessageHistory::expire(const QDateTime& queuedBefore, const QDateTime& now)
{
    std::vector<Expired> expired;
    std::vector<std::int64_t> candidates;
    // Messages that were not tried yet do not expire, however old they are. This list is only a
    // first selection, read without locks.
    for (const db::Row& row : db_.query(QStringLiteral("SELECT QUEUEID FROM SMSQUEUE WHERE ATTEMPTS > 0 AND QUEUEDAT < ? "
                                                       "ORDER BY QUEUEID"),
                                        {queuedBefore}))
        candidates.push_back(row.toInt64(0));
    for (const std::int64_t queueId : candidates) {
        // A claim of our own on the row, made in this transaction, keeps every
        // engine from claiming it meanwhile; an existing claim (an engine sends it,
        // a modem had it, another engine expires it right now) makes the insert
        // fail, and the row is left alone. No wait: the other side decides.
        try {
            db::Transaction tx = db_.begin(db::LockWait::NoWait);
            tx.execute(QStringLiteral("INSERT INTO SMSCLAIMS (QUEUEID, TOKEN, UNTIL) VALUES (?, 'expiring', "
                                      "CURRENT_TIMESTAMP)"),
                       {queueId});
            // The conditions are checked again under a row lock, because the message may have
            // changed since the candidates were read.
            const std::optional<db::Row> row = tx.queryOne(
                QStringLiteral("SELECT SMSNUMBER, LASTERROR FROM SMSQUEUE WHERE QUEUEID = ? AND ATTEMPTS > 0 AND "
                               "QUEUEDAT < ? WITH LOCK"),
                {queueId, queuedBefore});
            if (!row)
                continue;   // it left the queue, or was tried again since
            finishIn(tx, queueId, kStatusExpired, row->toString(1), now);
            // The claim is added and removed within one transaction, so it does not outlast the
            // commit.
            tx.execute(QStringLiteral("DELETE FROM SMSCLAIMS WHERE QUEUEID = ?"), {queueId});
            tx.commit();
            // Added only after the commit, so the returned list holds nothing that was not really
            // expired.
            expired.push_back({queueId, row->toString(0), row->toString(1)});
        } catch (const db::DbError& e) {
            // A lost connection ends the whole run, as the remaining candidates would fail too.
            // Any other database error skips just this message, which a later run can pick up
            // again.
            if (e.connectionLost())
                throw;
        }
    }
    return expired;
}

int MessageHistory::prune(const QDateTime& before, int limit)
{
    db::Transaction tx = db_.begin();
    std::vector<std::int64_t> ids;
    // The oldest messages go first, so repeated calls work through a backlog in order.
    for (const db::Row& row : tx.query(QStringLiteral("SELECT FIRST %1 QUEUEID FROM SMSHISTORY WHERE FINISHEDAT < ? "
                                                      "ORDER BY FINISHEDAT").arg(limit),
                                       {before}))
        ids.push_back(row.toInt64(0));
    for (const std::int64_t id : ids) {
        // The parts go together with their message; left behind, they could still be matched by a
        // report with the same reference.
        tx.execute(QStringLiteral("DELETE FROM SMSPARTS WHERE QUEUEID = ?"), {id});
        tx.execute(QStringLiteral("DELETE FROM SMSHISTORY WHERE QUEUEID = ?"), {id});
    }
    tx.commit();
    return int(ids.size());
}

std::vector<ReportOutcome> MessageHistory::applyReports(const std::vector<IncomingReport>& reports,
                                                        const QDateTime& now, const QString& modem)
{
    std::vector<ReportOutcome> outcomes;
    if (reports.empty())
        return outcomes;
    outcomes.reserve(reports.size());
    // Reports are applied in order within one transaction, so each sees the changes of those
    // before it: if two reports cover the two parts of a message, the second one completes it. The
    // outcomes keep the order of the reports.
    db::Transaction tx = db_.begin();
    for (const IncomingReport& report : reports)
        outcomes.push_back(applyReport(tx, report, now, modem));
    tx.commit();
    return outcomes;
}

ReportOutcome MessageHistory::applyReport(db::Transaction& tx, const IncomingReport& incoming, const QDateTime& now,
                                          const QString& modem)
{
    if (incoming.report) {
        if (std::optional<ReportOutcome> matched = matchReport(tx, *incoming.report, now, modem))
            return *matched;
    }
    const sms::StatusReport* r = incoming.report ? &*incoming.report : nullptr;
    // For an undecodable report the reference, number and status are NULL, so matchKeptReports()
    // does not select it later: NULL equals no reference.
    tx.execute(QStringLiteral("INSERT INTO SMSREPORTS (REPORTID, RECEIVEDAT, MODEMREF, SMSNUMBER, STATUS, RAW, MODEM) "
                              "VALUES (-1, ?, ?, ?, ?, ?, ?)"),
               {now, r ? db::Value(std::int64_t(r->reference)) : db::Null,
                r ? db::textOrNull(r->recipient.left(40)) : db::Null, r ? db::Value(std::int64_t(r->status)) : db::Null,
                db::textOrNull(QString::fromLatin1(incoming.raw.left(1024))), modem.left(20)});
    ReportOutcome outcome;
    outcome.kind = r ? ReportOutcome::Kind::Unmatched : ReportOutcome::Kind::Undecodable;
    outcome.number = r ? r->recipient : QString();
    return outcome;
}

std::optional<ReportOutcome> MessageHistory::matchReport(db::Transaction& tx, const sms::StatusReport& report,
                                                         const QDateTime& now, const QString& modem)
{
    ReportOutcome outcome;
    struct Candidate {
        std::int64_t queueId;
        int part;
        QDateTime sentAt;
        std::optional<int> status;
        QString number;
    };
    std::vector<Candidate> candidates;
    // The upper limit lies a minute ahead of now, which tolerates a part stamped slightly later
    // than the report's arrival.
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
        return std::nullopt;

    // The reference wraps at 256, so the same one can come back days later: the
    // centre's time stamp says which sending the report is about; without a usable
    // one, the latest part still waiting for its final report.
    const Candidate* best = nullptr;
    if (report.submittedAt.isValid()) {
        // A time stamp more than 24 hours from a sending does not select it. If the same reference
        // was used on Monday at 10:00 and Thursday at 09:00, a stamp five seconds after the latter
        // picks Thursday.
        qint64 nearest = qint64(24) * 3600;
        for (const Candidate& c : candidates) {
            const qint64 distance = std::abs(storedAsUtc(c.sentAt).secsTo(report.submittedAt));
            if (distance <= nearest) {
                nearest = distance;
                best = &c;
            }
        }
    }
    // This also runs when the time stamp is valid but no candidate lies within a day of it. A
    // waiting part sent at 11:00 is preferred to a finished one sent at 12:00; between two alike,
    // the later sending wins.
    if (!best) {
        for (const Candidate& c : candidates) {
            const bool waiting = !c.status || !isFinal(*c.status);
            const bool bestWaiting = best && (!best->status || !isFinal(*best->status));
            if (!best || (waiting && !bestWaiting) || (waiting == bestWaiting && c.sentAt > best->sentAt))
                best = &c;
        }
    }

    // Filled in before the early return below, so a repeated report still counts as matched and is
    // not kept in SMSREPORTS.
    outcome.kind = ReportOutcome::Kind::Matched;
    outcome.queueId = best->queueId;
    outcome.number = best->number;
    // A final status is never overwritten: a pending report that comes after it
    // (reports may come out of order) or a repeat of it changes nothing.
    if (best->status && isFinal(*best->status))
        return outcome;
    // The discharge time is turned into wall-clock digits like the other stored times; without
    // one, the caller's time is used.
    const QDateTime reportedAt = report.dischargedAt.isValid() ? utcAsStored(report.dischargedAt) : now;
    tx.execute(QStringLiteral("UPDATE SMSPARTS SET REPORT = ?, REPORTEDAT = ? WHERE QUEUEID = ? AND PART = ?"),
               {report.status, reportedAt, best->queueId, best->part});
    // The outcome carries a status only when the whole message changed, not for each part
    // reported.
    if (const auto changed = settleStatus(tx, best->queueId)) {
        outcome.status = changed->first;
        outcome.detail = changed->second;
    }
    return outcome;
}

std::optional<std::pair<QString, QString>> MessageHistory::settleStatus(db::Transaction& tx, std::int64_t queueId)
{
    const auto message = tx.queryOne(QStringLiteral("SELECT PARTS, STATUS, DETAIL FROM SMSHISTORY WHERE QUEUEID = ?"),
                                     {queueId});
    if (!message)
        return std::nullopt;   // still queued: settled when its last part goes
    const QString current = message->toString(1);
    // Both states remain open to reports; anything else is left as it is.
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
    // One failed part decides the message, even if the others arrived: two delivered and one
    // failed is a failed delivery. Two delivered and one without a report changes nothing yet, as
    // 2 is below 3.
    if (failed) {
        status = kStatusDeliveryFailed;
        detail = sms::deliveryStatusText(*failed);
    } else if (delivered >= parts) {
        status = kStatusDelivered;
        detail.clear();
    } else if (stillTrying) {
        // Only the detail changes here; the message stays open.
        detail = QStringLiteral("still trying: ") + sms::deliveryStatusText(*stillTrying);
    }
    if (status == current && detail == message->toString(2))
        return std::nullopt;
    tx.execute(QStringLiteral("UPDATE SMSHISTORY SET STATUS = ?, DETAIL = ?, DELIVEREDAT = ? WHERE QUEUEID = ?"),
               {status, db::textOrNull(clipped(detail)),
                status == kStatusDelivered ? db::Value(deliveredAt) : db::Null, queueId});
    // A changed detail has been written by now, but callers are told only about a new status.
    if (status == current)
        return std::nullopt;
    return std::make_pair(status, detail);
}

bool MessageHistory::awaitingReports(const QDateTime& since)
{
    // Fetching one row is enough to answer the question, and the time limit leaves out messages
    // whose last part went at or before it.
    return !db_.query(QStringLiteral("SELECT FIRST 1 1 FROM SMSHISTORY WHERE STATUS = ? AND SENTAT > ?"),
                      {kStatusPending, since})
                .empty();
}

MessageHistory::ReportRecord MessageHistory::reportRecord(const QString& modem)
{
    ReportRecord record;
    const QString port = modem.left(20);
    record.reported = !db_.query(QStringLiteral("SELECT FIRST 1 1 FROM SMSPARTS WHERE COALESCE(MODEM, 'COM3') = ? AND "
                                                "REPORT IS NOT NULL"),
                                 {port})
                           .empty();
    // The earliest sending matters only while no part of this modem has a report. Since prune()
    // deletes parts, both answers cover only the parts still kept.
    if (!record.reported) {
        const auto rows = db_.query(
            QStringLiteral("SELECT MIN(SENTAT) FROM SMSPARTS WHERE COALESCE(MODEM, 'COM3') = ?"), {port});
        // MIN returns a row even without any parts, holding NULL, so firstAsked then stays unset.
        if (!rows.empty() && !rows.front().isNull(0))
            record.firstAsked = rows.front().toDateTime(0);
    }
    return record;
}

std::optional<QString> MessageHistory::refusedPin()
{
    const auto rows = db_.query(QStringLiteral("SELECT REFUSEDPIN FROM ENGINESTATE WHERE STATEID = 1"));
    // A missing state row and a NULL column both mean that no refused PIN is recorded.
    if (rows.empty() || rows.front().isNull(0))
        return std::nullopt;
    return rows.front().toString(0);
}

void MessageHistory::setRefusedPin(const std::optional<QString>& digest)
{
    // This only updates, so the row with STATEID 1 must already exist for the value to be kept;
    // nullopt clears it.
    db_.execute(QStringLiteral("UPDATE ENGINESTATE SET REFUSEDPIN = ? WHERE STATEID = 1"),
                {digest ? db::Value(*digest) : db::Null});
}

QString MessageHistory::statusOf(std::int64_t queueId)
{
    const auto rows = db_.query(QStringLiteral("SELECT STATUS FROM SMSHISTORY WHERE QUEUEID = ?"), {queueId});
    // A message still in the queue has no history row and gives an empty string, as does an
    // unknown id.
    return rows.empty() ? QString() : rows.front().toString(0);
}

} // namespace halvex::engine
