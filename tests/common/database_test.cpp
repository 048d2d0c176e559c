// The Firebird layer against a real server: parameters, typed reads, transactions,
// batches and a lost attachment.
#include "common/db/database.h"
#include "tests/support/database_fixture.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace halvex {
namespace {

using db::Batch;
using db::Connection;
using db::DbError;
using db::Null;
using testing::DatabaseTest;

class DatabaseLayerTest : public DatabaseTest {
protected:
    void SetUp() override {
        db->execute(QStringLiteral("CREATE TABLE T (ID INTEGER NOT NULL PRIMARY KEY, N BIGINT, TXT VARCHAR(100), "
                                   "D DATE, TS TIMESTAMP, R DOUBLE PRECISION)"));
    }
    std::size_t count() { return std::size_t(db->query(QStringLiteral("SELECT COUNT(*) FROM T")).at(0).toInt64(0)); }
};

TEST_F(DatabaseLayerTest, EveryParameterTypeReadsBackAsStored) {
    const QDate date(2024, 2, 29);
    const QDateTime stamp(QDate(2026, 12, 15), QTime(8, 30, 59, 123), Qt::UTC);
    db->execute(QStringLiteral("INSERT INTO T VALUES (?, ?, ?, ?, ?, ?)"),
                {1, std::int64_t(9'000'000'000LL), QStringLiteral("Grüße, Ünal"), date, stamp, 2.5});
    db->execute(QStringLiteral("INSERT INTO T VALUES (?, ?, ?, ?, ?, ?)"), {2, Null, Null, Null, Null, Null});

    const auto rows = db->query(QStringLiteral("SELECT ID, N, TXT, D, TS, R FROM T ORDER BY ID"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].toInt(0), 1);
    EXPECT_EQ(rows[0].toInt64(1), 9'000'000'000LL);
    EXPECT_EQ(rows[0].toString(2), QStringLiteral("Grüße, Ünal"));
    EXPECT_EQ(rows[0].toDate(3), date);
    EXPECT_EQ(rows[0].toDateTime(4), stamp);
    EXPECT_DOUBLE_EQ(rows[0].toDouble(5), 2.5);
    for (std::size_t column = 1; column < 6; ++column) EXPECT_TRUE(rows[1].isNull(column)) << column;
    EXPECT_EQ(rows[1].toString(2), QString());
    EXPECT_FALSE(rows[1].optInt64(1).has_value());
}

// Whole numbers go into an INTEGER as they are when they fit, a scaled column takes
// them converted, and one too large for its column is refused, never cut.
TEST_F(DatabaseLayerTest, WholeNumbersAtTheBordersOfTheirColumns) {
    db->execute(QStringLiteral("CREATE TABLE M (I INTEGER, S NUMERIC(9,2), B BIGINT, TS TIMESTAMP)"));
    const QDateTime stamp(QDate(2026, 12, 15), QTime(23, 59, 59, 999), Qt::UTC);
    struct Case {
        const char* what;
        std::int64_t integer;
        std::int64_t scaled;
        bool stored;
    };
    const Case cases[] = {
        {"largest INTEGER", INT32_MAX, 1234567, true},
        {"smallest INTEGER", INT32_MIN, -1234567, true},
        {"one past INTEGER", std::int64_t(INT32_MAX) + 1, 0, false},
        {"one below INTEGER", std::int64_t(INT32_MIN) - 1, 0, false},
        {"too large for NUMERIC(9,2)", 0, 30'000'000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        db->execute(QStringLiteral("DELETE FROM M"));
        auto insert = [&] {
            db->execute(QStringLiteral("EXECUTE BLOCK (I INTEGER = ?, S NUMERIC(9,2) = ?, B BIGINT = ?, T TIMESTAMP = ?) "
                                       "AS BEGIN INSERT INTO M VALUES (:I, :S, :B, :T); END"),
                        {c.integer, c.scaled, c.integer, stamp});
        };
        if (!c.stored) {
            EXPECT_THROW(insert(), DbError);
            EXPECT_TRUE(db->query(QStringLiteral("SELECT 1 FROM M")).empty());
            continue;
        }
        insert();
        const auto row = db->query(QStringLiteral("SELECT I, S, B, TS FROM M")).at(0);
        EXPECT_EQ(row.toInt64(0), c.integer);
        EXPECT_DOUBLE_EQ(row.toDouble(1), double(c.scaled));
        EXPECT_EQ(row.toInt64(2), c.integer);
        EXPECT_EQ(row.toDateTime(3), stamp);
    }
}

TEST_F(DatabaseLayerTest, TextThatLooksLikeSqlIsStoredUnchanged) {
    const QStringList texts = {QStringLiteral("O'Brien \"quoted\""), QStringLiteral("100% -- not a comment"),
                               QStringLiteral("'); DROP TABLE T; --"), QString(), QStringLiteral("%_\\")};
    int id = 0;
    for (const QString& text : texts) db->execute(QStringLiteral("INSERT INTO T (ID, TXT) VALUES (?, ?)"), {++id, text});

    const auto rows = db->query(QStringLiteral("SELECT TXT FROM T ORDER BY ID"));
    ASSERT_EQ(rows.size(), std::size_t(texts.size()));
    for (qsizetype i = 0; i < texts.size(); ++i) EXPECT_EQ(rows[std::size_t(i)].toString(0), texts[i]);
    // A LIKE pattern from a parameter matches literally only where it says so.
    EXPECT_EQ(db->query(QStringLiteral("SELECT ID FROM T WHERE TXT LIKE ?"), {QStringLiteral("100\\%%")}).size(), 0u);
    EXPECT_EQ(db->query(QStringLiteral("SELECT ID FROM T WHERE TXT LIKE ? ESCAPE '\\'"), {QStringLiteral("100\\%%")})
                  .size(),
              1u);
}

// Texts go to the server in the parameters' own declared form when they fit it; one
// that does not must still get the server's own refusal, never be cut or stored wrong.
TEST_F(DatabaseLayerTest, TextsFitTheirDeclaredLengthInCharactersOrAreRefused) {
    db->execute(QStringLiteral("CREATE TABLE S (ID INTEGER, TXT VARCHAR(5))"));
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    struct Case { QString text; bool stored; };
    const std::vector<Case> cases = {
        {QStringLiteral("abcde"), true},
        {QStringLiteral("abcdef"), false},
        {QString::fromUtf8("ÄÖÜßé"), true},        // ten bytes, five characters
        {QString::fromUtf8("ÄÖÜßéx"), false},
        {emoji.repeated(5), true},                  // twenty bytes, the most five characters take
        {emoji.repeated(6), false},
        {QString(), true},
    };
    int id = 0;
    for (const Case& c : cases) {
        ++id;
        // Text parameters only, and a block of them, as the engine's queue inserts are.
        const auto insert = [&] {
            db->execute(QStringLiteral("EXECUTE BLOCK (I VARCHAR(5) = ?, T VARCHAR(5) = ?) AS BEGIN "
                                       "INSERT INTO S (ID, TXT) VALUES (CAST(:I AS INTEGER), :T); END"),
                        {QString::number(id), c.text});
        };
        if (!c.stored) {
            EXPECT_THROW(insert(), DbError) << c.text.toStdString();
            continue;
        }
        insert();
        const auto row = db->query(QStringLiteral("SELECT TXT FROM S WHERE ID = ?"), {id});
        ASSERT_EQ(row.size(), 1u) << c.text.toStdString();
        EXPECT_EQ(row[0].toString(0), c.text);
        EXPECT_FALSE(row[0].isNull(0));
    }
    db->execute(QStringLiteral("INSERT INTO S (TXT) VALUES (?)"), {Null});
    EXPECT_EQ(db->query(QStringLiteral("SELECT COUNT(*) FROM S WHERE ID IS NULL AND TXT IS NULL")).at(0).toInt(0), 1);
}

// Text blobs read as their text, however long and in however many segments.
TEST_F(DatabaseLayerTest, TextBlobsReadAsTheirWholeText) {
    db->execute(QStringLiteral("CREATE TABLE B (ID INTEGER, BODY BLOB SUB_TYPE TEXT)"));
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80");
    const QString piece = (QString::fromUtf8("Grüße ") + emoji).repeated(1'000);   // 12 kB
    const std::vector<QString> texts = {QStringLiteral("short"), QString(), piece.repeated(32)};
    for (std::size_t i = 0; i < 2; ++i)
        db->execute(QStringLiteral("INSERT INTO B (ID, BODY) VALUES (?, ?)"), {int(i), texts[i]});
    // Longer than a parameter may be: doubled by the server up to 380 kB.
    db->execute(QStringLiteral("INSERT INTO B (ID, BODY) VALUES (2, ?)"), {piece});
    for (int doubling = 0; doubling < 5; ++doubling)
        db->execute(QStringLiteral("UPDATE B SET BODY = BODY || BODY WHERE ID = 2"));
    db->execute(QStringLiteral("INSERT INTO B (ID, BODY) VALUES (?, NULL)"), {99});

    const auto rows = db->query(QStringLiteral("SELECT ID, BODY FROM B ORDER BY ID"));
    ASSERT_EQ(rows.size(), texts.size() + 1);
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(rows[i].toString(1), texts[i]) << i;
    EXPECT_TRUE(rows.back().isNull(1));

    // LIST writes a segment per entry: thousands of them.
    db->execute(QStringLiteral("EXECUTE BLOCK AS DECLARE I INTEGER = 100; BEGIN WHILE (I < 5100) DO BEGIN "
                               "INSERT INTO B (ID) VALUES (:I); I = I + 1; END END"));
    const auto listed = db->query(QStringLiteral("SELECT LIST(ID, ',') FROM (SELECT ID FROM B WHERE ID >= 100 ORDER BY ID)"));
    const QStringList ids = listed.at(0).toString(0).split(u',');
    ASSERT_EQ(ids.size(), 5000);
    EXPECT_EQ(ids.front(), QStringLiteral("100"));
    EXPECT_EQ(ids.back(), QStringLiteral("5099"));

    // The same blobs as their bytes.
    auto tx = db->begin();
    const QString list = QStringLiteral("SELECT LIST(ID, ',') FROM (SELECT ID FROM B WHERE ID >= 100 ORDER BY ID)");
    EXPECT_EQ(tx.blobBytes(list), listed.at(0).toString(0).toUtf8());
    EXPECT_EQ(tx.blobBytes(QStringLiteral("SELECT BODY FROM B WHERE ID = 2")), texts[2].toUtf8());
    EXPECT_TRUE(tx.blobBytes(QStringLiteral("SELECT BODY FROM B WHERE ID = 99")).isEmpty());   // NULL
    EXPECT_TRUE(tx.blobBytes(QStringLiteral("SELECT BODY FROM B WHERE ID = -1")).isEmpty());   // no row
    EXPECT_THROW(tx.blobBytes(QStringLiteral("SELECT ID FROM B WHERE ID = 2")), DbError);
    tx.commit();
}

TEST_F(DatabaseLayerTest, WrongParameterCountIsAnErrorNotAGuess) {
    EXPECT_THROW(db->execute(QStringLiteral("INSERT INTO T (ID, TXT) VALUES (?, ?)"), {1}), DbError);
    EXPECT_EQ(count(), 0u);
}

TEST_F(DatabaseLayerTest, ServerErrorsCarryTheServersText) {
    try {
        db->query(QStringLiteral("SELECT NOPE FROM T"));
        FAIL() << "expected an error";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.text().contains(QStringLiteral("NOPE"))) << e.text().toStdString();
        EXPECT_FALSE(e.connectionLost());
    }
}

TEST_F(DatabaseLayerTest, TransactionRollsBackUnlessCommitted) {
    {
        auto tx = db->begin();
        tx.execute(QStringLiteral("INSERT INTO T (ID) VALUES (1)"));
    }
    EXPECT_EQ(count(), 0u);
    auto tx = db->begin();
    tx.execute(QStringLiteral("INSERT INTO T (ID) VALUES (1)"));
    tx.commit();
    EXPECT_FALSE(tx.isActive());
    EXPECT_EQ(count(), 1u);
}

TEST_F(DatabaseLayerTest, InsertReturningHandsBackTheRow) {
    const auto row = db->begin().executeReturning(QStringLiteral("INSERT INTO T (ID, TXT) VALUES (?, ?) RETURNING ID, TXT"),
                                                  {7, QStringLiteral("seven")});
    EXPECT_EQ(row.toInt(0), 7);
    EXPECT_EQ(row.toString(1), QStringLiteral("seven"));
}

TEST_F(DatabaseLayerTest, BatchSkipsRejectedStatementAndCommitsTheRest) {
    Batch batch;
    batch.add(QStringLiteral("INSERT INTO T (ID, TXT) VALUES (?, ?)"), {1, QStringLiteral("first")});
    batch.add(QStringLiteral("INSERT INTO T (ID, TXT) VALUES (?, ?)"), {1, QStringLiteral("duplicate key")});
    batch.add(QStringLiteral("INSERT INTO T (ID, TXT) VALUES (?, ?)"), {2, QString(200, u'x')});   // too long
    batch.add(QStringLiteral("INSERT INTO T (ID, TXT) VALUES (?, ?)"), {3, QStringLiteral("third")});

    const auto result = batch.run(*db);
    EXPECT_EQ(result.executed, 2u);
    EXPECT_EQ(result.skipped, 2u);
    ASSERT_EQ(result.errors.size(), 2);
    EXPECT_TRUE(result.errors[0].contains(QStringLiteral("PRIMARY")) || result.errors[0].contains(QStringLiteral("unique")))
        << result.errors[0].toStdString();

    const auto rows = db->query(QStringLiteral("SELECT ID, TXT FROM T ORDER BY ID"));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].toString(1), QStringLiteral("first"));
    EXPECT_EQ(rows[1].toInt(0), 3);
}

TEST_F(DatabaseLayerTest, SecondConnectionSeesOnlyCommittedRows) {
    auto other = database.connect();
    auto tx = db->begin();
    tx.execute(QStringLiteral("INSERT INTO T (ID) VALUES (1)"));
    EXPECT_EQ(other->query(QStringLiteral("SELECT ID FROM T")).size(), 0u);
    tx.commit();
    EXPECT_EQ(other->query(QStringLiteral("SELECT ID FROM T")).size(), 1u);
}

TEST_F(DatabaseLayerTest, WriterWaitsForALockedRowInsteadOfFailing) {
    db->execute(QStringLiteral("INSERT INTO T (ID, TXT) VALUES (1, 'start')"));
    auto holder = db->begin();
    holder.execute(QStringLiteral("UPDATE T SET TXT = 'held' WHERE ID = 1"));

    std::promise<std::int64_t> attached;
    auto waiterAttachment = attached.get_future();
    auto waiter = std::async(std::launch::async, [this, attached = std::move(attached)]() mutable {
        auto other = database.connect();
        attached.set_value(other->query(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")).at(0).toInt64(0));
        auto tx = other->begin();
        tx.execute(QStringLiteral("UPDATE T SET N = 2 WHERE ID = 1"));
        tx.commit();
    });
    // The server counts a statement's waits for a locked record as they begin: the
    // waiter's update shows one while it is still running, held by the lock.
    const std::int64_t waiterId = waiterAttachment.get();
    auto monitor = database.connect();
    EXPECT_TRUE(testing::waitUntil([&] {
        return !monitor->query(QStringLiteral("SELECT 1 FROM MON$STATEMENTS S JOIN MON$RECORD_STATS R "
                                              "ON R.MON$STAT_ID = S.MON$STAT_ID WHERE S.MON$ATTACHMENT_ID = ? "
                                              "AND S.MON$STATE = 1 AND R.MON$RECORD_WAITS > 0"),
                                {waiterId})
                    .empty();
    })) << "the second writer should wait while the row is locked";
    EXPECT_EQ(waiter.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the second writer ended while the row was still locked";
    // Once the holder lets go without a change, the waiting update goes ahead.
    holder.rollback();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_NO_THROW(waiter.get());
    const auto row = db->query(QStringLiteral("SELECT TXT, N FROM T WHERE ID = 1")).at(0);
    EXPECT_EQ(row.toString(0), QStringLiteral("start"));
    EXPECT_EQ(row.toInt(1), 2);
}

TEST_F(DatabaseLayerTest, NoWaitTransactionFailsAtOnceOnALockedRow) {
    db->execute(QStringLiteral("INSERT INTO T (ID) VALUES (1)"));
    auto holder = db->begin();
    holder.execute(QStringLiteral("UPDATE T SET N = 1 WHERE ID = 1"));
    auto other = database.connect();
    auto tx = other->begin(db::LockWait::NoWait);
    EXPECT_THROW(tx.execute(QStringLiteral("UPDATE T SET N = 2 WHERE ID = 1")), DbError);
}

TEST_F(DatabaseLayerTest, DroppedConnectionRaisesServerTextAndCanReconnect) {
    db->execute(QStringLiteral("INSERT INTO T (ID) VALUES (1)"));
    const auto id = db->query(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")).at(0).toInt64(0);
    auto admin = database.connect();
    admin->execute(QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?"), {id});

    try {
        db->query(QStringLiteral("SELECT ID FROM T"));
        FAIL() << "a killed attachment must not look alive";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.connectionLost()) << e.code() << " " << e.text().toStdString();
        EXPECT_FALSE(e.text().isEmpty());
    }
    db->reconnect();
    EXPECT_EQ(db->query(QStringLiteral("SELECT ID FROM T")).size(), 1u);
}

TEST_F(DatabaseLayerTest, AssigningOverAnOpenTransactionRollsItBack) {
    auto tx = db->begin();
    tx.execute(QStringLiteral("INSERT INTO T (ID) VALUES (1)"));
    tx = db->begin();   // the first one's insert must not linger, locked and uncommitted
    EXPECT_TRUE(tx.isActive());
    tx.commit();
    auto other = database.connect();
    auto check = other->begin(db::LockWait::NoWait);
    EXPECT_NO_THROW(check.execute(QStringLiteral("INSERT INTO T (ID) VALUES (1)")));
    check.commit();
    EXPECT_EQ(count(), 1u);
}

TEST_F(DatabaseLayerTest, TransactionKeepsItsAttachmentAfterTheConnectionObjectGoes) {
    auto tx = db->begin();
    tx.execute(QStringLiteral("INSERT INTO T (ID) VALUES (7)"));
    db.reset();
    EXPECT_TRUE(tx.isActive());
    EXPECT_EQ(tx.query(QStringLiteral("SELECT ID FROM T")).size(), 1u);
    tx.commit();
    EXPECT_EQ(database.connect()->query(QStringLiteral("SELECT ID FROM T")).size(), 1u);
}

TEST_F(DatabaseLayerTest, ReconnectWithAnOpenTransactionIsRefusedAndEndsNothing) {
    auto tx = db->begin();
    tx.execute(QStringLiteral("INSERT INTO T (ID) VALUES (3)"));
    try {
        db->reconnect();
        FAIL() << "reconnect must not cut off an open transaction";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.text().contains(QStringLiteral("transaction"))) << e.text().toStdString();
    }
    tx.commit();
    EXPECT_NO_THROW(db->reconnect());
    EXPECT_EQ(count(), 1u);
}

TEST_F(DatabaseLayerTest, StatementCacheKeepsOnlyTheMostRecentlyUsed) {
    db->setStatementCacheSize(3);
    for (int i = 0; i < 20; ++i)
        db->query(QStringLiteral("SELECT %1 FROM RDB$DATABASE").arg(i));
    EXPECT_EQ(db->cachedStatementCount(), 3u);
    // A statement evicted and prepared again still runs correctly.
    EXPECT_EQ(db->query(QStringLiteral("SELECT 0 FROM RDB$DATABASE")).at(0).toInt(0), 0);
    EXPECT_EQ(db->cachedStatementCount(), 3u);
}

TEST_F(DatabaseLayerTest, WholeNumberReadsRefuseWhatTheyWouldTruncate) {
    const auto row = db->query(QStringLiteral(
        "SELECT CAST(2.5 AS DOUBLE PRECISION), CAST(3 AS DOUBLE PRECISION), CAST(5000000000 AS BIGINT), "
        "CAST(-7 AS INTEGER), CAST(12.50 AS NUMERIC(9,2)) FROM RDB$DATABASE")).at(0);
    EXPECT_THROW(row.toInt64(0), DbError);
    EXPECT_EQ(row.toInt64(1), 3);
    EXPECT_EQ(row.toInt64(2), 5000000000LL);
    EXPECT_THROW(row.toInt(2), DbError);
    EXPECT_EQ(row.toInt(3), -7);
    EXPECT_THROW(row.toInt(4), DbError);
}

TEST(DatabaseConnect, UnreachableDatabaseGivesTheServersText) {
    auto params = testing::adminParams(QStringLiteral("/nonexistent/folder/Quillbase.DB"));
    try {
        Connection c(params);
        FAIL() << "expected an error";
    } catch (const DbError& e) {
        EXPECT_TRUE(e.text().contains(QStringLiteral("/nonexistent/folder/Quillbase.DB"))) << e.text().toStdString();
    }
}

TEST(DatabaseConnect, WrongPasswordIsRefusedWithoutEchoingIt) {
    testing::TempDatabase database;
    auto params = database.params();
    params.password = QStringLiteral("not-the-password-xyz");
    try {
        Connection c(params);
        FAIL() << "expected an error";
    } catch (const DbError& e) {
        EXPECT_FALSE(e.text().contains(params.password));
        EXPECT_TRUE(e.text().contains(QStringLiteral("password"), Qt::CaseInsensitive)) << e.text().toStdString();
    }
}

} // namespace
} // namespace halvex
