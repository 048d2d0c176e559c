#pragma once

#include "common/sms/sms_parts.h"

#include <QString>

#include <vector>

namespace halvex::sms {

// A character that makes a text cost more than its plain form would: it is outside
// the GSM alphabet (the whole text goes as UCS-2, 70 characters an SMS instead of
// 160) or in its extension table (two septets each).
struct CostlyCharacter {
    int position = 0;        // in UTF-16 units of the text
    QString character;       // a surrogate pair stays whole
    bool replaceable = false;
    QString replacement;     // the plain character that says the same (empty: dropped)
    bool needsUnicode = false;
};

// Why `text` costs what it does. Typography that phones show alike (dashes, curly
// quotes, ellipsis, unusual blanks) has a plain replacement; a letter never does: it
// belongs to the person's own script, and changing it would change their name.
struct TextCost {
    PartPlan plan;
    std::vector<CostlyCharacter> characters;   // empty when nothing could be cheaper
    QString plain;                             // the text with those replaced that can be
    PartPlan plainPlan;                        // what the plain text takes
};

TextCost textCost(const QString& text);

}  // namespace halvex::sms
