#pragma once

#include <QString>

namespace halvex {

// Whether a name is written in Chinese, Japanese or Korean, where the family name
// comes first and no blank stands between the names.
inline bool isEastAsianName(const QString& name) {
    for (const QChar c : name) {
        switch (c.script()) {
        case QChar::Script_Han:
        case QChar::Script_Hiragana:
        case QChar::Script_Katakana:
        case QChar::Script_Hangul:
        case QChar::Script_Bopomofo: return true;
        default: break;
        }
    }
    return false;
}

// A person's whole name as it is read: "Ann Smith", but "王小明" for family name 王 and
// given name 小明.
inline QString personName(const QString& firstName, const QString& lastName) {
    const QString first = firstName.trimmed();
    const QString last = lastName.trimmed();
    if (isEastAsianName(first) || isEastAsianName(last)) return last + first;
    return (first + u' ' + last).trimmed();
}

} // namespace halvex
