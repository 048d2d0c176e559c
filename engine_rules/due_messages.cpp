/*
 * Walks the source's schedules for one minute and tells the visitor about each person addressed,
 * either with a composed text or as opted out. A schedule set for this hour and minute takes one
 * of two paths: without an event its own start date decides once for everyone, with an event each
 * person's own date decides. Both paths end in the same step, which checks the opt-out list before
 * composing. Nothing is queued here: that is left to the visitor.
 */
#include "engine_rules/due_messages.h"

#include "engine_rules/recurrence.h"

namespace halvex::engine {

namespace {

class MinuteEvaluation {
public:
    MinuteEvaluation(DueSource& source, const QDateTime& minute, const MessageComposer& composer, DueVisitor& visitor)
        : source_(source), at_(minute), composer_(composer), visitor_(visitor) {}

    void plain(const ScheduleRow& schedule) {
        // A null recurrence becomes 0, which is no known code, so the schedule never fires. Both
        // date tests come before any read of people.
        if (!matchesRecurrence(int(schedule.recurrence.value_or(0)), schedule.startDate, at_.date())) return;
        if (!isBeforeEndDate(at_, schedule.endDate)) return;
        if (visitor_.takesWhole(schedule)) return;
        // A user takes precedence: when a group is set as well, its members are not visited.
        if (schedule.userId) {
            visitor_.addressingUser(schedule);
            if (auto user = source_.user(*schedule.userId, 0)) address(schedule, *user);
            return;
        }
        visitor_.addressingGroup(schedule);
        if (!schedule.groupId) return;
        for (const Recipient& member : source_.groupMembers(*schedule.groupId, 0)) address(schedule, member);
    }

    void event(const ScheduleRow& schedule) {
        const int code = int(schedule.recurrence.value_or(0));
        auto onEventDate = [&](const Recipient& user) {
            if (!user.eventDate) return;
            // With code 70 and a personal date of 14 May 1990, this fires every 14 May until the
            // schedule's end date is reached.
            if (matchesRecurrence(code, *user.eventDate, at_.date()) && isBeforeEndDate(at_, schedule.endDate))
                address(schedule, user);
        };
        visitor_.addressingEvent(schedule);
        if (schedule.userId) {
            visitor_.addressingUser(schedule);
            if (auto user = source_.user(*schedule.userId, schedule.eventId)) onEventDate(*user);
            return;
        }
        visitor_.addressingGroup(schedule);
        if (!schedule.groupId) return;
        for (const Recipient& member : source_.groupMembers(*schedule.groupId, schedule.eventId)) onEventDate(member);
    }

private:
    void address(const ScheduleRow& schedule, const Recipient& user) {
        // The list is read only once someone is addressed: most minutes address nobody.
        if (!optOuts_) optOuts_ = &source_.optOuts();
        if (optOuts_->contains(user.fields.smsNumber)) {
            visitor_.optedOut(schedule, user);
            return;
        }
        visitor_.due(schedule, user, composer_.compose(schedule.messageTemplate, user.fields));
    }

    DueSource& source_;
    // Held by reference like the other arguments, so an evaluation must not outlive the call that
    // made it.
    const QDateTime& at_;
    const MessageComposer& composer_;
    DueVisitor& visitor_;
    const OptOutList* optOuts_ = nullptr;
};

} // namespace

void forEachDue(DueSource& source, const QDateTime& minute, const MessageComposer& composer, DueVisitor& visitor) {
    MinuteEvaluation evaluation(source, minute, composer, visitor);
    for (const ScheduleRow& schedule : source.schedules()) {
        visitor.considering(schedule);
        if (schedule.hour != minute.time().hour() || schedule.minute != minute.time().minute()) continue;
        if (schedule.eventId <= 0)
            evaluation.plain(schedule);
        else
            evaluation.event(schedule);
    }
}

} // namespace halvex::engine
