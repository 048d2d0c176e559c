#pragma once

#include "engine_rules/schedule_source.h"

#include <QDateTime>

namespace halvex::engine {

// What evaluating a minute reads. The engine reads from the database in the minute's
// transaction; the dry run keeps what it read for the next minutes of its span.
class DueSource {
public:
    virtual ~DueSource() = default;
    // The schedules in key order. A source may leave out those not set for the
    // minute's hour and minute: they are never due in it.
    virtual const std::vector<ScheduleRow>& schedules() = 0;
    virtual std::optional<Recipient> user(std::int64_t userId, std::int64_t eventId) = 0;
    virtual const std::vector<Recipient>& groupMembers(std::int64_t groupId, std::int64_t eventId) = 0;
    // Asked for only once the minute addresses someone.
    virtual const OptOutList& optOuts() = 0;
};

// Hears, in order, what evaluating a minute finds.
class DueVisitor {
public:
    virtual ~DueVisitor() = default;
    // Every schedule the source lists, due or not.
    virtual void considering(const ScheduleRow&) {}
    // A schedule at this hour and minute whose dates let it run now, before its people.
    virtual void addressingEvent(const ScheduleRow&) {}
    // A plain schedule whose dates let it run now, before anything about its people is
    // read: true when the visitor already knows what they get and takes the schedule
    // whole, so that none of them is visited. The dry run knows it from an earlier day
    // for a schedule whose texts name no date.
    virtual bool takesWhole(const ScheduleRow&) { return false; }
    virtual void addressingUser(const ScheduleRow&) {}
    virtual void addressingGroup(const ScheduleRow&) {}
    // Someone addressed whose number is on the opt-out list: no text is composed.
    virtual void optedOut(const ScheduleRow&, const Recipient&) {}
    virtual void due(const ScheduleRow& schedule, const Recipient& recipient, const QString& text) = 0;
};

// The one rule for what a minute sends: each due schedule's people, each with their
// filled text, in the order the engine queues them. `minute` is local wall-clock time;
// `composer` is made for its date.
void forEachDue(DueSource& source, const QDateTime& minute, const MessageComposer& composer, DueVisitor& visitor);

} // namespace halvex::engine
