#include "common/message_composer.h"

#include "platform/dateformat.h"

#include <algorithm>
#include <utility>

namespace halvex {

namespace {

constexpr qsizetype kQueueColumnLength = 255;

// Placeholders are a brace, two ASCII letters or digits and a brace. Letters are
// folded by hand: no character outside ASCII folds to the letters used here.
bool isPlaceholderAt(const QString& text, qsizetype at, char16_t first, char16_t second)
{
    auto fold = [](char16_t c) { return c >= u'a' && c <= u'z' ? char16_t(c - u'a' + u'A') : c; };
    return at + 3 < text.size() && text[at + 3] == u'}'
        && fold(text[at + 1].unicode()) == first && fold(text[at + 2].unicode()) == second;
}

// Replaces every {XY} (given upper case) in text. The result is built from the
// text as it was before this step, so the value is never searched for {XY} again.
// Most templates name few placeholders, so a step that finds nothing touches no memory.
// Returns false when text holds no brace at all: then no later step can match either.
bool replacePlaceholder(QString& text, char16_t first, char16_t second, const QString& value)
{
    qsizetype at = text.indexOf(u'{');
    if (at < 0)
        return false;
    while (at >= 0 && !isPlaceholderAt(text, at, first, second))
        at = text.indexOf(u'{', at + 1);
    if (at < 0)
        return true;

    QString result;
    result.reserve(text.size() + value.size());
    qsizetype copied = 0;
    while (at >= 0) {
        if (isPlaceholderAt(text, at, first, second)) {
            result.append(QStringView(text).sliced(copied, at - copied));
            result.append(value);
            copied = at + 4;
            at = text.indexOf(u'{', copied);
        } else {
            at = text.indexOf(u'{', at + 1);
        }
    }
    result.append(QStringView(text).sliced(copied));
    text = std::move(result);
    return true;
}

// Where to end a column of at most kQueueColumnLength UTF-16 units starting at from.
// A cut inside a surrogate pair would store half a character in each column (or drop
// one half), so the whole pair moves on to the next column instead.
qsizetype columnEnd(const QString& text, qsizetype from)
{
    const qsizetype end = std::min(text.size(), from + kQueueColumnLength);
    if (end < text.size() && end > from && text[end - 1].isHighSurrogate() && text[end].isLowSurrogate())
        return end - 1;
    return end;
}

}  // namespace

MessageComposer::MessageComposer(QDate today, const QLocale& locale)
    : shortMonthDate_(platform::formatDate(today, platform::DateStyle::DayShortMonthYear, locale)),
      longMonthDate_(platform::formatDate(today, platform::DateStyle::DayLongMonthYear, locale)),
      dayMonthDate_(platform::formatDate(today, platform::DateStyle::DayMonthYear, locale)),
      monthDayDate_(platform::formatDate(today, platform::DateStyle::MonthDayYear, locale))
{
}

QString MessageComposer::compose(const QString& messageTemplate, const UserFields& user) const
{
    QString text = messageTemplate;  // shared, not copied, until a placeholder is replaced
    const struct {
        char16_t first;
        char16_t second;
        const QString& value;
    } steps[] = {
        {u'L', u'N', user.lastName},   {u'F', u'N', user.firstName}, {u'T', u'T', user.title},
        {u'C', u'O', user.company},    {u'N', u'O', user.smsNumber}, {u'R', u'1', user.remarks1},
        {u'R', u'2', user.remarks2},   {u'R', u'3', user.remarks3},  {u'D', u'1', shortMonthDate_},
        {u'D', u'2', longMonthDate_},  {u'D', u'3', dayMonthDate_},  {u'D', u'4', monthDayDate_},
    };
    for (const auto& step : steps) {
        if (!replacePlaceholder(text, step.first, step.second, step.value))
            break;
    }
    return text;
}

QString composeMessage(const QString& messageTemplate, const UserFields& user, QDate today,
                       const QLocale& locale)
{
    return MessageComposer(today, locale).compose(messageTemplate, user);
}

QueueText splitForQueue(const QString& text)
{
    const qsizetype firstEnd = columnEnd(text, 0);
    const qsizetype secondEnd = columnEnd(text, firstEnd);
    return {text.first(firstEnd), text.sliced(firstEnd, secondEnd - firstEnd)};
}

}  // namespace halvex
