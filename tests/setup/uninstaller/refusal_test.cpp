#include "setup/uninstaller/removal.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>

namespace halvex::uninstaller {
namespace {

const QString kMissing = QStringLiteral("missing or empty");
const QString kRoot = QStringLiteral("the root folder");
const QString kHome = QStringLiteral("the home folder");
const QString kTopLevel = QStringLiteral("a top-level system folder");
const QString kNoInstallation = QStringLiteral("no installation there (database/bin with planner or dispatcher)");

class RefusalTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        home_ = dir_.filePath(QStringLiteral("home"));
        for (const char* path : {"home/", "installed/planner", "installed/database/bin/instsvc", "dispatcherOnly/dispatcher",
                                 "dispatcherOnly/database/bin/", "plannerOnly/planner", "binOnly/database/bin/",
                                 "empty/", "binFile/planner", "binFile/database/bin"}) {
            const QString full = dir_.filePath(QString::fromLatin1(path));
            if (full.endsWith(u'/')) {
                ASSERT_TRUE(QDir().mkpath(full));
                continue;
            }
            ASSERT_TRUE(QDir().mkpath(QFileInfo(full).absolutePath()));
            QFile file(full);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(QFile::link(QStringLiteral("/"), dir_.filePath(QStringLiteral("toRoot"))));
        ASSERT_TRUE(QFile::link(home_, dir_.filePath(QStringLiteral("toHome"))));
        ASSERT_TRUE(QFile::link(QStringLiteral("/usr"), dir_.filePath(QStringLiteral("toUsr"))));
        ASSERT_TRUE(QFile::link(dir_.filePath(QStringLiteral("installed")), dir_.filePath(QStringLiteral("toInstalled"))));
    }

    QString at(const char* relative) const { return dir_.filePath(QString::fromLatin1(relative)); }

    QTemporaryDir dir_;
    QString home_;
};

TEST_F(RefusalTest, RefusesRootHomeAndTopLevelFoldersInAnySpelling) {
    struct Case {
        QString folder;
        std::optional<QString> reason;
    };
    const Case cases[] = {
        {QString(), kMissing},
        {QStringLiteral("/"), kRoot},
        {QStringLiteral("//"), kRoot},
        {QStringLiteral("/usr/.."), kRoot},
        {at("toRoot"), kRoot},
        {at("toRoot") + QStringLiteral("/"), kRoot},
        {home_, kHome},
        {home_ + QStringLiteral("/"), kHome},
        {home_ + QStringLiteral("/../home"), kHome},
        {at("toHome"), kHome},
        {QStringLiteral("/usr"), kTopLevel},
        {QStringLiteral("/etc"), kTopLevel},
        {QStringLiteral("/opt"), kTopLevel},
        {QStringLiteral("/var/"), kTopLevel},
        {QStringLiteral("/home"), kTopLevel},
        {QStringLiteral("/bin"), kTopLevel},
        {QStringLiteral("//usr"), kTopLevel},
        {QStringLiteral("/usr/share/.."), kTopLevel},
        {QStringLiteral("/no-such-folder"), kTopLevel},
        {at("toUsr"), kTopLevel},
        // Places are deleted from only below themselves, so any other folder will do.
        {at("empty"), std::nullopt},
        {at("home/Desktop"), std::nullopt},
        {at("not-yet-there"), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        EXPECT_EQ(refusalReason(c.folder, RecordedFolder::Place, home_), c.reason);
        // What a place may not be, an installation folder may not be either.
        if (c.reason) {
            EXPECT_EQ(refusalReason(c.folder, RecordedFolder::Installation, home_), c.reason);
        }
    }
}

TEST_F(RefusalTest, InstallationFolderNeedsDatabaseBinAndAProgram) {
    struct Case {
        QString folder;
        std::optional<QString> reason;
    };
    const Case cases[] = {
        {at("installed"), std::nullopt},
        {at("installed/"), std::nullopt},
        {at("toInstalled"), std::nullopt},
        {at("dispatcherOnly"), std::nullopt},
        {at("plannerOnly"), kNoInstallation},
        {at("binOnly"), kNoInstallation},
        {at("binFile"), kNoInstallation},
        {at("empty"), kNoInstallation},
        {at("not-yet-there"), kNoInstallation},
        {at("installed/database"), kNoInstallation},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder.toStdString());
        EXPECT_EQ(refusalReason(c.folder, RecordedFolder::Installation, home_), c.reason);
    }
}

TEST_F(RefusalTest, RelativeFoldersAreJudgedWhereTheCommandsWouldFindThem) {
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(at("installed")));
    EXPECT_EQ(refusalReason(QStringLiteral("."), RecordedFolder::Installation, home_), std::nullopt);
    EXPECT_EQ(refusalReason(QStringLiteral("../home"), RecordedFolder::Place, home_), kHome);
    ASSERT_TRUE(QDir::setCurrent(QStringLiteral("/usr/share")));
    EXPECT_EQ(refusalReason(QStringLiteral(".."), RecordedFolder::Place, home_), kTopLevel);
    ASSERT_TRUE(QDir::setCurrent(previous));
}

TEST_F(RefusalTest, WithoutAKnownHomeTheOtherRulesStillHold) {
    EXPECT_EQ(refusalReason(home_, RecordedFolder::Place, QString()), std::nullopt);
    EXPECT_EQ(refusalReason(QStringLiteral("/"), RecordedFolder::Place, QString()), kRoot);
    EXPECT_EQ(refusalReason(QStringLiteral("/etc"), RecordedFolder::Place, QString()), kTopLevel);
}

} // namespace
} // namespace halvex::uninstaller
