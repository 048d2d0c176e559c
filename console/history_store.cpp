#include "console/history_store.h"

#include "common/person_name.h"

namespace halvex::console {

namespace {

const QString kColumns = QStringLiteral(
    "SELECT h.QUEUEID, h.FINISHEDAT, h.QUEUEDAT, h.SENTAT, h.DELIVEREDAT, h.USERID, h.SCHEDULEID, "
    "u.FIRSTNAME, h.SMSNUMBER, s.SNAME, h.STATUS, h.DETAIL, "
    "h.SMSTEXT, h.PARTS, u.LASTNAME FROM SMSHISTORY h LEFT JOIN USER_TBL u ON u.USERID = h.USERID "
    "LEFT JOIN SCHEDULES s ON s.SCHEDULEID = h.SCHEDULEID ");

SentRow sentRow(const db::Row& r) {
    SentRow row;
    row.queueId = r.toInt64(0);
    row.finishedAt = r.toDateTime(1);
    row.queuedAt = r.toDateTime(2);
    row.sentAt = r.toDateTime(3);
    row.deliveredAt = r.toDateTime(4);
    row.userId = r.optInt64(5);
    row.scheduleId = r.optInt64(6);
    row.userName = personName(r.toString(7), r.toString(14));
    row.number = r.toString(8);
    row.scheduleName = r.toString(9);
    row.status = r.toString(10).trimmed();   // as written by hand, a CHAR expression's padding
    row.detail = r.toString(11);
    row.text = r.toString(12);
    row.parts = r.toInt(13);
    return row;
}

// When a row left the queue, as the statements compare it. A phone's few rows are
// found by its indexes and sorted; with the time's index in use as well, the server
// would walk all of the range's rows (or every row before a page) to get to them.
QString finishedAt(const SentFilter& filter) {
    return isPhoneSearch(filter.text) ? QStringLiteral("(h.FINISHEDAT + 0)") : QStringLiteral("h.FINISHEDAT");
}

// The filter's conditions: fixed fragments, the values as parameters.
QString conditions(db::Connection& connection, const SentFilter& filter, db::Params& params) {
    QStringList where;
    const QString at = finishedAt(filter);
    if (filter.from.isValid()) {
        where << at + QStringLiteral(" >= ?");
        params.add(QDateTime(filter.from, QTime(0, 0)));
    }
    if (filter.to.isValid()) {
        where << at + QStringLiteral(" < ?");
        params.add(QDateTime(filter.to.addDays(1), QTime(0, 0)));
    }
    if (!filter.status.isEmpty()) {
        where << QStringLiteral("h.STATUS = ?");
        params.add(filter.status);
    }
    if (filter.scheduleId) {
        where << QStringLiteral("h.SCHEDULEID = ?");
        params.add(*filter.scheduleId);
    }
    if (isPhoneSearch(filter.text)) {
        // A number finds the phone however it was written, here or in the search.
        where << samePhoneCondition(connection, QStringLiteral("h"), filter.text, params);
    } else if (!filter.text.isEmpty()) {
        // The whole name either way round: "Ann Smith", and "王小明" family name first;
        // a part of a number as it is stored, without the blanks typed between digits.
        where << QStringLiteral("(h.SMSNUMBER CONTAINING ? OR (u.FIRSTNAME || ' ' || u.LASTNAME) CONTAINING ? "
                                "OR (u.LASTNAME || u.FIRSTNAME) CONTAINING ?)");
        params.add(storedNumberPart(filter.text));
        params.add(filter.text);
        params.add(filter.text);
    }
    return where.isEmpty() ? QString() : QStringLiteral("WHERE ") + where.join(QStringLiteral(" AND ")) + u' ';
}

} // namespace

SentOutcome sentOutcome(const QString& status) {
    if (status == kStatusDelivered) return SentOutcome::Delivered;
    if (status == kStatusPending) return SentOutcome::Awaiting;
    if (status == kStatusSent) return SentOutcome::Unreported;
    return SentOutcome::Failed;
}

std::vector<SentRow> HistoryStore::page(const SentFilter& filter, const std::optional<SentPageKey>& after, int limit) {
    db::Params params;
    QString where = conditions(connection_, filter, params);
    if (after) {
        // Written so that the range on FINISHEDAT alone can use the index as well.
        where += where.isEmpty() ? QStringLiteral("WHERE ") : QStringLiteral("AND ");
        where += QStringLiteral("%1 <= ? AND (%1 < ? OR h.QUEUEID < ?) ").arg(finishedAt(filter));
        params.add(after->finishedAt);
        params.add(after->finishedAt);
        params.add(after->queueId);
    }
    params.add(std::int64_t(limit));
    std::vector<SentRow> rows;
    rows.reserve(std::size_t(limit));
    connection_.forEachRow(kColumns + where + QStringLiteral("ORDER BY %1 DESC, h.QUEUEID DESC ROWS ?").arg(finishedAt(filter)),
                           params,
                           [&](const db::Row& r) { rows.push_back(sentRow(r)); });
    return rows;
}

void HistoryStore::forEach(const SentFilter& filter, const std::function<void(const SentRow&)>& take) {
    db::Params params;
    const QString where = conditions(connection_, filter, params);
    connection_.forEachRow(kColumns + where + QStringLiteral("ORDER BY h.FINISHEDAT DESC, h.QUEUEID DESC"), params,
                           [&](const db::Row& r) { take(sentRow(r)); });
}

std::vector<DayCount> HistoryStore::perDay(const SentFilter& filter) {
    std::vector<DayCount> days;
    if (!filter.from.isValid() || !filter.to.isValid() || filter.to < filter.from) return days;
    for (QDate d = filter.from; d <= filter.to; d = d.addDays(1)) days.push_back({d});
    db::Params params;
    const QString where = conditions(connection_, filter, params);
    // The users are joined only when the text needs them.
    const QString from = filter.text.isEmpty()
                             ? QStringLiteral("FROM SMSHISTORY h ")
                             : QStringLiteral("FROM SMSHISTORY h LEFT JOIN USER_TBL u ON u.USERID = h.USERID ");
    connection_.forEachRow(
        QStringLiteral("SELECT CAST(h.FINISHEDAT AS DATE), h.STATUS, COUNT(*) ") + from + where +
            QStringLiteral("GROUP BY 1, 2"),
        params, [&](const db::Row& r) {
            const qint64 index = filter.from.daysTo(r.toDate(0));
            if (index < 0 || index >= qint64(days.size())) return;
            DayCount& day = days[std::size_t(index)];
            const int n = r.toInt(2);
            switch (sentOutcome(r.toString(1).trimmed())) {
            case SentOutcome::Delivered: day.delivered += n; break;
            case SentOutcome::Awaiting: day.awaiting += n; break;
            case SentOutcome::Unreported: day.unreported += n; break;
            case SentOutcome::Failed: day.failed += n; break;
            }
        });
    return days;
}

std::vector<std::pair<Id, QString>> HistoryStore::schedules() {
    std::vector<std::pair<Id, QString>> result;
    connection_.forEachRow(QStringLiteral("SELECT SCHEDULEID, SNAME FROM SCHEDULES ORDER BY SNAME, SCHEDULEID"), {},
                           [&](const db::Row& r) { result.emplace_back(r.toInt64(0), r.toString(1)); });
    return result;
}

std::vector<SentRow> HistoryStore::forUser(Id userId, int limit) {
    // A user has few rows: sorted after the user's index found them, rather than by
    // walking the whole history's time index (which the "+ 0" keeps the server from).
    std::vector<SentRow> rows;
    connection_.forEachRow(kColumns + QStringLiteral("WHERE h.USERID = ? ORDER BY h.FINISHEDAT DESC, h.QUEUEID + 0 DESC ROWS ?"),
                           {userId, std::int64_t(limit)}, [&](const db::Row& r) { rows.push_back(sentRow(r)); });
    return rows;
}

} // namespace halvex::console
