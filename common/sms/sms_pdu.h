#pragma once

#include "common/sms/sms_parts.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <vector>

namespace halvex::sms {

// How a text is coded and cut into SMS, and the SMS-SUBMIT PDUs that carry it
// (3GPP TS 23.038 and 23.040). Pure functions: the engine sends what they build,
// the console counts parts with them.

inline constexpr int kSingleSeptets = 160;
inline constexpr int kPartSeptets = 153;   // 160 less the 7 septets of the concatenation header
inline constexpr int kSingleUnits = 70;
inline constexpr int kPartUnits = 67;      // 70 less the 3 units of the concatenation header

// The septets of a text in the GSM 7-bit default alphabet, an extension character
// as the escape (27) and its code; nullopt when a character is in neither table.
std::optional<QByteArray> toGsmSeptets(QStringView text);

// Whether a modem in text mode passes the text on unchanged: every character has
// the same code in the GSM alphabet and in IRA (ASCII), and there is no line end. A
// modem in text mode answers a CR inside the text with a new prompt, and lines of
// the text would be read as lines of its answer.
bool isTextModeSafe(QStringView text);

// Septets packed 7 bits each, least significant first. `fillBits` zero bits come
// first, to align the text after a user data header on a septet boundary.
QByteArray packSeptets(const QByteArray& septets, int fillBits = 0);

// The first `count` septets of packed octets (as packSeptets packs them); fewer when
// the octets run out.
QByteArray unpackSeptets(const QByteArray& packed, int count);

// The text of septets in the GSM default alphabet and its extension table. An escape
// before a code the extension table lacks stands for nothing: the code is read from
// the default alphabet.
QString fromGsmSeptets(const QByteArray& septets);

// The text of each SMS a text is sent as. One piece for a text that fits one SMS
// (an empty text too); otherwise pieces of at most 153 septets or 67 UCS-2 units,
// never splitting an escape sequence or a surrogate pair.
QStringList splitParts(const QString& text, Coding coding);

// Concatenated SMS: the parts of one text share a reference; sequence counts from 1.
struct Concatenation {
    int reference = 0;   // 0..255 in what this system sends; received ones may use 16 bits
    int total = 1;
    int sequence = 1;
};

struct SubmitPdu {
    QByteArray hex;      // upper-case hex of the whole PDU, service centre octet included
    int tpduLength = 0;  // octets after the service centre address: the AT+CMGS parameter
};

// One SMS-SUBMIT: the modem's own service centre, no validity period, message
// reference left to the modem, the number as international ("+") or unknown type,
// `coding` Gsm7 or Ucs2 (TextMode is taken as Gsm7). `statusReport` asks the
// network for a status report once the message is delivered or given up (TP-SRR).
SubmitPdu buildSubmitPdu(const QString& number, const QString& partText, Coding coding,
                         std::optional<Concatenation> concatenation = std::nullopt,
                         bool statusReport = false);

// Every PDU of a text, in order. `reference` identifies the parts of a
// concatenated text; it must stay the same when a text is resumed part-way.
std::vector<SubmitPdu> submitPdus(const QString& number, const QString& text, int reference,
                                  bool statusReport = false);

} // namespace halvex::sms
