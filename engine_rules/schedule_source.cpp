/*
 * Reads schedules, their recipients and the opt-out list from the database into plain structs,
 * within the caller's transaction. People can be fetched for one schedule at a time, or in bulk
 * for all the schedules of one event or all those without one. Both ways share one select list and
 * one row converter, so a person comes out the same whichever is used. An event id above 0 adds
 * that person's date for the event; otherwise the date stays unset. Nothing is kept between calls.
 */
#include "engine_rules/schedule_source.h"

#include <algorithm>

namespace halvex::engine {

namespace {

// toRecipient reads these nine columns by position, 0 to 8. Adding or moving one shifts its
// indexes, and also those of the date and group columns that follow.
constexpr const char* kUserColumns =
    "U.USERID, U.FIRSTNAME, U.LASTNAME, U.TITLE, U.COMPANY, U.SMSNUMBER, U.REMARKS1, U.REMARKS2, U.REMARKS3";

Recipient toRecipient(const db::Row& row, bool withEventDate) {
    Recipient r;
    r.userId = row.toInt64(0);
    r.fields.firstName = row.toString(1);
    r.fields.lastName = row.toString(2);
    r.fields.title = row.toString(3);
    r.fields.company = row.toString(4);
    r.fields.smsNumber = row.toString(5);
    r.fields.remarks1 = row.toString(6);
    r.fields.remarks2 = row.toString(7);
    r.fields.remarks3 = row.toString(8);
    // Column 9 tells whether a date row exists at all, column 10 is its value.
    if (withEventDate && !row.isNull(9)) r.eventDate = row.toDate(10);
    return r;
}

// The date join's placeholder comes after any in `from` and before a WHERE the caller appends, so
// parameters must be added in that order.
QString recipientQuery(const char* from, bool withEventDate) {
    QString sql = QStringLiteral("SELECT %1").arg(QLatin1String(kUserColumns));
    if (withEventDate) sql += QStringLiteral(", D.USERID, D.DATEVALUE");
    sql += QLatin1String(from);
    // A left join keeps people who have no date for the event: they are returned with eventDate
    // unset, and the evaluation passes over them.
    if (withEventDate) sql += QStringLiteral(" LEFT JOIN USERDATEVALUE D ON D.USERID = U.USERID AND D.FIELDID = ?");
    return sql;
}

// The schedules of one event, or the plain ones (no event: NULL or 0 and below).
QString schedulesOf(std::int64_t eventId) {
    return eventId > 0 ? QStringLiteral("S.EVENTID = ?") : QStringLiteral("COALESCE(S.EVENTID, 0) <= 0");
}

} // namespace

// The targets come first as a derived table: written as "IN (SELECT ...)" the server
// would run the subquery again for every membership row.
std::map<std::int64_t, std::vector<Recipient>> ScheduleReader::scheduledGroupMembers(db::Transaction& tx,
                                                                                     std::int64_t eventId) const {
    const bool withEvent = eventId > 0;
    // The text opens with a comma because it continues the select list: the group id is read along
    // with each person, so one query serves all groups. Someone in two scheduled groups comes back
    // once for each.
    const QString from = QStringLiteral(" , M.GROUPID FROM (SELECT DISTINCT S.GROUPID FROM SCHEDULES S WHERE "
                                        "S.USERID IS NULL AND %1) G JOIN GROUPMEMBERS M ON M.GROUPID = G.GROUPID "
                                        "JOIN USER_TBL U ON U.USERID = M.USERID")
                             .arg(schedulesOf(eventId));
    // Sorted here rather than by the server, which would sort whole rows with their
    // long text columns: for a hundred thousand members that is most of the time.
    const QString sql = recipientQuery(from.toLatin1().constData(), withEvent);
    db::Params params;
    if (withEvent) params.add(eventId);   // the schedules' event
    if (withEvent) params.add(eventId);   // the dates' event
    std::map<std::int64_t, std::vector<Recipient>> result;
    // The nine user columns fill 0 to 8. With an event the two date columns take 9 and 10, which
    // moves the group id from 9 to 11.
    const std::size_t groupColumn = withEvent ? 11 : 9;
    tx.forEachRow(sql, params, [&](const db::Row& r) {
        result[r.toInt64(groupColumn)].push_back(toRecipient(r, withEvent));
    });
    // Ordering by user id gives the same order within a group as the ORDER BY in groupMembers, so
    // bulk and single reads list members alike.
    for (auto& [group, members] : result)
        std::sort(members.begin(), members.end(),
                  [](const Recipient& a, const Recipient& b) { return a.userId < b.userId; });
    return result;
}

std::map<std::int64_t, Recipient> ScheduleReader::scheduledUsers(db::Transaction& tx, std::int64_t eventId) const {
    const bool withEvent = eventId > 0;
    // DISTINCT brings a user named by several schedules back once. Users whose row no longer
    // exists drop out in the join and have no entry in the map.
    const QString from = QStringLiteral(" FROM (SELECT DISTINCT S.USERID FROM SCHEDULES S WHERE S.USERID IS NOT NULL "
                                        "AND %1) X JOIN USER_TBL U ON U.USERID = X.USERID")
                             .arg(schedulesOf(eventId));
    const QString sql = recipientQuery(from.toLatin1().constData(), withEvent);
    db::Params params;
    if (withEvent) params.add(eventId);
    if (withEvent) params.add(eventId);
    std::map<std::int64_t, Recipient> result;
    tx.forEachRow(sql, params, [&](const db::Row& r) {
        Recipient recipient = toRecipient(r, withEvent);
        result.emplace(recipient.userId, std::move(recipient));
    });
    return result;
}

std::vector<ScheduleRow> ScheduleReader::schedules(db::Transaction& tx) const {
    // The key order matters: forEachDue goes through the schedules as listed, so it also decides
    // the order in which messages are reported.
    const auto rows = tx.query(QStringLiteral(
        "SELECT SCHEDULEID, SNAME, SCHEDULEDHOUR, SCHEDULEDMINUTE, EVENTID, RECURRANCE, STARTDATE, ENDDATE, "
        "SMSMESSAGE, USERID, GROUPID FROM SCHEDULES ORDER BY SCHEDULEID"));
    std::vector<ScheduleRow> result;
    result.reserve(rows.size());
    for (const auto& r : rows) {
        ScheduleRow s;
        s.id = r.toInt64(0);
        s.name = r.toString(1);
        s.hour = r.toInt(2);
        s.minute = r.toInt(3);
        s.eventId = r.toInt64(4);   // NULL reads as 0: a plain schedule
        // Kept optional, as are the user and group ids, so that null stays distinct from 0: a null
        // user is what sends the evaluation to the group.
        s.recurrence = r.optInt64(5);
        s.startDate = r.toDate(6);
        s.endDate = r.toDate(7);
        s.messageTemplate = r.toString(8);
        s.userId = r.optInt64(9);
        s.groupId = r.optInt64(10);
        result.push_back(std::move(s));
    }
    return result;
}

std::optional<Recipient> ScheduleReader::user(db::Transaction& tx, std::int64_t userId, std::int64_t eventId) const {
    const bool withEvent = eventId > 0;
    QString sql = recipientQuery(" FROM USER_TBL U", withEvent) + QStringLiteral(" WHERE U.USERID = ?");
    db::Params params;
    // For event 5 and user 42 the values go in as 5, then 42, since the join's placeholder stands
    // before the WHERE.
    if (withEvent) params.add(eventId);
    params.add(userId);
    const auto row = tx.queryOne(sql, params);
    // An unknown user is no error: the evaluation then addresses nobody for that schedule.
    if (!row) return std::nullopt;
    return toRecipient(*row, withEvent);
}

std::vector<Recipient> ScheduleReader::groupMembers(db::Transaction& tx, std::int64_t groupId, std::int64_t eventId) const {
    const bool withEvent = eventId > 0;
    QString sql = recipientQuery(" FROM GROUPMEMBERS M JOIN USER_TBL U ON U.USERID = M.USERID", withEvent) +
                  QStringLiteral(" WHERE M.GROUPID = ? ORDER BY M.GROUPID, M.USERID");
    db::Params params;
    if (withEvent) params.add(eventId);
    params.add(groupId);
    const auto rows = tx.query(sql, params);
    // A group that is empty or does not exist gives an empty list.
    std::vector<Recipient> result;
    result.reserve(rows.size());
    for (const auto& r : rows) result.push_back(toRecipient(r, withEvent));
    return result;
}

OptOutList ScheduleReader::optOuts(db::Transaction& tx) const {
    OptOutList list;
    tx.forEachRow(QStringLiteral("SELECT NUMBERKEY, OPTEDOUTAT FROM OPTOUT"), {},
                  [&](const db::Row& r) { list.add(r.toString(0), r.toDateTime(1)); });
    return list;
}

} // namespace halvex::engine
