#include "console/console_store.h"

#include "engine_rules/dry_run.h"
#include "messages/opt_out.h"

#include <algorithm>
#include <limits>
#include <map>
#include <tuple>

namespace halvex::console {

namespace {

QString text(const db::Row& row, std::size_t column) { return row.toString(column); }

std::optional<std::int64_t> optNumber(const db::Row& row, std::size_t column) { return row.optInt64(column); }

} // namespace

QDate UserRow::dateOf(Id eventId) const {
    const auto at = std::lower_bound(dates.begin(), dates.end(), eventId,
                                     [](const std::pair<Id, QDate>& d, Id key) { return d.first < key; });
    return at != dates.end() && at->first == eventId ? at->second : QDate();
}

QString scheduleTime(std::optional<std::int64_t> hour, std::optional<std::int64_t> minute) {
    auto twoDigits = [](std::int64_t n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    const QString h = hour ? twoDigits(*hour) : QString();
    const QString m = minute ? twoDigits(*minute) : QStringLiteral("00");
    return h + u':' + m;
}

namespace {

// A page after `after` (none: from the first) of at most `limit` rows, in the order of
// `key`: the condition and the row limit to put after a statement's WHERE.
QString pageOf(const QString& key, std::optional<Id> after, int limit, db::Params& params) {
    QString sql;
    if (after) {
        sql = QStringLiteral("WHERE %1 > ? ").arg(key);
        params.add(*after);
    }
    sql += QStringLiteral("ORDER BY %1 ROWS ?").arg(key);
    params.add(std::int64_t(limit));
    return sql;
}

// Keys come from a sequence (programs insert -1), so no row has a larger one; a key
// written by hand beyond it is found too, cheaply: only such keys are looked at.
Id lastKey(db::Connection& connection, const QString& sequence, const QString& table, const QString& key) {
    const Id fromSequence =
        connection.query(QStringLiteral("SELECT GEN_ID(%1, 0) FROM RDB$DATABASE").arg(sequence)).at(0).toInt64(0);
    const auto beyond =
        connection.query(QStringLiteral("SELECT MAX(%1) FROM %2 WHERE %1 > ?").arg(key, table), {fromSequence});
    return beyond.empty() || beyond.at(0).isNull(0) ? fromSequence : beyond.at(0).toInt64(0);
}

} // namespace

std::vector<GroupRow> ConsoleStore::groups(bool memberCounts) {
    std::vector<GroupRow> all;
    for (std::optional<Id> after;;) {
        auto page = groupPage(memberCounts, after, 1000);
        all.insert(all.end(), page.begin(), page.end());
        if (page.size() < 1000) return all;
        after = page.back().id;
    }
}

std::vector<GroupRow> ConsoleStore::groupPage(bool memberCounts, std::optional<Id> after, int limit) {
    // Every membership counts, as the table holds it.
    db::Params params;
    const QString page = pageOf(QStringLiteral("g.GROUPID"), after, limit, params);
    std::vector<GroupRow> groups;
    connection_.forEachRow(memberCounts ? QStringLiteral("SELECT g.GROUPID, g.GROUPNAME, (SELECT COUNT(*) FROM "
                                                         "GROUPMEMBERS m WHERE m.GROUPID = g.GROUPID) FROM GROUP_TBL g ") + page
                                        : QStringLiteral("SELECT g.GROUPID, g.GROUPNAME, -1 FROM GROUP_TBL g ") + page,
                           params, [&](const db::Row& g) { groups.push_back({g.toInt64(0), text(g, 1), g.toInt64(2)}); });
    return groups;
}

std::map<Id, std::int64_t> ConsoleStore::memberCounts(Id first, Id last) {
    // The memberships' key starts with the group, so only the range's are walked.
    std::map<Id, std::int64_t> counts;
    connection_.forEachRow(QStringLiteral("SELECT GROUPID, COUNT(*) FROM GROUPMEMBERS WHERE GROUPID BETWEEN ? AND ? "
                                          "GROUP BY GROUPID"),
                           {first, last}, [&](const db::Row& r) { counts.emplace(r.toInt64(0), r.toInt64(1)); });
    return counts;
}

Id ConsoleStore::lastGroupId() {
    return lastKey(connection_, QStringLiteral("SEQ_GROUP_TBL"), QStringLiteral("GROUP_TBL"), QStringLiteral("GROUPID"));
}

Id ConsoleStore::lastScheduleId() {
    return lastKey(connection_, QStringLiteral("SEQ_SCHEDULES"), QStringLiteral("SCHEDULES"), QStringLiteral("SCHEDULEID"));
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

std::vector<ScheduleRow> ConsoleStore::schedules() {
    std::vector<ScheduleRow> all;
    for (std::optional<Id> after;;) {
        auto page = schedulePage(after, 1000);
        all.insert(all.end(), page.begin(), page.end());
        if (page.size() < 1000) return all;
        after = page.back().id;
    }
}

std::vector<ScheduleRow> ConsoleStore::schedulePage(std::optional<Id> after, int limit) {
    // The names a schedule shows are joined in, so a group or event created after
    // start shows as well as the old ones, and a target that is gone shows empty.
    db::Params params;
    const QString page = pageOf(QStringLiteral("s.SCHEDULEID"), after, limit, params);
    const auto rows = connection_.query(QStringLiteral(
        "SELECT s.SCHEDULEID, s.SNAME, s.STARTDATE, s.ENDDATE, s.EVENTID, s.RECURRANCE, s.SCHEDULEDHOUR, "
        "s.SCHEDULEDMINUTE, s.SMSMESSAGE, s.USERID, s.GROUPID, d.FIELDNAME, f.FREQNAME, g.GROUPNAME, "
        "u.USERID, u.FIRSTNAME, u.LASTNAME "
        "FROM SCHEDULES s "
        "LEFT JOIN DATEFIELDS d ON d.FIELDID = s.EVENTID "
        "LEFT JOIN SCHEDULEFREQ f ON f.FREQID = s.RECURRANCE "
        "LEFT JOIN GROUP_TBL g ON g.GROUPID = s.GROUPID "
        "LEFT JOIN USER_TBL u ON u.USERID = s.USERID ") + page, params);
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

namespace {

// The text is upper-cased here with the same Unicode rules the server applies to the
// column, so "é" finds "É"; % and _ keep their LIKE meaning.
QString containsPattern(const QString& searchText) { return u'%' + searchText.toUpper() + u'%'; }

const QString kContains = QStringLiteral("LIKE CAST(? AS VARCHAR(8191))");

// The condition a search puts on the users `u`: fixed text, the search text only ever
// a parameter.
QString searchCondition(const UserQuery& query, db::Params& params) {
    switch (query.column) {
    case SearchColumn::FirstName:
    case SearchColumn::LastName:
    case SearchColumn::Company: {
        const QString column = query.column == SearchColumn::FirstName ? QStringLiteral("FIRSTNAME")
                               : query.column == SearchColumn::LastName ? QStringLiteral("LASTNAME")
                                                                        : QStringLiteral("COMPANY");
        params.add(containsPattern(query.text));
        return QStringLiteral("UPPER(u.%1) %2").arg(column, kContains);
    }
    case SearchColumn::Group:
        params.add(containsPattern(query.text));
        return QStringLiteral("EXISTS (SELECT 1 FROM GROUPMEMBERS m JOIN GROUP_TBL g ON g.GROUPID = m.GROUPID "
                              "WHERE m.USERID = u.USERID AND UPPER(g.GROUPNAME) ") + kContains + u')';
    case SearchColumn::Number:
        if (isPhoneSearch(query.text)) {
            // The phone, however either side wrote it: both are keyed by the shared rule.
            params.add(numberKey(query.text));
            return QStringLiteral("u.NUMBERKEY = ?");
        }
        // A part of a number: the numbers that hold it, as they are stored.
        params.add(withoutNumberPunctuation(query.text));
        return QStringLiteral("u.SMSNUMBER CONTAINING ?");
    }
    return QStringLiteral("1 = 1");
}

// A page's groups and dates are read for its users by key, in blocks of a fixed size
// (the last padded with its own last key), so each statement is prepared once.
constexpr std::size_t kKeysPerRead = 100;

template <typename Take>
void forKeyBlocks(db::Transaction& tx, const QString& sqlBefore, const QString& sqlAfter, const std::vector<Id>& keys,
                  Take take) {
    QStringList marks;
    for (std::size_t i = 0; i < kKeysPerRead; ++i) marks << QStringLiteral("?");
    const QString sql = sqlBefore + u'(' + marks.join(u',') + u')' + sqlAfter;
    for (std::size_t at = 0; at < keys.size(); at += kKeysPerRead) {
        db::Params params;
        for (std::size_t i = 0; i < kKeysPerRead; ++i) params.add(keys[std::min(at + i, keys.size() - 1)]);
        tx.forEachRow(sql, params, take);
    }
}

} // namespace

std::vector<UserRow> ConsoleStore::userPage(const UserQuery& query, std::optional<Id> after, int limit) {
    db::Params params;
    QStringList where;
    if (!query.text.isEmpty()) where << searchCondition(query, params);
    // A phone and the opt-out list each lead to few users, which the server finds by
    // their own index and sorts. Walking the users' key index instead (which it does
    // for an ORDER BY or a range on the key it can use) would pass every user before a
    // page that holds few: the "+ 0" keeps it from the key's index.
    const bool fewFound = query.optedOutOnly || (query.column == SearchColumn::Number && isPhoneSearch(query.text));
    const QString key = fewFound ? QStringLiteral("u.USERID + 0") : QStringLiteral("u.USERID");
    if (after) {
        where << key + QStringLiteral(" > ?");
        params.add(*after);
    }
    if (query.upTo) {
        where << key + QStringLiteral(" <= ?");
        params.add(*query.upTo);
    }
    params.add(std::int64_t(limit));
    // Opted out only: the few numbers on the list lead to their users, rather than
    // every user being looked up on the list. Otherwise the users alone, so that the
    // server walks their key's index and stops after the page instead of sorting them
    // all; the page's marks are read for its own numbers below.
    const QString from = query.optedOutOnly ? QStringLiteral("FROM OPTOUT o JOIN USER_TBL u ON u.NUMBERKEY = o.NUMBERKEY ")
                                            : QStringLiteral("FROM USER_TBL u ");
    const QString sql =
        QStringLiteral("SELECT u.USERID, u.TITLE, u.FIRSTNAME, u.LASTNAME, u.COMPANY, u.SMSNUMBER, u.REMARKS1, "
                       "u.REMARKS2, u.REMARKS3, u.NUMBERKEY") +
        (query.optedOutOnly ? QStringLiteral(", o.OPTEDOUTAT ") : QStringLiteral(" ")) + from +
        (where.isEmpty() ? QString() : QStringLiteral("WHERE ") + where.join(QStringLiteral(" AND ")) + u' ') +
        QStringLiteral("ORDER BY ") + key + QStringLiteral(" ROWS ?");

    std::vector<UserRow> users;
    users.reserve(std::size_t(std::max(limit, 0)));
    std::multimap<QString, Id> keyed;   // the page's number keys and their users
    auto tx = connection_.begin();
    tx.forEachRow(sql, params, [&](const db::Row& r) {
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
        if (!r.isNull(9)) keyed.emplace(text(r, 9), u.id);
        if (query.optedOutOnly) u.optedOut = r.toDateTime(10).date();
        users.push_back(std::move(u));
    });
    if (users.empty()) {
        tx.commit();
        return users;
    }
    std::vector<Id> keys;
    keys.reserve(users.size());
    for (const UserRow& u : users) keys.push_back(u.id);
    auto userAt = [&](Id id) -> UserRow* {
        const auto at = std::lower_bound(users.begin(), users.end(), id, [](const UserRow& u, Id k) { return u.id < k; });
        return at != users.end() && at->id == id ? &*at : nullptr;
    };
    // The memberships alone, by the users' own index (joined to the groups, the server
    // would walk every group's members instead), then the names of the groups they
    // name. Only memberships of groups that exist name a group, in the groups' order.
    std::vector<std::pair<Id, Id>> memberships;   // user, group
    forKeyBlocks(tx, QStringLiteral("SELECT m.USERID, m.GROUPID FROM GROUPMEMBERS m WHERE m.USERID IN "),
                 QString(), keys, [&](const db::Row& r) { memberships.emplace_back(r.toInt64(0), r.toInt64(1)); });
    std::sort(memberships.begin(), memberships.end());
    memberships.erase(std::unique(memberships.begin(), memberships.end()), memberships.end());
    std::vector<Id> groupKeys;
    for (const auto& m : memberships) groupKeys.push_back(m.second);
    std::sort(groupKeys.begin(), groupKeys.end());
    groupKeys.erase(std::unique(groupKeys.begin(), groupKeys.end()), groupKeys.end());
    std::map<Id, QString> groupNames;
    if (!groupKeys.empty())
        forKeyBlocks(tx, QStringLiteral("SELECT GROUPID, GROUPNAME FROM GROUP_TBL WHERE GROUPID IN "), QString(), groupKeys,
                     [&](const db::Row& r) { groupNames.emplace(r.toInt64(0), text(r, 1)); });
    for (const auto& [user, group] : memberships) {
        const auto name = groupNames.find(group);
        UserRow* u = userAt(user);
        if (!u || name == groupNames.end()) continue;
        if (!u->groupNames.isEmpty()) u->groupNames += QStringLiteral(", ");
        u->groupNames += name->second;
    }
    // Unordered: asked for them in key order, the server would walk the whole table's
    // key index (every user's every date) to hand over a page's few.
    forKeyBlocks(tx, QStringLiteral("SELECT USERID, FIELDID, DATEVALUE FROM USERDATEVALUE WHERE USERID IN "), QString(),
                 keys, [&](const db::Row& r) {
                     if (UserRow* u = userAt(r.toInt64(0))) u->dates.emplace_back(r.toInt64(1), r.toDate(2));
                 });
    for (UserRow& u : users) std::sort(u.dates.begin(), u.dates.end());
    if (!query.optedOutOnly && !keyed.empty()) {
        // The page's own numbers looked up on the opt-out list by their key.
        QStringList numberKeys;
        for (auto k = keyed.begin(); k != keyed.end(); k = keyed.upper_bound(k->first)) numberKeys << k->first;
        QStringList marks;
        for (std::size_t i = 0; i < kKeysPerRead; ++i) marks << QStringLiteral("?");
        const QString sql = QStringLiteral("SELECT NUMBERKEY, OPTEDOUTAT FROM OPTOUT WHERE NUMBERKEY IN (%1)")
                                .arg(marks.join(u','));
        for (qsizetype at = 0; at < numberKeys.size(); at += qsizetype(kKeysPerRead)) {
            db::Params params;
            for (std::size_t i = 0; i < kKeysPerRead; ++i)
                params.add(numberKeys.at(std::min(at + qsizetype(i), numberKeys.size() - 1)));
            tx.forEachRow(sql, params, [&](const db::Row& r) {
                const auto [first, last] = keyed.equal_range(text(r, 0));
                for (auto k = first; k != last; ++k)
                    if (UserRow* u = userAt(k->second)) u->optedOut = r.toDateTime(1).date();
            });
        }
    }
    tx.commit();
    for (UserRow& u : users)
        if (u.groupNames.isEmpty()) u.groupNames = QStringLiteral("None");
    return users;
}

void ConsoleStore::forEachUser(const UserQuery& query, const std::function<void(const UserRow&)>& take) {
    constexpr int kRows = 1000;
    std::optional<Id> after;
    for (;;) {
        const auto users = userPage(query, after, kRows);
        for (const UserRow& u : users) take(u);
        if (int(users.size()) < kRows) return;
        after = users.back().id;
    }
}

Id ConsoleStore::lastUserId() {
    return lastKey(connection_, QStringLiteral("SEQ_USER_TBL"), QStringLiteral("USER_TBL"), QStringLiteral("USERID"));
}

ListCounts ConsoleStore::counts() {
    const auto r = connection_
                       .query(QStringLiteral("SELECT (SELECT COUNT(*) FROM SCHEDULES), (SELECT COUNT(*) FROM GROUP_TBL), "
                                             "(SELECT COUNT(*) FROM USER_TBL), (SELECT COUNT(*) FROM DATEFIELDS) "
                                             "FROM RDB$DATABASE"))
                       .at(0);
    return {r.toInt64(0), r.toInt64(1), r.toInt64(2), r.toInt64(3)};
}

std::int64_t ConsoleStore::userCount() {
    return connection_.query(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")).at(0).toInt64(0);
}

std::int64_t ConsoleStore::assignedUserCount() {
    return connection_
        .query(QStringLiteral("SELECT COUNT(DISTINCT m.USERID) FROM GROUPMEMBERS m "
                              "JOIN USER_TBL u ON u.USERID = m.USERID"))
        .at(0)
        .toInt64(0);
}

std::size_t ConsoleStore::fillNumberKeys() {
    // The statements are the schema's own (db/schema.sql), for databases made before it.
    const bool hasKey = !connection_
                             .query(QStringLiteral("SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = "
                                                   "'USER_TBL' AND RDB$FIELD_NAME = 'NUMBERKEY'"))
                             .empty();
    if (!hasKey) {
        connection_.execute(QStringLiteral("ALTER TABLE USER_TBL ADD NUMBERKEY VARCHAR(40)"));
        connection_.execute(QStringLiteral("CREATE INDEX IX_USER_TBL_NUMBERKEY ON USER_TBL (NUMBERKEY)"));
        connection_.execute(QStringLiteral(
            "CREATE TRIGGER USER_TBL_NUMBERKEY FOR USER_TBL ACTIVE BEFORE UPDATE POSITION 0 AS BEGIN "
            "IF (NEW.SMSNUMBER IS DISTINCT FROM OLD.SMSNUMBER AND NEW.NUMBERKEY IS NOT DISTINCT FROM OLD.NUMBERKEY) "
            "THEN NEW.NUMBERKEY = NULL; END"));
    }
    // Indexes only make the searches quick; one the server will not make now (its table
    // not there yet, or busy) is tried again at the next start.
    const auto addIndex = [this](const char* table, const char* name, const char* columns) {
        try {
            if (!connection_.query(QStringLiteral("SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = ?"),
                                   {QString::fromLatin1(name)}).empty() ||
                connection_.query(QStringLiteral("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?"),
                                  {QString::fromLatin1(table)}).empty())
                return;
            connection_.execute(QStringLiteral("CREATE INDEX %1 ON %2 %3")
                                    .arg(QLatin1String(name), QLatin1String(table), QLatin1String(columns)));
        } catch (const db::DbError& e) {
            if (e.connectionLost()) throw;
        }
    };
    addIndex("GROUPMEMBERS", "IX_GROUPMEMBERS_USER", "(USERID)");
    addIndex("SMSHISTORY", "IX_SMSHISTORY_NUMBER", "(SMSNUMBER)");

    // A national number's key depends on the region it is read in: keys made under
    // another region are made again, or "07700 900003" would stay unfound.
    // An older database gets the table that says which region that was; where the
    // server will not make it now, the keys stay as they are until the next start.
    try {
        if (connection_.query(QStringLiteral("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = 'NUMBERKEYREGION'"))
                .empty())
            connection_.execute(QStringLiteral("CREATE TABLE NUMBERKEYREGION (ONLYROW SMALLINT NOT NULL, REGION "
                                               "VARCHAR(8) NOT NULL, CONSTRAINT PK_NUMBERKEYREGION PRIMARY KEY (ONLYROW))"));
    } catch (const db::DbError& e) {
        if (e.connectionLost()) throw;
    }
    const bool regionKnown = !connection_
                                  .query(QStringLiteral("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = "
                                                        "'NUMBERKEYREGION'"))
                                  .empty();
    const QString region = phoneRegion();
    const auto recorded = regionKnown ? connection_.query(QStringLiteral("SELECT REGION FROM NUMBERKEYREGION WHERE ONLYROW = 1"))
                                      : std::vector<db::Row>();
    std::size_t rekeyed = 0;
    if (!recorded.empty() && recorded.at(0).toString(0) != region) rekeyed = rekeyNumbers();
    if (regionKnown && (recorded.empty() || recorded.at(0).toString(0) != region))
        connection_.execute(QStringLiteral("UPDATE OR INSERT INTO NUMBERKEYREGION (ONLYROW, REGION) VALUES (1, ?) "
                                           "MATCHING (ONLYROW)"),
                            {region});

    std::vector<std::pair<Id, QString>> missing;
    connection_.forEachRow(QStringLiteral("SELECT USERID, SMSNUMBER FROM USER_TBL WHERE NUMBERKEY IS NULL"), {},
                           [&](const db::Row& r) { missing.emplace_back(r.toInt64(0), r.toString(1)); });
    // In blocks, so a first fill of a large table neither holds one huge transaction
    // nor loses what was done when it is interrupted. A number changed meanwhile keeps
    // its own (the writer's) key.
    constexpr std::size_t kBlock = 5000;
    for (std::size_t at = 0; at < missing.size(); at += kBlock) {
        auto tx = connection_.begin();
        for (std::size_t i = at; i < std::min(missing.size(), at + kBlock); ++i)
            tx.execute(QStringLiteral("UPDATE USER_TBL SET NUMBERKEY = ? WHERE USERID = ? AND SMSNUMBER = ? "
                                      "AND NUMBERKEY IS NULL"),
                       {numberKey(missing[i].second), missing[i].first, missing[i].second});
        tx.commit();
    }
    return missing.size() + rekeyed;
}

std::size_t ConsoleStore::rekeyNumbers() {
    // Only a national number is read in the region: one written with its country code
    // ("+", or "00" for it) has the same key in every region, so it is not looked at.
    // A block at a time in key order, each in a transaction of its own, and only the
    // keys that differ are written. A number changed meanwhile keeps its writer's key.
    constexpr int kBlock = 5000;
    std::size_t rekeyed = 0;
    for (Id after = std::numeric_limits<std::int32_t>::min();;) {
        std::vector<std::tuple<Id, QString, QString>> users;
        connection_.forEachRow(QStringLiteral("SELECT FIRST %1 USERID, SMSNUMBER, NUMBERKEY FROM USER_TBL "
                                              "WHERE USERID > ? AND SMSNUMBER NOT STARTING WITH '+' AND "
                                              "SMSNUMBER NOT STARTING WITH '00' ORDER BY USERID").arg(kBlock),
                               {after}, [&](const db::Row& r) {
                                   users.emplace_back(r.toInt64(0), r.toString(1), r.isNull(2) ? QString() : r.toString(2));
                               });
        if (users.empty()) return rekeyed;
        auto tx = connection_.begin();
        for (const auto& [id, number, stored] : users) {
            const QString key = numberKey(number);
            if (key == stored) continue;
            tx.execute(QStringLiteral("UPDATE USER_TBL SET NUMBERKEY = ? WHERE USERID = ? AND SMSNUMBER = ?"),
                       {key, id, number});
            ++rekeyed;
        }
        tx.commit();
        after = std::get<0>(users.back());
    }
}

bool ConsoleStore::addPeopleChangeCounter() {
    // The statements are the schema's own (db/schema.sql), for databases made before it.
    const auto exists = [this](const char* table, const char* column, const QString& name) {
        return !connection_
                    .query(QStringLiteral("SELECT 1 FROM %1 WHERE %2 = ?").arg(QLatin1String(table), QLatin1String(column)),
                           {name})
                    .empty();
    };
    // Each trigger may move the counter whoever writes, not only an account granted it.
    const auto addTrigger = [&](const QString& name, const QString& definition) {
        if (exists("RDB$TRIGGERS", "RDB$TRIGGER_NAME", name)) return;
        connection_.execute(QStringLiteral("CREATE TRIGGER %1 %2").arg(name, definition));
        connection_.execute(QStringLiteral("GRANT USAGE ON SEQUENCE SEQ_PEOPLE_CHANGED TO TRIGGER %1").arg(name));
    };
    try {
        if (!exists("RDB$GENERATORS", "RDB$GENERATOR_NAME", QStringLiteral("SEQ_PEOPLE_CHANGED")))
            connection_.execute(QStringLiteral("CREATE SEQUENCE SEQ_PEOPLE_CHANGED"));
        for (const QString& table : engine::peopleTables())
            addTrigger(table + QStringLiteral("_PEOPLE_CHANGED"),
                       QStringLiteral("FOR %1 ACTIVE AFTER INSERT OR UPDATE OR DELETE POSITION 10 AS DECLARE N BIGINT; "
                                      "BEGIN IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED') IS NULL) THEN "
                                      "BEGIN N = GEN_ID(SEQ_PEOPLE_CHANGED, 1); "
                                      "N = RDB$SET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED', 1); END END")
                           .arg(table));
        // Last: the dry run trusts the counter only once this one is there.
        addTrigger(QString::fromLatin1(engine::kPeopleCommitTrigger),
                   QStringLiteral("ACTIVE ON TRANSACTION COMMIT POSITION 10 AS DECLARE N BIGINT; BEGIN "
                                  "IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'PEOPLE_CHANGED') IS NOT NULL) "
                                  "THEN N = GEN_ID(SEQ_PEOPLE_CHANGED, 1); END"));
        return true;
    } catch (const db::DbError& e) {
        if (e.connectionLost()) throw;
        return false;
    }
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

namespace halvex::console {

namespace {

// What people write between the digits of a number.
bool isNumberPunctuation(QChar c) {
    return c == u' ' || c == u'-' || c == u'.' || c == u'(' || c == u')' || c == u'/' || c == QChar(0x00A0);
}

// Fixed numbers of values in the lists below, the last value repeated to fill them, so
// each statement is prepared once.
constexpr int kFormSlots = 12;
// The fewest digits a whole phone number has (a national number without its trunk
// prefix, in the shortest plans).
constexpr int kWholeNumberDigits = 7;
constexpr int kUserSlots = 20;

QString marks(int n) {
    QStringList list;
    for (int i = 0; i < n; ++i) list << QStringLiteral("?");
    return list.join(u',');
}

} // namespace

bool isPhoneSearch(const QString& typed) {
    int digits = 0;
    bool plus = false;
    for (const QChar c : typed) {
        if (c.isDigit() && c.unicode() < 128) {
            ++digits;
        } else if (c == u'+' && digits == 0 && !plus) {
            plus = true;
        } else if (!isNumberPunctuation(c)) {
            return false;
        }
    }
    // Fewer digits are a part of a number, looked for as typed.
    return digits >= kWholeNumberDigits;
}

QString withoutNumberPunctuation(const QString& typed) {
    QString written;
    for (const QChar c : typed)
        if (!isNumberPunctuation(c)) written += c;
    return written;
}

QString storedNumberPart(const QString& typed) {
    bool digits = false;
    for (const QChar c : typed) {
        if (c.isDigit() && c.unicode() < 128) digits = true;
        else if (c != u'+' && !isNumberPunctuation(c)) return typed;
    }
    return digits ? withoutNumberPunctuation(typed) : typed;
}

QStringList phoneForms(const QString& typed) {
    const QString written = withoutNumberPunctuation(typed);
    const QString key = numberKey(typed);
    QStringList candidates{written, key};
    QString international;   // the digits after '+', when the key is international
    if (key.startsWith(u'+')) international = key.mid(1);
    else if (written.startsWith(QLatin1String("00"))) international = written.mid(2);
    if (!international.isEmpty()) {
        candidates << u'+' + international << QStringLiteral("00") + international << international;
        // The national forms: the rest after a country code of one to three digits,
        // with or without a trunk prefix; the rule below keeps only the true ones.
        for (int codeLength = 1; codeLength <= 3 && codeLength < international.size(); ++codeLength) {
            const QString national = international.mid(codeLength);
            candidates << national << u'0' + national << u'8' + national;
        }
    }
    QStringList forms;
    for (const QString& c : candidates)
        if (!c.isEmpty() && !forms.contains(c) && (c == written || numberKey(c) == key)) forms << c;
    return forms;
}

QString samePhoneCondition(db::Connection& connection, const QString& table, const QString& typed, db::Params& params) {
    std::vector<Id> users;
    connection.forEachRow(QStringLiteral("SELECT USERID FROM USER_TBL WHERE NUMBERKEY = ?"), {numberKey(typed)},
                          [&](const db::Row& r) { users.push_back(r.toInt64(0)); });
    QStringList forms = phoneForms(typed);
    forms = forms.mid(0, kFormSlots);
    QString byUser;
    if (users.empty()) {
        // The numbers alone: "1 = 0 OR ..." would keep the server from their index.
        QString condition = QStringLiteral("%1.SMSNUMBER IN (%2)").arg(table, marks(kFormSlots));
        for (int i = 0; i < kFormSlots; ++i) params.add(forms.at(std::min(i, int(forms.size()) - 1)));
        return condition;
    } else if (users.size() <= std::size_t(kUserSlots)) {
        byUser = QStringLiteral("%1.USERID IN (%2)").arg(table, marks(kUserSlots));
        for (int i = 0; i < kUserSlots; ++i) params.add(users[std::min(std::size_t(i), users.size() - 1)]);
    } else {
        byUser = QStringLiteral("%1.USERID IN (SELECT USERID FROM USER_TBL WHERE NUMBERKEY = ?)").arg(table);
        params.add(numberKey(typed));
    }
    QString condition = QStringLiteral("(%1 OR %2.SMSNUMBER IN (%3))").arg(byUser, table, marks(kFormSlots));
    for (int i = 0; i < kFormSlots; ++i) params.add(forms.at(std::min(i, int(forms.size()) - 1)));
    return condition;
}

} // namespace halvex::console
