#include "setup/installer/copy_util.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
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

bool exists(const QString& path) {
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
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
        if (const auto info = statOf(folder + name)) {
            entry.folder = S_ISDIR(info->st_mode);
            entry.size = entry.folder ? 0 : static_cast<qint64>(info->st_size);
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

bool writeAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<std::size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace

bool TCopyUtil::CopyPath(const QString& source, const QString& target) {
    if (stopping()) return false;
    const auto info = statOf(source);
    if (info && S_ISDIR(info->st_mode)) {
        if (!isFolder(target) && !ForceFolders(target)) return fail(target, QStringLiteral("the folder cannot be created"));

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
            ok = CopyPath(sourcePath, targetPath);
            if (modeAfterCopy) ::chmod(QFile::encodeName(targetPath).constData(), *modeAfterCopy);
            if (OnProgress) OnProgress(*this, entry.name, entry.size);
            if (!ok) break;
        }
        return ok;
    }
    if (info && S_ISREG(info->st_mode)) {
        const QString file = isFolder(target) ? withSeparator(target) + SplitPath(source, 2) : target;
        return CopyOneFile(source, file);
    }
    const QString message = source + QStringLiteral(" does not exists");
    if (OnMessage) OnMessage(message);
    return fail(source, QStringLiteral("it does not exist"));
}

bool TCopyUtil::CopyOneFile(const QString& source, const QString& target) {
    FileDescriptor in(::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (!in.valid() || ::fstat(in.get(), &info) != 0) return fail(source, QStringLiteral("it cannot be read"));
    const mode_t mode = info.st_mode & 0777;
    FileDescriptor out(
        ::open(QFile::encodeName(target).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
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
        if (!writeAll(out.get(), block.data(), n)) return fail(target, QStringLiteral("it cannot be written"));
    }
    if (!out.close()) return fail(target, QStringLiteral("it cannot be written"));
    return true;
}

bool TCopyUtil::ForceFolders(const QString& path) {
    if (isFolder(path)) return true;
    const QByteArray name = QFile::encodeName(path);
    if (::mkdir(name.constData(), 0777) == 0) return true;
    // Only a missing parent is worth climbing for; at the top there is nothing left
    // to create, and a file in the way stays in the way.
    if (errno != ENOENT) return false;
    const QString parent = SplitPath(path, 1);
    if (parent.isEmpty() || parent == path || !ForceFolders(parent)) return false;
    return ::mkdir(name.constData(), 0777) == 0 || isFolder(path);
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
