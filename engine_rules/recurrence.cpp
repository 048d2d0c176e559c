#include "engine_rules/recurrence.h"

namespace halvex::engine {

bool matchesRecurrence(int code, QDate reference, QDate today)
{
    if (!reference.isValid())
        return false;

    switch (code) {
    case recurrence::Daily:
        return true;
    case recurrence::Weekly:
        return reference.dayOfWeek() == today.dayOfWeek();
    case recurrence::Monthly:
        return reference.day() == today.day();
    case recurrence::Yearly:
        return reference.day() == today.day() && reference.month() == today.month();
    case recurrence::Once:
        return reference == today;
    default:
        return false;
    }
}

bool isBeforeEndDate(const QDateTime& now, QDate endDate)
{
    // Comparing calendar dates rather than building the end date's midnight keeps
    // this right on days where a clock change skips or repeats midnight.
    if (!endDate.isValid() || !now.isValid())
        return false;
    return now.date() < endDate;
}

}  // namespace halvex::engine
