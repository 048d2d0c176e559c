#include "setup/common/root_folder.h"

#include "platform/mounts.h"
#include "platform/posix_io.h"
#include "setup/common/database_account.h"

#include <QDir>
#include <QFile>
#include <QStringList>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::optional<QString> folderReason(int fd, const QString& shown) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return QStringLiteral("%1 cannot be examined").arg(shown);
    if (!S_ISDIR(info.st_mode)) return QStringLiteral("%1 is not a folder").arg(shown);
    return notRootsAloneReason(fd, shown);
}

// Why `name` in `parent` did not open as a folder.
QString openFailure(int parent, const QByteArray& name, const QString& shown) {
    struct stat info {};
    if (::fstatat(parent, name.constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) return QStringLiteral("%1 is a symbolic link").arg(shown);
        if (!S_ISDIR(info.st_mode)) return QStringLiteral("%1 is not a folder").arg(shown);
    } else if (errno == ENOENT) {
        return QStringLiteral("%1 is missing").arg(shown);
    }
    return QStringLiteral("%1 cannot be opened").arg(shown);
}

enum class Missing { Refuse, Allow, Create };

struct Opened {
    FileHandle folder; // not valid when the rest of the path is missing and that was allowed
    std::optional<QString> refusal;
};

Opened walk(const QString& path, Missing missing) {
    if (!QDir::isAbsolutePath(path)) return {{}, QStringLiteral("%1 is not an absolute path").arg(path)};
    const QStringList parts = QDir::cleanPath(path).split(u'/', Qt::SkipEmptyParts);
    FileHandle current(::open("/", kFolderFlags));
    if (!current.valid()) return {{}, QStringLiteral("/ cannot be opened")};
    if (auto reason = folderReason(current.get(), QStringLiteral("/"))) return {{}, reason};
    // Each file system met on the way is judged where it starts: below its mount
    // point, owners and modes are only what its maker wrote.
    std::optional<int> mount = platform::mountIdAt(current.get(), "");
    if (!mount) return {{}, QStringLiteral("the file system of / cannot be told")};
    QString shown;
    for (const QString& part : parts) {
        shown += u'/' + part;
        const QByteArray name = QFile::encodeName(part);
        FileHandle next(::openat(current.get(), name.constData(), kFolderFlags));
        if (!next.valid() && errno == ENOENT) {
            if (missing == Missing::Allow) return {};
            if (missing == Missing::Create) {
                // Made closed and opened up once it is certain to be the one made here.
                const bool made = ::mkdirat(current.get(), name.constData(), 0700) == 0;
                if (!made && errno != EEXIST) return {{}, QStringLiteral("%1 cannot be created").arg(shown)};
                next = FileHandle(::openat(current.get(), name.constData(), kFolderFlags));
                if (made && next.valid() && ::fchmod(next.get(), 0755) != 0)
                    return {{}, QStringLiteral("%1 cannot be opened to others").arg(shown)};
            }
        }
        if (!next.valid()) return {{}, openFailure(current.get(), name, shown)};
        if (auto reason = folderReason(next.get(), shown)) return {{}, reason};
        const std::optional<int> nextMount = platform::mountIdAt(next.get(), "");
        if (nextMount != mount) {
            if (auto reason = platform::mountRefusalAt(next.get(), "", shown)) return {{}, reason};
            mount = nextMount;
        }
        current = std::move(next);
    }
    return {std::move(current), std::nullopt};
}

} // namespace

void FileHandle::reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::optional<QString> notRootsAloneReason(int fd, const QString& name) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return QStringLiteral("%1 cannot be examined").arg(name);
    if (info.st_uid != 0) return QStringLiteral("%1 belongs to another user (uid %2)").arg(name).arg(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return QStringLiteral("%1 is writable by group or others").arg(name);
    return std::nullopt;
}

std::optional<QString> rootFolderRefusal(const QString& path) { return walk(path, Missing::Allow).refusal; }

FileHandle openRootFolder(const QString& path, bool create) {
    Opened opened = walk(path, create ? Missing::Create : Missing::Refuse);
    if (opened.refusal) throw SetupError(*opened.refusal);
    return std::move(opened.folder);
}

FileHandle openPlainFileAt(int folderFd, const QByteArray& name, const QString& shownAs, int flags) {
    // Not blocking on a fifo planted in its place.
    FileHandle file(::openat(folderFd, name.constData(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file.valid()) {
        if (errno == ELOOP) throw SetupError(QStringLiteral("%1 is a symbolic link").arg(shownAs));
        throw SetupError(QStringLiteral("%1 cannot be opened").arg(shownAs));
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode))
        throw SetupError(QStringLiteral("%1 is not a plain file").arg(shownAs));
    // A second name would make whatever file it also is the one acted on.
    if (info.st_nlink != 1) throw SetupError(QStringLiteral("%1 has more than one name").arg(shownAs));
    const int status = ::fcntl(file.get(), F_GETFL);
    if (status >= 0) ::fcntl(file.get(), F_SETFL, status & ~O_NONBLOCK);
    return file;
}

void replaceFileAt(int folderFd, const QByteArray& name, const QByteArray& contents, mode_t mode,
                   std::optional<std::pair<uid_t, gid_t>> owner, const QString& shownAs) {
    const QByteArray temporary = '.' + name + ".new";
    // A leftover of an interrupted run is only ever root's own.
    ::unlinkat(folderFd, temporary.constData(), 0);
    FileHandle file(::openat(folderFd, temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) throw SetupError(QStringLiteral("cannot write %1").arg(shownAs));
    // Mode and owner before the contents: nobody else ever sees it open.
    bool done = ::fchmod(file.get(), mode) == 0 &&
                (!owner || ::fchown(file.get(), owner->first, owner->second) == 0) &&
                platform::writeAll(file.get(), contents.constData(), contents.size()) && ::fsync(file.get()) == 0;
    done = ::close(file.release()) == 0 && done;
    if (done && ::renameat(folderFd, temporary.constData(), folderFd, name.constData()) == 0) return;
    ::unlinkat(folderFd, temporary.constData(), 0);
    throw SetupError(QStringLiteral("cannot write %1").arg(shownAs));
}

} // namespace halvex::setup
