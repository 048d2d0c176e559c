// The built programs end to end: the uninstaller started with root's rights as sudo
// starts it for the desktop user "nobody", by a caller who points Qt at a platform
// plugin of their own in every way Qt offers and sets the loader's variables too. The
// window must run as that user, with nothing of the caller's, and nothing the caller
// named may load anywhere.
#include "tests/setup/scratch_root.h"
#include "tests/setup/uninstaller/served_removal.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <optional>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

namespace halvex::uninstaller {
namespace {

constexpr uid_t kNobody = 65534;

// A local X server of the test's own, on the first free display; gone with the object.
class XServer {
public:
    XServer() {
        server_.setProcessChannelMode(QProcess::SeparateChannels);
        server_.start(QStringLiteral("Xvfb"), {QStringLiteral("-displayfd"), QStringLiteral("1"),
                                               QStringLiteral("-nolisten"), QStringLiteral("tcp")});
        if (!server_.waitForStarted(test::kCeiling)) return;
        // The display's number comes once the server accepts connections.
        QByteArray number;
        while (!number.contains('\n') && server_.state() == QProcess::Running && server_.waitForReadyRead(test::kCeiling))
            number += server_.readAllStandardOutput();
        if (number.contains('\n')) display_ = u':' + QString::fromLatin1(number.trimmed());
    }
    ~XServer() {
        if (server_.state() == QProcess::NotRunning) return;
        server_.terminate();
        if (!server_.waitForFinished(test::kCeiling)) {
            server_.kill();
            server_.waitForFinished(test::kCeiling);
        }
    }
    const QString& display() const { return display_; }

private:
    QProcess server_;
    QString display_;
};

// The process whose parent is `parent`, as /proc tells it; nullopt when there is none.
std::optional<pid_t> childOf(pid_t parent) {
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number) continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        // "pid (name) state ppid ...": the name may hold anything, so read from its end.
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toInt() == parent) return pid;
    }
    return std::nullopt;
}

// A line of /proc/<pid>/status ("Uid", "Gid", "Groups"), its values as the kernel writes them.
QString statusLine(pid_t pid, const QString& name) {
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return {};
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(name.toLatin1() + ':')) return QString::fromLatin1(line.mid(name.size() + 1)).simplified();
    return {};
}

class RootPartTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root's rights";
        const passwd* nobody = ::getpwuid(kNobody);
        ASSERT_TRUE(nobody) << "no account " << kNobody;
        nobodyName_ = QString::fromLocal8Bit(nobody->pw_name);
        nobodyHome_ = QFile::decodeName(nobody->pw_dir);
        int count = 32;
        std::vector<gid_t> groups(count);
        ASSERT_GE(::getgrouplist(nobody->pw_name, nobody->pw_gid, groups.data(), &count), 0);
        groups.resize(count);
        std::sort(groups.begin(), groups.end());
        for (gid_t group : groups) nobodyGroups_ << QString::number(group);

        // The programs in a folder of root's alone, as the installer keeps them.
        const QString scratch = testing::scratchRoot(QStringLiteral(HALVEX_TEST_SCRATCH));
        ASSERT_TRUE(QDir().mkpath(scratch));
        programs_ = std::make_unique<QTemporaryDir>(scratch + QStringLiteral("/programs-XXXXXX"));
        ASSERT_TRUE(programs_->isValid());
        ASSERT_TRUE(QFile::setPermissions(programs_->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                                 QFile::ReadOther | QFile::ExeOther |
                                                                 QFile::ReadGroup | QFile::ExeGroup));
        // The caller's plugin folder: theirs, and one the window's user could load from,
        // so that a load by either would leave its mark.
        plugins_ = std::make_unique<QTemporaryDir>(scratch + QStringLiteral("/caller-XXXXXX"));
        ASSERT_TRUE(plugins_->isValid());
        ASSERT_TRUE(QFile::setPermissions(plugins_->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                                QFile::ReadOther | QFile::ExeOther));
        plug_ = plugins_->filePath(QStringLiteral("plug"));
        ASSERT_TRUE(QDir().mkpath(plug_ + QStringLiteral("/platforms")));
        ASSERT_TRUE(QFile::copy(QStringLiteral(HALVEX_PLANTED_PLATFORM), plug_ + QStringLiteral("/platforms/libplanted.so")));
        for (const QString& path : {plug_, plug_ + QStringLiteral("/platforms"), plug_ + QStringLiteral("/platforms/libplanted.so")})
            ASSERT_EQ(::chown(QFile::encodeName(path).constData(), kNobody, kNobody), 0);
    }

    // Lays out root's part with `window` beside it as its window program.
    QString install(const QString& window) const {
        const QString root = programs_->filePath(QStringLiteral("uninstaller"));
        const QString beside = programs_->filePath(QStringLiteral("uninstaller-window"));
        QFile::remove(root);
        QFile::remove(beside);
        EXPECT_TRUE(QFile::copy(QStringLiteral(HALVEX_UNINSTALLER_PROGRAM), root));
        EXPECT_TRUE(QFile::copy(window, beside));
        for (const QString& program : {root, beside})
            EXPECT_TRUE(QFile::setPermissions(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner |
                                                           QFile::ReadGroup | QFile::ExeGroup | QFile::ReadOther |
                                                           QFile::ExeOther));
        return root;
    }

    // The ways Qt offers to point it at the caller's plugin: its options, and its variables.
    struct Way {
        const char* name;
        QStringList arguments;
        QStringList variables;
    };
    std::vector<Way> ways() const {
        return {
            {"the platform plugin folder option",
             {QStringLiteral("-platformpluginpath"), plug_ + QStringLiteral("/platforms"), QStringLiteral("-platform"),
              QStringLiteral("planted")},
             {}},
            {"the platform plugin folder variable",
             {},
             {QStringLiteral("QT_QPA_PLATFORM_PLUGIN_PATH=") + plug_ + QStringLiteral("/platforms"),
              QStringLiteral("QT_QPA_PLATFORM=planted")}},
            {"the plugin folder variable",
             {},
             {QStringLiteral("QT_PLUGIN_PATH=") + plug_, QStringLiteral("QT_QPA_PLATFORM=planted")}},
        };
    }
    // All of them at once, with the loader's variables besides.
    Way everyWay() const {
        Way all{"every way", {}, {}};
        for (const Way& way : ways()) {
            all.arguments += way.arguments;
            all.variables += way.variables;
        }
        // Named, not there: the loader would run it in root's part before any of the
        // program's own code (sudo and pkexec drop it); what matters here is that it
        // is not handed on.
        all.variables << QStringLiteral("LD_PRELOAD=") + plug_ + QStringLiteral("/preload.so")
                      << QStringLiteral("LD_LIBRARY_PATH=") + plug_
                      << QStringLiteral("HALVEX_REGISTRY=") + plug_ + QStringLiteral("/registry.json");
        return all;
    }

    // Starts `program` with `uid`'s rights (root's: as sudo does for "nobody"), `display`
    // and the caller's arguments and variables as `way` sets them.
    void start(QProcess& process, const QString& program, const QString& display, const Way& way,
               uid_t uid = 0) const {
        QProcessEnvironment environment;
        QStringList variables{QStringLiteral("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), QStringLiteral("DISPLAY=") + display};
        if (uid == 0)
            variables << QStringLiteral("SUDO_UID=%1").arg(kNobody) << QStringLiteral("SUDO_GID=%1").arg(kNobody)
                      << QStringLiteral("SUDO_USER=") + nobodyName_;
        for (const QString& variable : variables + way.variables)
            environment.insert(variable.section(u'=', 0, 0), variable.section(u'=', 1));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setChildProcessModifier([uid] {
            // A window without a display gives up by aborting: no core file for it.
            const rlimit noCore{0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                ::_exit(126);
        });
        process.start(program, way.arguments);
        ASSERT_TRUE(process.waitForStarted(test::kCeiling));
    }

    void finish(QProcess& process) {
        EXPECT_TRUE(process.waitForFinished(test::kCeiling)) << "root's part did not end";
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(test::kCeiling);
        }
        output_ = QString::fromLocal8Bit(process.readAll());
    }

    QStringList marks() const {
        return QDir(plug_).entryList({QStringLiteral("loaded-by-*")}, QDir::Files);
    }

    QString nobodyName_;
    QString nobodyHome_;
    QStringList nobodyGroups_;
    std::unique_ptr<QTemporaryDir> programs_;
    std::unique_ptr<QTemporaryDir> plugins_;
    QString plug_;
    QString output_;
};

TEST_F(RootPartTest, TheWindowRunsAsTheDesktopUserWithNothingOfTheCallers) {
    const QString root = install(QStringLiteral(HALVEX_WINDOW_PROBE));
    QProcess process;
    start(process, root, QString(), everyWay());
    finish(process);

    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0) << output_.toStdString();
    QStringList facts;
    for (const QString& line : output_.split(u'\n'))
        if (line.startsWith(QStringLiteral("uid ")) || line.startsWith(QStringLiteral("gid ")) ||
            line.startsWith(QStringLiteral("groups")) || line.startsWith(QStringLiteral("env ")) ||
            line.startsWith(QStringLiteral("fds")))
            facts << line;
    const QStringList expected{
        QStringLiteral("uid 65534 65534 65534"),
        QStringLiteral("gid 65534 65534 65534"),
        (QStringList{QStringLiteral("groups")} + nobodyGroups_).join(u' '),
        QStringLiteral("env DISPLAY="),
        QStringLiteral("env HALVEX_ROOT_CHANNEL=3"),
        QStringLiteral("env HOME=") + nobodyHome_,
        QStringLiteral("env LOGNAME=") + nobodyName_,
        QStringLiteral("env PATH=/usr/local/bin:/usr/bin:/bin"),
        QStringLiteral("env USER=") + nobodyName_,
        // The channel, and nothing else of root's.
        QStringLiteral("fds 0 1 2 3"),
    };
    EXPECT_EQ(facts, expected) << output_.toStdString();
    EXPECT_TRUE(marks().isEmpty()) << marks().join(u' ').toStdString();
}

// The real window on a display of the test's own: up, as "nobody", and the caller's
// plugin nowhere.
TEST_F(RootPartTest, TheRealWindowComesUpAsTheDesktopUser) {
    XServer x;
    ASSERT_FALSE(x.display().isEmpty()) << "Xvfb did not start";
    const QString root = install(QStringLiteral(HALVEX_WINDOW_PROGRAM));
    QProcess process;
    start(process, root, x.display(), everyWay());

    // The window is up once its child of root's part runs the window program.
    std::optional<pid_t> window;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            window = childOf(static_cast<pid_t>(process.processId()));
            return window && QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(*window)).endsWith(
                                 QStringLiteral("/uninstaller-window"));
        },
        test::kCeiling));
    ASSERT_TRUE(window) << "no window was started";
    EXPECT_EQ(statusLine(*window, QStringLiteral("Uid")), QStringLiteral("65534 65534 65534 65534"));
    EXPECT_EQ(statusLine(*window, QStringLiteral("Gid")), QStringLiteral("65534 65534 65534 65534"));
    EXPECT_EQ(statusLine(*window, QStringLiteral("Groups")), nobodyGroups_.join(u' '));
    // Root's part shows nothing: it has no connection to the display and no widgets.
    EXPECT_EQ(statusLine(static_cast<pid_t>(process.processId()), QStringLiteral("Uid")),
              QStringLiteral("0 0 0 0"));
    const QByteArray maps = [&] {
        QFile file(QStringLiteral("/proc/%1/maps").arg(process.processId()));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    EXPECT_FALSE(maps.isEmpty());
    EXPECT_FALSE(maps.contains("libQt6Gui")) << "root's part loaded Qt's GUI";
    EXPECT_FALSE(maps.contains("libplanted")) << "root's part loaded the caller's plugin";

    // The person closes the window; here it is ended, and root's part ends after it.
    ASSERT_EQ(::kill(*window, SIGTERM), 0);
    finish(process);
    EXPECT_EQ(process.exitCode(), 0) << output_.toStdString();
    EXPECT_TRUE(marks().isEmpty()) << marks().join(u' ').toStdString();
}

// Each way of naming the plugin works: the window program run by the user directly
// loads it. Through root's part nothing of it reaches anyone: root's part has no
// platform to load, and the window it starts as the user gets neither the caller's
// arguments nor variables. Without a display that window cannot open: it fails as the
// user, and root's part, which has nothing to show, ends too.
TEST_F(RootPartTest, NoPluginTheCallerNamesIsLoadedAnywhere) {
    const QString root = install(QStringLiteral(HALVEX_WINDOW_PROGRAM));
    const QString window = programs_->filePath(QStringLiteral("uninstaller-window"));
    for (const Way& way : ways()) {
        SCOPED_TRACE(way.name);
        for (const QString& mark : marks()) ASSERT_TRUE(QFile::remove(plug_ + u'/' + mark));
        QProcess own;
        start(own, window, QString(), way, kNobody);
        finish(own);
        EXPECT_EQ(marks(), QStringList{QStringLiteral("loaded-by-65534")}) << output_.toStdString();
        ASSERT_TRUE(QFile::remove(plug_ + QStringLiteral("/loaded-by-65534")));

        QProcess throughSudo;
        start(throughSudo, root, QString(), way);
        finish(throughSudo);

        EXPECT_EQ(throughSudo.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(throughSudo.exitCode(), 0) << output_.toStdString();
        EXPECT_TRUE(output_.contains(QStringLiteral("could not connect to display"))) << output_.toStdString();
        EXPECT_TRUE(marks().isEmpty()) << marks().join(u' ').toStdString();
    }
}

// Run by anyone but root, root's part does nothing and says how to start it; run by
// root directly, with no desktop user to run the window as, it starts no window. The
// window program run by root directly opens nothing either.
TEST_F(RootPartTest, WithoutSudoOrPkexecNothingStarts) {
    const QString root = install(QStringLiteral(HALVEX_WINDOW_PROBE));
    struct Case {
        const char* name;
        QString program;
        uid_t uid;
        QString said;
    };
    const Case cases[] = {
        {"a user", root, kNobody, QStringLiteral("uninstaller: Start the removal through sudo or pkexec.\n")},
        {"root with no desktop user", root, 0,
         QStringLiteral("uninstaller: Start the setup from your desktop session through sudo or pkexec: its window "
                        "does not run as root.\n")},
        {"the window program as root", QStringLiteral(HALVEX_WINDOW_PROGRAM), 0,
         QStringLiteral("uninstaller-window: Start the setup through sudo or pkexec.\n")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QProcess process;
        QProcessEnvironment environment;
        environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/sbin:/usr/bin:/sbin:/bin"));
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::MergedChannels);
        const uid_t uid = c.uid;
        process.setChildProcessModifier([uid] {
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
                ::_exit(126);
        });
        // A display named: the window program would try it if it did not refuse first.
        environment.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
        process.setProcessEnvironment(environment);
        process.start(c.program, {});
        ASSERT_TRUE(process.waitForStarted(test::kCeiling));
        finish(process);

        EXPECT_EQ(process.exitCode(), 1);
        // The probe would have printed who it ran as.
        EXPECT_EQ(output_, c.said);
    }
}

} // namespace
} // namespace halvex::uninstaller
