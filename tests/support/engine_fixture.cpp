#include "tests/support/engine_fixture.h"

namespace halvex::testing {

namespace {

db::Value orNull(const QString& s) { return s.isNull() ? db::Value(db::Null) : db::Value(s); }

template <typename T>
db::Value orNull(const std::optional<T>& v) {
    return v ? db::Value(*v) : db::Value(db::Null);
}

} // namespace

std::int64_t EngineRows::user(const QString& first, const QString& last, const QString& number, const QString& title,
                              const QString& company) {
    auto tx = db_.begin();
    const auto id = tx.executeReturning(QStringLiteral("INSERT INTO USER_TBL (USERID, FIRSTNAME, LASTNAME, TITLE, "
                                                       "COMPANY, SMSNUMBER) VALUES (-1, ?, ?, ?, ?, ?) RETURNING USERID"),
                                        {first, last, orNull(title), orNull(company), number})
                        .toInt64(0);
    tx.commit();
    return id;
}

std::int64_t EngineRows::group(const QString& name) {
    auto tx = db_.begin();
    const auto id =
        tx.executeReturning(QStringLiteral("INSERT INTO GROUP_TBL (GROUPID, GROUPNAME) VALUES (-1, ?) RETURNING GROUPID"),
                            {name})
            .toInt64(0);
    tx.commit();
    return id;
}

void EngineRows::member(std::int64_t groupId, std::int64_t userId) {
    db_.execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) VALUES (?, ?)"), {groupId, userId});
}

std::int64_t EngineRows::event(const QString& name, int occurrence) {
    auto tx = db_.begin();
    const auto id = tx.executeReturning(QStringLiteral("INSERT INTO DATEFIELDS (FIELDID, FIELDNAME, FIELDTYPE) "
                                                       "VALUES (-1, ?, ?) RETURNING FIELDID"),
                                        {name, occurrence})
                        .toInt64(0);
    tx.commit();
    return id;
}

void EngineRows::userDate(std::int64_t userId, std::int64_t eventId, const QDate& date) {
    db_.execute(QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) VALUES (?, ?, ?)"),
                {eventId, userId, date});
}

std::int64_t EngineRows::schedule(const ScheduleSpec& s) {
    auto tx = db_.begin();
    const auto id =
        tx.executeReturning(
              QStringLiteral("INSERT INTO SCHEDULES (SCHEDULEID, SNAME, STARTDATE, EVENTID, RECURRANCE, ENDDATE, "
                             "SCHEDULEDHOUR, SCHEDULEDMINUTE, SMSMESSAGE, GROUPID, USERID) "
                             "VALUES (-1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING SCHEDULEID"),
              {s.name, s.startDate, s.eventId, orNull(s.recurrence), s.endDate, s.hour, s.minute, orNull(s.message),
               orNull(s.groupId), orNull(s.userId)})
            .toInt64(0);
    tx.commit();
    return id;
}

std::int64_t EngineRows::queued(const QString& number, const QString& part1, const QString& part2) {
    auto tx = db_.begin();
    const auto id = tx.executeReturning(QStringLiteral("INSERT INTO SMSQUEUE (QUEUEID, SMSNUMBER, SMSMESSAGE1, "
                                                       "SMSMESSAGE2) VALUES (-1, ?, ?, ?) RETURNING QUEUEID"),
                                        {number, part1, part2.isEmpty() ? db::Value(db::Null) : db::Value(part2)})
                        .toInt64(0);
    tx.commit();
    return id;
}

std::vector<EngineRows::Queued> EngineRows::queue() {
    std::vector<Queued> result;
    for (const auto& r : db_.query(QStringLiteral(
             "SELECT QUEUEID, SMSNUMBER, SMSMESSAGE1, SMSMESSAGE2 FROM SMSQUEUE ORDER BY QUEUEID")))
        result.push_back({r.toInt64(0), r.toString(1), r.toString(2), r.optString(3)});
    return result;
}

} // namespace halvex::testing
