// The engine as a process: what a hard stop in the middle of a send run leaves behind.
#include "tests/support/database_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/simulated_modem.h"
#include "tests/support/wait_until.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QProcess>

#include <gtest/gtest.h>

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
    for (int i = 1; i <= 8; ++i) rows.queued(QStringLiteral("555%1").arg(i), QStringLiteral("m%1").arg(i));
    // A slow prompt keeps the fourth message in the air long enough to stop the engine
    // while the modem has not yet been given its text.
    modem.setPromptDelay(1500ms);

    QProcess engine;
    engine.setWorkingDirectory(database.folder().path());
    engine.start(QStringLiteral(HALVEX_SEND_RUN_CHILD), {});
    ASSERT_TRUE(engine.waitForStarted());
    halvex::testing::waitUntil([&] { return sendCommands(modem) >= 4; }, 60s);
    ASSERT_EQ(sendCommands(modem), 4) << engine.readAllStandardError().toStdString();
    engine.kill();   // SIGKILL
    engine.waitForFinished();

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

    // The minute is evaluated at once: its time line is the log's first line.
    const QString log = database.folder().filePath(QStringLiteral("logs/%1.log").arg(QDate::currentDate().toString(
        QStringLiteral("yyyyMM"))));
    halvex::testing::waitUntil([&] { return QFileInfo(log).size() > 0; }, 60s);
    QFile file(log);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << engine.readAllStandardError().toStdString();
    EXPECT_TRUE(QString::fromUtf8(file.readLine()).contains(QRegularExpression(QStringLiteral("^\\d+/\\d+/\\d{4} \\d+:\\d+\r\n$"))));

    // The database client catches SIGTERM for itself; the engine must still end on it.
    engine.terminate();
    ASSERT_TRUE(engine.waitForFinished(30000));
    EXPECT_EQ(engine.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(engine.exitCode(), 0);
}

} // namespace
} // namespace halvex
