/*
 * Reads and writes what the console's edit dialogs work on: users, groups, memberships, schedules
 * and events. The stores hold just a reference to the connection and cache nothing, so the
 * connection has to outlive them and a load shows the database as it is at that moment. The save
 * methods share one path: check the input, begin a transaction, lock the existing row or insert a
 * new one, commit last and return the key. What the operator can put right leaves as SaveRefused,
 * thrown ahead of the commit, so that no half-finished save stays behind.
 */
#include "console/dialogs/stores.h"

#include "common/db/database.h"
#include "messages/opt_out.h"
#include "common/phonenumber.h"
#include "engine_rules/schedule_source.h"

#include <QHash>
#include <QSet>

namespace halvex::console::dialogs {

namespace {

// An absent id goes to the server as NULL, not as 0 or -1. The load methods read such columns with
// optInt64, so "none chosen" survives a save and a reload.
db::Value idOrNull(std::optional<std::int64_t> id)
{
    if (!id)
        return db::Null;
    return *id;
}

// An invalid QDate is how the records say "no date"; it is stored as NULL.
db::Value dateOrNull(QDate date)
{
    if (!date.isValid())
        return db::Null;
    return date;
}

// Keeps NULL apart from 0, which matters for a schedule's time: hour 0 is midnight, while an empty
// column means no hour was set.
std::optional<int> optInt(const db::Row& row, std::size_t column)
{
    if (row.isNull(column))
        return std::nullopt;
    return row.toInt(column);
}

// Reads by position: the eight columns from `first` on must come in the order of kUserColumns.
// With `first` at 0, column 4 is the SMS number. A column added or moved there has to be added or
// moved here too.
UserRecord userFromRow(const db::Row& r, std::size_t first)
{
    UserRecord u;
    u.title = r.toString(first);
    u.firstName = r.toString(first + 1);
    u.lastName = r.toString(first + 2);
    u.company = r.toString(first + 3);
    u.smsNumber = r.toString(first + 4);
    u.remarks1 = r.toString(first + 5);
    u.remarks2 = r.toString(first + 6);
    u.remarks3 = r.toString(first + 7);
    return u;
}

// This order is relied on in three places: userFromRow reads by it, UserStore::save binds its
// values by it, and the INSERT there names its columns with it. The UPDATE spells out its own list
// and must be changed along with it. ScheduleStore::sampleUser uses the names unqualified in a
// join with GROUPMEMBERS, so a name that both tables have would be ambiguous there.
const QString kUserColumns = QStringLiteral(
    "TITLE, FIRSTNAME, LASTNAME, COMPANY, SMSNUMBER, REMARKS1, REMARKS2, REMARKS3");

// The statement must select the key first and the name second. The result keeps the statement's
// row order, so sorting is up to its ORDER BY.
std::vector<NamedId> namedIds(db::Connection& db, const QString& sql)
{
    std::vector<NamedId> result;
    for (const auto& row : db.query(sql))
        result.push_back({row.toInt64(0), row.toString(1)});
    return result;
}

}  // namespace

// ---- users ----------------------------------------------------------------------

void checkUser(UserRecord& user)
{
    // Trimming is for the test alone: a name of blanks is refused, while " Anna" passes and keeps
    // its blank. The checks run from top to bottom and stop at the first failure, so the operator
    // gets one message at a time.
    if (user.firstName.trimmed().isEmpty())
        throw SaveRefused(QStringLiteral("Please enter the first name."), QStringLiteral("cpFirstName"));
    if (user.lastName.trimmed().isEmpty())
        throw SaveRefused(QStringLiteral("Please enter the last name."), QStringLiteral("cpLastName"));
    if (user.smsNumber.trimmed().isEmpty())
        throw SaveRefused(QStringLiteral("Please enter the SMS number."), QStringLiteral("cpNumber"));
    // The phone number rules report a bad number as InputError. It is turned into SaveRefused here
    // so that the message also carries the control to go back to.
    try {
        user.smsNumber = normalisePhoneNumber(user.smsNumber);
    } catch (const InputError& e) {
        throw SaveRefused(e.text(), QStringLiteral("cpNumber"));
    }
    // Texts that are too long are cut without a message. The number is left out of this: cut
    // short, it would be a different number.
    user.title = user.title.left(kTitleLength);
    user.firstName = user.firstName.left(kNameLength);
    user.lastName = user.lastName.left(kNameLength);
    user.company = user.company.left(kCompanyLength);
    user.remarks1 = user.remarks1.left(kRemarksLength);
    user.remarks2 = user.remarks2.left(kRemarksLength);
    user.remarks3 = user.remarks3.left(kRemarksLength);
}

std::vector<NamedId> UserStore::groups()
{
    return namedIds(db_, QStringLiteral("SELECT GROUPID, GROUPNAME FROM GROUP_TBL ORDER BY GROUPID"));
}

// Both reads share one transaction, so the memberships belong to the user as read. When the user
// is missing, the function returns before touching `groupIds`, and the caller's vector keeps what
// it held.
std::optional<UserRecord> UserStore::load(std::int64_t userId, std::vector<std::int64_t>* groupIds)
{
    auto tx = db_.begin();
    auto row = tx.queryOne(QStringLiteral("SELECT %1 FROM USER_TBL WHERE USERID=?").arg(kUserColumns), {userId});
    if (!row)
        return std::nullopt;
    if (groupIds) {
        groupIds->clear();
        for (const auto& g : tx.query(QStringLiteral("SELECT GROUPID FROM GROUPMEMBERS WHERE USERID=?"), {userId}))
            groupIds->push_back(g.toInt64(0));
    }
    tx.commit();
    return userFromRow(*row, 0);
}

std::optional<UserStore::OptOut> UserStore::optOut(const QString& number)
{
    if (number.isEmpty())
        return std::nullopt;
    // Few rows: the list is read whole and matched by the shared rules, which no
    // SQL comparison could express.
    std::optional<OptOut> found;
    // The LEFT JOIN keeps an opt-out whose inbox message is gone; an inner join would drop it and
    // the number would look free to write to.
    db_.forEachRow(QStringLiteral("SELECT o.NUMBERKEY, o.OPTEDOUTAT, i.SMSTEXT FROM OPTOUT o "
                                  "LEFT JOIN SMSINBOX i ON i.INBOXID = o.INBOXID"),
                   {}, [&](const db::Row& r) {
                       if (!sameNumber(r.toString(0), number))
                           return;
                       // Say two opt-outs match, both from 10:00, the first without text and the
                       // second with "STOP": the second replaces the first. Read the other way
                       // round, "STOP" stays, because its words are not empty. One from 11:00
                       // beats both, with or without text.
                       const QDateTime since = r.toDateTime(1);
                       // The newest; of two as new, the one whose text is still there.
                       if (!found || since > found->since || (since == found->since && found->words.isEmpty()))
                           found = OptOut{since, r.toString(2).trimmed()};
                   });
    return found;
}

int UserStore::clearOptOut(const QString& number)
{
    auto tx = db_.begin();
    // Matching happens here, not in SQL, so the stored keys are collected first and each is then
    // deleted by its exact value. One number can match several keys.
    QStringList keys;
    tx.forEachRow(QStringLiteral("SELECT NUMBERKEY FROM OPTOUT"), {}, [&](const db::Row& r) {
        if (sameNumber(r.toString(0), number))
            keys << r.toString(0);
    });
    for (const QString& key : keys)
        tx.execute(QStringLiteral("DELETE FROM OPTOUT WHERE NUMBERKEY = ?"), {key});
    tx.commit();
    // Counts the keys that matched when the list was read; 0 means that nothing reached the
    // number.
    return int(keys.size());
}

std::vector<UserStore::SentMessage> UserStore::recentMessages(std::int64_t userId, int limit)
{
    // Messages that finished at the same moment are ordered by queue id, the higher first, so the
    // list does not change its order between two readings.
    std::vector<SentMessage> messages;
    // "+ 0" keeps the server from walking the whole history's time index for one user.
    db_.forEachRow(QStringLiteral("SELECT FINISHEDAT, STATUS, SMSTEXT FROM SMSHISTORY WHERE USERID = ? "
                                  "ORDER BY FINISHEDAT DESC, QUEUEID + 0 DESC ROWS ?"),
                   {userId, std::int64_t(limit)}, [&](const db::Row& r) {
                       messages.push_back({r.toDateTime(0), r.toString(1).trimmed(), r.toString(2)});
                   });
    return messages;
}

std::vector<EventDate> UserStore::dates(std::optional<std::int64_t> userId)
{
    // The user is chosen in the join, not in a WHERE clause, so every event gives
    // exactly one row, with or without a date.
    std::vector<EventDate> result;
    // For a new user -1 is bound, the value the user form also uses for "no user yet". The join
    // then finds no dates, and every event still comes back with an empty one.
    for (const auto& row : db_.query(
             QStringLiteral("SELECT e.FIELDID, e.FIELDNAME, v.DATEVALUE FROM DATEFIELDS e "
                            "LEFT JOIN USERDATEVALUE v ON e.FIELDID=v.FIELDID AND v.USERID=? "
                            "ORDER BY e.FIELDID"),
             {userId.value_or(-1)}))
        result.push_back({row.toInt64(0), row.toString(1), row.toDate(2)});
    return result;
}

std::int64_t UserStore::save(std::optional<std::int64_t> userId, UserRecord user,
                             const std::vector<std::int64_t>& groupIds,
                             const std::map<std::int64_t, QDate>& dateChanges)
{
    // Has to come first: it normalises and cutsthe record that the values below are built from.
    // The record is passed by value, so the caller's copy stays as the operator typed it.
    checkUser(user);
    // Nine values in the order of both statements below: the eight of kUserColumns, then the key
    // derived from the number. That key is computed from the normalised number, so it must be
    // written whenever SMSNUMBER is.
    db::Params values{db::textOrNull(user.title), user.firstName, user.lastName, db::textOrNull(user.company),
                      user.smsNumber, db::textOrNull(user.remarks1), db::textOrNull(user.remarks2),
                      db::textOrNull(user.remarks3), numberKey(user.smsNumber)};
    auto tx = db_.begin();
    std::int64_t id = 0;
    if (userId) {
        // Locks the row until the transaction ends, so no other console can change or delete it in
        // between. Without this read, an UPDATE for a deleted user would match no row and the save
        // would seem to have worked.
        if (!tx.queryOne(QStringLiteral("SELECT USERID FROM USER_TBL WHERE USERID=? WITH LOCK"), {*userId}))
            throw SaveRefused(QStringLiteral("This user no longer exists: another console has deleted it."));
        id = *userId;
        // The tenth value, for the WHERE clause. It is added in this branch only, because the
        // INSERT has nine placeholders.
        values.add(id);
        tx.execute(QStringLiteral("UPDATE USER_TBL SET TITLE=?, FIRSTNAME=?, LASTNAME=?, COMPANY=?, SMSNUMBER=?, "
                                  "REMARKS1=?, REMARKS2=?, REMARKS3=?, NUMBERKEY=? WHERE USERID=?"),
                   values);
        // Memberships are replaced as a whole: all are deleted here and `groupIds` is inserted
        // below. The caller must therefore pass the full set of groups, not just the new ones; a
        // group left out is a membership ended.
        tx.execute(QStringLiteral("DELETE FROM GROUPMEMBERS WHERE USERID=?"), {id});
    } else {
        // The -1 is just a placeholder. The key that counts is the one RETURNING gives back, and
        // the memberships and dates below are written under it.
        id = tx.executeReturning(QStringLiteral("INSERT INTO USER_TBL (USERID, %1, NUMBERKEY) "
                                                "VALUES (-1, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING USERID").arg(kUserColumns),
                                 values)
                 .toInt64(0);
    }
    for (auto groupId : groupIds)
        tx.execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) VALUES (?, ?)"), {groupId, id});
    // Unlike the groups, the dates come as changes, and events not in the map keep what they have.
    // With {3: invalid, 5: 1 May}, the row for event 3 is deleted and the one for event 5 is
    // written, whether it existed before or not.
    for (const auto& [eventId, date] : dateChanges) {
        if (!date.isValid())
            tx.execute(QStringLiteral("DELETE FROM USERDATEVALUE WHERE USERID=? AND FIELDID=?"), {id, eventId});
        else
            tx.execute(QStringLiteral("UPDATE OR INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) "
                                      "VALUES (?, ?, ?) MATCHING (USERID, FIELDID)"),
                       {eventId, id, date});
    }
    tx.commit();
    return id;
}

// ---- groups ---------------------------------------------------------------------

std::optional<QString> GroupStore::name(std::int64_t groupId)
{
    // Nothing returned means that there is no such group, which the caller can tell apart from a
    // group whose name is empty.
    auto rows = db_.query(QStringLiteral("SELECT GROUPNAME FROM GROUP_TBL WHERE GROUPID=?"), {groupId});
    if (rows.empty())
        return std::nullopt;
    return rows.front().toString(0);
}

std::int64_t GroupStore::save(std::optional<std::int64_t> groupId, const QString& name)
{
    // As with a user's names, blanks alone are refused, but the name is stored untrimmed, cut to
    // kNameLength.
    if (name.trimmed().isEmpty())
        throw SaveRefused(QStringLiteral("Please enter the group's name."), QStringLiteral("cpGroupName"));
    auto tx = db_.begin();
    std::int64_t id = 0;
    if (groupId) {
        // Same lock as in UserStore::save: it holds the row until the commit and turns a vanished
        // group into a message instead of an update that matches nothing.
        if (!tx.queryOne(QStringLiteral("SELECT GROUPID FROM GROUP_TBL WHERE GROUPID=? WITH LOCK"), {*groupId}))
            throw SaveRefused(QStringLiteral("This group no longer exists: another console has deleted it."));
        tx.execute(QStringLiteral("UPDATE GROUP_TBL SET GROUPNAME=? WHERE GROUPID=?"),
                   {name.left(kNameLength), *groupId});
        id = *groupId;
    } else {
        id = tx.executeReturning(QStringLiteral("INSERT INTO GROUP_TBL (GROUPID, GROUPNAME) VALUES (-1, ?) "
                                                "RETURNING GROUPID"),
                                 {name.left(kNameLength)})
                 .toInt64(0);
    }
    tx.commit();
    return id;
}

// ---- membership -----------------------------------------------------------------

QString memberEntryText(const QString& title, const QString& firstName, const QString& lastName,
                        const QStringList& groupNames)
{
    // Without a title the text starts with the separating blank: " Anna Berg (None)".
    // MembershipStore::load puts the same text together partly in SQL, so a change of the format
    // has to be made in both places.
    const QString groups = groupNames.isEmpty() ? QStringLiteral("None") : groupNames.join(QStringLiteral(", "));
    return title + QLatin1Char(' ') + firstName + QLatin1Char(' ') + lastName + QStringLiteral(" (") + groups
        + QLatin1Char(')');
}

Membership MembershipStore::load(std::int64_t groupId)
{
    Membership result;
    // All three reads share this transaction, which is committed as soon as the rows are in
    // memory; the texts are put together afterwards. An unknown group leaves groupName empty, and
    // the users are still listed, none of them as a member.
    auto tx = db_.begin();
    if (auto g = tx.queryOne(QStringLiteral("SELECT GROUPNAME FROM GROUP_TBL WHERE GROUPID=?"), {groupId}))
        result.groupName = g->toString(0);
    // One pass over all memberships fills both containers: the group names of each user, and the
    // users of the group being edited. Asking per user would cost one query for each.
    QHash<std::int64_t, QStringList> groupsOf;
    QSet<std::int64_t> members;
    for (const auto& row : tx.query(QStringLiteral(
             "SELECT m.USERID, m.GROUPID, g.GROUPNAME FROM GROUPMEMBERS m "
             "JOIN GROUP_TBL g ON g.GROUPID=m.GROUPID ORDER BY m.USERID, m.GROUPID"))) {
        const auto userId = row.toInt64(0);
        // The rows come sorted by user and then by group, so a user's group names are appended in
        // the order of the group keys.
        groupsOf[userId] << row.toString(2);
        if (row.toInt64(1) == groupId)
            members.insert(userId);
    }
    // The names come joined from the server: one value per user to carry, not three.
    const auto users = tx.query(QStringLiteral(
        "SELECT USERID, COALESCE(TITLE, '') || ' ' || FIRSTNAME || ' ' || LASTNAME FROM USER_TBL ORDER BY USERID"));
    tx.commit();
    result.entries.reserve(users.size());
    static const QString none = QStringLiteral(" (None)");
    for (const auto& row : users) {
        const auto userId = row.toInt64(0);
        // constFind adds nothing to the hash, and a user without memberships simply has no entry.
        // That case gives "(None)"; a user in Staff and Night gets "(Staff, Night)".
        const auto groups = groupsOf.constFind(userId);
        result.entries.push_back({userId,
                                  groups == groupsOf.constEnd()
                                      ? row.toString(1) + none
                                      : row.toString(1) + QStringLiteral(" (") + groups->join(QStringLiteral(", "))
                                          + QLatin1Char(')'),
                                  members.contains(userId)});
    }
    return result;
}

void MembershipStore::apply(std::int64_t groupId, const MembershipChange& change)
{
    // With nothing ticked or unticked, no transaction is opened.
    if (change.empty())
        return;
    auto tx = db_.begin();
    // A user ticked here and added meanwhile by another console is already a member.
    for (auto userId : change.add)
        tx.execute(QStringLiteral("UPDATE OR INSERT INTO GROUPMEMBERS (GROUPID, USERID) VALUES (?, ?) "
                                  "MATCHING (GROUPID, USERID)"),
                   {groupId, userId});
    // Deleting a membership that another console has already ended matches no row and is no error.
    // Removals run after the additions, so a user in both lists ends up outside the group.
    for (auto userId : change.remove)
        tx.execute(QStringLiteral("DELETE FROM GROUPMEMBERS WHERE GROUPID=? AND USERID=?"), {groupId, userId});
    tx.commit();
}

// ---- schedules ------------------------------------------------------------------

ScheduleLists ScheduleStore::lists()
{
    ScheduleLists lists;
    lists.groups = namedIds(db_, QStringLiteral("SELECT GROUPID, GROUPNAME FROM GROUP_TBL ORDER BY GROUPID"));
    // The limit of 50 applies to the joined text. A first name of 30 characters, the blank and a
    // last name of 30 make 61, so the last 11 are dropped.
    for (const auto& row : db_.query(QStringLiteral("SELECT USERID, FIRSTNAME, LASTNAME FROM USER_TBL ORDER BY USERID")))
        lists.users.push_back({row.toInt64(0), (row.toString(1) + QLatin1Char(' ') + row.toString(2)).left(50)});
    lists.frequencies = namedIds(db_, QStringLiteral("SELECT FREQID, FREQNAME FROM SCHEDULEFREQ ORDER BY FREQID"));
    // Read without namedIds, because an event also carries its type, which may be missing.
    for (const auto& row : db_.query(QStringLiteral("SELECT FIELDID, FIELDNAME, FIELDTYPE FROM DATEFIELDS ORDER BY FIELDID")))
        lists.events.push_back({row.toInt64(0), row.toString(1), row.optInt64(2)});
    return lists;
}

std::optional<ScheduleRecord> ScheduleStore::load(std::int64_t scheduleId)
{
    auto rows = db_.query(QStringLiteral("SELECT SNAME, STARTDATE, EVENTID, RECURRANCE, ENDDATE, SCHEDULEDHOUR, "
                                         "SCHEDULEDMINUTE, SMSMESSAGE, GROUPID, USERID FROM SCHEDULES "
                                         "WHERE SCHEDULEID=?"),
                          {scheduleId});
    if (rows.empty())
        return std::nullopt;
    const auto& r = rows.front();
    // The positions follow the SELECT above, 0 for SNAME to 9 for USERID. Event, recurrence, hour,
    // minute, group and user stay optional, so that NULL is not taken for a key or a time of 0.
    ScheduleRecord s;
    s.name = r.toString(0);
    s.startDate = r.toDate(1);
    s.eventId = r.optInt64(2);
    s.recurrence = r.optInt64(3);
    s.endDate = r.toDate(4);
    s.hour = optInt(r, 5);
    s.minute = optInt(r, 6);
    s.message = r.toString(7);
    s.groupId = r.optInt64(8);
    s.userId = r.optInt64(9);
    return s;
}

std::optional<UserRecord> ScheduleStore::sampleUser(const ScheduleRecord& schedule)
{
    // A user set on the schedule wins over a group, and with neither the rows stay empty and
    // nothing is returned. For a group it is the member with the lowest key: of 7, 4 and 9 that is
    // 4. The opt-out list is not consulted here, only in addressed().
    std::vector<db::Row> rows;
    if (schedule.userId)
        rows = db_.query(QStringLiteral("SELECT %1 FROM USER_TBL WHERE USERID=?").arg(kUserColumns),
                         {*schedule.userId});
    else if (schedule.groupId)
        rows = db_.query(QStringLiteral("SELECT FIRST 1 %1 FROM USER_TBL u JOIN GROUPMEMBERS m ON m.USERID=u.USERID "
                                        "WHERE m.GROUPID=? ORDER BY u.USERID")
                             .arg(kUserColumns),
                         {*schedule.groupId});
    if (rows.empty())
        return std::nullopt;
    return userFromRow(rows.front(), 0);
}

std::vector<UserFields> ScheduleStore::addressed(const ScheduleRecord& schedule)
{
    std::vector<UserFields> result;
    engine::ScheduleReader reader;
    auto tx = db_.begin();
    std::vector<engine::Recipient> people;
    // The same precedence as in sampleUser: the group counts only when no user is set. A user the
    // reader does not find leaves the list empty.
    if (schedule.userId) {
        if (auto user = reader.user(tx, *schedule.userId)) people.push_back(std::move(*user));
    } else if (schedule.groupId) {
        people = reader.groupMembers(tx, *schedule.groupId);
    }
    // The opt-out list is read only when there is somebody to check against it, and in the same
    // transaction as the people.
    if (!people.empty()) {
        const OptOutList optOuts = reader.optOuts(tx);
        result.reserve(people.size());
        // The fields are moved out, not copied, so `people` must not be used after this loop. The
        // order of the reader is kept.
        for (auto& p : people)
            if (!optOuts.contains(p.fields.smsNumber)) result.push_back(std::move(p.fields));
    }
    tx.commit();
    return result;
}

std::int64_t ScheduleStore::save(std::optional<std::int64_t> scheduleId, const ScheduleRecord& s)
{
    // The fourth value says that the target is a group, which is taken to be so whenever no user
    // is set. A schedule with neither is thus checked as a group schedule without a group.
    ScheduleInput check{s.name, s.hour, s.minute, !s.userId, s.groupId, s.userId};
    if (auto problem = checkSchedule(check))
        throw SaveRefused(problem->message);
    // A message that is too long is refused, while the schedule's name is cut below. The size
    // counts UTF-16 units, so an emoji outside the basic plane counts as two.
    if (s.message.size() > kMessageLength)
        throw SaveRefused(QStringLiteral("The message is longer than %1 characters.").arg(kMessageLength),
                          QStringLiteral("cpMsg"));
    // Hour and minute are dereferenced here, so this relies on checkSchedule having refused a
    // schedule that lacks either. The order is that of the columns in both statements below.
    db::Params values{s.name.left(kScheduleNameLength), dateOrNull(s.startDate), idOrNull(s.eventId),
                      idOrNull(s.recurrence), dateOrNull(s.endDate), std::int64_t(*s.hour),
                      std::int64_t(*s.minute), db::textOrNull(s.message), idOrNull(s.groupId), idOrNull(s.userId)};
    auto tx = db_.begin();
    std::int64_t id = 0;
    if (scheduleId) {
        if (!tx.queryOne(QStringLiteral("SELECT SCHEDULEID FROM SCHEDULES WHERE SCHEDULEID=? WITH LOCK"), {*scheduleId}))
            throw SaveRefused(QStringLiteral("This schedule no longer exists: another console has deleted it."));
        // Appended last for the WHERE clause; the INSERT takes the ten values as they are.
        values.add(*scheduleId);
        tx.execute(QStringLiteral("UPDATE SCHEDULES SET SNAME=?, STARTDATE=?, EVENTID=?, RECURRANCE=?, ENDDATE=?, "
                                  "SCHEDULEDHOUR=?, SCHEDULEDMINUTE=?, SMSMESSAGE=?, GROUPID=?, USERID=? "
                                  "WHERE SCHEDULEID=?"),
                   values);
        id = *scheduleId;
    } else {
        id = tx.executeReturning(QStringLiteral("INSERT INTO SCHEDULES (SCHEDULEID, SNAME, STARTDATE, EVENTID, "
                                                "RECURRANCE, ENDDATE, SCHEDULEDHOUR, SCHEDULEDMINUTE, SMSMESSAGE, "
                                                "GROUPID, USERID) VALUES (-1, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                                                "RETURNING SCHEDULEID"),
                                 values)
                 .toInt64(0);
    }
    tx.commit();
    return id;
}

// ---- events ---------------------------------------------------------------------

std::vector<NamedId> EventStore::types()
{
    return namedIds(db_, QStringLiteral("SELECT DATETYPEID, TYPENAME FROM DATETYPE ORDER BY DATETYPEID"));
}

std::optional<EventRecord> EventStore::load(std::int64_t eventId)
{
    auto rows = db_.query(QStringLiteral("SELECT FIELDNAME, FIELDTYPE FROM DATEFIELDS WHERE FIELDID=?"), {eventId});
    if (rows.empty())
        return std::nullopt;
    // The type stays empty when the column is NULL, and save() writes it back as NULL.
    return EventRecord{rows.front().toString(0), rows.front().optInt64(1)};
}

std::int64_t EventStore::save(std::optional<std::int64_t> eventId, const EventRecord& event)
{
    // Trimmed and cut before the check, so that the name compared is the name stored. Two long
    // names that differ only beyond kEventNameLength would become equal when cut, and are compared
    // as equal.
    const QString name = event.name.trimmed().left(kEventNameLength);
    auto tx = db_.begin();
    QStringList others;
    // The event's own row is left out, otherwise saving it under an unchanged name would clash
    // with itself. A new event is compared with every name.
    for (const auto& row : tx.query(QStringLiteral("SELECT FIELDID, FIELDNAME FROM DATEFIELDS")))
        if (!eventId || row.toInt64(0) != *eventId)
            others << row.toString(1).trimmed();
    if (auto refused = checkEventName(name, others))
        throw SaveRefused(*refused, QStringLiteral("cpEventName"));
    std::int64_t id = 0;
    if (eventId) {
        // The lock comes after the name check, so for an event deleted elsewhere under a clashing
        // name the clash is reported first.
        if (!tx.queryOne(QStringLiteral("SELECT FIELDID FROM DATEFIELDS WHERE FIELDID=? WITH LOCK"), {*eventId}))
            throw SaveRefused(QStringLiteral("This event no longer exists: another console has deleted it."));
        tx.execute(QStringLiteral("UPDATE DATEFIELDS SET FIELDNAME=?, FIELDTYPE=? WHERE FIELDID=?"),
                   {name, idOrNull(event.type), *eventId});
        id = *eventId;
    } else {
        id = tx.executeReturning(QStringLiteral("INSERT INTO DATEFIELDS (FIELDID, FIELDNAME, FIELDTYPE) "
                                                "VALUES (-1, ?, ?) RETURNING FIELDID"),
                                 {name, idOrNull(event.type)})
                 .toInt64(0);
    }
    tx.commit();
    return id;
}

}  // namespace halvex::console::dialogs
