#include "setup/installer/copy_util.h"
#include "tests/setup/installer/installer_fixture.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include <sys/stat.h>

namespace halvex::setup {

void PrintTo(const CopyFailure& failure, std::ostream* out) {
    *out << failure.path.toStdString() << ": " << failure.reason.toStdString();
}

namespace {

using testing::modeOf;
using testing::readAll;
using testing::ScratchFolder;

TEST(SplitPath, GivesParentWithSeparatorAndLastName) {
    struct Case {
        QString path;
        QString parent;
        QString name;
    };
    const std::vector<Case> cases{
        {"/opt/Halvex/Mirelon", "/opt/Halvex/", "Mirelon"},
        {"/opt/Halvex/Mirelon/", "/opt/Halvex/", "Mirelon"},
        {"/opt", "/", "opt"},
        {"Mirelon", "", "Mirelon"},
        {"/", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TCopyUtil::SplitPath(c.path, 1), c.parent) << c.path.toStdString();
        EXPECT_EQ(TCopyUtil::SplitPath(c.path, 2), c.name) << c.path.toStdString();
    }
}

TEST(ProgressCounter, CountsWholeThousandsAndCarriesTheRest) {
    struct Case {
        std::vector<qint64> sizes;
        std::vector<int> steps;
    };
    const std::vector<Case> cases{
        {{1500, 700}, {1, 1}},
        {{999, 1}, {0, 1}},
        {{400, 400, 400}, {0, 0, 1}},
        {{0, 5000}, {0, 5}},
        // Beyond what 32 bits hold: the database file of a big installation.
        {{3'000'000'500LL, 600}, {3'000'000, 1}},
    };
    for (const Case& c : cases) {
        ProgressCounter counter;
        std::vector<int> steps;
        qint64 total = 0;
        for (qint64 size : c.sizes) {
            steps.push_back(counter.advance(size));
            total += size;
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_EQ(counter.total(), total);
    }
}

class CopyPathTest : public ::testing::Test {
protected:
    QString source(const QString& relative = {}) const { return scratch.path(QStringLiteral("source/") + relative); }
    QString target(const QString& relative = {}) const { return scratch.path(QStringLiteral("target/") + relative); }

    // Runs the copy and notes what it reported.
    bool copy(const QString& to) {
        utility.OnProgress = [this](TCopyUtil&, const QString& name, qint64 size) { progress.emplace_back(name, size); };
        utility.OnMessage = [this](const QString& text) { messages << text; };
        return utility.CopyPath(scratch.path(QStringLiteral("source")), to);
    }

    ScratchFolder scratch;
    TCopyUtil utility;
    std::vector<std::pair<QString, qint64>> progress;
    QStringList messages;
};

TEST_F(CopyPathTest, CreatesTheMissingDestinationAndCopiesTheTree) {
    scratch.write("source/a.txt", "abc");
    scratch.write("source/sub/b.txt", "hello");
    scratch.write("source/program", "#!/bin/sh\n", true);

    const QString deep = scratch.path(QStringLiteral("target/one/two"));
    ASSERT_TRUE(copy(deep));

    EXPECT_EQ(readAll(deep + "/a.txt"), "abc");
    EXPECT_EQ(readAll(deep + "/sub/b.txt"), "hello");
    EXPECT_EQ(modeOf(deep + "/program"), 0755u) << "a program must stay runnable";
    // Each entry once, a folder after its contents and with no size of its own.
    const std::vector<std::pair<QString, qint64>> expected{{"a.txt", 3}, {"program", 10}, {"b.txt", 5}, {"sub", 0}};
    EXPECT_EQ(progress, expected);
    EXPECT_FALSE(utility.FirstFailure());
    EXPECT_TRUE(messages.isEmpty());
}

TEST_F(CopyPathTest, OverwritesExistingFilesAndLeavesOtherFilesAlone) {
    scratch.write("source/a.txt", "new");
    scratch.write("target/a.txt", "old and longer");
    scratch.write("target/mine.txt", "kept");

    ASSERT_TRUE(copy(target()));

    EXPECT_EQ(readAll(target("a.txt")), "new");
    EXPECT_EQ(readAll(target("mine.txt")), "kept");
}

TEST_F(CopyPathTest, HiddenAndReadOnlyFoldersKeepTheirAttributesAndContents) {
    scratch.write("source/.hidden/h.txt", "h");
    scratch.write("source/readonly/r.txt", "r");
    ASSERT_TRUE(QFile::setPermissions(source("readonly"), QFile::ReadOwner | QFile::ExeOwner | QFile::ReadGroup |
                                                              QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));

    ASSERT_TRUE(copy(target()));

    EXPECT_EQ(readAll(target(".hidden/h.txt")), "h");
    EXPECT_EQ(modeOf(target(".hidden")), modeOf(source(".hidden")));
    EXPECT_EQ(readAll(target("readonly/r.txt")), "r");
    EXPECT_EQ(modeOf(target("readonly")), 0555u);
    EXPECT_EQ(TCopyUtil::FolderSize(source()), 2);
}

TEST_F(CopyPathTest, FolderSizeCountsEveryFileBelowTheFolder) {
    scratch.write("source/a.bin", QByteArray(1500, 'a'));
    scratch.write("source/.hidden/b.bin", QByteArray(700, 'b'));
    scratch.write("source/sub/deeper/c.bin", QByteArray(3, 'c'));
    scratch.makeFolder("source/empty");

    EXPECT_EQ(TCopyUtil::FolderSize(source()), 2203);
    EXPECT_EQ(TCopyUtil::FolderSize(source("a.bin")), 0) << "a file is no folder";
}

TEST_F(CopyPathTest, AnEmptyFolderCopiesAsAnEmptyFolder) {
    scratch.makeFolder("source/empty");
    ASSERT_TRUE(copy(target()));
    EXPECT_TRUE(QFileInfo(target("empty")).isDir());
}

TEST_F(CopyPathTest, AMissingSourceIsReportedAndNothingIsCopied) {
    EXPECT_FALSE(copy(target()));
    EXPECT_EQ(messages, QStringList{source().chopped(1) + " does not exists"});
    ASSERT_TRUE(utility.FirstFailure());
    EXPECT_EQ(utility.FirstFailure()->path, source().chopped(1));
    EXPECT_FALSE(QFileInfo::exists(target()));
}

TEST_F(CopyPathTest, ADestinationThatCannotBeAFolderEndsTheCopy) {
    scratch.write("source/a.txt", "a");
    const QString file = scratch.write("in-the-way", "x");
    const std::vector<QString> destinations{file, file + "/below"};
    for (const QString& destination : destinations) {
        TCopyUtil fresh;
        EXPECT_FALSE(fresh.ForceFolders(destination));
        EXPECT_FALSE(fresh.CopyPath(source(), destination)) << destination.toStdString();
        ASSERT_TRUE(fresh.FirstFailure());
        EXPECT_EQ(*fresh.FirstFailure(), (CopyFailure{destination, "the folder cannot be created"}));
    }
    EXPECT_EQ(readAll(file), "x");
}

TEST_F(CopyPathTest, AFileThatCannotBeWrittenStopsTheCopyThere) {
    scratch.write("source/a.txt", "a");
    scratch.write("source/b.txt", "b");
    scratch.write("source/c.txt", "c");
    scratch.makeFolder("target");
    // Even root cannot write through a link into a folder that is not there.
    ASSERT_TRUE(QFile::link(scratch.path("nowhere/b.txt"), target("b.txt")));

    EXPECT_FALSE(copy(target()));

    EXPECT_EQ(readAll(target("a.txt")), "a");
    EXPECT_FALSE(QFileInfo::exists(target("c.txt")));
    ASSERT_TRUE(utility.FirstFailure());
    EXPECT_EQ(*utility.FirstFailure(), (CopyFailure{target("b.txt"), "it cannot be written"}));
    const std::vector<std::pair<QString, qint64>> expected{{"a.txt", 1}, {"b.txt", 1}};
    EXPECT_EQ(progress, expected);
}

TEST_F(CopyPathTest, AFileThatCannotBeReadFails) {
    scratch.makeFolder("source/folder");
    scratch.makeFolder("target");
    EXPECT_FALSE(utility.CopyOneFile(source("folder"), target("copy")));
    ASSERT_TRUE(utility.FirstFailure());
    EXPECT_EQ(*utility.FirstFailure(), (CopyFailure{source("folder"), "it cannot be read"}));
}

TEST_F(CopyPathTest, ADestinationThatIsTheSourceOrInsideItIsAFailureAndTheSourceStaysWhole) {
    scratch.write("source/a.txt", "abc");
    scratch.write("source/sub/b.txt", "hello");
    ASSERT_TRUE(QFile::link(source(), scratch.path("to-source")));
    struct Case {
        QString destination;
        QString reason;
    };
    const std::vector<Case> cases{
        {source(), "the destination is the install set itself"},
        {scratch.path("source/sub/../"), "the destination is the install set itself"},
        {scratch.path("to-source"), "the destination is the install set itself"},
        {source("sub"), "the destination lies inside the install set"},
        {source("new/deeper"), "the destination lies inside the install set"},
        {scratch.path("to-source/new"), "the destination lies inside the install set"},
    };
    for (const Case& c : cases) {
        TCopyUtil fresh;
        EXPECT_FALSE(fresh.CopyPath(source(), c.destination)) << c.destination.toStdString();
        ASSERT_TRUE(fresh.FirstFailure());
        EXPECT_EQ(*fresh.FirstFailure(), (CopyFailure{c.destination, c.reason}));
    }
    EXPECT_EQ(readAll(source("a.txt")), "abc");
    EXPECT_EQ(readAll(source("sub/b.txt")), "hello");
    EXPECT_FALSE(QFileInfo::exists(source("new")));
}

TEST_F(CopyPathTest, LinksInTheSourceAreCopiedAsLinks) {
    scratch.write("source/a.txt", "a");
    const QString outside = scratch.write("outside/secret.txt", "secret");
    ASSERT_TRUE(QFile::link("a.txt", source("relative")));
    ASSERT_TRUE(QFile::link(scratch.path("outside"), source("folder-link")));
    scratch.write("target/relative", "old");

    ASSERT_TRUE(copy(target()));

    EXPECT_EQ(QFileInfo(target("relative")).symLinkTarget(), target("a.txt"));
    EXPECT_EQ(QFileInfo(target("folder-link")).symLinkTarget(), scratch.path("outside"));
    EXPECT_EQ(QDir(scratch.path("outside")).entryList(QDir::Files), QStringList{"secret.txt"});
    EXPECT_EQ(readAll(outside), "secret");
}

TEST_F(CopyPathTest, ALinkInTheDestinationIsNotWrittenThrough) {
    scratch.write("source/a.txt", "new");
    scratch.write("source/sub/b.txt", "new");
    const QString victim = scratch.write("victim/b.txt", "mine");
    struct Case {
        QString link;
        QString pointsTo;
    };
    const std::vector<Case> cases{
        {"a.txt", victim},
        {"sub", scratch.path("victim")},
    };
    for (const Case& c : cases) {
        QDir(target()).removeRecursively();
        scratch.makeFolder("target");
        ASSERT_TRUE(QFile::link(c.pointsTo, target(c.link)));
        TCopyUtil fresh;
        EXPECT_FALSE(fresh.CopyPath(source(), target())) << c.link.toStdString();
        ASSERT_TRUE(fresh.FirstFailure());
        EXPECT_EQ(fresh.FirstFailure()->path, target(c.link));
        EXPECT_EQ(readAll(victim), "mine");
        EXPECT_EQ(QDir(scratch.path("victim")).entryList(QDir::Files), QStringList{"b.txt"});
    }
}

TEST_F(CopyPathTest, FoldersMadeForTheDestinationCanBePassedByOthersWhateverTheUmask) {
    scratch.write("source/a.txt", "a");
    const QString existing = scratch.makeFolder("target");
    ASSERT_TRUE(QFile::setPermissions(existing, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    const mode_t old = ::umask(077);
    const bool copied = copy(target("one/two"));
    ::umask(old);

    ASSERT_TRUE(copied);
    EXPECT_EQ(modeOf(target("one")), 0755u);
    EXPECT_EQ(modeOf(target("one/two")), 0755u);
    EXPECT_EQ(modeOf(existing), 0700u) << "a folder that was there is not the installation's";
}

// The installation is root's alone: what the set lets others write, or run as its
// owner, the copy does not.
TEST_F(CopyPathTest, CopiedModesLetNoOneElseWriteAndCarryNoSetIdBit) {
    struct Case {
        const char* name;
        bool folder;
        mode_t source;
        unsigned copied;
    };
    const Case cases[] = {
        {"shared.txt", false, 0666, 0644u}, {"setuid", false, 04755, 0755u}, {"group-program", false, 0775, 0755u},
        {"shared-folder", true, 0777, 0755u}, {"setgid-folder", true, 02755, 0755u},
    };
    for (const Case& c : cases) {
        const QString path = c.folder ? scratch.makeFolder(QStringLiteral("source/") + c.name)
                                      : scratch.write(QStringLiteral("source/") + c.name, "x");
        ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), c.source), 0);
    }

    ASSERT_TRUE(copy(target()));

    for (const Case& c : cases) EXPECT_EQ(modeOf(target(c.name)), c.copied) << c.name;
}

TEST_F(CopyPathTest, AStoppedCopyCopiesNothingMoreAndIsNoFailure) {
    scratch.write("source/a.txt", "a");
    utility.StopRequested = [] { return true; };
    EXPECT_FALSE(copy(target()));
    EXPECT_FALSE(QFileInfo::exists(target("a.txt")));
    EXPECT_FALSE(utility.FirstFailure());
}

} // namespace
} // namespace halvex::setup
