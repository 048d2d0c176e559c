#pragma once

#include <QString>

#include <optional>

namespace halvex::platform {

// Owner and mode bits are what the file system says they are, and a file system a
// desktop user brought along (an image loop-mounted through udisks, a FUSE mount,
// a stick) says whatever its maker wrote: "root, 0755" proves nothing there. Root
// relies only on file systems it mounted for itself.

// What the system tells of one mount.
struct MountFacts {
    int id = -1;
    QString mountPoint;
    QString fsType;
    QString source;       // the device or image, as /proc/self/mountinfo names it
    QString superOptions; // the file system's own options (FUSE: user_id=...)
    QString helperAttrs;  // libmount's record of who asked for it (/run/mount/utab ATTRS)
    // For a loop device: the image behind it, and why it is not root's alone (nullopt
    // when it is). Not set for other sources.
    std::optional<QString> loopImage;
    std::optional<QString> loopImageProblem;
};

// Why `mount` is one that root did not mount for itself, or nullopt when it is: a
// FUSE mount of another user, one made through udisks or with the "user" option,
// one under /media or /run/media (where the desktop mounts a user's media), or a
// loop device over an image file that someone else could change.
std::optional<QString> userMountReason(const MountFacts& mount);

// The mount that `name` in the folder `dirFd` lies on (`name` empty: `dirFd` itself),
// never following a link; nullopt when it cannot be told.
std::optional<int> mountIdAt(int dirFd, const char* name);

// The facts of the mount `id`, read from the given files (the system's by default).
std::optional<MountFacts> mountFacts(int id, const QString& mountInfo = QStringLiteral("/proc/self/mountinfo"),
                                     const QString& utab = QStringLiteral("/run/mount/utab"),
                                     const QString& sysBlock = QStringLiteral("/sys/block"));

// Why the object `name` in `dirFd` (shown as `shown`) is not on a file system of
// root's own, or nullopt when it is. A mount that cannot be looked up is refused.
std::optional<QString> mountRefusalAt(int dirFd, const char* name, const QString& shown);

} // namespace halvex::platform
