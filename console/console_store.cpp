#include "console/console_store.h"

#include <QMap>

#include <algorithm>

namespace halvex::console {

namespace {

QString text(const db::Row& row, std::size_t column) { return row.toString(column); }

std::optional<std::int64_t> optNumber(const db::Row& row, std::size_t column) { return row.optInt64(column); }

} // namespace

QString scheduleTime(std::optional<std::int64_t> hour, std::optional<std::int64_t> minute) {
    auto twoDigits = [](std::int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    const QString h = hour ? twoDigits(*hour) : QString();
    const QString m = minute ? twoDigits(*minute) : QStringLiteral("00");
    return h + u':' + m;
}

std::vector<UserRow> ConsoleStore::users() {
    // Both lists in one transaction, so that names and memberships agree.
    // The membership pairs come bare and get their names from the groups in memory:
    // cheaper for the server than a join over every membership.
    auto tx = connection_.begin();
    const auto groups = tx.query(QStringLiteral("SELECT GROUPID, GROUPNAME FROM GROUP_TBL ORDER BY GROUPID"));
    // Sorting is done here, on small lists, rather than by the server on the large ones.
    const auto memberships = tx.query(QStringLiteral("SELECT USERID, GROUPID FROM GROUPMEMBERS"));
    auto rows = tx.query(QStringLiteral(
        "SELECT USERID, TITLE, FIRSTNAME, LASTNAME, COMPANY, SMSNUMBER, REMARKS1, REMARKS2, REMARKS3 "
        "FROM USER_TBL"));
    tx.commit();

    QHash<Id, QString> names;
    names.reserve(qsizetype(groups.size()));
    for (const auto& g : groups) names.insert(g.toInt64(0), text(g, 1));
    QHash<Id, std::vector<Id>> groupsOf;
    groupsOf.reserve(qsizetype(rows.size()));
    for (const auto& m : memberships)
        if (names.contains(m.toInt64(1)))   // not a membership of a group that is gone
            groupsOf[m.toInt64(0)].push_back(m.toInt64(1));

    std::sort(rows.begin(), rows.end(),
              [](const db::Row& a, const db::Row& b) { return a.toInt64(0) < b.toInt64(0); });

    std::vector<UserRow> users;
    users.reserve(rows.size());
    for (const auto& r : rows) {
        UserRow u;
        u.id = r.toInt64(0);
        u.title = text(r, 1);
        u.firstName = text(r, 2);
        u.lastName = text(r, 3);
        u.company = text(r, 4);
        u.number = text(r, 5);
        u.remarks1 = text(r, 6);
        u.remarks2 = text(r, 7);
        u.remarks3 = text(r, 8);
        const auto found = groupsOf.find(u.id);
        if (found == groupsOf.end()) {
            u.groupNames = QStringLiteral("None");
        } else {
            std::sort(found->begin(), found->end());   // in the groups' order
            for (const Id g : *found) {
                if (!u.groupNames.isEmpty()) u.groupNames += QStringLiteral(", ");
                u.groupNames += names.value(g);
            }
        }
        users.push_back(std::move(u));
    }
    return users;
}

std::vector<GroupRow> ConsoleStore::groups() {
    const auto rows = connection_.query(QStringLiteral(
        "SELECT g.GROUPNAME, g.GROUPID, COUNT(m.USERID) FROM GROUP_TBL g "
        "LEFT JOIN GROUPMEMBERS m ON m.GROUPID = g.GROUPID GROUP BY g.GROUPID, g.GROUPNAME ORDER BY g.GROUPID"));
    std::vector<GroupRow> groups;
    groups.reserve(rows.size());
    for (const auto& r : rows) groups.push_back({r.toInt64(1), text(r, 0), r.toInt64(2)});
    return groups;
}

std::vector<EventRow> ConsoleStore::events() {
    const auto rows = connection_.query(QStringLiteral(
        "SELECT d.FIELDID, d.FIELDNAME, d.FIELDTYPE, t.TYPENAME FROM DATEFIELDS d "
        "LEFT JOIN DATETYPE t ON t.DATETYPEID = d.FIELDTYPE ORDER BY d.FIELDID"));
    std::vector<EventRow> events;
    events.reserve(rows.size());
    for (const auto& r : rows) events.push_back({r.toInt64(0), text(r, 1), optNumber(r, 2), text(r, 3)});
    return events;
}

DateValues ConsoleStore::dateValues() {
    const auto rows = connection_.query(QStringLiteral("SELECT USERID, FIELDID, DATEVALUE FROM USERDATEVALUE"));
    DateValues values;
    values.reserve(rows.size());
    for (const auto& r : rows) values.insert(r.toInt64(0), r.toInt64(1), r.toDate(2));
    return values;
}

std::vector<ScheduleRow> ConsoleStore::schedules() {
    // The names a schedule shows are joined in, so a group or event created after
    // start shows as well as the old ones, and a target that is gone shows empty.
    const auto rows = connection_.query(QStringLiteral(
        "SELECT s.SCHEDULEID, s.SNAME, s.STARTDATE, s.ENDDATE, s.EVENTID, s.RECURRANCE, s.SCHEDULEDHOUR, "
        "s.SCHEDULEDMINUTE, s.SMSMESSAGE, s.USERID, s.GROUPID, d.FIELDNAME, f.FREQNAME, g.GROUPNAME, "
        "u.USERID, u.FIRSTNAME, u.LASTNAME "
        "FROM SCHEDULES s "
        "LEFT JOIN DATEFIELDS d ON d.FIELDID = s.EVENTID "
        "LEFT JOIN SCHEDULEFREQ f ON f.FREQID = s.RECURRANCE "
        "LEFT JOIN GROUP_TBL g ON g.GROUPID = s.GROUPID "
        "LEFT JOIN USER_TBL u ON u.USERID = s.USERID "
        "ORDER BY s.SCHEDULEID"));
    std::vector<ScheduleRow> schedules;
    schedules.reserve(rows.size());
    for (const auto& r : rows) {
        ScheduleRow s;
        s.id = r.toInt64(0);
        s.name = text(r, 1);
        s.startDate = r.toDate(2);
        s.endDate = r.toDate(3);
        s.eventId = optNumber(r, 4);
        s.recurrence = optNumber(r, 5);
        s.hour = optNumber(r, 6);
        s.minute = optNumber(r, 7);
        s.message = text(r, 8);
        s.userId = optNumber(r, 9);
        s.groupId = optNumber(r, 10);
        s.eventName = text(r, 11);
        s.frequency = text(r, 12);
        s.time = scheduleTime(s.hour, s.minute);
        if (!s.userId)
            s.target = text(r, 13);
        else if (!r.isNull(14))
            s.target = text(r, 15) + u' ' + text(r, 16);
        schedules.push_back(std::move(s));
    }
    return schedules;
}

std::int64_t ConsoleStore::assignedUserCount() {
    return connection_
        .query(QStringLiteral("SELECT COUNT(DISTINCT m.USERID) FROM GROUPMEMBERS m "
                              "JOIN USER_TBL u ON u.USERID = m.USERID"))
        .at(0)
        .toInt64(0);
}

std::vector<Id> ConsoleStore::search(SearchColumn column, const QString& searchText) {
    // The column comes from a fixed list; the text is only ever a parameter.
    static const QMap<SearchColumn, QString> statements = {
        {SearchColumn::FirstName, QStringLiteral("SELECT USERID FROM USER_TBL WHERE UPPER(FIRSTNAME) LIKE CAST(? AS VARCHAR(8191))")},
        {SearchColumn::LastName, QStringLiteral("SELECT USERID FROM USER_TBL WHERE UPPER(LASTNAME) LIKE CAST(? AS VARCHAR(8191))")},
        {SearchColumn::Company, QStringLiteral("SELECT USERID FROM USER_TBL WHERE UPPER(COMPANY) LIKE CAST(? AS VARCHAR(8191))")},
        {SearchColumn::Group,
         QStringLiteral("SELECT DISTINCT u.USERID FROM USER_TBL u JOIN GROUPMEMBERS m ON m.USERID = u.USERID "
                        "JOIN GROUP_TBL g ON g.GROUPID = m.GROUPID WHERE UPPER(g.GROUPNAME) LIKE CAST(? AS VARCHAR(8191))")},
    };
    // The pattern is upper-cased here with the same Unicode rules the server applies
    // to the column, so "é" finds "É".
    const QString pattern = u'%' + searchText.toUpper() + u'%';
    const auto rows = connection_.query(statements.value(column), {pattern});
    std::vector<Id> ids;
    ids.reserve(rows.size());
    for (const auto& r : rows) ids.push_back(r.toInt64(0));
    return ids;
}

template <typename F>
std::vector<DeletionFailure> ConsoleStore::deleteEach(const std::vector<Id>& ids, F&& statements) {
    std::vector<DeletionFailure> failures;
    for (const Id id : ids) {
        try {
            auto tx = connection_.begin();
            statements(tx, id);
            tx.commit();
        } catch (const db::DbError& e) {
            if (e.connectionLost()) throw;
            failures.push_back({id, e.text()});
        }
    }
    return failures;
}

std::vector<DeletionFailure> ConsoleStore::deleteSchedules(const std::vector<Id>& ids) {
    return deleteEach(ids, [](db::Transaction& tx, Id id) {
        tx.execute(QStringLiteral("DELETE FROM SCHEDULES WHERE SCHEDULEID = ?"), {id});
    });
}

std::vector<DeletionFailure> ConsoleStore::deleteGroups(const std::vector<Id>& ids) {
    return deleteEach(ids, [](db::Transaction& tx, Id id) {
        tx.execute(QStringLiteral("DELETE FROM GROUPMEMBERS WHERE GROUPID = ?"), {id});
        tx.execute(QStringLiteral("DELETE FROM SCHEDULES WHERE GROUPID = ?"), {id});
        tx.execute(QStringLiteral("DELETE FROM GROUP_TBL WHERE GROUPID = ?"), {id});
    });
}

std::vector<DeletionFailure> ConsoleStore::deleteUsers(const std::vector<Id>& ids) {
    return deleteEach(ids, [](db::Transaction& tx, Id id) {
        tx.execute(QStringLiteral("DELETE FROM GROUPMEMBERS WHERE USERID = ?"), {id});
        tx.execute(QStringLiteral("DELETE FROM USERDATEVALUE WHERE USERID = ?"), {id});
        tx.execute(QStringLiteral("DELETE FROM USER_TBL WHERE USERID = ?"), {id});
    });
}

std::vector<DeletionFailure> ConsoleStore::deleteEvents(const std::vector<Id>& ids) {
    return deleteEach(ids, [](db::Transaction& tx, Id id) {
        tx.execute(QStringLiteral("DELETE FROM USERDATEVALUE WHERE FIELDID = ?"), {id});
        tx.execute(QStringLiteral("DELETE FROM DATEFIELDS WHERE FIELDID = ?"), {id});
    });
}

} // namespace halvex::console
