#pragma once

#include <QDateTime>

#include <chrono>
#include <mutex>

namespace halvex::platform {

// Source of the local wall-clock time. Passed in wherever "now" matters so
// tests can put the system at any moment.
class Clock {
public:
    virtual ~Clock() = default;
    virtual QDateTime now() const = 0;
};

class SystemClock final : public Clock {
public:
    QDateTime now() const override;
};

// A clock that only moves when told to. Safe to move from a test while the
// code under test reads it on another thread.
class FixedClock final : public Clock {
public:
    explicit FixedClock(QDateTime start);

    QDateTime now() const override;
    void set(QDateTime moment);
    void advance(std::chrono::seconds by);

private:
    mutable std::mutex mutex_;
    QDateTime now_;
};

}  // namespace halvex::platform
