/*
 * Inserts test rows directly with SQL over a connection that the caller owns, and hands back their
 * ids so that later calls can refer to them. Users and groups come first, because memberships,
 * dates, schedules and messages take their ids as plain numbers. Users, groups and memberships go
 * through the engine tests' row helper, the rest through statements written here. Methods that run
 * their own transaction commit before returning, so a window or engine on another connection can
 * see the row.
 */
#include "tests/console/seed.h"

namespace halvex::testing {

// The row helper takes the number third and the company last, unlike this signature. All are
// strings, so a swap would still compile.
std::int64_t Seed::user(const QString& first, const QString& last, const QString& company, const QString& number) {
    return rows_.user(first, last, number, QStringLiteral("Ms"), company);
}

std::int64_t Seed::group(const QString& name) { return rows_.group(name); }

void Seed::member(std::int64_t groupId, std::int64_t userId) { rows_.member(groupId, userId); }

std::int64_t Seed::event(const QString& name, std::optional<std::int64_t> type) {
    auto tx = db_.begin();
    // The id is read from RETURNING, not taken from the -1 that goes in, so the caller gets the
    // key the row really has. An empty type is stored as null.
    const auto id = tx.executeReturning(QStringLiteral("INSERT INTO DATEFIELDS (FIELDID, FIELDNAME, FIELDTYPE) "
                                                       "VALUES (-1, ?, ?) RETURNING FIELDID"),
                                        {name, type ? db::Value(*type) : db::Value(db::Null)})
                        .toInt64(0);
    tx.commit();
    return id;
}

void Seed::date(std::int64_t eventId, std::int64_t userId, QDate date) {
    db_.execute(QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) VALUES (?, ?, ?)"),
                {eventId, userId, date});
}

std::int64_t Seed::groupSchedule(const QString& name, std::int64_t groupId, int hour, std::optional<int> minute) {
    auto tx = db_.begin();
    // The fixed dates span 2026, so a test clock must stand within that year for the schedule to
    // fall due. An empty minute is stored as 0, the same as the default.
    const auto id = tx.executeReturning(
                          QStringLiteral("INSERT INTO SCHEDULES (SCHEDULEID, SNAME, STARTDATE, RECURRANCE, ENDDATE, "
                                         "SCHEDULEDHOUR, SCHEDULEDMINUTE, SMSMESSAGE, GROUPID) "
                                         "VALUES (-1, ?, '2026-01-01', 10, '2027-01-01', ?, ?, 'Hello {FN}', ?) "
                                         "RETURNING SCHEDULEID"),
                          {name, std::int64_t(hour), std::int64_t(minute.value_or(0)), groupId})
                        .toInt64(0);
    tx.commit();
    return id;
}

std::int64_t Seed::userSchedule(const QString& name, std::int64_t userId, std::optional<std::int64_t> eventId) {
    auto tx = db_.begin();
    // No start, end or recurrence is given here, unlike for a group schedule; those columns are
    // left to the table.
    const auto id = tx.executeReturning(
                          QStringLiteral("INSERT INTO SCHEDULES (SCHEDULEID, SNAME, EVENTID, SCHEDULEDHOUR, "
                                         "SCHEDULEDMINUTE, SMSMESSAGE, USERID) VALUES (-1, ?, ?, 9, 30, 'Hi', ?) "
                                         "RETURNING SCHEDULEID"),
                          {name, eventId ? db::Value(*eventId) : db::Value(db::Null), userId})
                        .toInt64(0);
    tx.commit();
    return id;
}

std::int64_t Seed::sent(const Sent& m) {
    auto tx = db_.begin();
    // History ids are counted on from the highest one present: an empty table gives 1, a highest
    // id of 41 gives 42.
    const auto id = tx.query(QStringLiteral("SELECT COALESCE(MAX(QUEUEID), 0) + 1 FROM SMSHISTORY")).at(0).toInt64(0);
    // Any status but these two counts as having been sent, and so gets a SENTAT.
    const bool accepted = m.status != QLatin1String("failed") && m.status != QLatin1String("expired");
    // With finished at 10:00:00, a delivered message is queued at 09:59:00, sent at 10:00:00 and
    // delivered at 10:00:30. A failed one keeps the queued and finished times, but its sent and
    // delivered times are null.
    tx.execute(QStringLiteral("INSERT INTO SMSHISTORY (QUEUEID, SCHEDULEID, USERID, SMSNUMBER, SMSTEXT, PARTS, QUEUEDAT, "
                              "SENTAT, FINISHEDAT, STATUS, DETAIL, DELIVEREDAT) VALUES (?, ?, ?, ?, ?, 1, ?, ?, ?, ?, ?, ?)"),
               {id, m.scheduleId ? db::Value(*m.scheduleId) : db::Value(db::Null),
                m.userId ? db::Value(*m.userId) : db::Value(db::Null), m.number, m.text, m.finished.addSecs(-60),
                accepted ? db::Value(m.finished) : db::Value(db::Null), m.finished, m.status, db::textOrNull(m.detail),
                m.status == QLatin1String("delivered") ? db::Value(m.finished.addSecs(30)) : db::Value(db::Null)});
    tx.commit();
    return id;
}

std::int64_t Seed::received(const QString& number, const QString& text, const QDateTime& at,
                            std::optional<std::int64_t> userId, const QString& optChange) {
    auto tx = db_.begin();
    // The sent time is put five seconds before the received time, so the two columns can be told
    // apart.
    const auto id = tx.executeReturning(
                          QStringLiteral("INSERT INTO SMSINBOX (INBOXID, SMSNUMBER, USERID, SMSTEXT, SENTAT, RECEIVEDAT, "
                                         "PARTS, OPTCHANGE) VALUES (-1, ?, ?, ?, ?, ?, 1, ?) RETURNING INBOXID"),
                          {number, userId ? db::Value(*userId) : db::Value(db::Null), text, at.addSecs(-5), at,
                           db::textOrNull(optChange)})
                        .toInt64(0);
    tx.commit();
    return id;
}

void Seed::optOut(const QString& numberKey, const QDateTime& since, std::optional<std::int64_t> inboxId) {
    // The key is stored exactly as passed, so the caller must give the number in the form the
    // table uses for comparison.
    db_.execute(QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT, INBOXID) VALUES (?, ?, ?)"),
                {numberKey, since, inboxId ? db::Value(*inboxId) : db::Value(db::Null)});
}

std::int64_t Seed::queueRow(const QString& number) {
    auto tx = db_.begin();
    const auto id = tx.executeReturning(QStringLiteral("INSERT INTO SMSQUEUE (QUEUEID, SMSNUMBER, SMSMESSAGE1) "
                                                       "VALUES (-1, ?, 'queued') RETURNING QUEUEID"),
                                        {number})
                        .toInt64(0);
    tx.commit();
    return id;
}

std::int64_t Seed::count(const QString& table, const QString& where, const db::Params& params) {
    // Table names come from the tests themselves, never from outside.
    const QString sql = QStringLiteral("SELECT COUNT(*) FROM ") + table + (where.isEmpty() ? QString() : QStringLiteral(" WHERE ") + where);
    return db_.query(sql, params).at(0).toInt64(0);
}

} // namespace halvex::testing
