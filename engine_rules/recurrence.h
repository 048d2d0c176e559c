#pragma once

#include <QDate>
#include <QDateTime>

namespace halvex::engine {

// The codes of the SCHEDULEFREQ and DATETYPE tables.
namespace recurrence {
inline constexpr int Daily = 10;
inline constexpr int Weekly = 30;
inline constexpr int Monthly = 50;
inline constexpr int Yearly = 70;
inline constexpr int Once = 90;
}  // namespace recurrence

// Whether a schedule or personal date fires today. The reference date is a pattern,
// not a lower bound: a weekly reference next Monday already fires this Monday.
// A missing (invalid) reference never fires, whatever the code, and so does an
// unknown code, so a damaged row sends nothing rather than something every day.
bool matchesRecurrence(int code, QDate reference, QDate today);

// Whether a schedule ending on endDate may still run at the local moment now: the
// end date itself no longer counts. A missing end date counts as long past.
bool isBeforeEndDate(const QDateTime& now, QDate endDate);

}  // namespace halvex::engine
