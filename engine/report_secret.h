#pragma once

#include <QString>

#include <stdexcept>

namespace halvex::engine {

class SecretError : public std::runtime_error {
public:
    explicit SecretError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

// The installation's secret that delivery reports must carry, so that nobody who
// can reach the engine's port can write into the history: 32 random bytes as 64
// hexadecimal digits, made once and kept in `path` (beside the logs), a plain file
// of the engine's user that nobody else may read. A file that is anything else is
// refused with a SecretError (whose text never holds the secret).
QString reportSecret(const QString& path);

// Writes `content` to `path` as a plain file that only the engine's user can read
// (0600), for what carries a token: the sms-service line Kannel's configuration
// needs. A SecretError when it cannot.
void writePrivateFile(const QString& path, const QByteArray& content);

} // namespace halvex::engine
