/*
 * Tells the local time, either from the system or from a stored moment that is set or advanced by
 * hand, under a mutex shared with its readers.
 */
#include "platform/clock.h"

#include <utility>

namespace halvex::platform {

QDateTime SystemClock::now() const
{
    return QDateTime::currentDateTime();
}

FixedClock::FixedClock(QDateTime start) : now_(std::move(start)) {}

QDateTime FixedClock::now() const
{
    std::lock_guard lock(mutex_);
    return now_;
}

void FixedClock::set(QDateTime moment)
{
    std::lock_guard lock(mutex_);
    now_ = std::move(moment);
}

void FixedClock::advance(std::chrono::seconds by)
{
    std::lock_guard lock(mutex_);
    now_ = now_.addSecs(by.count());
}

}  // namespace halvex::platform
