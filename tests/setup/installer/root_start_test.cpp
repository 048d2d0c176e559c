// What root's part of the installer takes from its caller. The built installer is
// started as a child with root's rights and, for comparison, its window as a local
// user, each pointed at a platform plugin of the user's in the ways Qt offers: its
// command-line options and its variables. As root, none of them loads it; the
// installer's window runs as the desktop user with none of it.
#include "setup/common/root_start.h"
#include "tests/setup/installer/installer_fixture.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace halvex::setup {
namespace {

TEST(RootEnvironmentTest, KeepsOnlyWhatTheWindowAndTheDesktopUserNeed) {
    struct Case {
        const char* entry;
        bool kept;
    };
    const Case cases[] = {
        {"DISPLAY=:0", true},
        {"XAUTHORITY=/home/ann/.Xauthority", true},
        {"SUDO_UID=1000", true},
        {"SUDO_GID=1000", true},
        {"SUDO_USER=ann", true},
        {"PKEXEC_UID=1000", true},
        {"LANG=de_DE.UTF-8", true},
        {"LC_ALL=C.UTF-8", true},
        {"LC_MESSAGES=sr_RS@latin", true},
        {"LANGUAGE=de:en", true},
        // A locale name with a slash is a folder glibc loads locale data from.
        {"LANG=/home/ann/locale", false},
        {"LC_CTYPE=../../home/ann/locale", false},
        {"LANGUAGE=de:/home/ann", false},
        {"QT_PLUGIN_PATH=/home/ann/plug", false},
        {"QT_QPA_PLATFORM_PLUGIN_PATH=/home/ann/plug/platforms", false},
        {"QT_QPA_PLATFORM=planted", false},
        {"QT_STYLE_OVERRIDE=planted", false},
        {"QML2_IMPORT_PATH=/home/ann/qml", false},
        {"QML_IMPORT_PATH=/home/ann/qml", false},
        {"LD_PRELOAD=/home/ann/lib.so", false},
        {"LD_LIBRARY_PATH=/home/ann/lib", false},
        {"GCONV_PATH=/home/ann/gconv", false},
        {"XDG_DATA_DIRS=/home/ann/share", false},
        {"XDG_CONFIG_DIRS=/home/ann/etc", false},
        {"XDG_RUNTIME_DIR=/run/user/1000", false},
        {"WAYLAND_DISPLAY=wayland-0", false},
        {"GTK_MODULES=planted", false},
        {"TMPDIR=/home/ann/tmp", false},
        {"TZ=/home/ann/zone", false},
        {"HALVEX_REGISTRY=/home/ann/registry.json", false},
        {"BASH_ENV=/home/ann/env", false},
        {"PATH=/home/ann/bin:/usr/bin", false},
        {"HOME=/home/ann", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const char* const environment[] = {c.entry, nullptr};

        const std::vector<std::string> result = rootEnvironment(environment, "/root");

        std::vector<std::string> expected;
        if (c.kept) expected.emplace_back(c.entry);
        expected.emplace_back("PATH=/usr/sbin:/usr/bin:/sbin:/bin");
        expected.emplace_back("HOME=/root");
        EXPECT_EQ(result, expected);
    }
}

class RootStartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root's rights";
        ASSERT_TRUE(user.made()) << "useradd failed";
        // The user's own plugin folder, as `-platformpluginpath ~/plug/platforms` names it.
        const QString platforms = scratch.makeFolder("users/planter/plug/platforms");
        ASSERT_TRUE(QFile::copy(QStringLiteral(HALVEX_PLANTED_PLATFORM), platforms + "/libplanted.so"));
        user.giveHome();
    }

    // Starts `program` with `uid`'s rights, no display and nothing in its environment
    // but `variables`, and waits for it to end (it cannot open a window). True when the
    // planted plugin's code ran, with the rights of `uid`.
    bool loadsThePlugin(const QString& program, uid_t uid, const QStringList& arguments, const QStringList& variables) {
        const QString mark = plug + "/loaded-by-" + QString::number(uid);
        QFile::remove(mark);
        QProcess process;
        QProcessEnvironment environment;
        environment.insert("PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
        for (const QString& variable : variables)
            environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
        process.setProcessEnvironment(environment);
        process.setWorkingDirectory(scratch.path());
        process.setProcessChannelMode(QProcess::MergedChannels);
        const gid_t gid = uid == 0 ? 0 : user.gid();
        process.setChildProcessModifier([uid, gid] {
            // Qt gives up without a display by aborting: no core file for it.
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) ::_exit(126);
        });
        process.start(program, arguments);
        EXPECT_TRUE(process.waitForFinished(120000)) << program.toStdString() << " did not end";
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(120000);
        }
        output = process.readAll();
        return QFile::exists(mark);
    }

    testing::ScratchFolder scratch;
    testing::TestAccount user{scratch.path("users/planter")};
    const QString plug = scratch.path("users/planter/plug");
    QByteArray output;
};

TEST_F(RootStartTest, NoPluginTheCallerNamesIsLoadedWithRootsRights) {
    struct Way {
        const char* name;
        QStringList arguments;
        QStringList variables;
    };
    const Way ways[] = {
        {"the platform plugin folder option", {"-platformpluginpath", plug + "/platforms", "-platform", "planted"}, {}},
        {"the platform plugin folder variable",
         {},
         {"QT_QPA_PLATFORM_PLUGIN_PATH=" + plug + "/platforms", "QT_QPA_PLATFORM=planted"}},
        {"the plugin folder variable", {}, {"QT_PLUGIN_PATH=" + plug, "QT_QPA_PLATFORM=planted"}},
    };
    struct Program {
        QString asUser; // what the user runs: the program with the widgets
        QString asRoot; // what sudo runs
    };
    for (const Program& p : {Program{HALVEX_INSTALLER_WINDOW, HALVEX_INSTALLER}}) {
        const QString& program = p.asRoot;
        for (const Way& way : ways) {
            SCOPED_TRACE(program.toStdString() + ", " + way.name);
            // Each way works: the user's own run of the program loads the plugin.
            EXPECT_TRUE(loadsThePlugin(p.asUser, user.uid(), way.arguments, way.variables)) << output.toStdString();
            // Through sudo, with the desktop user named as sudo names it.
            const QStringList throughSudo = way.variables + QStringList{"SUDO_UID=" + QString::number(user.uid()),
                                                                        "SUDO_USER=" + user.name()};
            EXPECT_FALSE(loadsThePlugin(program, 0, way.arguments, throughSudo)) << output.toStdString();
        }
    }
}

// The built installer's root part as sudo starts it, with the caller's arguments and
// variables naming the user's code: its window (here a stand-in that says who it is)
// runs as the desktop user sudo names, for good, with none of the caller's arguments
// or variables and nothing of root's open but the channel; the plugin never loads.
TEST_F(RootStartTest, TheBuiltInstallerStartsItsWindowAsTheDesktopUserWithNothingOfTheCallers) {
    const QString set = scratch.makeFolder("set");
    ASSERT_TRUE(QFile::copy(HALVEX_INSTALLER, set + "/installer"));
    ASSERT_TRUE(QFile::copy(HALVEX_WINDOW_STANDIN, set + "/installer-window"));
    for (const char* program : {"/installer", "/installer-window"})
        ASSERT_TRUE(QFile::setPermissions(set + program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                              QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                              QFile::ExeOther));
    const QStringList arguments{"-platformpluginpath", plug + "/platforms", "-platform", "planted"};
    const QStringList variables{"QT_PLUGIN_PATH=" + plug, "QT_QPA_PLATFORM_PLUGIN_PATH=" + plug + "/platforms",
                                "QT_QPA_PLATFORM=planted", "LD_PRELOAD=" + plug + "/platforms/libmissing.so",
                                "DISPLAY=", "SUDO_UID=65534", "SUDO_USER=nobody"};

    EXPECT_FALSE(loadsThePlugin(set + "/installer", 0, arguments, variables)) << output.toStdString();

    EXPECT_TRUE(output.contains("window uid=65534/65534/65534 gid=65534/65534/65534 groups=65534 arguments=1 "
                                "LD_PRELOAD=(unset) QT_PLUGIN_PATH=(unset) QT_QPA_PLATFORM_PLUGIN_PATH=(unset) "
                                "QT_QPA_PLATFORM=(unset) channel=3 open=1 others=0\n"))
        << output.toStdString();
    EXPECT_FALSE(QFile::exists(plug + "/loaded-by-65534"));

    // Started as root by root, with no desktop user to run the window as, it refuses.
    EXPECT_FALSE(loadsThePlugin(set + "/installer", 0, arguments, {"DISPLAY="})) << output.toStdString();
    EXPECT_TRUE(output.contains("through sudo or pkexec")) << output.toStdString();
    EXPECT_FALSE(output.contains("window uid=")) << output.toStdString();
}

} // namespace
} // namespace halvex::setup
