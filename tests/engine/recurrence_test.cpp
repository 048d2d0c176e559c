/*
 * Two date rules are pinned down by tables of cases: whether a recurrence code and a reference
 * date make a given day a firing day, and whether a moment still lies before an end date. The
 * first table feeds a parameterised suite, so each row runs as a test of its own through one
 * shared body. The second is looped over inside a single test. Both rules get the current day or
 * time as an argument, so no result depends on the machine's clock, and no row depends on another.
 */
#include "engine_rules/recurrence.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace halvex::engine {
namespace {

// Rows fill this by position, and the two dates stand side by side: swapping them still compiles
// but tests something else. The name also becomes part of the test's name, so it must be unique
// and hold only letters, digits or underscores.
struct RecurrenceCase {
    const char* name;
    int code;
    QDate reference;
    QDate today;
    bool fires;
};

// GoogleTest finds this through the namespace of its argument, so it must stay beside the struct.
// Without it a failing row would be printed as raw bytes.
void PrintTo(const RecurrenceCase& c, std::ostream* out)
{
    *out << c.name;
}

class MatchesRecurrenceTest : public ::testing::TestWithParam<RecurrenceCase> {};

TEST_P(MatchesRecurrenceTest, FiresOnlyWhenTheReferencePatternFitsToday)
{
    const RecurrenceCase& c = GetParam();
    EXPECT_EQ(matchesRecurrence(c.code, c.reference, c.today), c.fires);
}

// 5 March 2004 is a Friday; 1 March 2004 a Monday.
const QDate friday5March2004(2004, 3, 5);
// A default-constructed QDate is null; the rows using it expect that a missing reference never
// fires, whatever the code.
const QDate noDate;

// Code 10 needs only a valid reference, 30 compares the weekday, 50 the day of the month, 70 month
// and day, and 90 the whole date. Thus 27 February 2004, a Friday, fires on Friday 5 March under
// 30 but not under 50, since 27 is not 5. Except under 90, a reference later than today still
// fires. A day the month lacks is skipped, not moved: the 31st fires neither on 30 April nor on 1
// May.
INSTANTIATE_TEST_SUITE_P(
    Codes, MatchesRecurrenceTest,
    ::testing::Values(
        RecurrenceCase{"DailyLongAgo", 10, QDate(1990, 7, 14), friday5March2004, true},
        RecurrenceCase{"DailyInFuture", 10, QDate(2030, 1, 1), friday5March2004, true},
        RecurrenceCase{"DailyWithoutDate", 10, noDate, friday5March2004, false},

        RecurrenceCase{"WeeklySameWeekdayEarlier", 30, QDate(2004, 2, 27), friday5March2004, true},
        RecurrenceCase{"WeeklySameWeekdayYearsAgo", 30, QDate(1999, 12, 31), friday5March2004, true},
        RecurrenceCase{"WeeklyNextMondayFiresThisMonday", 30, QDate(2004, 3, 8), QDate(2004, 3, 1), true},
        RecurrenceCase{"WeeklyOtherWeekday", 30, QDate(2004, 3, 4), friday5March2004, false},
        RecurrenceCase{"WeeklySameDayOfMonthOtherWeekday", 30, QDate(2004, 4, 5), friday5March2004, false},
        RecurrenceCase{"WeeklyWithoutDate", 30, noDate, friday5March2004, false},

        RecurrenceCase{"MonthlySameDayOtherMonthAndYear", 50, QDate(1999, 11, 5), friday5March2004, true},
        RecurrenceCase{"MonthlyInFuture", 50, QDate(2004, 6, 5), friday5March2004, true},
        RecurrenceCase{"MonthlyOtherDay", 50, QDate(2004, 3, 6), friday5March2004, false},
        RecurrenceCase{"MonthlySameWeekdayOtherDay", 50, QDate(2004, 2, 27), friday5March2004, false},
        RecurrenceCase{"Monthly31stIn31DayMonth", 50, QDate(2004, 1, 31), QDate(2004, 3, 31), true},
        RecurrenceCase{"Monthly31stNotOn30th", 50, QDate(2004, 1, 31), QDate(2004, 4, 30), false},
        RecurrenceCase{"Monthly31stNotOnFirst", 50, QDate(2004, 1, 31), QDate(2004, 5, 1), false},
        RecurrenceCase{"Monthly31stNotInFebruary", 50, QDate(2004, 1, 31), QDate(2004, 2, 29), false},
        RecurrenceCase{"MonthlyWithoutDate", 50, noDate, friday5March2004, false},

        RecurrenceCase{"YearlyBirthday", 70, QDate(1970, 3, 5), friday5March2004, true},
        RecurrenceCase{"YearlyInFuture", 70, QDate(2010, 3, 5), friday5March2004, true},
        RecurrenceCase{"YearlySameDayOtherMonth", 70, QDate(1970, 4, 5), friday5March2004, false},
        RecurrenceCase{"YearlySameMonthOtherDay", 70, QDate(1970, 3, 6), friday5March2004, false},
        RecurrenceCase{"YearlyLeapDayInLeapYear", 70, QDate(2000, 2, 29), QDate(2004, 2, 29), true},
        RecurrenceCase{"YearlyLeapDayNotOn28th", 70, QDate(2000, 2, 29), QDate(2003, 2, 28), false},
        RecurrenceCase{"YearlyLeapDayNotOnFirstOfMarch", 70, QDate(2000, 2, 29), QDate(2003, 3, 1), false},
        RecurrenceCase{"YearlyLeapDayNotInCenturyYear", 70, QDate(2000, 2, 29), QDate(2100, 2, 28), false},
        RecurrenceCase{"YearlyWithoutDate", 70, noDate, friday5March2004, false},

        RecurrenceCase{"OnceOnItsDate", 90, friday5March2004, friday5March2004, true},
        RecurrenceCase{"OnceNotAYearLater", 90, friday5March2004, QDate(2005, 3, 5), false},
        RecurrenceCase{"OnceNotAMonthLater", 90, friday5March2004, QDate(2004, 4, 5), false},
        RecurrenceCase{"OnceNotTheNextDay", 90, friday5March2004, QDate(2004, 3, 6), false},
        RecurrenceCase{"OnceNotTheDayBefore", 90, friday5March2004, QDate(2004, 3, 4), false},
        RecurrenceCase{"OnceWithoutDate", 90, noDate, friday5March2004, false},

        // The reference equals today, so any real code would fire.
        RecurrenceCase{"UnknownZero", 0, friday5March2004, friday5March2004, false},
        RecurrenceCase{"UnknownTwenty", 20, friday5March2004, friday5March2004, false},
        RecurrenceCase{"UnknownNextToDaily", 11, friday5March2004, friday5March2004, false},
        RecurrenceCase{"UnknownNextToOnce", 91, friday5March2004, friday5March2004, false},
        RecurrenceCase{"UnknownNegative", -1, friday5March2004, friday5March2004, false}),
    [](const ::testing::TestParamInfo<RecurrenceCase>& info) { return std::string(info.param.name); });

// The end date is exclusive: with an end of 6 March, 5 March at 23:59:59 still passes, while with
// an end of 5 March even 0:00 that day fails. A null end date gives false, so it does not mean
// "without end".
TEST(IsBeforeEndDateTest, TheEndDateItselfIsAlreadyTooLate)
{
    struct Case {
        const char* name;
        QDateTime now;
        QDate endDate;
        bool before;
    };
    const QDate today(2004, 3, 5);
    const Case cases[] = {
        {"EndsTomorrow", QDateTime(today, QTime(14, 30)), today.addDays(1), true},
        {"EndsTomorrowLastSecondToday", QDateTime(today, QTime(23, 59, 59)), today.addDays(1), true},
        {"EndsYearsAhead", QDateTime(today, QTime(14, 30)), QDate(2030, 1, 1), true},
        {"EndsToday", QDateTime(today, QTime(14, 30)), today, false},
        {"EndsTodayAtMidnight", QDateTime(today, QTime(0, 0)), today, false},
        {"EndedYesterday", QDateTime(today, QTime(14, 30)), today.addDays(-1), false},
        {"NoEndDate", QDateTime(today, QTime(14, 30)), QDate(), false},
    };
    for (const Case& c : cases) {
        // EXPECT_EQ lets the loop go on after a failure, so several rows can fail in one run; the
        // trace tells which.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isBeforeEndDate(c.now, c.endDate), c.before);
    }
}

}  // namespace
}  // namespace halvex::engine
