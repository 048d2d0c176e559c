// The engine as a process: what a hard stop in the middle of a send run leaves behind,
// how it ends, and what keeps it from starting.
#include "tests/support/database_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/simulated_modem.h"
#include "tests/support/wait_until.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <thread>

namespace halvex {
namespace {

using namespace std::chrono_literals;

int sendCommands(const testing::SimulatedModem& modem) {
    int n = 0;
    for (const QByteArray& c : modem.commands()) n += c.toUpper().contains("CMGS") ? 1 : 0;
    return n;
}

TEST(EngineProcess, KilledMidSendLeavesExactlyTheUnacceptedMessagesQueued) {
    testing::TempDatabase database;
    testing::SimulatedModem modem;
    ASSERT_TRUE(testing::writeInstallationSettings(database, modem.slavePath()));
    auto db = database.connect();
    testing::EngineRows rows(*db);
    std::vector<std::int64_t> ids;
    for (int i = 1; i <= 8; ++i) ids.push_back(rows.queued(QStringLiteral("555%1").arg(i), QStringLiteral("m%1").arg(i)));
    // The engine takes each accepted message off the queue before it starts the next,
    // so a lock on the third one's row holds it there: the modem can be made to keep
    // the fourth one's prompt back without racing the engine for its command.
    auto holder = db->begin();
    holder.execute(QStringLiteral("UPDATE SMSQUEUE SET SMSNUMBER = SMSNUMBER WHERE QUEUEID = ?"), {ids[2]});

    QProcess engine;
    engine.setWorkingDirectory(database.folder().path());
    engine.start(QStringLiteral(HALVEX_SEND_RUN_CHILD), {});
    ASSERT_TRUE(engine.waitForStarted());
    ASSERT_TRUE(halvex::testing::waitUntil([&] { return modem.messages().size() >= 3; }, 60s))
        << engine.readAllStandardError().toStdString();
    // Longer than any ceiling: the modem has not given the fourth its prompt when the
    // engine is stopped. Should the engine tire of waiting for it first, the fourth stays
    // queued all the same, and the modem, still pausing, hears no further command.
    modem.setPromptDelay(std::chrono::hours(1));
    holder.rollback();
    ASSERT_TRUE(halvex::testing::waitUntil([&] { return sendCommands(modem) >= 4; }, 60s))
        << engine.readAllStandardError().toStdString();
    engine.kill();   // SIGKILL
    engine.waitForFinished();
    EXPECT_EQ(sendCommands(modem), 4);

    QStringList accepted;
    for (const auto& m : modem.messages()) accepted << QString::fromUtf8(m.text);
    EXPECT_EQ(accepted, (QStringList{"m1", "m2", "m3"}));
    QStringList queued;
    for (const auto& q : rows.queue()) queued << q.part1;
    EXPECT_EQ(queued, (QStringList{"m4", "m5", "m6", "m7", "m8"}));
}

TEST(EngineProcess, StartsWithAScheduleRunAndEndsOnSigterm) {
    testing::TempDatabase database;
    testing::SimulatedModem modem;
    ASSERT_TRUE(testing::writeInstallationSettings(database, modem.slavePath()));
    QDir(database.folder()).mkdir(QStringLiteral("logs"));

    QProcess engine;
    testing::startOffscreen(engine, QStringLiteral(HALVEX_DISPATCHER), database.folder());
    ASSERT_TRUE(engine.waitForStarted());

    // The minute is evaluated at once: its time line is the first line of the month's
    // log, of whichever month the engine found it to be (the earliest, should a month
    // end on the way).
    const QDir logs(database.folder().filePath(QStringLiteral("logs")));
    QString log;
    halvex::testing::waitUntil([&] {
        const QFileInfoList written = logs.entryInfoList({QStringLiteral("*.log")}, QDir::Files, QDir::Name);
        if (written.isEmpty() || written.front().size() == 0) return false;
        log = written.front().filePath();
        return true;
    }, 60s);
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << engine.readAllStandardError().toStdString();
    EXPECT_TRUE(QString::fromUtf8(file.readLine()).contains(QRegularExpression(QStringLiteral("^\\d+/\\d+/\\d{4} \\d+:\\d+\r\n$"))));

    // The database client catches SIGTERM for itself; the engine must still end on it.
    engine.terminate();
    ASSERT_TRUE(engine.waitForFinished(30000));
    EXPECT_EQ(engine.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(engine.exitCode(), 0);
}

// A program that has ended on its own within the ceiling: its standard error.
QString endedSaying(QProcess& process) {
    if (!process.waitForFinished(30000)) {
        ADD_FAILURE() << "still running";
        return {};
    }
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(process.exitCode(), 0);
    return QString::fromLocal8Bit(process.readAllStandardError());
}

TEST(EngineProcess, ASecondEngineOnTheSameDatabaseEndsSayingWhy) {
    testing::TempDatabase database;
    testing::SimulatedModem modem;
    ASSERT_TRUE(testing::writeInstallationSettings(database, modem.slavePath()));
    QDir(database.folder()).mkdir(QStringLiteral("logs"));

    QProcess first;
    testing::startOffscreen(first, QStringLiteral(HALVEX_DISPATCHER), database.folder());
    ASSERT_TRUE(first.waitForStarted());
    // The second starts once the first is attached, so that the first is the elder.
    auto db = database.connect();
    ASSERT_TRUE(halvex::testing::waitUntil([&] {
        return !db->query(QStringLiteral("SELECT 1 FROM MON$ATTACHMENTS WHERE MON$REMOTE_PROCESS STARTING WITH ?"),
                          {QStringLiteral("halvex-dispatcher")})
                    .empty();
    }, 60s)) << first.readAllStandardError().toStdString();

    QProcess second;
    testing::startOffscreen(second, QStringLiteral(HALVEX_DISPATCHER), database.folder());
    const QString said = endedSaying(second);
    EXPECT_TRUE(said.contains(QStringLiteral("Another engine is already running on the database")) &&
                said.contains(database.path()))
        << said.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    EXPECT_TRUE(first.waitForFinished(30000));
}

// A sender may share the database, but not the name of an engine already on it:
// it would take that engine's claims for its own.
TEST(EngineProcess, ASecondEngineOfTheSameNameEndsSayingWhy) {
    testing::TempDatabase database;
    testing::SimulatedModem modem;
    ASSERT_TRUE(testing::writeInstallationSettings(database, modem.slavePath()));
    QDir(database.folder()).mkdir(QStringLiteral("logs"));

    QProcess first;
    testing::startOffscreen(first, QStringLiteral(HALVEX_DISPATCHER), database.folder());
    ASSERT_TRUE(first.waitForStarted());
    auto db = database.connect();
    ASSERT_TRUE(halvex::testing::waitUntil([&] {
        return !db->query(QStringLiteral("SELECT 1 FROM MON$ATTACHMENTS WHERE MON$REMOTE_PROCESS STARTING WITH ?"),
                          {QStringLiteral("halvex-dispatcher")})
                    .empty();
    }, 60s)) << first.readAllStandardError().toStdString();
    // The same installation (so the same name), started again as a sender.
    QFile conf(database.folder().filePath(QStringLiteral("halvex.conf")));
    ASSERT_TRUE(conf.open(QIODevice::Append));
    conf.write("[Engine]\nRole = sender\n");
    conf.close();

    QProcess second;
    testing::startOffscreen(second, QStringLiteral(HALVEX_DISPATCHER), database.folder());
    const QString said = endedSaying(second);
    QFile id(database.folder().filePath(QStringLiteral("logs/halvex.engine-id")));
    ASSERT_TRUE(id.open(QIODevice::ReadOnly));
    const QString name = QString::fromUtf8(id.readLine()).trimmed();
    EXPECT_TRUE(said.contains(QStringLiteral("Another engine named %1 is using the database").arg(name)) &&
                said.contains(database.path()))
        << said.toStdString();
    EXPECT_EQ(first.state(), QProcess::Running);

    first.terminate();
    EXPECT_TRUE(first.waitForFinished(30000));
}

TEST(EngineProcess, AMissingOrUnsafeSettingsFileEndsItSayingWhy) {
    const auto write = [](const QString& path, QFile::Permissions permissions) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("[Database]\nDatabase=Quillbase.DB\nPassword=secret\n");
        file.close();
        ASSERT_TRUE(file.setPermissions(permissions));
    };
    const QFile::Permissions ownerOnly = QFile::ReadOwner | QFile::WriteOwner;
    struct Case {
        const char* what;
        std::function<void(const QDir&)> make;
        const char* says;
    };
    const Case cases[] = {
        {"missing", [](const QDir&) {}, "does not exist"},
        {"readable by its group",
         [&](const QDir& d) { write(d.filePath(QStringLiteral("halvex.conf")), ownerOnly | QFile::ReadGroup); },
         "can be used by other users"},
        {"readable by others",
         [&](const QDir& d) { write(d.filePath(QStringLiteral("halvex.conf")), ownerOnly | QFile::ReadOther); },
         "can be used by other users"},
        {"a link to a safe file",
         [&](const QDir& d) {
             write(d.filePath(QStringLiteral("real.conf")), ownerOnly);
             ASSERT_TRUE(QFile::link(d.filePath(QStringLiteral("real.conf")), d.filePath(QStringLiteral("halvex.conf"))));
         },
         "is a symbolic link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QDir folder(dir.path());
        c.make(folder);

        QProcess engine;
        testing::startOffscreen(engine, QStringLiteral(HALVEX_DISPATCHER), folder);
        const QString said = endedSaying(engine);
        EXPECT_TRUE(said.contains(QString::fromLatin1(c.says)) &&
                    said.contains(folder.filePath(QStringLiteral("halvex.conf"))))
            << said.toStdString();
    }
}

} // namespace
} // namespace halvex
