// What root's part of the installer takes from its caller. The built installer is
// started as a child with root's rights and, for comparison, its window as a local
// user, each pointed at a platform plugin of the user's in the ways Qt offers: its
// command-line options and its variables. As root, none of them loads it; the
// installer's window runs as the desktop user with none of it.
#include "setup/common/root_start.h"
#include "tests/setup/installer/installer_fixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <grp.h>
#include <signal.h>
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

// A display of the test's own, for a window that is to stay up: Xvfb picks a free
// number and says it once it takes connections. Ended with the test.
class VirtualDisplay {
public:
    VirtualDisplay() {
        if (!QFileInfo::exists("/usr/bin/Xvfb")) return;
        xvfb_.start("/usr/bin/Xvfb", {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
        if (!xvfb_.waitForStarted()) return;
        while (!xvfb_.canReadLine() && xvfb_.state() == QProcess::Running && xvfb_.waitForReadyRead(120000)) {
        }
        const QString number = QString::fromLatin1(xvfb_.readLine()).trimmed();
        if (!number.isEmpty()) name_ = ":" + number;
    }
    ~VirtualDisplay() {
        if (xvfb_.state() == QProcess::NotRunning) return;
        xvfb_.terminate();
        if (!xvfb_.waitForFinished(120000)) xvfb_.kill();
    }
    VirtualDisplay(const VirtualDisplay&) = delete;
    VirtualDisplay& operator=(const VirtualDisplay&) = delete;
    // ":N", or empty when there is no display.
    const QString& name() const { return name_; }

private:
    QProcess xvfb_;
    QString name_;
};

// The process `parent` started, once it runs `program` (after its exec: before it,
// the child is still what was forked); 0 when there is none.
pid_t childRunning(pid_t parent, const QByteArray& program) {
    for (const QString& entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number) continue;
        const QByteArray stat = testing::readAll("/proc/" + entry + "/stat");
        const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields[1].toInt() != parent) continue;
        if (testing::readAll("/proc/" + entry + "/cmdline").split('\0').value(0) == program) return pid;
    }
    return 0;
}

// The built installer through sudo, its real window up on a display of the test's
// own: the window process runs as the desktop user sudo named, with the channel and
// none of the caller's arguments or variables; nothing of the user's loads as root.
TEST_F(RootStartTest, TheBuiltInstallersWindowRunsAsTheDesktopUserOnTheDisplay) {
    VirtualDisplay display;
    if (display.name().isEmpty()) GTEST_SKIP() << "no Xvfb here";
    QProcess installer;
    QProcessEnvironment environment;
    for (const QString& variable : QStringList{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DISPLAY=" + display.name(), "SUDO_UID=65534", "SUDO_USER=nobody",
          "QT_PLUGIN_PATH=" + plug, "QT_QPA_PLATFORM_PLUGIN_PATH=" + plug + "/platforms", "QT_QPA_PLATFORM=planted",
          "LD_PRELOAD=" + plug + "/platforms/libmissing.so"})
        environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
    installer.setProcessEnvironment(environment);
    installer.setProcessChannelMode(QProcess::MergedChannels);
    installer.start(HALVEX_INSTALLER, {"-platformpluginpath", plug + "/platforms", "-platform", "planted"});
    ASSERT_TRUE(installer.waitForStarted());

    pid_t window = 0;
    EXPECT_TRUE(testing::processEventsUntil([&] {
        window = childRunning(static_cast<pid_t>(installer.processId()), "installer-window");
        return window != 0 || installer.state() == QProcess::NotRunning;
    }));
    ASSERT_NE(window, 0) << installer.readAll().toStdString();
    const QString proc = "/proc/" + QString::number(window);
    const QStringList status = QString::fromLatin1(testing::readAll(proc + "/status")).split(u'\n');
    EXPECT_TRUE(status.contains("Uid:\t65534\t65534\t65534\t65534")) << status.join('\n').toStdString();
    EXPECT_TRUE(status.contains("Gid:\t65534\t65534\t65534\t65534")) << status.join('\n').toStdString();
    EXPECT_TRUE(status.contains("Groups:\t65534 ")) << status.join('\n').toStdString();
    const QList<QByteArray> variables = testing::readAll(proc + "/environ").split('\0');
    EXPECT_TRUE(variables.contains("HALVEX_ROOT_CHANNEL=3"));
    EXPECT_TRUE(variables.contains("DISPLAY=" + display.name().toLatin1()));
    for (const QByteArray& variable : variables)
        EXPECT_FALSE(variable.startsWith("QT_") || variable.startsWith("LD_")) << variable.toStdString();
    EXPECT_EQ(testing::readAll(proc + "/cmdline"), QByteArray("installer-window", sizeof "installer-window"))
        << "no argument of the caller's";

    // The window goes; root's part ends with it.
    ::kill(window, SIGTERM);
    EXPECT_TRUE(installer.waitForFinished(120000));
    EXPECT_FALSE(QFile::exists(plug + "/loaded-by-0"));
    EXPECT_FALSE(QFile::exists(plug + "/loaded-by-65534"));
}

// Neither program starts anything it should not: root's part run by a user says how to
// start the setup, and so does the window program run with root's rights, before Qt
// reads anything.
TEST_F(RootStartTest, EachProgramRefusesTheRightsItIsNotMeantFor) {
    const struct {
        const char* name;
        QString program;
        uid_t uid;
        QString said;
    } cases[] = {
        {"root's part run by a user", HALVEX_INSTALLER, user.uid(), "installer: Start the setup through sudo or pkexec.\n"},
        {"the window program run as root", HALVEX_INSTALLER_WINDOW, 0,
         "installer-window: Start the setup through sudo or pkexec.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A display named, and the user's plugin: were Qt to start, it would try both.
        EXPECT_FALSE(loadsThePlugin(c.program, c.uid, {"-platformpluginpath", plug + "/platforms", "-platform", "planted"},
                                    {"DISPLAY=:0"}));
        EXPECT_EQ(QString::fromLocal8Bit(output), c.said);
    }
}

} // namespace
} // namespace halvex::setup
