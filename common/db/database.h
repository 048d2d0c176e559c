#pragma once

#include "common/db/value.h"

#include <QString>
#include <QStringList>

#include <functional>

#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

namespace halvex::db {

// Every failure of the database layer: the text is the server's own message.
class DbError : public std::runtime_error {
public:
    explicit DbError(const QString& message, long code = 0)
        : std::runtime_error(message.toStdString()), code_(code) {}
    QString text() const { return QString::fromStdString(what()); }
    // The server's first error code (an isc_* number), 0 when the error is our own.
    long code() const { return code_; }
    // True when the attachment itself is gone (server stopped, attachment killed,
    // network down): the caller has to reconnect before anything else can work.
    bool connectionLost() const;
    // True when another transaction holds or has changed the row first (a lock
    // conflict, an update conflict, a deadlock): for claims, the row is someone
    // else's.
    bool lockConflict() const;

private:
    long code_;
};

// Where and as whom to connect. `database` is the full Firebird connection string,
// for example "localhost:/opt/halvex/Quillbase.DB" or "dbhost/3051:/srv/q.fdb".
struct ConnectionParams {
    QString database;
    QString user;
    QString password;
    QString role;
    QString charset = QStringLiteral("UTF8");
    // Shown to the server (MON$ATTACHMENTS.MON$REMOTE_PROCESS) so that programs can
    // recognise each other's attachments; empty leaves the client's default.
    QString processName;
};

// One fetched row. Columns are read by position; typed reads convert where the
// conversion is lossless and throw DbError where it is not. A BLOB column arrives
// whole, as text (the attachment's UTF-8).
class Row {
public:
    Row() = default;
    explicit Row(std::vector<Value> values) : values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    const Value& at(std::size_t column) const;

    bool isNull(std::size_t column) const;
    // A real number with a fraction, or a value outside the type's range, is refused.
    std::int64_t toInt64(std::size_t column) const;
    int toInt(std::size_t column) const;
    double toDouble(std::size_t column) const;
    QString toString(std::size_t column) const;   // NULL reads as empty text
    QDate toDate(std::size_t column) const;        // NULL reads as an invalid date
    QDateTime toDateTime(std::size_t column) const;

    std::optional<std::int64_t> optInt64(std::size_t column) const;
    std::optional<QString> optString(std::size_t column) const;

private:
    friend class Transaction;
    std::vector<Value> values_;
};

class Connection;

// A transaction: read committed, record version, waiting on locks. Rolled back on
// destruction, or when another transaction is assigned over it, unless committed, so
// an exception never leaves half a change behind. It shares ownership of its
// connection's attachment: the attachment stays until the transaction has ended.
class Transaction {
public:
    Transaction(Transaction&&) noexcept;
    Transaction& operator=(Transaction&&) noexcept;
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    ~Transaction();

    // Statements are prepared once per connection and reused, so a loop over one SQL
    // text costs one round trip per execution, not two.
    std::vector<Row> query(const QString& sql, const Params& params = {});
    std::optional<Row> queryOne(const QString& sql, const Params& params = {});
    // Hands each row to `take` as it is fetched instead of collecting them: for large
    // lists read straight into the caller's own structures. The row is only valid
    // during the call.
    void forEachRow(const QString& sql, const Params& params, const std::function<void(const Row&)>& take);
    // The first column of the first row, a BLOB, as its bytes (UTF-8 for text); empty
    // for NULL or no row. For packed lists of many megabytes that are taken apart, not
    // shown, and so need no conversion to QString.
    QByteArray blobBytes(const QString& sql, const Params& params = {});
    void execute(const QString& sql, const Params& params = {});
    // For INSERT ... RETURNING and other statements that hand back one row.
    Row executeReturning(const QString& sql, const Params& params = {});

    void commit();
    void rollback();
    bool isActive() const;

private:
    friend class Connection;
    struct Impl;
    explicit Transaction(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

struct BatchResult {
    std::size_t executed = 0;
    std::size_t skipped = 0;
    QStringList errors;   // the server's text for each skipped statement, in order
};

// Changes collected in memory and applied together: every statement is attempted in
// one transaction, one the database rejects is skipped (its effects undone), and the
// rest are committed.
class Batch {
public:
    void add(const QString& sql, Params params = {});
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    void clear() { items_.clear(); }

    BatchResult run(Connection& connection) const;

private:
    struct Item {
        QString sql;
        Params params;
    };
    std::vector<Item> items_;
};

// How a transaction meets a row another transaction has locked.
enum class LockWait {
    Wait,     // wait until the other transaction ends (the normal case)
    NoWait,   // fail at once: for claims such as "only one engine per database"
};

inline constexpr std::size_t kDefaultStatementCacheSize = 64;

// A connection may be used from more than one thread; its calls are taken one at a
// time.
class Connection {
public:
    // Throws DbError with the server's text when the database cannot be reached.
    explicit Connection(ConnectionParams params);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    Transaction begin(LockWait lockWait = LockWait::Wait);

    // One statement in a transaction of its own.
    std::vector<Row> query(const QString& sql, const Params& params = {});
    void forEachRow(const QString& sql, const Params& params, const std::function<void(const Row&)>& take);
    void execute(const QString& sql, const Params& params = {});

    // Drops the old attachment (whatever state it is in) and attaches again. Refused
    // with a DbError while a transaction of this connection is still open, since
    // that transaction would be cut off without its owner knowing.
    void reconnect();

    const ConnectionParams& params() const;

    // Prepared statements are kept per connection up to this many, the least
    // recently used dropped first.
    void setStatementCacheSize(std::size_t limit);
    std::size_t cachedStatementCount() const;

private:
    friend class Transaction;
    friend class Batch;
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

} // namespace halvex::db
