#pragma once

#include "common/db/database.h"
#include "common/message_composer.h"
#include "messages/opt_out.h"

#include <QDate>
#include <QString>

#include <cstdint>
#include <map>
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

// The reads that decide what a minute sends: the schedules, the people they address
// and the opt-out list. The engine reads them for each minute it queues; the console's
// dry run reads them once for a span of minutes. Reads take the caller's transaction so
// that one evaluation sees one state of the tables.
class ScheduleReader {
public:
    std::vector<ScheduleRow> schedules(db::Transaction& tx) const;
    std::optional<Recipient> user(db::Transaction& tx, std::int64_t userId, std::int64_t eventId = 0) const;
    // Members of a group that still exist as users, in key order; one query for the
    // whole group. With an event, each carries the member's date for it.
    std::vector<Recipient> groupMembers(db::Transaction& tx, std::int64_t groupId, std::int64_t eventId = 0) const;
    // Every number on the opt-out list.
    OptOutList optOuts(db::Transaction& tx) const;

    // For reading many minutes at once: what groupMembers() and user() give, for every
    // group and every single user the schedules of `eventId` (0: the plain schedules)
    // address, in one query each, members in key order. A group without a member is
    // not in the map.
    std::map<std::int64_t, std::vector<Recipient>> scheduledGroupMembers(db::Transaction& tx,
                                                                         std::int64_t eventId) const;
    std::map<std::int64_t, Recipient> scheduledUsers(db::Transaction& tx, std::int64_t eventId) const;
};

} // namespace halvex::engine
