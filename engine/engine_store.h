#pragma once

#include "common/db/database.h"
#include "messages/opt_out.h"
#include "common/message_composer.h"
#include "engine/engine_log.h"
#include "engine_rules/schedule_source.h"

#include <QStringList>

#include <QDate>
#include <QDateTime>
#include <QString>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <optional>
#include <vector>

namespace halvex::engine {

// A composed message on its way into the queue.
struct QueueRow {
    QString number;
    QString part1;
    QString part2;   // empty is stored as NULL
    std::int64_t scheduleId = 0;   // where it came from, for the history; 0: unknown
    std::int64_t userId = 0;
};

// A message waiting in the queue.
struct QueuedMessage {
    std::int64_t queueId = 0;
    QString number;
    QString text;    // both halves joined as stored
    int partsSent = 0;   // of a long text, those the modem has taken already
    int attempts = 0;    // temporary refusals so far
};

// The last minute whose schedules were evaluated, and the engine that did.
struct EvaluatedMinute {
    std::optional<QDateTime> minute;
    QString by;   // empty: no name recorded
};

// Every statement the engine sends to the database. Reads take the caller's
// transaction so that one minute's evaluation sees one state of the tables.
class EngineStore {
public:
    explicit EngineStore(db::Connection& connection) : db_(connection) {}

    std::vector<ScheduleRow> schedules(db::Transaction& tx);
    std::optional<Recipient> user(db::Transaction& tx, std::int64_t userId, std::int64_t eventId = 0);
    // Members of a group that still exist as users, in key order; one query for the
    // whole group. With an event, each carries the member's date for it.
    std::vector<Recipient> groupMembers(db::Transaction& tx, std::int64_t groupId, std::int64_t eventId = 0);

    // Rows the database refused: their index and the server's text.
    using Refusals = std::vector<std::pair<std::size_t, QString>>;

    // Inserts the rows, queued at `queuedAt`; a row the database refuses is skipped.
    // Returns how many were.
    std::size_t enqueue(db::Transaction& tx, const std::vector<QueueRow>& rows, const QDateTime& queuedAt);
    // Rows go to the database in blocks of this many, one round trip each.
    static constexpr std::size_t kRowsPerBlock = 100;

    // Every number on the opt-out list.
    OptOutList optOuts(db::Transaction& tx);

    EvaluatedMinute lastEvaluated(db::Transaction& tx);
    void setLastEvaluatedMinute(db::Transaction& tx, const QDateTime& minute, const QString& by = {});
    // Records `minute` as evaluated, in the minute's own transaction, provided the
    // record still says `previous`: false when another engine got there first. It
    // holds the row until the transaction ends, so two engines never both evaluate
    // a minute.
    // `by` names the engine in the record.
    bool takeMinute(db::Transaction& tx, const std::optional<QDateTime>& previous, const QDateTime& minute,
                    const QString& by = {});

    // Adds the engine's own tables a database made before them lacks (one kept
    // from an earlier version); the rest of the schema is the installation's.
    void addMissingTables();

    // The messages due at `now`, in the order they are sent: those never tried
    // first, oldest first, then those whose retry time has come, so that rows
    // refused again and again never hold up new ones.
    std::vector<QueuedMessage> queue(const QDateTime& now);

    // True when an older engine is attached to this database. Engines name their
    // attachments with their start time and name (see attachmentName): the earlier
    // start wins, and between equal ones the smaller name, so two engines never both
    // give way.
    bool anotherEngineAttached(const QString& processName);
    // True when another engine of the same name (see attachmentName), of either role,
    // started no later than this one is attached: a copy of this installation, which
    // would take this engine's claims for its own.
    bool olderEngineOfTheSameName(const QString& processName);

    db::Connection& connection() { return db_; }

private:
    Refusals enqueueBlock(db::Transaction& tx, const QueueRow* rows, std::size_t count, const QDateTime& queuedAt);
    friend class QueueWriter;

    db::Connection& db_;
};

// Writes queue rows on a thread of its own while the caller composes the next ones:
// for a large group the database's work and the composing then overlap instead of
// adding up. Rows are written in the caller's transaction. Each row's log line
// ("  msg to user ...") is written once the row's fate is known, followed by
// "  added" or the server's reason for refusing it; so that lines stay in order,
// the caller flushes before it logs anything else.
class QueueWriter {
public:
    QueueWriter(EngineStore& store, db::Transaction& tx, EngineLog& log, QDateTime queuedAt);
    ~QueueWriter();
    QueueWriter(const QueueWriter&) = delete;
    QueueWriter& operator=(const QueueWriter&) = delete;

    void add(QueueRow row, QString line);
    // A recipient left out: its line and, after it, `outcome`, in order with the rest.
    void skip(QString line, QString outcome);
    // Waits for every row added so far and logs them. Rethrows the first error of
    // the writing thread.
    void flush();
    // Flushes and ends the thread. Returns how many rows the database refused.
    std::size_t finish();

private:
    struct Block {
        std::vector<QueueRow> rows;
        QStringList lines;
        QStringList outcomes;   // per line: empty where the row's fate decides it
        EngineStore::Refusals refusals;
    };

    void handOver();
    void logWritten(bool wait);
    void work();
    void stop();

    EngineStore& store_;
    db::Transaction& tx_;
    EngineLog& log_;
    QDateTime queuedAt_;
    Block filling_;
    std::size_t handed_ = 0;    // blocks given to the thread
    std::size_t logged_ = 0;    // blocks whose lines are logged
    std::mutex mutex_;
    std::condition_variable ready_;
    std::condition_variable written_;
    std::deque<Block> todo_;
    std::deque<Block> done_;
    bool closed_ = false;
    bool failed_ = false;
    std::size_t refused_ = 0;
    std::exception_ptr error_;
    std::thread thread_;
};

} // namespace halvex::engine
