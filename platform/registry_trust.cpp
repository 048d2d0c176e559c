#include "platform/registry_trust.h"

#include "platform/mounts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::platform {

namespace {

std::optional<QString> judge(const QString& path, const struct stat& info) {
    if (S_ISLNK(info.st_mode)) return QStringLiteral("%1 is a symbolic link").arg(path);
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
        return QStringLiteral("%1 is owned by another user (uid %2)").arg(path).arg(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("%1 is writable by group or others").arg(path);
    return std::nullopt;
}

} // namespace

std::optional<QString> untrustedPathReason(const QString& path, bool mayBeMissing) {
    if (!QDir::isAbsolutePath(path)) return QStringLiteral("%1 is not an absolute path").arg(path);
    const QString clean = QDir::cleanPath(path);
    // From the root down, so that the first weak folder is the one named.
    const QStringList parts = clean.split(u'/', Qt::SkipEmptyParts);
    QString current = QStringLiteral("/");
    std::optional<int> mount;
    for (qsizetype i = -1; i < parts.size(); ++i) {
        if (i >= 0) current = (i == 0 ? QString() : current) + u'/' + parts[i];
        struct stat info {};
        if (::lstat(QFile::encodeName(current).constData(), &info) != 0) {
            if (errno == ENOENT && mayBeMissing && i == parts.size() - 1) return std::nullopt;
            return QStringLiteral("%1 cannot be examined").arg(current);
        }
        if (auto reason = judge(current, info)) return reason;
        // Owners and modes count only on a file system root mounted for itself.
        const QByteArray name = QFile::encodeName(current);
        const std::optional<int> here = mountIdAt(AT_FDCWD, name.constData());
        if (!here) return QStringLiteral("the file system of %1 cannot be told").arg(current);
        if (mount && here != mount) {
            if (auto reason = mountRefusalAt(AT_FDCWD, name.constData(), current)) return reason;
        }
        mount = here;
    }
    return std::nullopt;
}

std::optional<QString> untrustedStoreReason(const QString& storeFile) {
    const QString folder = QFileInfo(storeFile).absolutePath();
    if (auto reason = untrustedPathReason(folder)) return reason;
    if (auto reason = untrustedPathReason(QFileInfo(storeFile).absoluteFilePath(), true)) return reason;
    struct stat info {};
    if (::lstat(QFile::encodeName(storeFile).constData(), &info) == 0 && !S_ISREG(info.st_mode))
        return QStringLiteral("%1 is not a plain file").arg(storeFile);
    return std::nullopt;
}

} // namespace halvex::platform
