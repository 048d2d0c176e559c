/*
 * Reads a whole file into memory, but only once the opened descriptor has proved to be a regular
 * file of the effective user that neither group nor others may write.
 */
#include "engine/own_record.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::engine {

namespace {

QString systemError(const QString& path)
{
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

OwnRecord readOwnRecord(const QString& path)
{
    OwnRecord record;
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is no problem: content stays empty and problem unset.
        if (errno != ENOENT)
            record.problem = systemError(path);
        return record;
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        record.problem = path + QStringLiteral(" is not a file of this user that only it can write; it is ignored");
        return record;
    }
    record.content.reserve(qsizetype(status.st_size));
    char buffer[65536];
    ssize_t n = 0;
    // A read interrupted by a signal is repeated; after another error the bytes read so far stay
    // in content beside the problem.
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0)
            record.content.append(buffer, n);
    }
    if (n < 0)
        record.problem = systemError(path);
    ::close(fd);
    return record;
}

} // namespace halvex::engine
