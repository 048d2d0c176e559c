#pragma once

#include "common/db/database.h"

#include <QDate>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace halvex::console {

using Id = std::int64_t;

struct UserRow {
    Id id = 0;
    QString title, firstName, lastName, company, number, remarks1, remarks2, remarks3;
    QString groupNames;   // the user's groups joined by ", ", or "None"
    QDate optedOut;       // when the number was put on the opt-out list; invalid: it is not
};

struct GroupRow {
    Id id = 0;
    QString name;
    std::int64_t memberCount = 0;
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

// Every user's date for every event, looked up by both keys. Kept as one sorted
// array: half a million dates fill it far faster than a hash table, and a lookup is a
// binary search.
class DateValues {
public:
    struct Entry {
        quint64 key;
        QDate date;
    };
    static quint64 key(Id userId, Id eventId) { return (quint64(quint32(userId)) << 32) | quint32(eventId); }

    DateValues() = default;
    // Entries in any order, each key once, as the table's key keeps them.
    explicit DateValues(std::vector<Entry> entries);

    QDate find(Id userId, Id eventId) const;
    std::size_t size() const { return entries_.size(); }

private:
    std::vector<Entry> entries_;   // ascending by key, each key once
};

// "07:00"; an empty minute reads as 00.
QString scheduleTime(std::optional<std::int64_t> hour, std::optional<std::int64_t> minute);

enum class SearchColumn { FirstName, LastName, Company, Group };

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

    std::vector<UserRow> users() { return usersAndGroups().users; }
    std::vector<GroupRow> groups() { return usersAndGroups().groups; }
    std::vector<EventRow> events();
    DateValues dateValues();
    std::vector<ScheduleRow> schedules();

    // Users and groups read together, so that group names, memberships and member
    // counts agree.
    struct UsersAndGroups {
        std::vector<UserRow> users;
        std::vector<GroupRow> groups;
    };
    UsersAndGroups usersAndGroups();

    struct Lists {
        std::vector<UserRow> users;
        std::vector<GroupRow> groups;
        std::vector<EventRow> events;
        DateValues dates;
    };
    // Every list but the schedules. The dates are read on a second attachment, which
    // `side` gives (and may open) on the reading thread, while the rest is read on
    // this one: the server reads one while this process decodes the other.
    Lists lists(const std::function<db::Connection&()>& side);

    // Users that belong to at least one group.
    std::int64_t assignedUserCount();

    // The users whose chosen column contains `text`, compared without regard to case;
    // % and _ in the text keep their LIKE meaning.
    std::vector<Id> search(SearchColumn column, const QString& text);
    // The users search() would not find: when most users match, the server sends far
    // fewer rows this way. The group column has no such form (nullopt).
    std::optional<std::vector<Id>> searchMisses(SearchColumn column, const QString& text);
    // The same two with the table scanned in two halves at once: users below `splitAt`
    // on this attachment, the rest on the one `side` gives (opened on another thread).
    // The server then works with two threads; a keystroke's answer comes sooner.
    std::vector<Id> search(SearchColumn column, const QString& text, const std::function<db::Connection&()>& side,
                           Id splitAt);
    std::optional<std::vector<Id>> searchMisses(SearchColumn column, const QString& text,
                                                const std::function<db::Connection&()>& side, Id splitAt);

    // Each parent goes with its dependent rows in one transaction; one that fails is
    // left whole and reported, and the next is tried. A lost connection ends the
    // whole operation with the DbError.
    std::vector<DeletionFailure> deleteSchedules(const std::vector<Id>& ids);
    std::vector<DeletionFailure> deleteGroups(const std::vector<Id>& ids);
    std::vector<DeletionFailure> deleteUsers(const std::vector<Id>& ids);
    std::vector<DeletionFailure> deleteEvents(const std::vector<Id>& ids);

private:
    template <typename F>
    std::vector<DeletionFailure> deleteEach(const std::vector<Id>& ids, F&& statements);

    db::Connection& connection_;
};

} // namespace halvex::console
