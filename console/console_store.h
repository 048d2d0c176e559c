#pragma once

#include "common/db/database.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace halvex::console {

using Id = std::int64_t;

struct UserRow {
    Id id = 0;
    QString title, firstName, lastName, company, number, remarks1, remarks2, remarks3;
    QString groupNames;   // the user's groups joined by ", ", or "None"
    QDate optedOut;       // when the number was put on the opt-out list; invalid: it is not
    std::vector<std::pair<Id, QDate>> dates;   // by event key, ascending

    // The user's date for an event; invalid when there is none.
    QDate dateOf(Id eventId) const;
};

struct GroupRow {
    Id id = 0;
    QString name;
    std::int64_t memberCount = -1;   // -1: not counted
};

struct EventRow {
    Id id = 0;
    QString name;
    std::optional<std::int64_t> type;
    QString typeName;
};

struct ScheduleRow {
    Id id = 0;
    QString name;
    QDate startDate, endDate;
    std::optional<Id> eventId, userId, groupId;
    std::optional<std::int64_t> recurrence, hour, minute;
    QString message;
    QString eventName, frequency, time, target;
};

// "07:00"; an empty minute reads as 00.
QString scheduleTime(std::optional<std::int64_t> hour, std::optional<std::int64_t> minute);

enum class SearchColumn { FirstName, LastName, Company, Group, Number };

// The users the Users tab shows: all of them, or those a search finds, and perhaps
// only those whose number is on the opt-out list. The server finds and orders them.
struct UserQuery {
    SearchColumn column = SearchColumn::FirstName;
    QString text;                 // empty: no search; for Number, the phone however written
    bool optedOutOnly = false;
    // A search names the users there were when its text was typed: users added later
    // (their keys are larger) stay out until the text changes.
    std::optional<Id> upTo;
};

// The counts the tab captions show, from one query.
struct ListCounts {
    std::int64_t schedules = 0, groups = 0, users = 0, events = 0;
};

// What a deletion could not do: the row it left and the server's text.
struct DeletionFailure {
    Id id = 0;
    QString text;
};

// Every statement of the console's main window. Each list is one query; computed
// values are filled in from lists read in the same refresh, never by a query per row.
class ConsoleStore {
public:
    explicit ConsoleStore(db::Connection& connection) : connection_(connection) {}

    // Counting members walks every membership (seconds for millions), so the list is
    // read without them unless asked.
    std::vector<GroupRow> groups(bool memberCounts = true);
    std::vector<EventRow> events();
    std::vector<ScheduleRow> schedules();
    // One page of each list that grows with the data: the rows after the key `after`
    // (none: from the first), at most `limit`, in key order.
    std::vector<GroupRow> groupPage(bool memberCounts, std::optional<Id> after, int limit);
    // How many members each group with a key from `first` to `last` has (none: absent).
    std::map<Id, std::int64_t> memberCounts(Id first, Id last);
    std::vector<ScheduleRow> schedulePage(std::optional<Id> after, int limit);
    // The largest key handed out so far.
    Id lastGroupId();
    Id lastScheduleId();

    // The users the query finds, in key order, after the user `after` (none: from the
    // first), at most `limit`: one page of the Users tab, with each user's groups,
    // dates and opt-out mark. Costs the same for a million users as for a thousand.
    std::vector<UserRow> userPage(const UserQuery& query, std::optional<Id> after, int limit);
    // Every user the query finds, page by page (the export).
    void forEachUser(const UserQuery& query, const std::function<void(const UserRow&)>& take);
    // The largest user key handed out so far.
    Id lastUserId();
    ListCounts counts();
    // How many users there are, and how many belong to no group.
    std::int64_t userCount();
    std::int64_t assignedUserCount();

    // Gives every user whose number has no key yet (rows written by something that does
    // not know the column, or whose number such a writer changed) its key, and every
    // user keyed under another region than the installation's now its new key; how
    // many. Databases made before the column get it first.
    std::size_t fillNumberKeys();
    // Gives a database made before the people's change counter (which lets the Upcoming
    // tab reuse what it read) the counter and its triggers; whatever is there already is
    // left. A server that refuses (a user who may not add database triggers) leaves the
    // tab reading afresh each time; false then.
    bool addPeopleChangeCounter();

    // Each parent goes with its dependent rows in one transaction; one that fails is
    // left whole and reported, and the next is tried. A lost connection ends the
    // whole operation with the DbError.
    std::vector<DeletionFailure> deleteSchedules(const std::vector<Id>& ids);
    std::vector<DeletionFailure> deleteGroups(const std::vector<Id>& ids);
    std::vector<DeletionFailure> deleteUsers(const std::vector<Id>& ids);
    std::vector<DeletionFailure> deleteEvents(const std::vector<Id>& ids);

private:
    // Every user's key made again under the region now set; how many changed.
    std::size_t rekeyNumbers();
    template <typename F>
    std::vector<DeletionFailure> deleteEach(const std::vector<Id>& ids, F&& statements);

    db::Connection& connection_;
};

} // namespace halvex::console

namespace halvex::console {

// A text typed into a search that is a whole phone number ("+44 7700 900003",
// "07700-900003", "447700900003": at least seven digits, perhaps a leading '+', and
// the blanks, dashes, dots and brackets people write between them). A shorter run of
// digits is a part of a number, searched for as it is stored.
bool isPhoneSearch(const QString& typed);
// The text without the blanks, dashes, dots and brackets written between digits.
QString withoutNumberPunctuation(const QString& typed);
// What a typed part of a number looks like stored ("7700 900" is "7700900"): the text
// without its punctuation when it holds digits and nothing but what is written
// between them, else the text as typed.
QString storedNumberPart(const QString& typed);

// Every way a stored number (digits, perhaps a leading '+') can be written for the
// phone `typed` reaches, by the shared same-phone rule: international with '+' or "00",
// without either, and national with or without its trunk prefix. Only forms the rule
// itself takes for the same phone are given.
QStringList phoneForms(const QString& typed);

// The condition that finds the rows of `table` (an alias whose rows have USERID and
// SMSNUMBER) for the phone `typed` reaches: those of the users with that phone,
// however each was written, and those whose own number is a form of it. Fixed text
// with the values in `params`, so the server can use its indexes on both columns.
QString samePhoneCondition(db::Connection& connection, const QString& table, const QString& typed, db::Params& params);

} // namespace halvex::console
