#pragma once

#include "common/db/database.h"
#include "common/sms/sms_parts.h"
#include "engine_rules/due_messages.h"

#include <QDateTime>
#include <QHash>
#include <QLocale>

#include <atomic>
#include <map>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace halvex::engine {

// One schedule due in one minute, as the engine will queue it.
struct UpcomingEntry {
    QDateTime minute;          // local wall-clock time: when the engine queues it
    QDateTime wallClock;       // the wall-clock minute it is due at, as UTC: earlier than `minute`
                               // for one the clocks skipped, caught up at the minute after them
    std::size_t schedule = 0;  // index into DryRun::schedules()
    int messages = 0;          // people addressed, less those opted out
    int optedOut = 0;
    int parts = 0;             // SMS parts of all the messages
    int largestParts = 0;
    int unicode = 0;           // messages that need UCS-2
    int minuteMessages = 0;    // the minute's messages up to and including these: what the queue holds
};

// One person's message of an entry: the text as the queue will hold it.
struct UpcomingMessage {
    std::int64_t userId = 0;
    QString name;
    QString number;
    QString text;
    sms::PartPlan plan;
    // On the opt-out list: shown, marked, with nothing composed; the engine sends none.
    bool optedOut = false;
};

// What dry runs read of the people (members, single users, the opt-out list), kept
// from one run to the next while the database's change counter (SEQ_PEOPLE_CHANGED,
// moved by every writer of those tables and of the schedules) stands still. Shared by
// the runs of one window, also across threads; a run that finds the counter moved,
// or no counter, reads afresh.
class PeopleCache {
public:
    // People are kept at most `keepFor`: a change whose commit became visible in the
    // instant after its commit moved the counter is seen within that time at the latest.
    explicit PeopleCache(std::chrono::milliseconds keepFor = std::chrono::minutes(1));
    ~PeopleCache();
    PeopleCache(const PeopleCache&) = delete;
    PeopleCache& operator=(const PeopleCache&) = delete;

    // How many runs have read the people from the database rather than from here.
    int freshReads() const { return freshReads_.load(); }

private:
    friend class DryRun;
    struct People;
    // The people read at counter `changes`: those kept, or a new empty set that
    // replaces them (always a new one without a counter).
    std::shared_ptr<People> at(std::optional<std::int64_t> changes);

    std::chrono::milliseconds keepFor_;
    std::mutex mutex_;
    std::shared_ptr<People> kept_;
    std::atomic<int> freshReads_{0};
};

// The tables a dry run reads people and their schedules from: each has a trigger
// `<table>_PEOPLE_CHANGED` that moves the counter.
const std::vector<QString>& peopleTables();
inline constexpr const char* kPeopleCommitTrigger = "PEOPLE_CHANGED_AT_COMMIT";

// The counter of changes to the people, or nullopt in a database that lacks it (or
// the commit trigger that makes it trustworthy).
std::optional<std::int64_t> peopleChanges(db::Transaction& tx);

// The engine's schedule run without the queue: what each minute of a span will send,
// by the same rule (forEachDue) and the same composer. It reads the database only, in
// one transaction, and keeps what it read so that a minute is expanded from memory.
class DryRun {
public:
    // With a `cache`, the people are read only when they changed since its last run.
    explicit DryRun(QLocale locale = QLocale::system(), std::shared_ptr<PeopleCache> cache = nullptr);
    ~DryRun();
    DryRun(const DryRun&) = delete;
    DryRun& operator=(const DryRun&) = delete;

    // Every minute from `from` up to, not including, `to` in which a schedule addresses
    // someone, in time order and, within a minute, in the engine's order. Once `stop`
    // is set (from another thread) the run ends after the minute at hand, with the
    // minutes worked out so far.
    std::vector<UpcomingEntry> run(db::Connection& connection, const QDateTime& from, const QDateTime& to,
                                   const std::atomic<bool>* stop = nullptr);

    // Each person's message of an entry of the last run, in queue order.
    std::vector<UpcomingMessage> messages(const UpcomingEntry& entry);

    const std::vector<ScheduleRow>& schedules() const { return schedules_; }
    // "Group Sales", "User Ann Lee"; an event schedule's target names its event too.
    QString targetOf(const ScheduleRow& schedule) const;

private:
    class Source;
    QLocale locale_;
    std::vector<ScheduleRow> schedules_;
    QHash<std::int64_t, QString> groupNames_;
    QHash<std::int64_t, QString> eventNames_;
    std::shared_ptr<PeopleCache> cache_;
    std::unique_ptr<Source> source_;
};

// The modem's rate, in messages a minute: from the median time between consecutive
// messages of the latest 2,000 sent (gaps under a minute), or `fallback` with fewer
// than two such gaps.
double measuredSendRate(db::Transaction& tx, double fallback = 120.0);

} // namespace halvex::engine
