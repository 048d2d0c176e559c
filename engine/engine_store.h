#pragma once

#include "common/db/database.h"
#include "engine/message_composer.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace halvex::engine {

// One SCHEDULES row as a schedule run reads it.
struct ScheduleRow {
    std::int64_t id = 0;
    QString name;
    int hour = 0;
    int minute = 0;
    std::int64_t eventId = 0;                   // 0 or less: a plain schedule
    std::optional<std::int64_t> recurrence;
    QDate startDate;                            // invalid when NULL
    QDate endDate;                              // invalid when NULL
    QString messageTemplate;                    // empty when NULL
    std::optional<std::int64_t> userId;
    std::optional<std::int64_t> groupId;
};

// A user a schedule addresses, with what composing the message needs. For event
// schedules `eventDate` is the user's date for the event: nullopt when the user has
// no date row, an invalid QDate when the row holds NULL.
struct Recipient {
    std::int64_t userId = 0;
    UserFields fields;
    std::optional<QDate> eventDate;
};

// A composed message on its way into the queue.
struct QueueRow {
    QString number;
    QString part1;
    QString part2;   // empty is stored as NULL
};

// A message waiting in the queue.
struct QueuedMessage {
    std::int64_t queueId = 0;
    QString number;
    QString text;    // both halves joined as stored
};

// Every statement the engine sends to the database. Reads take the caller's
// transaction so that one minute's evaluation sees one state of the tables.
class EngineStore {
public:
    explicit EngineStore(db::Connection& connection) : db_(connection) {}

    std::vector<ScheduleRow> schedules(db::Transaction& tx);
    std::optional<Recipient> user(db::Transaction& tx, std::int64_t userId, std::int64_t eventId = 0);
    // Members of a group that still exist as users, in key order; one query for the
    // whole group. With an event, each carries the member's date for it.
    std::vector<Recipient> groupMembers(db::Transaction& tx, std::int64_t groupId, std::int64_t eventId = 0);

    // Inserts the rows; a row the database refuses is skipped. Returns how many were.
    std::size_t enqueue(db::Transaction& tx, const std::vector<QueueRow>& rows);

    std::optional<QDateTime> lastEvaluatedMinute(db::Transaction& tx);
    void setLastEvaluatedMinute(db::Transaction& tx, const QDateTime& minute);

    std::vector<QueuedMessage> queue();
    // Removes a sent message at once, in a transaction of its own.
    void dequeue(std::int64_t queueId);

    // True when another engine is attached to this database (the process name
    // identifies engines; the older attachment wins, so two engines started at the
    // same moment do not both give way).
    bool anotherEngineAttached(const QString& processName);

    db::Connection& connection() { return db_; }

private:
    db::Connection& db_;
};

} // namespace halvex::engine
