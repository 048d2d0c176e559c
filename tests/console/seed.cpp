#include "tests/console/seed.h"

namespace halvex::testing {

std::int64_t Seed::user(const QString& first, const QString& last, const QString& company, const QString& number) {
    return rows_.user(first, last, number, QStringLiteral("Ms"), company);
}

std::int64_t Seed::group(const QString& name) { return rows_.group(name); }

void Seed::member(std::int64_t groupId, std::int64_t userId) { rows_.member(groupId, userId); }

std::int64_t Seed::event(const QString& name, std::optional<std::int64_t> type) {
    auto tx = db_.begin();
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
    const auto id = tx.executeReturning(
                          QStringLiteral("INSERT INTO SCHEDULES (SCHEDULEID, SNAME, EVENTID, SCHEDULEDHOUR, "
                                         "SCHEDULEDMINUTE, SMSMESSAGE, USERID) VALUES (-1, ?, ?, 9, 30, 'Hi', ?) "
                                         "RETURNING SCHEDULEID"),
                          {name, eventId ? db::Value(*eventId) : db::Value(db::Null), userId})
                        .toInt64(0);
    tx.commit();
    return id;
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
