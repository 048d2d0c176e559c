#pragma once

#include "console/dialogs/dialog_rules.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <vector>

namespace halvex::db { class Connection; }

namespace halvex::console::dialogs {

// A save the operator can put right: the text says what is wrong, `field` names the
// control to go back to (empty when none).
class SaveRefused : public std::runtime_error {
public:
    SaveRefused(const QString& message, QString field = {})
        : std::runtime_error(message.toStdString()), field_(std::move(field)) {}
    QString text() const { return QString::fromStdString(what()); }
    const QString& field() const { return field_; }

private:
    QString field_;
};

struct NamedId {
    std::int64_t id = 0;
    QString name;
};

// ---- users ----------------------------------------------------------------------

struct UserRecord {
    QString title;  // as stored (three characters at most)
    QString firstName;
    QString lastName;
    QString company;
    QString smsNumber;
    QString remarks1;
    QString remarks2;
    QString remarks3;
};

struct EventDate {
    std::int64_t eventId = 0;
    QString eventName;
    QDate date;  // invalid: the user has no date for the event
};

// Names the first required field that is empty or a number that cannot be stored;
// the field is the control's objectName. Normalises the number in place.
void checkUser(UserRecord& user);

class UserStore {
public:
    explicit UserStore(db::Connection& connection) : db_(connection) {}

    std::vector<NamedId> groups();
    // Nothing when no such user exists (any more).
    std::optional<UserRecord> load(std::int64_t userId, std::vector<std::int64_t>* groupIds = nullptr);
    // One row per event, with the user's date when there is one; for a new user
    // (no id) every date is empty.
    std::vector<EventDate> dates(std::optional<std::int64_t> userId);

    // Writes the user, the memberships and the changed dates in one transaction and
    // returns the user's key (a new one comes back from the insert). Nothing is
    // written when anything fails: SaveRefused for input, db::DbError for the server.
    std::int64_t save(std::optional<std::int64_t> userId, UserRecord user, const std::vector<std::int64_t>& groupIds,
                      const std::map<std::int64_t, QDate>& dateChanges);

    // The opt-out that reaches `number`, if any: since when, and the text that asked
    // for it when the message is still there.
    struct OptOut {
        QDateTime since;
        QString words;
    };
    std::optional<OptOut> optOut(const QString& number);
    // Takes every opt-out that reaches `number` off the list, in one transaction;
    // returns how many there were.
    int clearOptOut(const QString& number);

    // The user's last messages, newest first.
    struct SentMessage {
        QDateTime time;   // when it left the queue
        QString status;
        QString text;
    };
    std::vector<SentMessage> recentMessages(std::int64_t userId, int limit = 50);

private:
    db::Connection& db_;
};

// ---- groups ---------------------------------------------------------------------

class GroupStore {
public:
    explicit GroupStore(db::Connection& connection) : db_(connection) {}
    std::optional<QString> name(std::int64_t groupId);
    std::int64_t save(std::optional<std::int64_t> groupId, const QString& name);

private:
    db::Connection& db_;
};

// ---- membership -----------------------------------------------------------------

struct MemberEntry {
    std::int64_t userId = 0;
    QString text;  // title, names and the user's groups as the list shows them
    bool wasMember = false;
};

struct Membership {
    QString groupName;
    std::vector<MemberEntry> entries;
};

// "Title First Last (Group A, Group B)", or "(None)" for a user in no group.
QString memberEntryText(const QString& title, const QString& firstName, const QString& lastName,
                        const QStringList& groupNames);

class MembershipStore {
public:
    explicit MembershipStore(db::Connection& connection) : db_(connection) {}
    // Every user with their groups, read with one query for all memberships.
    Membership load(std::int64_t groupId);
    void apply(std::int64_t groupId, const MembershipChange& change);

private:
    db::Connection& db_;
};

// ---- schedules ------------------------------------------------------------------

struct ScheduleRecord {
    QString name;
    QDate startDate;
    std::optional<std::int64_t> eventId;
    std::optional<std::int64_t> recurrence;
    QDate endDate;
    std::optional<int> hour;
    std::optional<int> minute;
    QString message;
    std::optional<std::int64_t> groupId;
    std::optional<std::int64_t> userId;
};

struct EventChoice {
    std::int64_t id = 0;
    QString name;
    std::optional<std::int64_t> type;
};

struct ScheduleLists {
    std::vector<NamedId> groups;
    std::vector<NamedId> users;  // name: first and last name
    std::vector<NamedId> frequencies;
    std::vector<EventChoice> events;
};

class ScheduleStore {
public:
    explicit ScheduleStore(db::Connection& connection) : db_(connection) {}
    ScheduleLists lists();
    std::optional<ScheduleRecord> load(std::int64_t scheduleId);
    // The first user the schedule would address, for the message preview.
    std::optional<UserRecord> sampleUser(const ScheduleRecord& schedule);
    // Everyone the schedule's target addresses, as the engine reads them, less those on
    // the opt-out list.
    std::vector<UserFields> addressed(const ScheduleRecord& schedule);
    std::int64_t save(std::optional<std::int64_t> scheduleId, const ScheduleRecord& schedule);

private:
    db::Connection& db_;
};

// ---- events ---------------------------------------------------------------------

struct EventRecord {
    QString name;
    std::optional<std::int64_t> type;
};

class EventStore {
public:
    explicit EventStore(db::Connection& connection) : db_(connection) {}
    std::vector<NamedId> types();
    std::optional<EventRecord> load(std::int64_t eventId);
    // Refuses a name that clashes (SaveRefused); returns the event's key.
    std::int64_t save(std::optional<std::int64_t> eventId, const EventRecord& event);

private:
    db::Connection& db_;
};

}  // namespace halvex::console::dialogs
