#pragma once

#include "messages/message_states.h"
#include "console/console_store.h"

#include <QDateTime>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

namespace halvex::console {

// The statuses the Sent tab filters by: every one the engine writes.
inline const QStringList& kSentStatuses = kMessageStatuses;

// What the Sent tab shows: the messages that left the queue in a range of days
// (both included), narrowed by status, schedule and a text found in the user's name
// or the number.
struct SentFilter {
    QDate from, to;
    QString status;                  // empty: every status
    std::optional<Id> scheduleId;
    QString text;                    // empty: everyone
};

struct SentRow {
    Id queueId = 0;
    QDateTime finishedAt;            // when it left the queue: the time every row has
    QDateTime queuedAt, sentAt, deliveredAt;
    std::optional<Id> userId, scheduleId;
    QString userName;                // "First Last"; empty when the user is gone
    QString number, scheduleName, status, detail, text;
    int parts = 0;
};

// Where a page ends: the next page starts after this row.
struct SentPageKey {
    QDateTime finishedAt;
    Id queueId = 0;
};

// The chart's stacks: what arrived, what asked for a report that has not come, what
// went out with no report asked for (the engine writes "sent" only then; with reports
// on a message waits as "delivery pending"), and what never got there.
enum class SentOutcome { Delivered, Awaiting, Unreported, Failed };
SentOutcome sentOutcome(const QString& status);

struct DayCount {
    QDate day;
    int delivered = 0, awaiting = 0, unreported = 0, failed = 0;
    int total() const { return delivered + awaiting + unreported + failed; }
};

// What the Sent tab and the user editor read of SMSHISTORY. Rows come newest first,
// a page at a time, so that a history of a million rows opens as fast as a short one.
class HistoryStore {
public:
    explicit HistoryStore(db::Connection& connection) : connection_(connection) {}

    // Up to `limit` rows after `after` (or from the newest).
    std::vector<SentRow> page(const SentFilter& filter, const std::optional<SentPageKey>& after, int limit);
    // Every row the filter finds, handed over one at a time (the export).
    void forEach(const SentFilter& filter, const std::function<void(const SentRow&)>& take);
    // One entry per day of the range, empty days included.
    std::vector<DayCount> perDay(const SentFilter& filter);
    // The schedules that can be chosen: those there are, by name.
    std::vector<std::pair<Id, QString>> schedules();
    // A user's last messages, newest first.
    std::vector<SentRow> forUser(Id userId, int limit);

private:
    db::Connection& connection_;
};

} // namespace halvex::console
