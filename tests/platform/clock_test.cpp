/*
 * Checks the two clocks the program can be given. The fixed one must stand still until it is set
 * or advanced, and each advance must build on the one before. The system one must give the local
 * time of the moment at which it is asked.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace halvex::platform {
namespace {

using namespace std::chrono_literals;

QDateTime local(int year, int month, int day, int hour, int minute, int second)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

TEST(FixedClockTest, ReportsTheMomentItWasGivenUntilMoved)
{
    FixedClock clock(local(2004, 3, 5, 14, 30, 15));
    EXPECT_EQ(clock.now(), local(2004, 3, 5, 14, 30, 15));
    EXPECT_EQ(clock.now(), local(2004, 3, 5, 14, 30, 15));

    clock.set(local(1999, 12, 31, 23, 59, 59));
    EXPECT_EQ(clock.now(), local(1999, 12, 31, 23, 59, 59));
}

TEST(FixedClockTest, AdvanceCarriesIntoEveryField)
{
    struct Case {
        QDateTime from;
        std::chrono::seconds by;
        QDateTime to;
    };
    // A day after 28 February is 29 February in the leap year 2004 but 1 March in 2003. Two hours
    // after 23:00 on 31 December is 1:00 in the next year. The last case steps back over midnight.
    const Case cases[] = {
        {local(2004, 3, 5, 14, 30, 15), 0s, local(2004, 3, 5, 14, 30, 15)},
        {local(2004, 3, 5, 14, 30, 15), 45s, local(2004, 3, 5, 14, 31, 0)},
        {local(2004, 3, 5, 14, 59, 30), 1min, local(2004, 3, 5, 15, 0, 30)},
        {local(2004, 3, 5, 23, 59, 59), 1s, local(2004, 3, 6, 0, 0, 0)},
        {local(2004, 2, 28, 12, 0, 0), 24h, local(2004, 2, 29, 12, 0, 0)},
        {local(2003, 2, 28, 12, 0, 0), 24h, local(2003, 3, 1, 12, 0, 0)},
        {local(2003, 12, 31, 23, 0, 0), 2h, local(2004, 1, 1, 1, 0, 0)},
        {local(2004, 3, 5, 0, 0, 0), -1s, local(2004, 3, 4, 23, 59, 59)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from.toString(Qt::ISODate).toStdString() + " + " + std::to_string(c.by.count()) + "s");
        FixedClock clock(c.from);
        clock.advance(c.by);
        EXPECT_EQ(clock.now(), c.to);
    }
}

TEST(FixedClockTest, AdvancesAccumulate)
{
    FixedClock clock(local(2004, 3, 5, 10, 0, 0));
    clock.advance(30min);
    clock.advance(30min);
    clock.advance(1s);
    EXPECT_EQ(clock.now(), local(2004, 3, 5, 11, 0, 1));
}

TEST(SystemClockTest, ReportsTheCurrentLocalTime)
{
    const std::unique_ptr<Clock> clock = std::make_unique<SystemClock>();
    // The order of the three readings matters: the clock's own lies between two taken directly, so
    // it must fall within them however slow the machine is.
    const QDateTime before = QDateTime::currentDateTime();
    const QDateTime now = clock->now();
    const QDateTime after = QDateTime::currentDateTime();

    // The wall-clock fields must be the local ones, not UTC's.
    EXPECT_EQ(now.date(), now.toLocalTime().date());
    EXPECT_EQ(now.time(), now.toLocalTime().time());
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
}

}  // namespace
}  // namespace halvex::platform
