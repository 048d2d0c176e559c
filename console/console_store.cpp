#include "console/console_store.h"

#include "common/opt_out.h"

#include <QMap>

#include <algorithm>
#include <future>

namespace halvex::console {

namespace {

QString text(const db::Row& row, std::size_t column) { return row.toString(column); }

std::optional<std::int64_t> optNumber(const db::Row& row, std::size_t column) { return row.optInt64(column); }

// The client library costs about a microsecond per fetched row, and two of the lists
// are mere numbers by the hundred thousand: memberships, and dates (five a user, say).
// So the server packs each of them into one text with LIST, and this process takes the
// text apart: entries ended by ';', of numbers ended by ','. The text stays in the
// UTF-8 it arrives in: it is all ASCII digits and separators.
class PackedText {
public:
    explicit PackedText(QByteArray text) : text_(std::move(text)) {}
    bool atEnd() const { return at_ >= text_.size(); }
    // How many entries the text holds, for reserving room before taking them apart.
    std::size_t entries() const {
        return text_.isEmpty() ? 0 : std::size_t(std::count(text_.cbegin(), text_.cend(), ';')) + 1;
    }

    // An optional '-' and digits, then one separator, which is passed over; nullopt
    // when there are no digits (a NULL written as nothing).
    std::optional<std::int64_t> optNumber() {
        bool negative = false;
        bool digits = false;
        std::int64_t value = 0;
        for (; at_ < text_.size(); ++at_) {
            const char c = text_.at(at_);
            if (c >= '0' && c <= '9') {
                value = value * 10 + (c - '0');
                digits = true;
            } else if (c == '-' && !digits) {
                negative = true;
            } else {
                break;
            }
        }
        ++at_;   // the separator
        if (!digits) return std::nullopt;
        return negative ? -value : value;
    }
    std::int64_t number() { return optNumber().value_or(0); }

private:
    QByteArray text_;
    qsizetype at_ = 0;
};

// The one row of a packed list; empty when the table is. LIST writes a blob segment
// for every entry, and the client library costs a call per segment; the blob that
// appending '' makes comes in large segments.
PackedText packedList(db::Transaction& tx, const QString& sql) { return PackedText(tx.blobBytes(sql)); }

} // namespace

DateValues::DateValues(std::vector<Entry> entries) : entries_(std::move(entries)) {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
}

QDate DateValues::find(Id userId, Id eventId) const {
    const quint64 k = key(userId, eventId);
    auto at = std::lower_bound(entries_.begin(), entries_.end(), k, [](const Entry& e, quint64 k) { return e.key < k; });
    return at != entries_.end() && at->key == k ? at->date : QDate();
}

QString scheduleTime(std::optional<std::int64_t> hour, std::optional<std::int64_t> minute) {
    auto twoDigits = [](std::int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    const QString h = hour ? twoDigits(*hour) : QString();
    const QString m = minute ? twoDigits(*minute) : QStringLiteral("00");
    return h + u':' + m;
}

ConsoleStore::UsersAndGroups ConsoleStore::usersAndGroups() {
    // All three lists in one transaction, so that names, memberships and counts agree.
    // The membership pairs come bare and get their names and counts from the groups in
    // memory: cheaper for the server than a join or an aggregate over every membership.
    // Sorting is done here rather than by the server.
    UsersAndGroups result;
    std::vector<std::pair<Id, Id>> memberships;   // user, group
    auto tx = connection_.begin();
    tx.forEachRow(QStringLiteral("SELECT GROUPID, GROUPNAME FROM GROUP_TBL ORDER BY GROUPID"), {},
                  [&](const db::Row& g) { result.groups.push_back({g.toInt64(0), text(g, 1), 0}); });
    {
        PackedText packed = packedList(tx, QStringLiteral("SELECT LIST(USERID || ',' || GROUPID, ';') || '' FROM GROUPMEMBERS"));
        memberships.reserve(packed.entries());
        while (!packed.atEnd()) {
            const Id user = packed.number();
            memberships.emplace_back(user, packed.number());
        }
    }
    // Room for every user at once: a list that grows by doubling moves the rows read so
    // far each time, and takes memory the process has not touched yet, which costs far
    // more than the count.
    result.users.reserve(std::size_t(tx.query(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")).at(0).toInt64(0)));
    tx.forEachRow(QStringLiteral("SELECT USERID, TITLE, FIRSTNAME, LASTNAME, COMPANY, SMSNUMBER, REMARKS1, REMARKS2, "
                                 "REMARKS3 FROM USER_TBL"),
                  {}, [&](const db::Row& r) {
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
                      result.users.push_back(std::move(u));
                  });
    // Opt-outs are kept by the number as it came, which may be written otherwise than
    // the user's; the shared rules match them.
    OptOutList optOuts;
    tx.forEachRow(QStringLiteral("SELECT NUMBERKEY, OPTEDOUTAT FROM OPTOUT"), {},
                  [&](const db::Row& r) { optOuts.add(r.toString(0), r.toDateTime(1)); });
    tx.commit();
    if (optOuts.size() > 0)
        for (UserRow& u : result.users)
            if (const OptOutList::Entry* e = optOuts.find(u.number)) u.optedOut = e->since.date();

    auto& groups = result.groups;
    auto groupAt = [&](Id id) -> GroupRow* {
        const auto at = std::lower_bound(groups.begin(), groups.end(), id,
                                         [](const GroupRow& g, Id key) { return g.id < key; });
        return at != groups.end() && at->id == id ? &*at : nullptr;
    };
    // Every membership counts, as the table holds it; only those of existing groups
    // name a group.
    for (const auto& [user, group] : memberships)
        if (GroupRow* g = groupAt(group)) ++g->memberCount;

    auto& users = result.users;
    auto byId = [](const UserRow& a, const UserRow& b) { return a.id < b.id; };
    if (!std::is_sorted(users.begin(), users.end(), byId)) std::sort(users.begin(), users.end(), byId);
    std::sort(memberships.begin(), memberships.end());   // by user, then in the groups' order
    auto m = memberships.begin();
    for (UserRow& u : users) {
        while (m != memberships.end() && m->first < u.id) ++m;
        bool inAGroup = false;
        for (; m != memberships.end() && m->first == u.id; ++m) {
            const GroupRow* g = groupAt(m->second);
            if (!g) continue;   // a membership of a group that is gone
            inAGroup = true;
            if (!u.groupNames.isEmpty()) u.groupNames += QStringLiteral(", ");
            u.groupNames += g->name;
        }
        if (!inAGroup) u.groupNames = QStringLiteral("None");
    }
    return result;
}

ConsoleStore::Lists ConsoleStore::lists(const std::function<db::Connection&()>& side) {
    // The future is waited for on every path, an exception here included, so the side
    // attachment is never left in use.
    auto dates = std::async(std::launch::async, [&side] { return ConsoleStore(side()).dateValues(); });
    Lists lists;
    lists.events = events();
    auto both = usersAndGroups();
    lists.users = std::move(both.users);
    lists.groups = std::move(both.groups);
    lists.dates = dates.get();
    return lists;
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
    // "user,event,day;" for each date, the day counted from 1900-01-01 and empty for a
    // NULL date.
    static const QDate epoch(1900, 1, 1);
    auto tx = connection_.begin();
    PackedText packed = packedList(tx, QStringLiteral("SELECT LIST(USERID || ',' || FIELDID || ',' || "
                                                      "COALESCE(DATEVALUE - DATE '1900-01-01', ''), ';') || '' FROM USERDATEVALUE"));
    tx.commit();
    std::vector<DateValues::Entry> entries;
    entries.reserve(packed.entries());
    while (!packed.atEnd()) {
        const Id user = packed.number();
        const Id event = packed.number();
        const auto day = packed.optNumber();
        entries.push_back({DateValues::key(user, event), day ? epoch.addDays(*day) : QDate()});
    }
    return DateValues(std::move(entries));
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

namespace {

// The text is upper-cased here with the same Unicode rules the server applies to the
// column, so "é" finds "É"; % and _ keep their LIKE meaning.
db::Params containsPattern(const QString& searchText) { return {u'%' + searchText.toUpper() + u'%'}; }

std::vector<Id> ids(db::Connection& connection, const QString& sql, db::Params params) {
    std::vector<Id> found;
    connection.forEachRow(sql, params, [&](const db::Row& r) { found.push_back(r.toInt64(0)); });
    return found;
}

// The column comes from a fixed list; the text is only ever a parameter.
QString userColumn(SearchColumn column) {
    switch (column) {
    case SearchColumn::FirstName: return QStringLiteral("FIRSTNAME");
    case SearchColumn::LastName: return QStringLiteral("LASTNAME");
    case SearchColumn::Company: return QStringLiteral("COMPANY");
    case SearchColumn::Group: break;
    }
    return {};
}

const QString kContains = QStringLiteral("LIKE CAST(? AS VARCHAR(8191))");

QString searchSql(SearchColumn column) {
    if (column == SearchColumn::Group)
        return QStringLiteral("SELECT DISTINCT u.USERID FROM USER_TBL u JOIN GROUPMEMBERS m ON m.USERID = u.USERID "
                              "JOIN GROUP_TBL g ON g.GROUPID = m.GROUPID WHERE UPPER(g.GROUPNAME) ") + kContains;
    return QStringLiteral("SELECT USERID FROM USER_TBL u WHERE UPPER(%1) %2").arg(userColumn(column), kContains);
}

// Exactly the rows the condition above does not accept, an empty column included.
// The group column has no such form.
std::optional<QString> missesSql(SearchColumn column) {
    if (column == SearchColumn::Group) return std::nullopt;
    return QStringLiteral("SELECT USERID FROM USER_TBL u WHERE (UPPER(%1) %2) IS NOT TRUE").arg(userColumn(column), kContains);
}

// One statement run in two halves at once: users below `splitAt` on `here`, the rest on
// the attachment `side` gives. The server then scans with two threads.
std::vector<Id> idsInHalves(db::Connection& here, const std::function<db::Connection&()>& side, const QString& sql,
                            const QString& searchText, Id splitAt) {
    // The future is waited for on every path, so the side attachment is never left in use.
    auto upper = std::async(std::launch::async, [&] {
        return ids(side(), sql + QStringLiteral(" AND u.USERID >= ?"), containsPattern(searchText).add(splitAt));
    });
    std::vector<Id> found = ids(here, sql + QStringLiteral(" AND u.USERID < ?"), containsPattern(searchText).add(splitAt));
    std::vector<Id> rest = upper.get();
    found.insert(found.end(), rest.begin(), rest.end());
    return found;
}

} // namespace

std::vector<Id> ConsoleStore::search(SearchColumn column, const QString& searchText) {
    return ids(connection_, searchSql(column), containsPattern(searchText));
}

std::optional<std::vector<Id>> ConsoleStore::searchMisses(SearchColumn column, const QString& searchText) {
    const auto sql = missesSql(column);
    if (!sql) return std::nullopt;
    return ids(connection_, *sql, containsPattern(searchText));
}

std::vector<Id> ConsoleStore::search(SearchColumn column, const QString& searchText,
                                     const std::function<db::Connection&()>& side, Id splitAt) {
    return idsInHalves(connection_, side, searchSql(column), searchText, splitAt);
}

std::optional<std::vector<Id>> ConsoleStore::searchMisses(SearchColumn column, const QString& searchText,
                                                          const std::function<db::Connection&()>& side, Id splitAt) {
    const auto sql = missesSql(column);
    if (!sql) return std::nullopt;
    return idsInHalves(connection_, side, *sql, searchText, splitAt);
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
