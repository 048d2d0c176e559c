/*
 * Checks which mounts pass as root's own and which are refused, down to the wording of the reason.
 * The first test hands made-up MountFacts to userMountReason. The second has mountFacts build them
 * from small tables in a temporary folder, and the last asks about the real root directory.
 */
#include "platform/mounts.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace halvex::platform {
namespace {

// A failed ASSERT leaves only this helper, so the failure is recorded but the calling test goes
// on. The file is closed on return, so its content is complete for the next reader.
void write(const QString& path, const QByteArray& text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(text), text.size());
}

// Which mounts root may rely on: only those it made for itself.
TEST(MountTrust, OnlyMountsRootMadeForItselfPass) {
    struct Case {
        const char* name;
        MountFacts mount;
        const char* reason; // nullptr: passes
    };
    const auto facts = [](QString point, QString type, QString source, QString super = {}, QString attrs = {}) {
        MountFacts m;
        m.id = 40;
        m.mountPoint = std::move(point);
        m.fsType = std::move(type);
        m.source = std::move(source);
        m.superOptions = std::move(super);
        m.helperAttrs = std::move(attrs);
        return m;
    };
    // The two loop mounts share mount point, type and source, so only their image fields can make
    // one fail and the other pass.
    MountFacts userImage = facts("/srv/disk", "ext4", "/dev/loop3");
    userImage.loopImage = "/home/u/disk.img";
    userImage.loopImageProblem = "/home/u/disk.img belongs to another user (uid 1000)";
    MountFacts rootImage = facts("/srv/disk", "ext4", "/dev/loop3");
    rootImage.loopImage = "/var/lib/images/disk.img";
    // For FUSE the user_id option decides: 0 passes, 1000 is refused, and a missing one is refused
    // as unknown. The helper attributes uhelper and user refuse a mount wherever it sits, while
    // /media and /run/media refuse it by its place alone.
    const Case cases[] = {
        {"the root file system", facts("/", "ext4", "/dev/vda1"), nullptr},
        {"a tmpfs root mounted", facts("/srv/scratch", "tmpfs", "tmpfs"), nullptr},
        {"root's own image", rootImage, nullptr},
        {"a FUSE mount of root's", facts("/srv/f", "fuse.sshfs", "host:/", "rw,user_id=0,group_id=0"), nullptr},
        {"a user's image", userImage,
         "the file system on /srv/disk is an image that root cannot vouch for: /home/u/disk.img belongs to another "
         "user (uid 1000)"},
        {"a user's FUSE mount", facts("/srv/f", "fuse.sshfs", "host:/", "rw,user_id=1000,group_id=1000"),
         "the FUSE file system on /srv/f was mounted by another user (uid 1000)"},
        {"a FUSE mount that names nobody", facts("/srv/f", "fuseblk", "/dev/sdb1", "rw"),
         "the FUSE file system on /srv/f was mounted by another user (uid unknown)"},
        {"a udisks mount elsewhere", facts("/srv/stick", "vfat", "/dev/sdb1", "rw", "uhelper=udisks2"),
         "the file system on /srv/stick was mounted for a desktop user (udisks2)"},
        {"a mount with the user option", facts("/mnt/cd", "iso9660", "/dev/sr0", "ro", "user=alice"),
         "the file system on /mnt/cd was mounted by a user"},
        {"the desktop's media folder", facts("/media/alice/STICK", "vfat", "/dev/sdb1"),
         "/media/alice/STICK is where the desktop mounts a user's media"},
        {"the other media folder", facts("/run/media/alice/STICK", "ext4", "/dev/sdb1"),
         "/run/media/alice/STICK is where the desktop mounts a user's media"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reason = userMountReason(c.mount);
        // value_or puts "<passed>" in the failure message when a mount that should be refused gets
        // through.
        if (c.reason)
            EXPECT_EQ(reason.value_or("<passed>").toStdString(), std::string(c.reason));
        else
            EXPECT_FALSE(reason) << reason->toStdString();
    }
}

// The facts come from mountinfo (names escaped), libmount's utab and the loop device's
// image in /sys.
TEST(MountTrust, FactsAreReadFromTheSystemsTables) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString image = dir.filePath("my disk.img");
    write(image, "image");
    // Each row starts with the mount ID that mountFacts looks up. The optional fields before the
    // lone hyphen vary in number, two in row 45 and none in row 46, so the type, source and super
    // options have to be located from the hyphen.
    write(dir.filePath("mountinfo"),
          "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
          "45 27 7:0 / /media/alice/My\\040Stick rw,nosuid,nodev shared:9 master:1 - ext4 /dev/loop0 rw\n"
          "46 27 0:50 / /srv/f rw - fuse.sshfs host:/ rw,user_id=1000,group_id=1000\n");
    // The row for ID 44 comes first with other attributes, so taking the first row instead of the
    // matching one would show up in helperAttrs.
    write(dir.filePath("utab"), "ID=44 SRC=/dev/sdc1 TARGET=/x ROOT=/ ATTRS=user=bob\n"
                                "ID=45 SRC=/dev/loop0 TARGET=/media/alice/My\\040Stick ROOT=/ ATTRS=uhelper=udisks2\n");
    ASSERT_TRUE(QDir(dir.path()).mkpath("block/loop0/loop"));
    // The folder name loop0 matches the device /dev/loop0 in row 45. The trailing newline must not
    // end up in loopImage.
    write(dir.filePath("block/loop0/loop/backing_file"), QFile::encodeName(image) + "\n");

    const auto stick = mountFacts(45, dir.filePath("mountinfo"), dir.filePath("utab"), dir.filePath("block"));
    ASSERT_TRUE(stick);
    EXPECT_EQ(stick->mountPoint, "/media/alice/My Stick");
    EXPECT_EQ(stick->fsType, "ext4");
    EXPECT_EQ(stick->source, "/dev/loop0");
    EXPECT_EQ(stick->helperAttrs, "uhelper=udisks2");
    EXPECT_EQ(stick->loopImage, image);
    // The test runs as root, so its own file is root's; written by all, it is not.
    EXPECT_EQ(stick->loopImageProblem, std::nullopt);
    // Mode 0666 adds write access for group and others while the owner stays the same. The next
    // call must look at the file afresh to notice.
    ASSERT_EQ(::chmod(QFile::encodeName(image).constData(), 0666), 0);
    EXPECT_EQ(mountFacts(45, dir.filePath("mountinfo"), dir.filePath("utab"), dir.filePath("block"))->loopImageProblem,
              image + " is writable by group or others");

    const auto fuse = mountFacts(46, dir.filePath("mountinfo"), dir.filePath("utab"), dir.filePath("block"));
    ASSERT_TRUE(fuse);
    EXPECT_EQ(fuse->superOptions, "rw,user_id=1000,group_id=1000");
    // Mount 46 has no row in utab and its source is no loop device, so both fields stay empty.
    EXPECT_TRUE(fuse->helperAttrs.isEmpty());
    EXPECT_FALSE(fuse->loopImage);

    EXPECT_FALSE(mountFacts(99, dir.filePath("mountinfo"), dir.filePath("utab"), dir.filePath("block")));
}

TEST(MountTrust, TheRootFileSystemOfThisMachinePasses) {
    const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failed open gives -1, and stopping here keeps that from being used as a directory.
    ASSERT_GE(root, 0);
    EXPECT_TRUE(mountIdAt(root, ""));
    EXPECT_EQ(mountRefusalAt(root, "", "/"), std::nullopt);
    ::close(root);
}

} // namespace
} // namespace halvex::platform
