/*
 * Makes or reads back the secret kept in a file, and writes other private files. reportSecret()
 * first tries to create the file exclusively; only when one already exists does readExisting()
 * check and read it, so one secret serves across restarts. Failures reach the caller as
 * SecretError.
 */
#include "engine/report_secret.h"

#include "platform/posix_io.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::engine {

namespace {

constexpr int kSecretBytes = 32;

QString systemError(const QString& path)
{
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// Accepts exactly 64 digits in lower case, the form toHex() writes, so the same digits in upper
// case are refused.
bool wellFormed(const QByteArray& hex)
{
    if (hex.size() != 2 * kSecretBytes)
        return false;
    for (const char c : hex) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    }
    return true;
}

QByteArray readExisting(const QString& path, const QByteArray& name)
{
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        throw SecretError(systemError(path));
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        ::close(fd);
        throw SecretError(path + QStringLiteral(" must be a plain file of the engine's user that nobody else can "
                                                "read or write (chmod 600)"));
    }
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // A failed or empty read ends as an empty string, which wellFormed() refuses; trimming takes
    // off the newline written after the digits.
    const QByteArray hex = QByteArray(buffer, n > 0 ? n : 0).trimmed();
    if (!wellFormed(hex))
        throw SecretError(path + QStringLiteral(" does not hold a secret of this engine; remove it and a new one "
                                                "is made"));
    return hex;
}

} // namespace

QString reportSecret(const QString& path)
{
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL lets one process create the file; one that finds it there reads it instead of
    // replacing the secret.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno != EEXIST)
            throw SecretError(systemError(path));
        return QString::fromLatin1(readExisting(path, name));
    }
    quint32 words[kSecretBytes / 4];
    QRandomGenerator::system()->fillRange(words);
    const QByteArray hex =
        QByteArray(reinterpret_cast<const char*>(words), sizeof words).toHex() + '\n';
    // The umask can take bits from the mode given to open(), so fchmod() sets 0600 exactly.
    const bool written = ::fchmod(fd, 0600) == 0 && platform::writeAll(fd, hex.constData(), hex.size()) &&
                         ::fsync(fd) == 0;
    // close() and unlink() may change errno, which the message needs.
    const int savedErrno = errno;
    ::close(fd);
    // A partly written file would be refused at later calls, so it is removed.
    if (!written) {
        ::unlink(name.constData());
        errno = savedErrno;
        throw SecretError(systemError(path));
    }
    return QString::fromLatin1(hex.trimmed());
}

void writePrivateFile(const QString& path, const QByteArray& content)
{
    const QByteArray name = QFile::encodeName(path);
    // An earlier file is emptied and reused, and open()'s mode applies only to a new one, hence
    // the fchmod() below.
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        throw SecretError(systemError(path));
    struct stat status {};
    // Made 0600 before anything is written, whatever an earlier file allowed.
    const bool written = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == ::geteuid() &&
                         ::fchmod(fd, 0600) == 0 && platform::writeAll(fd, content.constData(), content.size());
    const int savedErrno = errno;
    ::close(fd);
    if (!written) {
        errno = savedErrno;
        throw SecretError(path + QStringLiteral(" must be a plain file of the engine's user"));
    }
}

} // namespace halvex::engine
