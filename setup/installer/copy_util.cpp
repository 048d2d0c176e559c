#include "setup/installer/copy_util.h"

#include "platform/posix_io.h"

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

bool isFolder(const QString& path) {
    const auto info = statOf(path);
    return info && S_ISDIR(info->st_mode);
}

std::optional<struct stat> lstatOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return info;
}

bool exists(const QString& path) { return lstatOf(path).has_value(); }

// A folder below the destination must be a folder of its own: a link there would
// let root write wherever it points.
bool isRealFolder(const QString& path) {
    const auto info = lstatOf(path);
    return info && S_ISDIR(info->st_mode);
}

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

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closing is where a full disk may show up at last.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

} // namespace

bool TCopyUtil::CopyPath(const QString& source, const QString& target) {
    if (stopping()) return false;
    // Copying into itself would truncate the files it is reading, or nest without end.
    if (exists(source)) {
        const QString from = realPath(source);
        const QString to = realPath(target);
        destinationRefused_ = isSameOrInside(to, from);
        if (to == from) return fail(target, QStringLiteral("the destination is the install set itself"));
        if (destinationRefused_) return fail(target, QStringLiteral("the destination lies inside the install set"));
    }
    return copyEntry(source, target, true);
}

bool TCopyUtil::copyEntry(const QString& source, const QString& target, bool top) {
    if (stopping()) return false;
    const auto info = top ? statOf(source) : lstatOf(source);
    if (info && S_ISLNK(info->st_mode)) return copyLink(source, target);
    if (info && S_ISDIR(info->st_mode)) {
        if (top ? !isFolder(target) && !ForceFolders(target) : !isRealFolder(target))
            return fail(target, QStringLiteral("the folder cannot be created"));

        const QString from = withSeparator(source);
        const QString to = withSeparator(target);
        const auto entries = entriesOf(from);
        if (!entries) return fail(source, QStringLiteral("the folder cannot be read"));

        bool ok = true;
        for (const Entry& entry : *entries) {
            const QString sourcePath = from + entry.name;
            const QString targetPath = to + entry.name;
            // A new folder takes the source folder's permissions only once its contents
            // are in: a read-only folder could not be filled otherwise.
            std::optional<mode_t> modeAfterCopy;
            if (entry.folder && !exists(targetPath)) {
                if (::mkdir(QFile::encodeName(targetPath).constData(), 0700) == 0) {
                    if (const auto folderInfo = statOf(sourcePath)) modeAfterCopy = folderInfo->st_mode & 07777;
                }
            }
            ok = copyEntry(sourcePath, targetPath, false);
            if (modeAfterCopy) ::chmod(QFile::encodeName(targetPath).constData(), *modeAfterCopy);
            if (OnProgress) OnProgress(*this, entry.name, entry.size);
            if (!ok) break;
        }
        return ok;
    }
    if (info && S_ISREG(info->st_mode)) {
        const QString file = top && isFolder(target) ? withSeparator(target) + SplitPath(source, 2) : target;
        return CopyOneFile(source, file);
    }
    const QString message = source + QStringLiteral(" does not exists");
    if (OnMessage) OnMessage(message);
    return fail(source, QStringLiteral("it does not exist"));
}

bool TCopyUtil::CopyOneFile(const QString& source, const QString& target) {
    if (KeepIfPresent.contains(target) && lstatOf(target)) return true;
    FileDescriptor in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!in.valid() || ::fstat(in.get(), &info) != 0) return fail(source, QStringLiteral("it cannot be read"));
    const mode_t mode = info.st_mode & 0777;
    FileDescriptor out(
        ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!out.valid()) return fail(target, QStringLiteral("it cannot be written"));
    // An existing file keeps its old mode through open(); the new contents decide.
    ::fchmod(out.get(), mode);

    std::vector<char> block(kBlockSize);
    for (;;) {
        if (stopping()) return false;
        const ssize_t n = ::read(in.get(), block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(source, QStringLiteral("it cannot be read"));
        if (n == 0) break;
        if (!platform::writeAll(out.get(), block.data(), n)) return fail(target, QStringLiteral("it cannot be written"));
    }
    if (!out.close()) return fail(target, QStringLiteral("it cannot be written"));
    return true;
}

bool TCopyUtil::copyLink(const QString& source, const QString& target) {
    const QByteArray link = QFile::encodeName(source);
    std::vector<char> buffer(PATH_MAX + 1);
    const ssize_t n = ::readlink(link.constData(), buffer.data(), buffer.size() - 1);
    if (n < 0) return fail(source, QStringLiteral("it cannot be read"));
    const QByteArray name = QFile::encodeName(target);
    // unlink() and symlink() never follow a link, so an old entry goes without anything
    // it points to being touched.
    if (const auto old = lstatOf(target); old && !S_ISDIR(old->st_mode)) ::unlink(name.constData());
    if (::symlink(std::string(buffer.data(), static_cast<std::size_t>(n)).c_str(), name.constData()) != 0)
        return fail(target, QStringLiteral("the link cannot be created"));
    return true;
}

// The database server reaches the installation through every folder the copy makes;
// under a strict umask (077 for root) it could not. Search only: nobody lists them.
static bool makeFolder(const QByteArray& name) {
    if (::mkdir(name.constData(), 0777) != 0) return false;
    struct stat info {};
    if (::stat(name.constData(), &info) == 0) ::chmod(name.constData(), (info.st_mode & 07777) | S_IXOTH);
    return true;
}

bool TCopyUtil::ForceFolders(const QString& path) {
    if (isFolder(path)) return true;
    const QByteArray name = QFile::encodeName(path);
    if (makeFolder(name)) return true;
    // Only a missing parent is worth climbing for; at the top there is nothing left
    // to create, and a file in the way stays in the way.
    if (errno != ENOENT) return false;
    const QString parent = SplitPath(path, 1);
    if (parent.isEmpty() || parent == path || !ForceFolders(parent)) return false;
    return makeFolder(name) || isFolder(path);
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
