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

} // namespace
} // namespace halvex
