#pragma once

#include <QString>

namespace halvex::sms {

// How a text travels to the handset.
enum class Coding {
    TextMode,  // one SMS of plain characters that GSM and IRA code alike, on one line: sent as typed
    Gsm7,      // PDU mode, GSM 7-bit default alphabet with its extension table
    Ucs2,      // PDU mode, UTF-16 code units
};

struct PartPlan {
    Coding coding = Coding::TextMode;
    int parts = 1;  // an empty text still takes one SMS
};

// Which coding a text needs and how many SMS it takes: 160 septets (an extension
// character counts two) or 70 UCS-2 units in one SMS; 153 septets or 67 units a part
// once a user data header makes it a concatenated SMS. A part never splits an escape
// sequence or a surrogate pair.
PartPlan planParts(const QString& text);

}  // namespace halvex::sms
