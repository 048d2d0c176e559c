#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <utility>

#include <sys/types.h>

namespace halvex::setup {

// Root acts only through folders and files that no one else can change. A path is
// never taken as a whole: it is opened from "/" down, one folder at a time, without
// following any link, each folder checked on its open descriptor, and whatever root
// does afterwards is done relative to the last descriptor. A folder that passed
// cannot be swapped afterwards, since only root can change it.

// An open descriptor, closed with its owner.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void reset();
    // The descriptor, no longer closed by this handle.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// Why the open object `fd` (called `name` in the message) is not root's alone: it
// belongs to another user, or group or others may write to it. nullopt when it is.
std::optional<QString> notRootsAloneReason(int fd, const QString& name);

// Why `path` cannot be a folder of root's own, or nullopt when it can: every folder
// on the way that exists is a real folder (no link), root's, and writable by no one
// else; folders missing at the end are what root is about to make.
std::optional<QString> rootFolderRefusal(const QString& path);

// Opens the folder `path` as rootFolderRefusal() judges it; with `create`, the
// missing folders are made, mode 0755 whatever the umask. Throws SetupError with
// the reason.
FileHandle openRootFolder(const QString& path, bool create = false);

// Opens `name` (one component) in the open folder `folderFd` without following a
// link: a plain file with one name only, or throws SetupError naming `shownAs`.
FileHandle openPlainFileAt(int folderFd, const QByteArray& name, const QString& shownAs, int flags);

// Writes `contents` as `name` in the open folder: a fresh file beside it, given
// `mode` and, when `owner` is set, that user and group, renamed over whatever was
// there. The file is never reached through a link, and nothing that was there is
// written through. Throws SetupError naming `shownAs`.
void replaceFileAt(int folderFd, const QByteArray& name, const QByteArray& contents, mode_t mode,
                   std::optional<std::pair<uid_t, gid_t>> owner, const QString& shownAs);

} // namespace halvex::setup
