#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace halvex::setup {

// Why a copy stopped: the path that failed and what went wrong with it.
struct CopyFailure {
    QString path;
    QString reason; // "cannot be read", "cannot be written", ...
    bool operator==(const CopyFailure&) const = default;
};

// Copies the install set's tree into the installation folder, entry by entry, and
// tells its owner about each entry copied.
//
// Paths use "/" as separator. Sizes are 64-bit: an install set with the database
// file in it can pass the 2 GB a 32-bit count would hold.
class TCopyUtil {
public:
    // (utility, the entry's name without its folder, the entry's size in bytes; 0 for a folder)
    using ProgressEvent = std::function<void(TCopyUtil&, const QString&, qint64)>;

    ProgressEvent OnProgress;
    // Shown to the user; the only message is "<source> does not exists".
    std::function<void(const QString&)> OnMessage;
    // Asked between blocks and entries; true abandons the copy.
    std::function<bool()> StopRequested;
    // Target files that stay as they are when something is there already (a database
    // holding an earlier installation's data).
    QStringList KeepIfPresent;

    // Copies a folder's contents (recursively) or one file. The destination is opened
    // as openRootFolder() opens it (root's alone all the way, no link followed),
    // created with all missing parents when needed, mode 0755. Links inside the folder
    // are copied as links; a link where a file or folder is to be written, or a
    // destination that is the source or lies inside it, is a failure. The first entry
    // that fails ends the copy of the remaining entries of its folder and of every
    // folder above it.
    bool CopyPath(const QString& source, const QString& target);

    // Copies the folder `source`'s contents into the open folder `targetFd`, which is
    // `target` in reports. Everything is made relative to open folders, never through
    // a path, so nothing swapped in on the way is followed.
    bool CopyInto(const QString& source, int targetFd, const QString& target);

    // Overwrites `target`. The file's permission bits come along (without write for
    // group and others): they are what makes a program a program here. A file with a
    // second name, or another user's, is replaced rather than written through.
    bool CopyOneFile(const QString& source, const QString& target);

    // Creates `path` with all missing parents, as CopyPath does; false when it could
    // not be made or is not root's alone.
    bool ForceFolders(const QString& path);

    // With `part` 1 the parent folder with its trailing "/", with 2 the last name. One
    // trailing "/" is ignored; without any "/" the parent is empty and the name the path.
    static QString SplitPath(const QString& path, int part);

    // The bytes of all files below `path`, folders descended into.
    static qint64 FolderSize(const QString& path);

    // Why copying `source` into `target` would copy the install set into itself, or
    // nullopt when it would not.
    static std::optional<QString> destinationRefusal(const QString& source, const QString& target);

    // The first failure since the utility was made, if any.
    const std::optional<CopyFailure>& FirstFailure() const { return firstFailure_; }

    // CopyPath found the destination to be the source or inside it and wrote nothing.
    bool DestinationRefused() const { return destinationRefused_; }

private:
    bool refusedDestination(const QString& source, const QString& target);
    bool copyFolder(const QString& source, int targetFd, const QString& target);
    bool copyEntry(const QString& source, int folderFd, const QString& name, const QString& target);
    bool copyFileAt(const QString& source, int folderFd, const QString& name, const QString& target);
    bool copyLinkAt(const QString& source, int folderFd, const QString& name, const QString& target);
    bool fail(const QString& path, const QString& reason);
    bool stopping() const { return StopRequested && StopRequested(); }

    std::optional<CopyFailure> firstFailure_;
    bool destinationRefused_ = false;
};

// The progress bar counts whole thousands of bytes and carries the rest from one
// entry to the next, so many small files still move it.
class ProgressCounter {
public:
    // How far the bar moves for an entry of `size` bytes.
    int advance(qint64 size);
    qint64 total() const { return total_; }

private:
    qint64 total_ = 0;
};

} // namespace halvex::setup
