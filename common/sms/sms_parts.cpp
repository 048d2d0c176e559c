#include "common/sms/sms_parts.h"

namespace halvex::sms {

namespace {

constexpr int kSingleSeptets = 160;
constexpr int kPartSeptets = 153;
constexpr int kSingleUnits = 70;
constexpr int kPartUnits = 67;

// The GSM 7-bit default alphabet (3GPP TS 23.038), in code order.
constexpr char16_t kDefaultAlphabet[128] = {
    u'@', u'£', u'$', u'¥', u'è', u'é', u'ù', u'ì', u'ò', u'Ç', u'\n', u'Ø', u'ø', u'\r', u'Å', u'å',
    u'Δ', u'_', u'Φ', u'Γ', u'Λ', u'Ω', u'Π', u'Ψ', u'Σ', u'Θ', u'Ξ', 0x1B, u'Æ', u'æ', u'ß', u'É',
    u' ', u'!', u'"', u'#', u'¤', u'%', u'&', u'\'', u'(', u')', u'*', u'+', u',', u'-', u'.', u'/',
    u'0', u'1', u'2', u'3', u'4', u'5', u'6', u'7', u'8', u'9', u':', u';', u'<', u'=', u'>', u'?',
    u'¡', u'A', u'B', u'C', u'D', u'E', u'F', u'G', u'H', u'I', u'J', u'K', u'L', u'M', u'N', u'O',
    u'P', u'Q', u'R', u'S', u'T', u'U', u'V', u'W', u'X', u'Y', u'Z', u'Ä', u'Ö', u'Ñ', u'Ü', u'§',
    u'¿', u'a', u'b', u'c', u'd', u'e', u'f', u'g', u'h', u'i', u'j', u'k', u'l', u'm', u'n', u'o',
    u'p', u'q', u'r', u's', u't', u'u', u'v', u'w', u'x', u'y', u'z', u'ä', u'ö', u'ñ', u'ü', u'à',
};

// Characters of the extension table; each takes an escape and its own septet.
constexpr char16_t kExtension[] = {u'\f', u'^', u'{', u'}', u'\\', u'[', u'~', u']', u'|', u'€'};

// Septets a character takes in GSM 7-bit, or 0 when the alphabet lacks it.
int septetsOf(char16_t c)
{
    if (c == 0x1B)
        return 0;  // the escape itself is not a character of a text
    for (char16_t a : kDefaultAlphabet)
        if (a == c)
            return 1;
    for (char16_t e : kExtension)
        if (e == c)
            return 2;
    return 0;
}

// Characters whose GSM code and IRA (ASCII) code are the same, so a modem in text
// mode passes them on unchanged.
bool sameInGsmAndIra(char16_t c)
{
    if (c == u'\n' || c == u'\r')
        return true;
    if (c < 0x20 || c > 0x7A)
        return false;
    return c != u'$' && c != u'@' && c != u'_' && !(c >= u'[' && c <= u'`');
}

// Parts for a sequence of units where a part holds `single` units when alone and
// `perPart` units otherwise; `widthAt` tells how many units the item at i takes and
// may not be split.
template <typename Width>
int countParts(qsizetype length, int single, int perPart, Width widthAt)
{
    int total = 0;
    for (qsizetype i = 0; i < length; ++i)
        total += widthAt(i);
    if (total <= single)
        return 1;
    int parts = 1;
    int used = 0;
    for (qsizetype i = 0; i < length; ++i) {
        const int w = widthAt(i);
        if (used + w > perPart) {
            ++parts;
            used = 0;
        }
        used += w;
    }
    return parts;
}

}  // namespace

PartPlan planParts(const QString& text)
{
    bool gsm = true;
    bool plain = true;
    for (QChar c : text) {
        gsm = gsm && septetsOf(c.unicode()) > 0;
        plain = plain && sameInGsmAndIra(c.unicode());
    }
    if (plain && text.size() <= kSingleSeptets)
        return {Coding::TextMode, 1};
    if (gsm) {
        return {Coding::Gsm7, countParts(text.size(), kSingleSeptets, kPartSeptets,
                                         [&](qsizetype i) { return septetsOf(text[i].unicode()); })};
    }
    // A surrogate pair is one item of two units; its low half then counts nothing.
    return {Coding::Ucs2, countParts(text.size(), kSingleUnits, kPartUnits, [&](qsizetype i) {
                if (text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate())
                    return 0;
                return text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
            })};
}

}  // namespace halvex::sms
