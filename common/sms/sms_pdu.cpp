#include "common/sms/sms_pdu.h"

namespace halvex::sms {

namespace {

// The GSM 7-bit default alphabet, in code order.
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

constexpr char kEscape = 0x1B;

// The extension table: each character with the code that follows the escape.
constexpr struct {
    char16_t character;
    char code;
} kExtension[] = {{u'\f', 0x0A}, {u'^', 0x14}, {u'{', 0x28}, {u'}', 0x29}, {u'\\', 0x2F},
                  {u'[', 0x3C},  {u'~', 0x3D}, {u']', 0x3E}, {u'|', 0x40}, {u'€', 0x65}};

// Code of a character in the default alphabet, or -1.
int defaultCode(char16_t c)
{
    // Most texts are ASCII letters and digits, which sit at their IRA codes.
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u' ')
        return c;
    if (c == kEscape)
        return -1;  // the escape itself is no character of a text
    for (int i = 0; i < 128; ++i)
        if (kDefaultAlphabet[i] == c)
            return i;
    return -1;
}

int extensionCode(char16_t c)
{
    for (const auto& e : kExtension)
        if (e.character == c)
            return e.code;
    return -1;
}

// Character of a code of the extension table, 0 when the table lacks it.
char16_t extensionCharacter(int code)
{
    for (const auto& e : kExtension)
        if (e.code == code)
            return e.character;
    return 0;
}

// Septets a character takes, 0 when the alphabet lacks it.
int septetsOf(char16_t c)
{
    if (defaultCode(c) >= 0)
        return 1;
    return extensionCode(c) >= 0 ? 2 : 0;
}

// Pieces of at most `limit` units, where `widthAt(i)` is what the item at i takes
// (0 for the second half of a pair, which goes with the first).
template <typename Width>
QStringList cut(const QString& text, int limit, Width widthAt)
{
    QStringList pieces;
    qsizetype start = 0;
    int used = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const int w = widthAt(i);
        if (used + w > limit) {
            pieces << text.sliced(start, i - start);
            start = i;
            used = 0;
        }
        used += w;
    }
    pieces << text.sliced(start);
    return pieces;
}

int surrogateWidth(const QString& text, qsizetype i)
{
    if (text[i].isLowSurrogate() && i > 0 && text[i - 1].isHighSurrogate())
        return 0;
    return text[i].isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate() ? 2 : 1;
}

void appendHex(QByteArray& out, quint8 octet)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    out.append(digits[octet >> 4]);
    out.append(digits[octet & 0x0F]);
}

// Destination address: digit count, type of number, digits as swapped semi-octets.
QByteArray addressOctets(const QString& number)
{
    const bool international = number.startsWith(u'+');
    const QString digits = international ? number.mid(1) : number;
    QByteArray octets;
    octets.append(char(digits.size()));
    octets.append(char(international ? 0x91 : 0x81));
    for (qsizetype i = 0; i < digits.size(); i += 2) {
        const int low = digits[i].unicode() - u'0';
        const int high = i + 1 < digits.size() ? digits[i + 1].unicode() - u'0' : 0x0F;
        octets.append(char((high << 4) | (low & 0x0F)));
    }
    return octets;
}

} // namespace

std::optional<QByteArray> toGsmSeptets(QStringView text)
{
    QByteArray septets;
    septets.reserve(text.size());
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (const int code = defaultCode(c); code >= 0) {
            septets.append(char(code));
        } else if (const int ext = extensionCode(c); ext >= 0) {
            septets.append(kEscape);
            septets.append(char(ext));
        } else {
            return std::nullopt;
        }
    }
    return septets;
}

bool isTextModeSafe(QStringView text)
{
    for (const QChar ch : text) {
        const char16_t c = ch.unicode();
        if (c < 0x20 || c > 0x7A || c == u'$' || c == u'@' || (c >= u'[' && c <= u'`'))
            return false;
    }
    return true;
}

QByteArray packSeptets(const QByteArray& septets, int fillBits)
{
    QByteArray packed;
    packed.reserve((septets.size() * 7 + fillBits + 7) / 8);
    quint32 buffer = 0;
    int bits = fillBits;
    for (const char s : septets) {
        buffer |= quint32(quint8(s) & 0x7F) << bits;
        bits += 7;
        while (bits >= 8) {
            packed.append(char(buffer & 0xFF));
            buffer >>= 8;
            bits -= 8;
        }
    }
    if (bits > 0)
        packed.append(char(buffer & 0xFF));
    return packed;
}

QByteArray unpackSeptets(const QByteArray& packed, int count)
{
    QByteArray septets;
    septets.reserve(count);
    quint32 buffer = 0;
    int bits = 0;
    for (const char octet : packed) {
        buffer |= quint32(quint8(octet)) << bits;
        bits += 8;
        while (bits >= 7 && septets.size() < count) {
            septets.append(char(buffer & 0x7F));
            buffer >>= 7;
            bits -= 7;
        }
    }
    return septets;
}

QString fromGsmSeptets(const QByteArray& septets)
{
    QString text;
    text.reserve(septets.size());
    for (qsizetype i = 0; i < septets.size(); ++i) {
        int code = septets[i] & 0x7F;
        if (code == kEscape) {
            if (++i == septets.size())
                break;
            code = septets[i] & 0x7F;
            if (const char16_t c = extensionCharacter(code)) {
                text.append(QChar(c));
                continue;
            }
        }
        text.append(QChar(kDefaultAlphabet[code]));
    }
    return text;
}

PartPlan planParts(const QString& text)
{
    if (isTextModeSafe(text) && text.size() <= kSingleSeptets)
        return {Coding::TextMode, 1};
    const Coding coding = toGsmSeptets(text) ? Coding::Gsm7 : Coding::Ucs2;
    return {coding, int(splitParts(text, coding).size())};
}

QStringList splitParts(const QString& text, Coding coding)
{
    if (coding == Coding::Ucs2) {
        if (text.size() <= kSingleUnits)
            return {text};
        return cut(text, kPartUnits, [&](qsizetype i) { return surrogateWidth(text, i); });
    }
    int total = 0;
    for (const QChar c : text)
        total += septetsOf(c.unicode());
    if (total <= kSingleSeptets)
        return {text};
    return cut(text, kPartSeptets, [&](qsizetype i) { return septetsOf(text[i].unicode()); });
}

SubmitPdu buildSubmitPdu(const QString& number, const QString& partText, Coding coding,
                         std::optional<Concatenation> concatenation, bool statusReport)
{
    QByteArray header;
    if (concatenation) {
        header = QByteArray::fromRawData("\x05\x00\x03", 3);
        header.append(char(concatenation->reference & 0xFF));
        header.append(char(concatenation->total));
        header.append(char(concatenation->sequence));
    }

    int firstOctet = 0x01;               // SMS-SUBMIT
    if (concatenation)
        firstOctet |= 0x40;              // user data header indicator
    if (statusReport)
        firstOctet |= 0x20;              // status report request

    QByteArray tpdu;
    tpdu.append(char(firstOctet));
    tpdu.append(char(0x00));                          // message reference: the modem's
    tpdu.append(addressOctets(number));
    tpdu.append(char(0x00));                          // protocol identifier
    if (coding == Coding::Ucs2) {
        tpdu.append(char(0x08));
        QByteArray data = header;
        for (const QChar c : partText) {
            data.append(char(c.unicode() >> 8));
            data.append(char(c.unicode() & 0xFF));
        }
        tpdu.append(char(data.size()));
        tpdu.append(data);
    } else {
        tpdu.append(char(0x00));
        const QByteArray septets = toGsmSeptets(partText).value_or(QByteArray());
        // The header fills whole septets: padding bits up to the next boundary.
        const int headerBits = int(header.size()) * 8;
        const int fill = header.isEmpty() ? 0 : (7 - headerBits % 7) % 7;
        const int headerSeptets = (headerBits + fill) / 7;
        tpdu.append(char(headerSeptets + septets.size()));
        tpdu.append(header);
        tpdu.append(packSeptets(septets, fill));
    }

    SubmitPdu pdu;
    pdu.tpduLength = int(tpdu.size());
    pdu.hex.reserve(2 + tpdu.size() * 2);
    pdu.hex.append("00");  // the service centre stored in the modem
    for (const char octet : tpdu)
        appendHex(pdu.hex, quint8(octet));
    return pdu;
}

std::vector<SubmitPdu> submitPdus(const QString& number, const QString& text, int reference,
                                  bool statusReport)
{
    const Coding coding = toGsmSeptets(text) ? Coding::Gsm7 : Coding::Ucs2;
    const QStringList parts = splitParts(text, coding);
    std::vector<SubmitPdu> pdus;
    pdus.reserve(parts.size());
    for (qsizetype i = 0; i < parts.size(); ++i) {
        std::optional<Concatenation> concatenation;
        if (parts.size() > 1)
            concatenation = Concatenation{reference & 0xFF, int(parts.size()), int(i + 1)};
        pdus.push_back(buildSubmitPdu(number, parts[i], coding, concatenation, statusReport));
    }
    return pdus;
}

} // namespace halvex::sms
