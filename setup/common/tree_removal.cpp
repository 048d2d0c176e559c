#include "setup/common/tree_removal.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool isName(const QByteArray& name) { return !name.isEmpty() && name != "." && name != ".." && !name.contains('/'); }

bool goneAt(int folderFd, const QByteArray& name) {
    struct stat info {};
    return ::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT;
}

// Empties the open folder `fd`; its entries are read first, then deleted.
bool emptyFolder(int fd) {
    const int listing = ::dup(fd);
    if (listing < 0) return false;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return false;
    }
    std::vector<QByteArray> names;
    while (const dirent* entry = ::readdir(dir)) {
        const QByteArray name(entry->d_name);
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    bool all = true;
    for (const QByteArray& name : names) all = removeTreeAt(fd, name) && all;
    return all;
}

} // namespace

int openFolderNoFollow(const QString& path) {
    if (!QDir::isAbsolutePath(path)) return -1;
    const QStringList parts = QDir::cleanPath(path).split(u'/', Qt::SkipEmptyParts);
    int fd = ::open("/", kFolderFlags);
    for (const QString& part : parts) {
        if (fd < 0) return -1;
        const int next = ::openat(fd, QFile::encodeName(part).constData(), kFolderFlags);
        ::close(fd);
        fd = next;
    }
    return fd;
}

bool removeTreeAt(int folderFd, const QByteArray& name) {
    if (!isName(name)) return false;
    struct stat info {};
    if (::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(info.st_mode)) return ::unlinkat(folderFd, name.constData(), 0) == 0 || errno == ENOENT;
    const int fd = ::openat(folderFd, name.constData(), kFolderFlags);
    if (fd < 0) {
        // Swapped for a link (or something else) since it was looked at: that entry
        // itself may go, never what it leads to.
        if (errno == ELOOP || errno == ENOTDIR) return removeFileAt(folderFd, name);
        return false;
    }
    emptyFolder(fd);
    ::close(fd);
    if (::unlinkat(folderFd, name.constData(), AT_REMOVEDIR) == 0) return true;
    if (errno == ENOTDIR) return removeFileAt(folderFd, name);
    return goneAt(folderFd, name);
}

bool removeFileAt(int folderFd, const QByteArray& name) {
    if (!isName(name)) return false;
    struct stat info {};
    if (::fstatat(folderFd, name.constData(), &info, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (S_ISDIR(info.st_mode)) return false;
    // unlinkat without AT_REMOVEDIR never removes a folder, whatever was swapped in.
    return ::unlinkat(folderFd, name.constData(), 0) == 0 || errno == ENOENT;
}

bool removeEmptyFolderAt(int folderFd, const QByteArray& name) {
    if (!isName(name)) return false;
    return ::unlinkat(folderFd, name.constData(), AT_REMOVEDIR) == 0 || goneAt(folderFd, name);
}

namespace {

template <typename Remove>
bool inFolder(const QString& folder, const QString& name, Remove remove) {
    const int fd = openFolderNoFollow(folder);
    if (fd < 0) return errno == ENOENT;
    const bool done = remove(fd, QFile::encodeName(name));
    ::close(fd);
    return done;
}

} // namespace

bool removeTreeIn(const QString& folder, const QString& name) { return inFolder(folder, name, removeTreeAt); }
bool removeFileIn(const QString& folder, const QString& name) { return inFolder(folder, name, removeFileAt); }
bool removeEmptyFolderIn(const QString& folder, const QString& name) {
    return inFolder(folder, name, removeEmptyFolderAt);
}

} // namespace halvex::setup
