// Reads beside the window: only the newest request's result reaches the window, on the
// window's thread; a read overtaken before it starts is never made; a failed read hands
// nothing over and the next one attaches afresh; nothing arrives once the reader is gone.
#include "console/background_read.h"
#include "tests/support/database_fixture.h"

#include <QCoreApplication>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

namespace halvex::testing {
namespace {

using console::BackgroundRead;

class BackgroundReadTest : public DatabaseTest {
protected:
    QObject window;   // stands for the window the results are for
    QStringList delivered;
    std::mutex ranLock;
    QStringList ran;

    // A read named `name` that records that it ran and, on delivery, that it arrived
    // on the window's thread.
    BackgroundRead::Work read(const QString& name, std::shared_future<void> release = {}) {
        return [this, name, release](db::Connection& connection) -> BackgroundRead::Delivery {
            {
                const std::lock_guard lock(ranLock);
                ran << name;
            }
            if (release.valid()) release.wait();
            const auto users = connection.query(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")).at(0).toInt64(0);
            return [this, name, users] {
                EXPECT_EQ(QThread::currentThread(), window.thread());
                delivered << QStringLiteral("%1 %2").arg(name).arg(users);
            };
        };
    }
    bool started(const QString& name) {
        const std::lock_guard lock(ranLock);
        return ran.contains(name);
    }
};

TEST_F(BackgroundReadTest, OnlyTheNewestRequestIsHandedOverAndAnOvertakenOneNeverRuns) {
    db->execute(QStringLiteral("INSERT INTO USER_TBL (USERID, FIRSTNAME, LASTNAME, SMSNUMBER) "
                               "VALUES (-1, 'Ann', 'Smith', '+447700900001')"));
    BackgroundRead reader(database.params(), &window);
    EXPECT_FALSE(reader.busy());
    std::promise<void> release;
    reader.request(read(QStringLiteral("first"), release.get_future().share()));
    EXPECT_TRUE(reader.busy());
    ASSERT_TRUE(QTest::qWaitFor([&] { return started(QStringLiteral("first")); }, 30'000));
    // Asked for while the first is under way: the second waits behind it and is
    // overtaken by the third before it starts.
    reader.request(read(QStringLiteral("second")));
    reader.request(read(QStringLiteral("third")));
    release.set_value();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reader.busy(); }, 30'000));
    EXPECT_EQ(delivered, QStringList{QStringLiteral("third 1")});
    const std::lock_guard lock(ranLock);
    EXPECT_EQ(ran, (QStringList{QStringLiteral("first"), QStringLiteral("third")}));
}

TEST_F(BackgroundReadTest, AFailedReadHandsNothingOverAndTheNextAttachesAfresh) {
    BackgroundRead reader(database.params(), &window);
    std::atomic<bool> tried{false};
    reader.request([&](db::Connection& connection) -> BackgroundRead::Delivery {
        tried = true;
        connection.query(QStringLiteral("SELECT NOTHING FROM NOWHERE"));
        return [this] { delivered << QStringLiteral("failed one"); };
    });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reader.busy(); }, 30'000));
    EXPECT_TRUE(tried);
    EXPECT_TRUE(delivered.isEmpty());

    reader.request(read(QStringLiteral("next")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reader.busy(); }, 30'000));
    EXPECT_EQ(delivered, QStringList{QStringLiteral("next 0")});
}

TEST_F(BackgroundReadTest, AnUnreachableDatabaseHandsNothingOver) {
    db::ConnectionParams nowhere = database.params();
    nowhere.database += QStringLiteral(".missing");
    BackgroundRead reader(nowhere, &window);
    reader.request(read(QStringLiteral("lost")));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !reader.busy(); }, 30'000));
    EXPECT_TRUE(delivered.isEmpty());
    const std::lock_guard lock(ranLock);
    EXPECT_TRUE(ran.isEmpty());
}

TEST_F(BackgroundReadTest, NothingArrivesOnceTheReaderIsGone) {
    std::promise<void> release;
    {
        BackgroundRead reader(database.params(), &window);
        reader.request(read(QStringLiteral("late"), release.get_future().share()));
        ASSERT_TRUE(QTest::qWaitFor([&] { return started(QStringLiteral("late")); }, 30'000));
        // Let go as the reader goes: whether its result is posted before or after, the
        // window never takes it.
        release.set_value();
    }
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_TRUE(delivered.isEmpty());
}

} // namespace
} // namespace halvex::testing
