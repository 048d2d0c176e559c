// The database tools of the install set, and an installation that uses them with the
// real database server. The server keeps running through all of it: the tools' stop
// and remove only ever reach a stand-in for the service manager here.
#include "common/settings.h"
#include "engine/engine.h"
#include "engine/engine_store.h"
#include "setup/installer/setup_wizard.h"
#include "setup/uninstaller/removal.h"
#include "tests/setup/installer/installer_fixture.h"
#include "tests/support/database_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QRandomGenerator>
#include <QRadioButton>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {
namespace {

using namespace std::chrono_literals;
using testing::click;
using testing::readAll;
using testing::widget;

struct ToolRun {
    int exitCode = -1;
    QString errors;
};

class DatabaseToolsTest : public ::testing::Test {
protected:
    static QString tool(const QString& name) { return testing::sourceRoot() + "/database/bin/" + name; }

    ToolRun run(const QString& name, const QStringList& arguments, const QProcessEnvironment& environment =
                                                                         QProcessEnvironment::systemEnvironment()) {
        QProcess process;
        process.setProcessEnvironment(environment);
        process.start(tool(name), arguments);
        if (!process.waitForFinished(120000)) return {};
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromLocal8Bit(process.readAllStandardError())};
    }

    // The environment with `folder` first on the PATH, for stand-ins of system programs.
    static QProcessEnvironment withPathFirst(const QString& folder) {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PATH", folder + ":" + environment.value("PATH"));
        return environment;
    }

    // Starts the installed engine, set up by the caller, and waits for the month's log,
    // which its first schedule run writes in the user's folder; the engine is stopped
    // again either way.
    static ::testing::AssertionResult runsAndLogs(QProcess& engine, const QString& destination) {
        engine.start(destination + "/dispatcher", {});
        if (!engine.waitForStarted()) return ::testing::AssertionFailure() << "the engine did not start";
        const QDir logs(destination + "/user/logs");
        const bool logged = testing::processEventsUntil([&] {
            return engine.state() == QProcess::NotRunning || !logs.entryList({"*.log"}, QDir::Files).isEmpty();
        });
        const bool running = engine.state() == QProcess::Running;
        engine.kill();
        engine.waitForFinished();
        if (logged && running) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "no log, or the engine ended: " << engine.readAll().toStdString();
    }

    testing::ScratchFolder scratch;
};

TEST_F(DatabaseToolsTest, ToolsTakeOnlyTheirOwnArguments) {
    struct Case {
        QString tool;
        QStringList arguments;
        int exitCode;
    };
    const std::vector<Case> cases{
        {"instreg", {"install"}, 0},
        {"instreg", {"remove"}, 0},
        {"instreg", {}, 2},
        {"instreg", {"start"}, 2},
        {"instreg", {"install", "again"}, 2},
        {"instclient", {"i", "-f", "g"}, 0},
        {"instclient", {"i", "g"}, 0},
        {"instclient", {"remove", "g"}, 0},
        {"instclient", {"i", "-f"}, 2},
        {"instclient", {"remove"}, 2},
        {"instclient", {"x", "g"}, 2},
        {"instclient", {}, 2},
        {"instsvc", {}, 2},
        {"instsvc", {"restart"}, 2},
        {"instsvc", {"start", "now"}, 2},
    };
    for (const Case& c : cases) {
        const ToolRun result = run(c.tool, c.arguments);
        EXPECT_EQ(result.exitCode, c.exitCode) << (c.tool + " " + c.arguments.join(' ')).toStdString();
        if (c.exitCode == 2) {
            EXPECT_TRUE(result.errors.startsWith("usage: " + c.tool)) << result.errors.toStdString();
        }
    }
}

TEST_F(DatabaseToolsTest, InstsvcDrivesTheServiceManager) {
    const QString calls = scratch.path("service.log");
    const QString manager =
        scratch.write("service", "#!/bin/sh\necho \"$*\" >> '" + QFile::encodeName(calls) + "'\n", true);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HALVEX_SERVICE_COMMAND", manager);

    const std::vector<std::pair<QString, QStringList>> cases{
        {"install", {"enable firebird3.0"}},
        {"start", {"start firebird3.0"}},
        {"stop", {"stop firebird3.0"}},
        {"remove", {"stop firebird3.0", "disable firebird3.0"}},
    };
    for (const auto& [action, expected] : cases) {
        QFile::remove(calls);
        EXPECT_EQ(run("instsvc", {action}, environment).exitCode, 0) << action.toStdString();
        EXPECT_EQ(QString::fromUtf8(readAll(calls)).split('\n', Qt::SkipEmptyParts), expected);
    }

    scratch.write("service", "#!/bin/sh\nexit 3\n", true);
    EXPECT_NE(run("instsvc", {"stop"}, environment).exitCode, 0) << "a failing service manager is a failure";
}

TEST_F(DatabaseToolsTest, AMissingServerOrClientLibraryIsAClearFailure) {
    scratch.write("bin/dpkg-query", "#!/bin/sh\necho 'deinstall ok config-files'\n", true);
    scratch.write("bin/ldconfig", "#!/bin/sh\necho 'libc.so.6 (libc6,x86-64) => /lib/libc.so.6'\n", true);
    const QProcessEnvironment environment = withPathFirst(scratch.path("bin"));

    const ToolRun instreg = run("instreg", {"install"}, environment);
    EXPECT_EQ(instreg.exitCode, 1);
    EXPECT_TRUE(instreg.errors.contains("firebird3.0-server")) << instreg.errors.toStdString();

    const ToolRun instclient = run("instclient", {"i", "-f", "g"}, environment);
    EXPECT_EQ(instclient.exitCode, 1);
    EXPECT_TRUE(instclient.errors.contains("libfbclient2")) << instclient.errors.toStdString();
}

// Sets an environment variable for as long as it lives.
class VariableSet {
public:
    VariableSet(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)), was_(qEnvironmentVariableIsSet(name)) {
        qputenv(name, value);
    }
    ~VariableSet() {
        if (was_) qputenv(name_, old_);
        else qunsetenv(name_);
    }
    VariableSet(const VariableSet&) = delete;
    VariableSet& operator=(const VariableSet&) = delete;

private:
    const char* name_;
    QByteArray old_;
    bool was_;
};

// The account the installation made, dropped however the test ends.
struct AccountCleanup {
    DatabaseAccount administrator;
    QString user;
    ~AccountCleanup() {
        if (user.isEmpty()) return;
        try {
            dropInstallationAccount(administrator, user);
        } catch (const SetupError&) {
        }
    }
};

// Root logs in as the administrator only with the database's triggers off: an ON
// CONNECT trigger would run with the administrator's rights. The account itself is
// made in the server's security database and dropped there.
TEST_F(DatabaseToolsTest, TheAccountIsMadeThroughTheServerAndItsGrantsRunNoTrigger) {
    testing::TempDatabase database;
    auto countSeen = [&] {
        // This attachment fires the trigger itself, once.
        auto connection = database.connect();
        db::Transaction tx = connection->begin();
        return tx.query(QStringLiteral("SELECT COUNT(*) FROM SEEN")).front().toInt(0);
    };
    {
        auto connection = database.connect();
        db::Transaction tx = connection->begin();
        tx.execute(QStringLiteral("CREATE TABLE SEEN (WHO VARCHAR(63))"));
        tx.commit();
        db::Transaction trigger = connection->begin();
        trigger.execute(QStringLiteral("CREATE TRIGGER WATCH ACTIVE ON CONNECT AS BEGIN IN AUTONOMOUS TRANSACTION DO "
                                       "INSERT INTO SEEN VALUES (CURRENT_USER); END"));
        trigger.commit();
    }
    const int before = countSeen();
    const db::ConnectionParams admin = testing::adminParams({});
    const DatabaseAccount administrator{admin.user, admin.password};
    const DatabaseAccount account = newInstallationAccount();
    AccountCleanup cleanup{administrator, account.user};

    createInstallationAccount(database.path(), administrator, account);

    EXPECT_EQ(countSeen(), before + 1) << "only the count's own attachment fired the trigger";
    db::ConnectionParams asAccount = database.params();
    asAccount.user = account.user;
    asAccount.password = account.password;
    {
        db::Connection connection(asAccount);
        db::Transaction tx = connection.begin();
        EXPECT_NO_THROW(tx.query(QStringLiteral("SELECT COUNT(*) FROM SEEN"))) << "the grants reach every table";
    }
    dropInstallationAccount(administrator, account.user);
    EXPECT_THROW(db::Connection{asAccount}, db::DbError);
    EXPECT_THROW(dropInstallationAccount(administrator, "SYSDBA"), SetupError) << "only an installation's own";
}

// From the install set to a running engine: the real tools, the real server, the
// built dispatcher. The service manager is a stand-in: the server already runs, and
// the host's services are not the test's to change.
TEST_F(DatabaseToolsTest, TheInstalledEngineOpensTheInstalledDatabase) {
    testing::PlacesInScratch places(scratch);
    const QString calls = scratch.path("service.log");
    ServerAccess server{.passwordFile = {}, .serverUser = "firebird"};
    server.toolEnvironment << "HALVEX_SERVICE_COMMAND=" + scratch.write("service", "#!/bin/sh\necho \"$*\" >> '" +
                                                                              QFile::encodeName(calls) + "'\n", true);
    scratch.makeFolder("set/data/database/bin");
    {
        testing::TempDatabase database;
        ASSERT_TRUE(QFile::copy(database.path(), scratch.path("set/data/Quillbase.DB")));
    }
    ASSERT_TRUE(QFile::copy(HALVEX_DISPATCHER, scratch.path("set/data/dispatcher")));
    ASSERT_TRUE(QFile::copy(testing::sourceRoot() + "/data/help.html", scratch.path("set/data/help.html")));
    for (const char* name : {"instreg", "instsvc", "instclient"})
        ASSERT_TRUE(QFile::copy(tool(name), scratch.path("set/data/database/bin/") + name));
    scratch.write("set/data/uninstaller", "uninstaller", true);
    scratch.write("set/user/halvex.conf", "[Database]\nDatabase = Quillbase.DB\nServer = localhost\n"
                                          "User_Name = SYSDBA\n");
    const db::ConnectionParams admin = testing::adminParams({});
    const QString passwordFile = scratch.write(
        "SYSDBA.password", "ISC_USER=" + admin.user.toUtf8() + "\nISC_PASSWORD=\"" + admin.password.toUtf8() + "\"\n");

    server.passwordFile = passwordFile;
    gui::ScriptedMessageBoxes boxes;
    testing::InstallerRun wizard({.sources = {QDir(scratch.path("set")), SystemPlaces::fromEnvironment(),
                                              platform::Registry(platform::Registry::defaultFilePath()), server},
                                  .prefix = scratch.path("opt/Halvex")},
                                 {.serialPorts = testing::noSerialPorts(scratch)}, boxes);
    const QString destination = scratch.path("opt/Halvex/Mirelon");
    ASSERT_TRUE(testing::installWithWizard(wizard, boxes, destination));
    EXPECT_TRUE(boxes.shown().empty()) << boxes.texts().join(" / ").toStdString();
    EXPECT_EQ(QString::fromUtf8(readAll(calls)).split('\n', Qt::SkipEmptyParts),
              (QStringList{"is-enabled firebird3.0", "is-active firebird3.0", "enable firebird3.0",
                           "start firebird3.0"}));

    // The installation's own settings open its database, without help from the environment.
    const InstallationSettings settings = loadSettings(QDir(destination + "/user"), QProcessEnvironment());
    AccountCleanup cleanup{{admin.user, admin.password}, settings.database.userName};
    EXPECT_NO_THROW(openDatabase(settings, QDir(destination + "/user")));

    QProcess engine;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("ISC_USER");
    environment.remove("ISC_PASSWORD");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    engine.setProcessEnvironment(environment);
    engine.setWorkingDirectory(destination);
    engine.setProcessChannelMode(QProcess::MergedChannels);
    EXPECT_TRUE(runsAndLogs(engine, destination));
}


// Installed "through sudo" by a desktop user: the installation works for that user,
// the user's links are not followed, the server is left running as found, and the
// removal takes away the user's entries and the database account.
TEST_F(DatabaseToolsTest, AnInstallationThroughSudoIsTheDesktopUsersAndGoesAgainCleanly) {
    testing::PlacesInScratch places(scratch);
    const QString home = scratch.path("users/desktop");
    testing::TestAccount account(home);
    ASSERT_TRUE(account.made()) << "useradd failed";
    const VariableSet sudoUid("SUDO_UID", QByteArray::number(account.uid()));
    const VariableSet sudoUser("SUDO_USER", account.name().toLocal8Bit());
    const QString calls = scratch.path("service.log");
    const QString serviceCommand = "HALVEX_SERVICE_COMMAND=" + scratch.write("service", "#!/bin/sh\necho \"$*\" >> '" +
                                                                                 QFile::encodeName(calls) + "'\n", true);
    // Links the user planted where the entries go, at files only root may change.
    const QString victim = scratch.write("victim", "mine");
    const QString menu = home + "/.local/share/applications/Halvex/Mirelon";
    QDir().mkpath(menu);
    QDir().mkpath(home + "/Desktop");
    ASSERT_TRUE(QFile::link(victim, menu + "/planner.desktop"));
    ASSERT_TRUE(QFile::link(victim, home + "/Desktop/planner.desktop"));
    account.giveHome();

    // The install set as the build lays it out: the built programs, the tools, a fresh
    // database, the settings without an account.
    QProcess layout;
    layout.setProcessChannelMode(QProcess::MergedChannels);
    layout.start(testing::sourceRoot() + "/setup/installer/make-installset",
                 {scratch.path("set"), testing::sourceRoot(), HALVEX_INSTALLER, HALVEX_INSTALLER_WINDOW, HALVEX_DISPATCHER,
                  HALVEX_UNINSTALLER, HALVEX_UNINSTALLER_WINDOW});
    ASSERT_TRUE(layout.waitForFinished(120000));
    ASSERT_EQ(layout.exitCode(), 0) << layout.readAll().toStdString();
    const db::ConnectionParams admin = testing::adminParams({});
    const QString passwordFile = scratch.write(
        "SYSDBA.password", "ISC_USER=" + admin.user.toUtf8() + "\nISC_PASSWORD=\"" + admin.password.toUtf8() + "\"\n");
    ::chmod(QFile::encodeName(passwordFile).constData(), 0600);

    const DesktopUser user = findDesktopUser();
    ASSERT_EQ(user.uid, account.uid());
    gui::ScriptedMessageBoxes boxes;
    const platform::Registry registry(platform::Registry::defaultFilePath());
    ServerAccess server{.passwordFile = passwordFile, .serverUser = "firebird"};
    server.toolEnvironment << serviceCommand;
    testing::InstallerRun wizard({.sources = {QDir(scratch.path("set")), placesFor(user), registry, server, user},
                                  .prefix = scratch.path("opt/Halvex")},
                                 {.serialPorts = testing::noSerialPorts(scratch)}, boxes);
    const QString destination = scratch.path("opt/Halvex/Mirelon");
    ASSERT_TRUE(testing::installWithWizard(wizard, boxes, destination));
    EXPECT_TRUE(boxes.shown().empty()) << boxes.texts().join(" / ").toStdString();

    // The installation's own account, never the administrator. The settings are the
    // user's, and a program reads only its own user's settings: the test reads a copy.
    QTemporaryDir ownCopy;
    ASSERT_TRUE(QFile::copy(destination + "/user/halvex.conf", ownCopy.filePath("halvex.conf")));
    QFile::setPermissions(ownCopy.filePath("halvex.conf"), QFile::ReadOwner | QFile::WriteOwner);
    const InstallationSettings settings = loadSettings(QDir(ownCopy.path()), QProcessEnvironment());
    AccountCleanup cleanup{{admin.user, admin.password}, settings.database.userName};
    EXPECT_TRUE(isInstallationAccountName(settings.database.userName)) << settings.database.userName.toStdString();
    EXPECT_NE(settings.database.password, admin.password);
    EXPECT_FALSE(readAll(destination + "/user/halvex.conf").contains(admin.password.toUtf8()));
    {
        // The single-engine check sees another engine of the same account.
        db::ConnectionParams params = connectionParams(settings.database, QDir(destination));
        params.processName = engine::engineProcessName(1000) + QStringLiteral(" first");
        db::Connection first(params);
        db::ConnectionParams secondParams = params;
        secondParams.processName = engine::engineProcessName(2000) + QStringLiteral(" second");
        db::Connection second(secondParams);
        engine::EngineStore store(second);
        EXPECT_TRUE(store.anotherEngineAttached(secondParams.processName));
        engine::EngineStore alone(first);
        EXPECT_FALSE(alone.anotherEngineAttached(params.processName));
    }
    // The user's: the user's folder and in it the settings (for the user only) and
    // the logs; the entries. The installation itself is root's.
    EXPECT_EQ(testing::ownerOf(destination), QStringLiteral("root"));
    EXPECT_EQ(testing::ownerOf(destination + "/user"), account.name());
    EXPECT_EQ(testing::modeOf(destination + "/user"), 0700u);
    EXPECT_EQ(testing::ownerOf(destination + "/user/halvex.conf"), account.name());
    EXPECT_EQ(testing::modeOf(destination + "/user/halvex.conf"), 0600u);
    EXPECT_EQ(testing::ownerOf(destination + "/user/logs"), account.name());
    EXPECT_EQ(testing::modeOf(destination + "/user/logs"), 0700u);
    EXPECT_EQ(readAll(victim), "mine");
    for (const QString& entry : {menu + "/planner.desktop", home + "/Desktop/planner.desktop",
                                 menu + "/dispatcher.desktop", home + "/.config/autostart/Halvex dispatcher.desktop"}) {
        EXPECT_FALSE(QFileInfo(entry).isSymLink()) << entry.toStdString();
        EXPECT_EQ(testing::ownerOf(entry), account.name()) << entry.toStdString();
    }
    // The server was running and set to start before: nothing is changed about that.
    EXPECT_EQ(QString::fromUtf8(readAll(calls)).split('\n', Qt::SkipEmptyParts),
              (QStringList{"is-enabled firebird3.0", "is-active firebird3.0", "enable firebird3.0",
                           "start firebird3.0"}));
    ASSERT_TRUE(registry.openKey(uninstaller::kUninstallKey));
    EXPECT_EQ(registry.openKey(uninstaller::kUninstallKey)->readDword("serviceStarted"), 0u);

    // The installed engine, started as the user from another folder, opens the
    // database and writes its log.
    {
        QProcess engine;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove("ISC_USER");
        environment.remove("ISC_PASSWORD");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("HOME", home);
        environment.insert("TMPDIR", home);
        engine.setProcessEnvironment(environment);
        engine.setWorkingDirectory(home);
        engine.setProcessChannelMode(QProcess::MergedChannels);
        const uid_t uid = account.uid();
        const gid_t gid = account.gid();
        engine.setChildProcessModifier([uid, gid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        });
        EXPECT_TRUE(runsAndLogs(engine, destination));
        const QDir logs(destination + "/user/logs");
        const QStringList files = logs.entryList({"*.log"}, QDir::Files);
        ASSERT_FALSE(files.isEmpty());
        EXPECT_EQ(testing::ownerOf(logs.filePath(files.front())), account.name());

        // And keeps its record of sent messages where the engine looks for it: the
        // user can write it there.
        InstallationSettings installed;
        installed.filePath = destination + "/user/halvex.conf";
        const QString journal = engine::engineSettings(installed).sentJournalPath;
        EXPECT_EQ(journal, destination + "/user/logs/halvex.sent");
        QProcess writer;
        writer.setChildProcessModifier([uid, gid] {
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(99);
        });
        writer.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("echo kept >> \"$0\""), journal});
        ASSERT_TRUE(writer.waitForFinished(30000));
        EXPECT_EQ(writer.exitCode(), 0) << writer.readAllStandardError().toStdString();
        EXPECT_EQ(testing::ownerOf(journal), account.name());
        QFile::remove(journal);
    }

    // The removal: the user's entries go, the account goes, the server stays as it was.
    QFile::remove(calls);
    CommandRunner runner([&boxes](const QString& text) { boxes.plain(nullptr, text); },
                         fixedEnvironment() << serviceCommand);
    uninstaller::Removal removal(registry, runner, uninstaller::systemRemovalOptions(home, passwordFile));
    const uninstaller::RemovalReport report = removal.run([](int) {});
    EXPECT_EQ(report.outcome, uninstaller::RemovalReport::Outcome::Finished);
    EXPECT_EQ(report.completion, uninstaller::RemovalReport::Completion::Completed) << report.details.join('\n').toStdString();
    EXPECT_TRUE(readAll(calls).isEmpty()) << "the service was neither stopped nor disabled: " << readAll(calls).toStdString();
    for (const QString& entry : {menu, home + "/Desktop/planner.desktop",
                                 home + "/.config/autostart/Halvex dispatcher.desktop", destination})
        EXPECT_FALSE(QFileInfo::exists(entry)) << entry.toStdString();
    db::ConnectionParams asInstallation = testing::adminParams(destination + "/Quillbase.DB");
    asInstallation.user = settings.database.userName;
    asInstallation.password = settings.database.password;
    EXPECT_THROW(db::Connection{asInstallation}, db::DbError);
    EXPECT_EQ(readAll(victim), "mine");
}

} // namespace
} // namespace halvex::setup
