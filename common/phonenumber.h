#pragma once

#include <QString>

#include <stdexcept>

namespace halvex {

// A value typed in or imported that the system cannot store; the text names the value.
class InputError : public std::runtime_error {
public:
    explicit InputError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

// Mobile numbers are kept as text: an optional leading "+" and digits, 3 to 20
// characters in all. People write them with blanks, dashes, dots and brackets; those
// are dropped. Anything else is refused with InputError rather than guessed at, since a
// wrong guess sends someone's message to a stranger.
QString normalisePhoneNumber(const QString& input);

bool isNormalisedPhoneNumber(const QString& number);

} // namespace halvex
