// What root relies on: the settings store, the database tools' folders, an existing
// database, the state the database service was found in; and how an installed program
// finds its folder.
#include "common/installation_folder.h"
#include "platform/registry_trust.h"
#include "setup/installer/setup_wizard.h"
#include "tests/setup/installer/installer_fixture.h"

#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {
namespace {

using namespace std::chrono_literals;
using testing::click;
using testing::readAll;
using testing::widget;

void setMode(const QString& path, mode_t mode) { ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0); }

TEST(PathTrust, OnlyWhatRootAloneCanChangeIsTrusted) {
    testing::ScratchFolder scratch;
    const QString folder = scratch.makeFolder("a/b");
    const QString file = scratch.write("a/b/file", "x");
    const QString other = scratch.write("other", "x");
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString path;
        bool trusted;
    };
    const Case cases[] = {
        {"root's own", [] {}, file, true},
        {"a missing file in root's folder", [] {}, folder + "/missing", false},
        {"a relative path", [] {}, "a/b/file", false},
        {"writable by the group", [&] { setMode(file, 0664); }, file, false},
        {"a folder on the way writable by others", [&] { setMode(scratch.path("a"), 0777); }, file, false},
        // Others cannot replace root's file there, but can put one where root's is missing.
        {"a folder writable by all but sticky", [&] { setMode(scratch.path("a"), 01777); }, file, false},
        {"owned by another user", [&] { ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 65534, 65534), 0); },
         file, false},
        {"a link", [&] { ASSERT_TRUE(QFile::link(other, folder + "/link")); }, folder + "/link", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setMode(scratch.path("a"), 0755);
        setMode(file, 0644);
        ASSERT_EQ(::chown(QFile::encodeName(file).constData(), 0, 0), 0);
        c.prepare();
        const auto reason = platform::untrustedPathReason(c.path);
        EXPECT_EQ(!reason.has_value(), c.trusted) << reason.value_or("trusted").toStdString();
    }
    EXPECT_FALSE(platform::untrustedPathReason(folder + "/missing", true)) << "a place root is about to create";
}

TEST(InstallationFolder, TheProgramsOwnFolderWhenTheWorkingFolderHoldsNoSettings) {
    testing::ScratchFolder scratch;
    const QString installed = scratch.makeFolder("opt/Mirelon");
    scratch.write("opt/Mirelon/halvex.conf", "[Database]\n");
    const QString elsewhere = scratch.makeFolder("home");
    const QString other = scratch.makeFolder("other");
    scratch.write("other/halvex.conf", "[Database]\n");
    const QString program = installed + "/dispatcher";
    EXPECT_EQ(installationFolder(QDir(elsewhere), program).absolutePath(), installed);
    EXPECT_EQ(installationFolder(QDir(other), program).absolutePath(), other) << "a working folder with settings wins";
    EXPECT_EQ(installationFolder(QDir(elsewhere), elsewhere + "/dispatcher").absolutePath(), elsewhere)
        << "no settings anywhere: the working folder, where the missing file is reported";

    // An installation keeps the user's settings in its user/ folder.
    const QString root = scratch.makeFolder("opt/Halvex/Mirelon");
    const QString own = scratch.makeFolder("opt/Halvex/Mirelon/user");
    EXPECT_EQ(installationFolder(QDir(elsewhere), root + "/planner").absolutePath(), elsewhere)
        << "an empty user/ holds nothing to go by";
    scratch.write("opt/Halvex/Mirelon/user/halvex.conf", "[Database]\n");
    EXPECT_EQ(installationFolder(QDir(elsewhere), root + "/planner").absolutePath(), own);
    EXPECT_EQ(installationFolder(QDir(root), root + "/planner").absolutePath(), own) << "started in the installation";
    EXPECT_EQ(installationFolder(QDir(other), root + "/planner").absolutePath(), other);

    // The installation's own files (help.html) stay beside the programs.
    EXPECT_EQ(installationFilePath(QDir(own), "help.html"), own + "/help.html") << "none anywhere: where it was looked for";
    scratch.write("opt/Halvex/Mirelon/help.html", "<html></html>");
    EXPECT_EQ(installationFilePath(QDir(own), "help.html"), root + "/help.html");
    EXPECT_EQ(installationFilePath(QDir(other), "help.html"), other + "/help.html") << "only below an installation";
    scratch.write("opt/Halvex/Mirelon/user/help.html", "<html>the user's</html>");
    EXPECT_EQ(installationFilePath(QDir(own), "help.html"), own + "/help.html");
}

class TrustTest : public ::testing::Test {
protected:
    void layOutSet(const QByteArray& statusReply = "enabled running") const {
        scratch.write("set/data/dispatcher", "dispatcher", true);
        scratch.write("set/data/uninstaller", "uninstaller", true);
        scratch.write("set/data/Quillbase.DB", "empty database");
        scratch.write("set/user/halvex.conf", "[Database]\nDatabase = Quillbase.DB\n");
        for (const char* tool : {"instreg", "instsvc", "instclient"})
            scratch.write(QStringLiteral("set/data/database/bin/") + tool,
                          "#!/bin/sh\necho \"" + QByteArray(tool) + " $*\" >> '" + QFile::encodeName(scratch.path("tools.log")) +
                              "'\n[ \"$1\" = status ] && echo '" + statusReply + "'\nexit 0\n",
                          true);
    }

    std::unique_ptr<testing::InstallerRun> makeWizard() {
        const QString passwordFile = scratch.write("SYSDBA.password", "ISC_PASSWORD=\"admin-secret\"\n");
        ServerAccess server{passwordFile, "firebird",
                            [](const QString&, const DatabaseAccount&) { return DatabaseAccount{"HALVEX_FAKE0001", "pw"}; },
                            [](const DatabaseAccount&, const QString&) {}};
        InstallerConfig root{.sources = {QDir(scratch.path("set")), SystemPlaces::fromEnvironment(),
                                         platform::Registry(places.registryFile()), server},
                             .prefix = scratch.path("opt/Halvex")};
        return std::make_unique<testing::InstallerRun>(
            std::move(root), WizardConfig{.serialPorts = testing::noSerialPorts(scratch), .modemReplyTimeout = 300ms},
            boxes);
    }

    void install(TSetupWizard& wizard, const QString& destination) {
        ASSERT_TRUE(testing::installWithWizard(wizard, boxes, destination));
    }

    static QString finishText(TSetupWizard& wizard) { return widget<QLabel>(wizard, "finishLabel")->text(); }
    QStringList toolCalls() const {
        return QString::fromUtf8(readAll(scratch.path("tools.log"))).split(u'\n', Qt::SkipEmptyParts);
    }

    testing::ScratchFolder scratch;
    testing::PlacesInScratch places{scratch};
    gui::ScriptedMessageBoxes boxes;
};

TEST_F(TrustTest, AStoreAnotherUserCouldHaveWrittenStopsTheWizardBeforeAnything) {
    const QString store = places.registryFile();
    const QString folder = QFileInfo(store).absolutePath();
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"the store writable by the group", [&] { setMode(store, 0664); }},
        {"the store's folder writable by others", [&] { setMode(folder, 0777); }},
        {"the store's folder writable by all but sticky", [&] { setMode(folder, 01777); }},
        {"the store another user's",
         [&] { ASSERT_EQ(::chown(QFile::encodeName(store).constData(), 65534, 65534), 0); }},
        {"the store a link", [&] {
             const QString real = scratch.write("elsewhere.json", "{}");
             ASSERT_TRUE(QFile::remove(store));
             ASSERT_TRUE(QFile::link(real, store));
         }},
    };
    layOutSet();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
        setMode(folder, 0755);
        ASSERT_TRUE(platform::Registry(store).createKey("\\SOFTWARE\\Other"));
        c.prepare();
        const QByteArray before = readAll(store);
        boxes.clear();
        auto wizard = makeWizard();

        (*wizard)->FormActivate();

        ASSERT_EQ(boxes.texts().size(), 1);
        EXPECT_TRUE(boxes.texts().front().startsWith("The settings store " + store + " cannot be trusted: "))
            << boxes.texts().front().toStdString();
        EXPECT_TRUE((*wizard)->ended());
        EXPECT_FALSE(widget<QWidget>(*wizard, "welcomePage")->isVisible());
        EXPECT_EQ(readAll(store), before) << "not even the modem's port is noted";
    }
}

TEST_F(TrustTest, ADatabaseAlreadyInTheDestinationIsKept) {
    layOutSet();
    const QString destination = scratch.path("opt/Halvex/target");
    // An earlier installation's folder, with root's mark.
    scratch.write("opt/Halvex/target/.halvex-folder", "made by the installer");
    scratch.write("opt/Halvex/target/Quillbase.DB", "an earlier installation's data");
    auto wizard = makeWizard();

    install(*wizard, destination);

    EXPECT_EQ(readAll(destination + "/Quillbase.DB"), "an earlier installation's data");
    EXPECT_EQ(finishText(*wizard), "The setup is completed. Thank you for choosing Halvex. The database already in "
                                   "the folder was kept.");
    EXPECT_EQ(readAll(destination + "/dispatcher"), "dispatcher") << "everything else is copied as ever";
    EXPECT_FALSE(readAll(QFileInfo(places.registryFile()).absolutePath() + "/.halvex-installation").contains("Quillbase.DB"))
        << "the database is not the installation's to delete";
}

TEST_F(TrustTest, TheServiceIsRecordedAsTurnedOnOnlyWhenItWasOffBefore) {
    struct Case {
        QByteArray status;
        quint32 enabled;
        quint32 started;
    };
    const Case cases[] = {
        {"enabled running", 0, 0},
        {"disabled stopped", 1, 1},
        {"enabled stopped", 0, 1},
        {"something else", 0, 0}, // unknown: the removal leaves the service alone
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status.toStdString());
        QDir(scratch.path("set")).removeRecursively();
        layOutSet(c.status);
        auto wizard = makeWizard();

        install(*wizard, scratch.path(QStringLiteral("opt/Halvex/target%1").arg(++n)));

        const auto key = platform::Registry(places.registryFile()).openKey("\\SOFTWARE\\Halvex\\Scheduler\\unstl");
        ASSERT_TRUE(key);
        EXPECT_EQ(key->readDword("serviceEnabled"), c.enabled);
        EXPECT_EQ(key->readDword("serviceStarted"), c.started);
    }
}

} // namespace
} // namespace halvex::setup
