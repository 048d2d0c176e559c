/*
 * Checks how dates become text and how typed text becomes a date again, each time for a stated
 * locale. Two table-driven suites run one assertion per row, the first over formatDate and the
 * second over dateSeparator. The plain tests after them cover the locale's separator inside
 * numeric styles, the year-month form and the reading of typed dates. They share the locale and
 * date constants declared at namespace level, so a row names its locale outright instead of
 * relying on the machine's default.
 */
#include "platform/dateformat.h"

#include <gtest/gtest.h>

#include <ostream>

namespace halvex::platform {
namespace {

const QLocale british(QLocale::English, QLocale::UnitedKingdom);
const QLocale american(QLocale::English, QLocale::UnitedStates);
const QLocale german(QLocale::German, QLocale::Germany);

// One row of the table: the inputs to formatDate and the text it must give. The name becomes the
// last part of the test's name, so GoogleTest needs it to be unique in the suite and made of
// letters, digits and underscores.
struct FormatCase {
    const char* name;
    QLocale locale;
    QDate date;
    DateStyle style;
    const char* expected;  // UTF-8
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter. Without
// it, a row would show up as a dump of its bytes.
void PrintTo(const FormatCase& c, std::ostream* out)
{
    *out << c.name;
}

class FormatDateTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FormatDateTest, MatchesTheRegionalStyle)
{
    const FormatCase& c = GetParam();
    EXPECT_EQ(formatDate(c.date, c.style, c.locale), QString::fromUtf8(c.expected));
}

// Day 5 of month 3 tells day from month; single digits show the padding.
const QDate march5(2004, 3, 5);
// Both fields have two digits, so padding plays no part, and 23 cannot pass for a month if the
// order is swapped.
const QDate november23(2004, 11, 23);

// Short follows the locale's own pattern, while the other styles fix order and width and take only
// separator and month names from the locale. For 5 March 2004 the American DayMonthYear gives
// 05/03/2004, but Short gives 3/5/04. An invalid date gives empty text, and the year 987 is padded
// to 0987.
INSTANTIATE_TEST_SUITE_P(
    Styles, FormatDateTest,
    ::testing::Values(
        FormatCase{"GbShortMonth", british, march5, DateStyle::DayShortMonthYear, "05 Mar 2004"},
        FormatCase{"GbLongMonth", british, march5, DateStyle::DayLongMonthYear, "05 March 2004"},
        FormatCase{"GbDayMonth", british, march5, DateStyle::DayMonthYear, "05/03/2004"},
        FormatCase{"GbMonthDay", british, march5, DateStyle::MonthDayYear, "03/05/2004"},
        FormatCase{"GbShort", british, march5, DateStyle::Short, "05/03/2004"},
        FormatCase{"GbTwoDigitFields", british, november23, DateStyle::DayMonthYear, "23/11/2004"},

        FormatCase{"UsShortMonth", american, march5, DateStyle::DayShortMonthYear, "05 Mar 2004"},
        FormatCase{"UsLongMonth", american, november23, DateStyle::DayLongMonthYear, "23 November 2004"},
        FormatCase{"UsDayMonth", american, march5, DateStyle::DayMonthYear, "05/03/2004"},
        FormatCase{"UsMonthDay", american, march5, DateStyle::MonthDayYear, "03/05/2004"},
        FormatCase{"UsShort", american, march5, DateStyle::Short, "3/5/04"},

        FormatCase{"DeShortMonth", german, march5, DateStyle::DayShortMonthYear, "05 März 2004"},
        FormatCase{"DeLongMonth", german, QDate(2004, 5, 1), DateStyle::DayLongMonthYear, "01 Mai 2004"},
        FormatCase{"DeDayMonth", german, march5, DateStyle::DayMonthYear, "05.03.2004"},
        FormatCase{"DeMonthDay", german, march5, DateStyle::MonthDayYear, "03.05.2004"},
        FormatCase{"DeShort", german, march5, DateStyle::Short, "05.03.04"},

        FormatCase{"EarlyYearPadded", british, QDate(987, 1, 2), DateStyle::DayMonthYear, "02/01/0987"},
        FormatCase{"InvalidDate", british, QDate(), DateStyle::DayMonthYear, ""},
        FormatCase{"InvalidDateShort", british, QDate(), DateStyle::Short, ""}),
    [](const ::testing::TestParamInfo<FormatCase>& info) { return std::string(info.param.name); });

struct SeparatorCase {
    const char* name;
    QLocale locale;
    char16_t expected;
};

void PrintTo(const SeparatorCase& c, std::ostream* out)
{
    *out << c.name;
}

class DateSeparatorTest : public ::testing::TestWithParam<SeparatorCase> {};

// The short format is added to the failure message because the expected character is derived from
// that pattern, which comes from Qt's locale data.
TEST_P(DateSeparatorTest, ComesFromTheShortDateFormat)
{
    EXPECT_EQ(dateSeparator(GetParam().locale), QChar(GetParam().expected))
        << GetParam().locale.dateFormat(QLocale::ShortFormat).toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Locales, DateSeparatorTest,
    ::testing::Values(
        SeparatorCase{"British", british, u'/'},
        SeparatorCase{"American", american, u'/'},
        SeparatorCase{"German", german, u'.'},
        SeparatorCase{"Dutch", QLocale(QLocale::Dutch, QLocale::Netherlands), u'-'},
        // "yy. M. d.": the space after the dot is not the separator.
        SeparatorCase{"Korean", QLocale(QLocale::Korean, QLocale::SouthKorea), u'.'},
        // Right-to-left marks sit before each slash.
        SeparatorCase{"Arabic", QLocale(QLocale::Arabic, QLocale::Egypt), u'/'},
        // "d MMM yyyy" has no punctuation at all.
        SeparatorCase{"NoPunctuation", QLocale::c(), u'/'}),
    [](const ::testing::TestParamInfo<SeparatorCase>& info) { return std::string(info.param.name); });

TEST(DateFormatTest, NumericStylesUseTheLocaleSeparator)
{
    const QLocale dutch(QLocale::Dutch, QLocale::Netherlands);
    EXPECT_EQ(formatDate(march5, DateStyle::DayMonthYear, dutch), QStringLiteral("05-03-2004"));
    // The expected text has plain ASCII digits and slashes, so neither the locale's own digits nor
    // its direction marks may get into it.
    EXPECT_EQ(formatDate(march5, DateStyle::DayMonthYear, QLocale(QLocale::Arabic, QLocale::Egypt)),
              QStringLiteral("05/03/2004"));
}

TEST(DateFormatTest, YearMonthNamesTheMonthlyLog)
{
    // Four digits of year and two of month, so March 2004 gives 200403 and the texts sort in date
    // order.
    EXPECT_EQ(yearMonth(march5), QStringLiteral("200403"));
    EXPECT_EQ(yearMonth(november23), QStringLiteral("200411"));
    EXPECT_EQ(yearMonth(QDate(1999, 12, 31)), QStringLiteral("199912"));
    EXPECT_EQ(yearMonth(QDate()), QString());
}

// The locale decides which number is the day: 03/05/2004 is 5 March when read as American. Blanks
// around the text are dropped and unpadded fields are accepted, but another locale's separator is
// refused, as with 05-03-2004 for British.
TEST(DateFormatTest, TypedDatesAreReadInTheRegionalLayoutAndNeverMoved)
{
    struct Case {
        const char* typed;
        const QLocale* locale;
        QDate expected;   // invalid: refused
    };
    const Case cases[] = {
        {"05/03/2004", &british, march5},
        {" 05/03/2004 ", &british, march5},
        {"03/05/2004", &american, march5},
        {"3/5/2004", &american, march5},
        {"05.03.2004", &german, march5},
        {"05 Mar 2004", &british, march5},
        {"29/02/2004", &british, QDate(2004, 2, 29)},
        {"31/02/1990", &british, QDate()},   // not 2 or 3 March
        {"29/02/2003", &british, QDate()},
        {"31/04/2004", &british, QDate()},
        {"13/13/2004", &british, QDate()},
        {"05/03/04", &british, QDate()},     // a two-digit year is a guess
        {"05-03-2004", &british, QDate()},
        {"tomorrow", &british, QDate()},
        {"", &british, QDate()},
    };
    for (const Case& c : cases)
        EXPECT_EQ(readTypedDate(QString::fromUtf8(c.typed), *c.locale), c.expected) << c.typed;
    EXPECT_EQ(typedDateFormat(british), QStringLiteral("dd/MM/yyyy"));
    // Month and day are unpadded as in the American short style, but the year has four digits, in
    // line with the refusal of two-digit years.
    EXPECT_EQ(typedDateFormat(american), QStringLiteral("M/d/yyyy"));
}

}  // namespace
}  // namespace halvex::platform
