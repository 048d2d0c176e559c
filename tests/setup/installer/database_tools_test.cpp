// The database tools of the install set, and an installation that uses them with the
// real database server. The server keeps running through all of it: the tools' stop
// and remove only ever reach a stand-in for the service manager here.
#include "common/settings.h"
#include "setup/installer/setup_wizard.h"
#include "tests/setup/installer/installer_fixture.h"
#include "tests/support/database_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>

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

// From the install set to a running engine: the real tools, the real server, the
// built dispatcher. The service manager is a stand-in: the server already runs, and
// the host's services are not the test's to change.
TEST_F(DatabaseToolsTest, TheInstalledEngineOpensTheInstalledDatabase) {
    testing::PlacesInScratch places(scratch);
    const QString calls = scratch.path("service.log");
    const VariableSet service("HALVEX_SERVICE_COMMAND",
                              QFile::encodeName(scratch.write("service", "#!/bin/sh\necho \"$*\" >> '" +
                                                                             QFile::encodeName(calls) + "'\n", true)));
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
    scratch.write("set/data/halvex.conf", "[Database]\nDatabase = Quillbase.DB\nServer = localhost\n"
                                          "User_Name = SYSDBA\n");
    scratch.makeFolder("set/data/logs");
    const db::ConnectionParams admin = testing::adminParams({});
    const QString passwordFile = scratch.write(
        "SYSDBA.password", "ISC_USER=" + admin.user.toUtf8() + "\nISC_PASSWORD=\"" + admin.password.toUtf8() + "\"\n");

    gui::ScriptedMessageBoxes boxes;
    TSetupWizard wizard({.sources = {QDir(scratch.path("set")), SystemPlaces::fromEnvironment(),
                                     platform::Registry(platform::Registry::defaultFilePath()),
                                     ServerAccess{passwordFile, "firebird"}},
                         .serialPorts = testing::noSerialPorts(scratch)},
                        boxes);
    wizard.FormActivate();
    boxes.clear();
    click(wizard, "welcomeNext");
    QTest::mouseClick(widget<QRadioButton>(wizard, "licenceAccept"), Qt::LeftButton);
    click(wizard, "licenceNext");
    const QString destination = scratch.path("opt/Halvex/Mirelon");
    widget<QLineEdit>(wizard, "folderEdit")->setText(destination);
    click(wizard, "folderNext");
    click(wizard, "install");
    auto* page = widget<TInstallPage>(wizard, "installPage");
    ASSERT_TRUE(testing::processEventsUntil([&] { return page->done(); }));
    EXPECT_TRUE(boxes.shown().empty()) << boxes.texts().join(" / ").toStdString();
    EXPECT_EQ(QString::fromUtf8(readAll(calls)).split('\n', Qt::SkipEmptyParts),
              (QStringList{"enable firebird3.0", "start firebird3.0"}));

    // The installation's own settings open its database, without help from the environment.
    const InstallationSettings settings = loadSettings(QDir(destination), QProcessEnvironment());
    EXPECT_NO_THROW(openDatabase(settings, QDir(destination)));

    QProcess engine;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("ISC_USER");
    environment.remove("ISC_PASSWORD");
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    engine.setProcessEnvironment(environment);
    engine.setWorkingDirectory(destination);
    engine.setProcessChannelMode(QProcess::MergedChannels);
    engine.start(destination + "/dispatcher", {});
    ASSERT_TRUE(engine.waitForStarted());
    // Its first schedule run writes the month's log.
    QDir logs(destination + "/logs");
    const bool logged = testing::processEventsUntil([&] {
        return engine.state() == QProcess::NotRunning || !logs.entryList({"*.log"}, QDir::Files).isEmpty();
    });
    const bool running = engine.state() == QProcess::Running;
    engine.kill();
    engine.waitForFinished();
    EXPECT_TRUE(logged && running) << engine.readAll().toStdString();
    EXPECT_FALSE(logs.entryList({"*.log"}, QDir::Files).isEmpty());
}

} // namespace
} // namespace halvex::setup
