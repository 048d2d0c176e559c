/*
 * Reduces a typed number to ASCII digits with an optional leading "+", or throws an `InputError`
 * quoting the input. The same check that callers can use on a stored number also decides the final
 * result.
 */
#include "common/phonenumber.h"

namespace halvex {

namespace {

constexpr int kMinLength = 3;
constexpr int kMaxLength = 20;

bool isSeparator(QChar c) {
    return c.isSpace() || c == u'-' || c == u'(' || c == u')' || c == u'.';
}

QString refusal(const QString& input) {
    return QStringLiteral("\"%1\" is not a mobile number: use digits with an optional leading \"+\", "
                          "%2 to %3 characters; blanks, \"-\", \".\" and brackets may separate the digits")
        .arg(input)
        .arg(kMinLength)
        .arg(kMaxLength);
}

} // namespace

bool isNormalisedPhoneNumber(const QString& number) {
    if (number.size() < kMinLength || number.size() > kMaxLength) return false;
    for (qsizetype i = 0; i < number.size(); ++i) {
        const QChar c = number[i];
        // The "+" counts towards the length, so "+12" just passes.
        const bool ok = (c >= u'0' && c <= u'9') || (i == 0 && c == u'+');
        if (!ok) return false;
    }
    return true;
}

QString normalisePhoneNumber(const QString& input) {
    QString number;
    number.reserve(input.size());
    // "(+44) 20" gives "+4420", as the bracket adds nothing before the "+"; "44+20" throws.
    for (const QChar c : input) {
        if (c >= u'0' && c <= u'9')
            number += c;
        else if (c == u'+' && number.isEmpty())
            number += c;
        else if (!isSeparator(c))
            throw InputError(refusal(input));
    }
    // Catches what the loop lets through: empty input, separators alone, and wrong lengths.
    if (!isNormalisedPhoneNumber(number)) throw InputError(refusal(input));
    return number;
}

} // namespace halvex
