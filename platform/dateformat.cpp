#include "platform/dateformat.h"

namespace halvex::platform {

namespace {

QString twoDigits(int number)
{
    return QStringLiteral("%1").arg(number, 2, 10, QLatin1Char('0'));
}

QString fourDigits(int number)
{
    return QStringLiteral("%1").arg(number, 4, 10, QLatin1Char('0'));
}

}  // namespace

QString formatDate(QDate date, DateStyle style, const QLocale& locale)
{
    if (!date.isValid())
        return QString();

    const QString day = twoDigits(date.day());
    const QString month = twoDigits(date.month());
    const QString year = fourDigits(date.year());
    const QChar separator = dateSeparator(locale);
    const QChar space = QLatin1Char(' ');

    switch (style) {
    case DateStyle::DayShortMonthYear:
        return day + space + locale.monthName(date.month(), QLocale::ShortFormat) + space + year;
    case DateStyle::DayLongMonthYear:
        return day + space + locale.monthName(date.month(), QLocale::LongFormat) + space + year;
    case DateStyle::DayMonthYear:
        return day + separator + month + separator + year;
    case DateStyle::MonthDayYear:
        return month + separator + day + separator + year;
    case DateStyle::Short:
        return locale.toString(date, QLocale::ShortFormat);
    }
    return QString();
}

QChar dateSeparator(const QLocale& locale)
{
    // Skip to the first field, then take the first punctuation after it.
    // Quotes (literal text), spaces and invisible marks such as the
    // right-to-left marks in Arabic formats are not separators.
    const QString format = locale.dateFormat(QLocale::ShortFormat);
    bool inField = false;
    for (const QChar ch : format) {
        if (ch.isLetter()) {
            inField = true;
        } else if (inField && ch != QLatin1Char('\'') && (ch.isPunct() || ch.isSymbol())) {
            return ch;
        }
    }
    return QLatin1Char('/');
}

QString yearMonth(QDate date)
{
    if (!date.isValid())
        return QString();
    return fourDigits(date.year()) + twoDigits(date.month());
}

QString typedDateFormat(const QLocale& locale)
{
    QString format = locale.dateFormat(QLocale::ShortFormat);
    if (!format.contains(QStringLiteral("yyyy")))
        format.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
    return format;
}

QDate readTypedDate(const QString& text, const QLocale& locale)
{
    const QString typed = text.trimmed();
    // QLocale reads field by field and refuses a day the month lacks, rather than
    // carrying it over into the next month.
    QDate date = locale.toDate(typed, typedDateFormat(locale));
    if (!date.isValid())
        date = locale.toDate(typed, QStringLiteral("dd MMM yyyy"));
    return date;
}

}  // namespace halvex::platform
