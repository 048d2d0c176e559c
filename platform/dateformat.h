#pragma once

#include <QChar>
#include <QDate>
#include <QLocale>
#include <QString>

namespace halvex::platform {

// The date layouts offered for message placeholders and shown by the console.
enum class DateStyle {
    DayShortMonthYear,  // "05 Mar 2004"
    DayLongMonthYear,   // "05 March 2004"
    DayMonthYear,       // "05/03/2004", with the locale's separator
    MonthDayYear,       // "03/05/2004", with the locale's separator
    Short,              // the locale's own short date
};

// Day and month are always two digits and the year four, in ASCII digits;
// only month names, the separator and the Short style follow the locale.
// An invalid date gives an empty string.
QString formatDate(QDate date, DateStyle style, const QLocale& locale = QLocale::system());

// The punctuation between the fields of the locale's short date format
// ('.' for German, '/' for British English); '/' if it has none.
QChar dateSeparator(const QLocale& locale = QLocale::system());

// The locale's short date layout with the year in four digits ("dd/MM/yyyy"), which
// is how a person types a date: a two-digit year would be a guess.
QString typedDateFormat(const QLocale& locale = QLocale::system());
// A typed date read by that layout or as "05 Mar 2004"; an invalid QDate when the text
// is no date at all, or names one the calendar does not have ("31/02/1990"): it is
// never moved to a neighbouring date.
QDate readTypedDate(const QString& text, const QLocale& locale = QLocale::system());

// "yyyymm", e.g. "200403": names the monthly log file, so never localised.
QString yearMonth(QDate date);

}  // namespace halvex::platform
