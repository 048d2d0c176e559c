#include "setup/installer/copy_util.h"

#include "platform/posix_io.h"
#include "setup/common/database_account.h"
#include "setup/common/root_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <string>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

// Far above the 512 bytes the copy was first written with: the database file alone
// is megabytes, and progress is reported per file anyway.
constexpr std::size_t kBlockSize = 64 * 1024;

struct Entry {
    QString name;
    bool folder = false;
    bool link = false;
    qint64 size = 0;
};

QString withSeparator(const QString& path) { return path.endsWith(u'/') ? path : path + u'/'; }

std::optional<struct stat> statOf(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return info;
}

std::optional<struct stat> lstatOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return info;
}

bool exists(const QString& path) { return lstatOf(path).has_value(); }

// `path` with links and ".." resolved, as far as it exists; the part that does not
// exist yet is appended as written.
QString realPath(const QString& path) {
    const QString absolute = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    QString existing = absolute;
    QString rest;
    while (!existing.isEmpty()) {
        const QString real = QFileInfo(existing).canonicalFilePath();
        if (!real.isEmpty()) return rest.isEmpty() ? real : QDir::cleanPath(real + u'/' + rest);
        const qsizetype slash = existing.lastIndexOf(u'/');
        if (slash < 0) break;
        rest = rest.isEmpty() ? existing.mid(slash + 1) : existing.mid(slash + 1) + u'/' + rest;
        existing = slash == 0 ? QStringLiteral("/") : existing.left(slash);
    }
    return absolute;
}

bool isSameOrInside(const QString& path, const QString& folder) {
    return path == folder || path.startsWith(withSeparator(folder));
}

// Every entry of `folder`, hidden ones included, sorted by name so that a copy
// always goes the same way. std::nullopt when the folder cannot be read.
std::optional<std::vector<Entry>> entriesOf(const QString& folder) {
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return std::nullopt;
    std::vector<Entry> entries;
    errno = 0;
    while (const dirent* d = ::readdir(dir)) {
        const QString name = QFile::decodeName(d->d_name);
        if (name == u"." || name == u"..") continue;
        Entry entry{name};
        // Links are entries of their own, never followed: the set's tree is what is copied.
        if (const auto info = lstatOf(folder + name)) {
            entry.folder = S_ISDIR(info->st_mode);
            entry.link = S_ISLNK(info->st_mode);
            entry.size = entry.folder || entry.link ? 0 : static_cast<qint64>(info->st_size);
        }
        entries.push_back(entry);
        errno = 0;
    }
    const bool complete = errno == 0;
    ::closedir(dir);
    if (!complete) return std::nullopt;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::optional<struct stat> statAt(int folderFd, const QByteArray& name) {
    struct stat info {};
    if (::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    return info;
}

// Copied modes never let group or others write, and never carry a set-ID bit: the
// installation is root's alone, and nothing in it runs as another user than its caller.
mode_t installedMode(mode_t sourceMode) { return sourceMode & 0755; }

} // namespace

std::optional<QString> TCopyUtil::destinationRefusal(const QString& source, const QString& target) {
    // Copying into itself would truncate the files it is reading, or nest without end.
    if (!exists(source)) return std::nullopt;
    const QString from = realPath(source);
    const QString to = realPath(target);
    if (to == from) return QStringLiteral("the destination is the install set itself");
    if (isSameOrInside(to, from)) return QStringLiteral("the destination lies inside the install set");
    return std::nullopt;
}

bool TCopyUtil::refusedDestination(const QString& source, const QString& target) {
    const auto refusal = destinationRefusal(source, target);
    if (!refusal) return false;
    destinationRefused_ = true;
    fail(target, *refusal);
    return true;
}

bool TCopyUtil::CopyPath(const QString& source, const QString& target) {
    if (stopping() || refusedDestination(source, target)) return false;
    const auto info = statOf(source);
    if (info && S_ISREG(info->st_mode)) {
        const auto targetInfo = statOf(target);
        return CopyOneFile(source, targetInfo && S_ISDIR(targetInfo->st_mode)
                                       ? withSeparator(target) + SplitPath(source, 2)
                                       : target);
    }
    if (!info || !S_ISDIR(info->st_mode)) return copyEntry(source, -1, {}, target);
    FileHandle folder;
    try {
        folder = openRootFolder(target, true);
    } catch (const SetupError&) {
        return fail(target, QStringLiteral("the folder cannot be created"));
    }
    return copyFolder(source, folder.get(), target);
}

bool TCopyUtil::CopyInto(const QString& source, int targetFd, const QString& target) {
    if (stopping() || refusedDestination(source, target)) return false;
    const auto info = statOf(source);
    if (!info || !S_ISDIR(info->st_mode)) return copyEntry(source, -1, {}, target);
    return copyFolder(source, targetFd, target);
}

bool TCopyUtil::copyFolder(const QString& source, int targetFd, const QString& target) {
    const QString from = withSeparator(source);
    const QString to = withSeparator(target);
    const auto entries = entriesOf(from);
    if (!entries) return fail(source, QStringLiteral("the folder cannot be read"));
    bool ok = true;
    for (const Entry& entry : *entries) {
        ok = copyEntry(from + entry.name, targetFd, entry.name, to + entry.name);
        if (OnProgress) OnProgress(*this, entry.name, entry.size);
        if (!ok) break;
    }
    return ok;
}

bool TCopyUtil::copyEntry(const QString& source, int folderFd, const QString& name, const QString& target) {
    if (stopping()) return false;
    const auto info = lstatOf(source);
    if (!info || folderFd < 0) {
        const QString message = source + QStringLiteral(" does not exists");
        if (OnMessage) OnMessage(message);
        return fail(source, QStringLiteral("it does not exist"));
    }
    if (S_ISLNK(info->st_mode)) return copyLinkAt(source, folderFd, name, target);
    if (S_ISREG(info->st_mode)) return copyFileAt(source, folderFd, name, target);
    if (!S_ISDIR(info->st_mode)) return fail(source, QStringLiteral("it is neither file, folder nor link"));

    const QByteArray entry = QFile::encodeName(name);
    // A new folder takes the source folder's permissions only once its contents are
    // in: a read-only folder could not be filled otherwise.
    const bool made = !statAt(folderFd, entry) && ::mkdirat(folderFd, entry.constData(), 0700) == 0;
    const FileHandle folder(::openat(folderFd, entry.constData(), kFolderFlags));
    if (!folder.valid()) return fail(target, QStringLiteral("the folder cannot be created"));
    struct stat folderInfo {};
    if (::fstat(folder.get(), &folderInfo) != 0) return fail(target, QStringLiteral("the folder cannot be examined"));
    // Another's folder (logs/ after an earlier installation) gets nothing written into it.
    if (folderInfo.st_uid != ::geteuid()) {
        const auto entries = entriesOf(withSeparator(source));
        if (entries && entries->empty()) return true;
        return fail(target, QStringLiteral("the folder belongs to another user"));
    }
    const bool ok = copyFolder(source, folder.get(), target);
    if (made) ::fchmod(folder.get(), installedMode(info->st_mode));
    return ok;
}

bool TCopyUtil::CopyOneFile(const QString& source, const QString& target) {
    if (!exists(source) || !statOf(source) || !S_ISREG(statOf(source)->st_mode))
        return fail(source, QStringLiteral("it cannot be read"));
    FileHandle folder;
    try {
        folder = openRootFolder(SplitPath(target, 1).isEmpty() ? QStringLiteral(".") : SplitPath(target, 1));
    } catch (const SetupError&) {
        return fail(target, QStringLiteral("it cannot be written"));
    }
    return copyFileAt(source, folder.get(), SplitPath(target, 2), target);
}

bool TCopyUtil::copyFileAt(const QString& source, int folderFd, const QString& name, const QString& target) {
    const QByteArray entry = QFile::encodeName(name);
    const auto old = statAt(folderFd, entry);
    if (old && KeepIfPresent.contains(target)) return true;
    FileHandle in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!in.valid() || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode))
        return fail(source, QStringLiteral("it cannot be read"));
    if (old && (S_ISLNK(old->st_mode) || S_ISDIR(old->st_mode))) return fail(target, QStringLiteral("it cannot be written"));
    // Another's file, or one with a second name, goes; its other names keep their contents.
    if (old && (old->st_uid != ::geteuid() || old->st_nlink != 1 || !S_ISREG(old->st_mode)) &&
        ::unlinkat(folderFd, entry.constData(), 0) != 0)
        return fail(target, QStringLiteral("it cannot be written"));
    FileHandle out(::openat(folderFd, entry.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat outInfo {};
    if (!out.valid() || ::fstat(out.get(), &outInfo) != 0 || !S_ISREG(outInfo.st_mode) || outInfo.st_nlink != 1 ||
        outInfo.st_uid != ::geteuid() || ::ftruncate(out.get(), 0) != 0 ||
        ::fchmod(out.get(), installedMode(info.st_mode)) != 0)
        return fail(target, QStringLiteral("it cannot be written"));

    std::vector<char> block(kBlockSize);
    for (;;) {
        if (stopping()) return false;
        const ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(source, QStringLiteral("it cannot be read"));
        if (n == 0) break;
        if (!platform::writeAll(out.get(), block.data(), n)) return fail(target, QStringLiteral("it cannot be written"));
    }
    if (::close(out.release()) != 0) return fail(target, QStringLiteral("it cannot be written"));
    return true;
}

bool TCopyUtil::copyLinkAt(const QString& source, int folderFd, const QString& name, const QString& target) {
    const QByteArray link = QFile::encodeName(source);
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink(link.constData(), buffer.data(), buffer.size() - 1);
    if (n < 0) return fail(source, QStringLiteral("it cannot be read"));
    const QByteArray entry = QFile::encodeName(name);
    // unlinkat() and symlinkat() never follow a link, so an old entry goes without
    // anything it points to being touched.
    if (const auto old = statAt(folderFd, entry); old && !S_ISDIR(old->st_mode)) ::unlinkat(folderFd, entry.constData(), 0);
    if (::symlinkat(std::string(buffer.data(), static_cast<std::size_t>(n)).c_str(), folderFd, entry.constData()) != 0)
        return fail(target, QStringLiteral("the link cannot be created"));
    return true;
}

bool TCopyUtil::ForceFolders(const QString& path) {
    try {
        return openRootFolder(path, true).valid();
    } catch (const SetupError&) {
        return false;
    }
}

QString TCopyUtil::SplitPath(const QString& path, int part) {
    QString p = path;
    if (p.endsWith(u'/')) p.chop(1);
    const qsizetype slash = p.lastIndexOf(u'/');
    if (part == 1) return slash < 0 ? QString() : p.left(slash + 1);
    return slash < 0 ? p : p.mid(slash + 1);
}

qint64 TCopyUtil::FolderSize(const QString& path) {
    const QString folder = withSeparator(path);
    const auto entries = entriesOf(folder);
    if (!entries) return 0;
    qint64 total = 0;
    for (const Entry& entry : *entries) total += entry.folder ? FolderSize(folder + entry.name) : entry.size;
    return total;
}

bool TCopyUtil::fail(const QString& path, const QString& reason) {
    if (!firstFailure_ && !stopping()) firstFailure_ = CopyFailure{path, reason};
    return false;
}

int ProgressCounter::advance(qint64 size) {
    const qint64 step = ((total_ % 1000) + size) / 1000;
    total_ += size;
    return static_cast<int>(step);
}

} // namespace halvex::setup
