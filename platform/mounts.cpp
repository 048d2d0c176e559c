/*
 * Tells why the file system a file or folder lies on counts as mounted by or for a user rather
 * than by root for itself. mountRefusalAt leads the way: mountIdAt gets the mount's id from the
 * kernel, mountFacts looks that id up in the mount table, in libmount's utab and, for a loop
 * device, in sysfs, and userMountReason judges what was gathered. A mount that cannot be
 * identified or looked up is refused too, so nullopt means that it was found and no test objected.
 */
#include "platform/mounts.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::platform {

namespace {

// mountinfo and utab write a blank, tab, line break and backslash as \ooo.
QString unmangle(const QByteArray& field) {
    QByteArray out;
    out.reserve(field.size());
    for (qsizetype i = 0; i < field.size(); ++i) {
        // A backslash starts an escape only when three characters that read as octal follow:
        // "\040" gives 32, a blank. The i += 3 passes the digits and the loop's own step the
        // backslash; anything else is copied as it stands.
        if (field[i] == '\\' && i + 3 < field.size()) {
            const QByteArray octal = field.mid(i + 1, 3);
            bool ok = false;
            const int value = octal.toInt(&ok, 8);
            if (ok && octal.size() == 3) {
                out.append(static_cast<char>(value));
                i += 3;
                continue;
            }
        }
        out.append(field[i]);
    }
    return QFile::decodeName(out);
}

// The files under /proc and /sys report a size of 0: read until the end.
std::optional<QByteArray> readWhole(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return std::nullopt;
    QByteArray text;
    for (;;) {
        const QByteArray block = file.read(65536);
        if (block.isEmpty()) break;
        text += block;
    }
    return text;
}

bool hasOption(const QString& options, const QString& wanted) {
    for (const QString& option : options.split(u',', Qt::SkipEmptyParts)) {
        // Names are compared whole: "user" is found in "user" and in "user=1000", but not in
        // "user_id=0".
        if (option == wanted || option.startsWith(wanted + u'=')) return true;
    }
    return false;
}

QString optionValue(const QString& options, const QString& key) {
    for (const QString& option : options.split(u',', Qt::SkipEmptyParts)) {
        if (option.startsWith(key + u'=')) return option.mid(key.size() + 1);
    }
    return {};
}

// The added slash keeps a sibling such as "/mediafiles" from counting as part of "/media".
bool under(const QString& path, const QString& folder) { return path == folder || path.startsWith(folder + u'/'); }

// What of the image behind a loop device tells whether only root can change it.
std::optional<QString> imageProblem(const QString& image) {
    struct stat info {};
    // A symbolic link is examined itself, not followed. Linux gives links the mode 0777, so a link
    // in place of the image fails the test for write access below even when root owns it.
    if (::lstat(QFile::encodeName(image).constData(), &info) != 0)
        return QStringLiteral("%1 cannot be examined").arg(image);
    if (info.st_uid != 0) return QStringLiteral("%1 belongs to another user (uid %2)").arg(image).arg(info.st_uid);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return QStringLiteral("%1 is writable by group or others").arg(image);
    return std::nullopt;
}

} // namespace

// The tests run in order and the first that objects gives the reason, so a mount with several
// marks is reported by one of them.
std::optional<QString> userMountReason(const MountFacts& m) {
    const QString where = m.mountPoint;
    if (m.fsType == u"fuse" || m.fsType == u"fuseblk" || m.fsType.startsWith(QStringLiteral("fuse."))) {
        const QString user = optionValue(m.superOptions, QStringLiteral("user_id"));
        // A FUSE mount that names no user_id gives an empty value here, which is not "0" either:
        // it is refused, with the uid shown as unknown.
        if (user != u"0")
            return QStringLiteral("the FUSE file system on %1 was mounted by another user (uid %2)")
                .arg(where, user.isEmpty() ? QStringLiteral("unknown") : user);
    }
    if (hasOption(m.helperAttrs, QStringLiteral("uhelper")))
        return QStringLiteral("the file system on %1 was mounted for a desktop user (%2)")
            .arg(where, optionValue(m.helperAttrs, QStringLiteral("uhelper")));
    if (hasOption(m.helperAttrs, QStringLiteral("user")) || hasOption(m.helperAttrs, QStringLiteral("users")))
        return QStringLiteral("the file system on %1 was mounted by a user").arg(where);
    if (under(where, QStringLiteral("/media")) || under(where, QStringLiteral("/run/media")))
        return QStringLiteral("%1 is where the desktop mounts a user's media").arg(where);
    if (m.loopImageProblem)
        return QStringLiteral("the file system on %1 is an image that root cannot vouch for: %2")
            .arg(where, *m.loopImageProblem);
    return std::nullopt;
}

std::optional<int> mountIdAt(int dirFd, const char* name) {
    struct statx info {};
    const bool empty = name == nullptr || *name == '\0';
    // With no name the question is about dirFd itself, which AT_EMPTY_PATH allows. Success alone
    // is not enough: a kernel that does not know the mount id can still answer the call, and only
    // the bit in stx_mask says that the field was filled in.
    if (::statx(dirFd, empty ? "" : name, AT_SYMLINK_NOFOLLOW | (empty ? AT_EMPTY_PATH : 0), STATX_MNT_ID, &info) == 0 &&
        (info.stx_mask & STATX_MNT_ID) != 0)
        return static_cast<int>(info.stx_mnt_id);
    // Kernels before 5.8 tell it only in the descriptor's fdinfo.
    const int fd = empty ? ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : ::openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The descriptor is a duplicate or newly opened, never the caller's own, so closing it after
    // the read leaves dirFd usable.
    const auto fdinfo = readWhole(QStringLiteral("/proc/self/fdinfo/%1").arg(fd));
    ::close(fd);
    if (!fdinfo) return std::nullopt;
    for (const QByteArray& line : fdinfo->split('\n')) {
        if (!line.startsWith("mnt_id:")) continue;
        bool ok = false;
        const int id = line.mid(7).trimmed().toInt(&ok);
        if (ok) return id;
    }
    return std::nullopt;
}

std::optional<MountFacts> mountFacts(int id, const QString& mountInfo, const QString& utab, const QString& sysBlock) {
    const auto info = readWhole(mountInfo);
    if (!info) return std::nullopt;
    std::optional<MountFacts> found;
    for (const QByteArray& line : info->split('\n')) {
        // id parent major:minor root mount-point options [optional fields...] - type source super-options
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 7 || fields[0].toInt() != id) continue;
        // The number of optional fields varies, so what follows them is counted from the lone "-".
        // In "41 28 7:0 / /mnt ro shared:5 - ext4 /dev/loop0 ro" it stands at 7, which puts the
        // type at 8, the source at 9 and the super options at 10.
        const qsizetype dash = fields.indexOf("-", 6);
        // The right line without a type or source ends the search with no facts, which
        // mountRefusalAt turns into a refusal.
        if (dash < 0 || dash + 2 >= fields.size()) return std::nullopt;
        MountFacts facts;
        facts.id = id;
        facts.mountPoint = unmangle(fields[4]);
        facts.fsType = unmangle(fields[dash + 1]);
        facts.source = unmangle(fields[dash + 2]);
        facts.superOptions = dash + 3 < fields.size() ? unmangle(fields[dash + 3]) : QString();
        found = facts;
        break;
    }
    if (!found) return std::nullopt;
    // libmount keeps what it alone knows (who asked for the mount) in utab.
    if (const auto table = readWhole(utab)) {
        // Compared with whole fields, so mount 4 does not pick up the line of mount 41. A utab
        // that cannot be read is no failure: the other facts are still returned.
        const QByteArray idField = "ID=" + QByteArray::number(id);
        for (const QByteArray& line : table->split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (!fields.contains(idField)) continue;
            for (const QByteArray& field : fields) {
                if (field.startsWith("ATTRS=")) found->helperAttrs = unmangle(field.mid(6));
            }
        }
    }
    if (found->source.startsWith(QStringLiteral("/dev/loop"))) {
        const QString device = QFileInfo(found->source).fileName();
        const auto backing = readWhole(sysBlock + u'/' + device + QStringLiteral("/loop/backing_file"));
        // A loop device whose image is unknown gets a problem noted rather than none, so
        // userMountReason objects to it.
        if (!backing) {
            found->loopImageProblem = QStringLiteral("its image cannot be found");
        } else {
            // The kernel ends the path with a line break, which would otherwise become part of the
            // file name and make lstat fail.
            QString image = QFile::decodeName(backing->trimmed());
            found->loopImage = image;
            found->loopImageProblem = imageProblem(image);
        }
    }
    return found;
}

std::optional<QString> mountRefusalAt(int dirFd, const char* name, const QString& shown) {
    const auto id = mountIdAt(dirFd, name);
    if (!id) return QStringLiteral("the file system of %1 cannot be told").arg(shown);
    const auto facts = mountFacts(*id);
    if (!facts) return QStringLiteral("the file system of %1 cannot be told").arg(shown);
    if (auto reason = userMountReason(*facts))
        return QStringLiteral("%1 lies on a file system root did not mount for itself: %2").arg(shown, *reason);
    return std::nullopt;
}

} // namespace halvex::platform
