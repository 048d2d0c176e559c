#include "engine/engine_store.h"

namespace halvex::engine {

namespace {

// The parameters are T, then N, A, B, S and U for each row, so two rows make 11. They are bound by
// position, so enqueueBlock has to add its values in this same order.
QString enqueueBlockSql(std::size_t rows) {
    QString declarations = QStringLiteral("T TIMESTAMP = ?");
    QString body;
    for (std::size_t i = 0; i < rows; ++i) {
        declarations += QStringLiteral(", N%1 VARCHAR(20) = ?, A%1 VARCHAR(255) = ?, B%1 VARCHAR(255) = ?, "
                                       "S%1 INTEGER = ?, U%1 INTEGER = ?")
                            .arg(i);
        body += QStringLiteral("  INSERT INTO SMSQUEUE (QUEUEID, SMSNUMBER, SMSMESSAGE1, SMSMESSAGE2, SCHEDULEID, "
                               "USERID, QUEUEDAT) VALUES (-1, :N%1, :A%1, :B%1, :S%1, :U%1, :T);\n")
                    .arg(i);
    }
    return QStringLiteral("EXECUTE BLOCK (%1) AS BEGIN\n%2END").arg(declarations, body);
}

const QString kEnqueueOne = QStringLiteral(
    "INSERT INTO SMSQUEUE (QUEUEID, SMSNUMBER, SMSMESSAGE1, SMSMESSAGE2, SCHEDULEID, USERID, QUEUEDAT) "
    "VALUES (-1, ?, ?, ?, ?, ?, ?)");

// A key of zero or less stands for no key and is stored as NULL.
db::Value keyOrNull(std::int64_t key) {
    return key > 0 ? db::Value(key) : db::Null;
}

} // namespace

std::vector<ScheduleRow> EngineStore::schedules(db::Transaction& tx) { return ScheduleReader().schedules(tx); }

std::optional<Recipient> EngineStore::user(db::Transaction& tx, std::int64_t userId, std::int64_t eventId) {
    return ScheduleReader().user(tx, userId, eventId);
}

std::vector<Recipient> EngineStore::groupMembers(db::Transaction& tx, std::int64_t groupId, std::int64_t eventId) {
    return ScheduleReader().groupMembers(tx, groupId, eventId);
}

// Returns how many rows the database refused; the others stay in the caller's transaction. The
// last block takes what is left over, and an empty list executes nothing. A lost connection is
// thrown, not counted.
std::size_t EngineStore::enqueue(db::Transaction& tx, const std::vector<QueueRow>& rows, const QDateTime& queuedAt) {
    std::size_t skipped = 0;
    for (std::size_t start = 0; start < rows.size(); start += kRowsPerBlock)
        skipped +=
            enqueueBlock(tx, rows.data() + start, std::min(kRowsPerBlock, rows.size() - start), queuedAt).size();
    return skipped;
}

// One EXECUTE BLOCK per block of rows: one round trip instead of one per row, which
// is most of the cost of a large group.
EngineStore::Refusals EngineStore::enqueueBlock(db::Transaction& tx, const QueueRow* rows, std::size_t count,
                                                const QDateTime& queuedAt) {
    db::Params params;
    params.add(queuedAt);
    for (std::size_t i = 0; i < count; ++i) {
        params.add(rows[i].number);
        params.add(db::textOrNull(rows[i].part1));
        params.add(db::textOrNull(rows[i].part2));
        params.add(keyOrNull(rows[i].scheduleId));
        params.add(keyOrNull(rows[i].userId));
    }
    try {
        // A full block's statement is built once: formatting it costs more than the
        // database's round trip for it.
        static const QString fullBlock = enqueueBlockSql(kRowsPerBlock);
        tx.execute(count == kRowsPerBlock ? fullBlock : enqueueBlockSql(count), params);
        return {};
    } catch (const db::DbError& e) {
        // With the connection gone the transaction is gone too, so trying row by row could not
        // help; the caller has to hear of it.
        if (e.connectionLost()) throw;
    }
    // The database refused a row of the block, and a refused statement leaves nothing
    // behind: row by row, only the refused rows are lost.
    Refusals refused;
    // Refusals carry the row's index within this block, in ascending order, which logWritten
    // relies on. If row 3 of 5 rows (counted from 0) is refused, the result is the single pair of
    // 3 and the database's text.
    for (std::size_t i = 0; i < count; ++i) {
        try {
            // Here the time is bound last, while the block statement takes it first.
            tx.execute(kEnqueueOne, {rows[i].number, db::textOrNull(rows[i].part1), db::textOrNull(rows[i].part2),
                                     keyOrNull(rows[i].scheduleId), keyOrNull(rows[i].userId), queuedAt});
        } catch (const db::DbError& e) {
            if (e.connectionLost()) throw;
            refused.emplace_back(i, e.text());
        }
    }
    return refused;
}

// The thread starts while the object is still being constructed, so every member that work() uses
// has to be declared before thread_ in the class.
QueueWriter::QueueWriter(EngineStore& store, db::Transaction& tx, EngineLog& log, QDateTime queuedAt)
    : store_(store), tx_(tx), log_(log), queuedAt_(std::move(queuedAt)), thread_([this] { work(); }) {}

// Without finish() the rows are not wanted (the minute failed and its transaction
// will be rolled back): the thread stops without writing the rest.
QueueWriter::~QueueWriter() {
    {
        std::lock_guard lock(mutex_);
        todo_.clear();
    }
    stop();
}

// The empty outcome marks the line as belonging to a row, whose result logWritten fills in later.
// A full block is handed over, and whatever is finished by then is logged without waiting; a
// failure of the writing thread can therefore surface from this call.
void QueueWriter::add(QueueRow row, QString line) {
    filling_.rows.push_back(std::move(row));
    filling_.lines.push_back(std::move(line));
    filling_.outcomes.push_back(QString());
    if (filling_.rows.size() < EngineStore::kRowsPerBlock) return;
    handOver();
    logWritten(false);
}

// Adds a line that has no row, so that it is logged in its place among the queued ones. The
// outcome must not be empty, or logWritten would take the line for a row and match the refusals
// wrongly. Such lines don't count towards a full block.
void QueueWriter::skip(QString line, QString outcome) {
    filling_.lines.push_back(std::move(line));
    filling_.outcomes.push_back(std::move(outcome));
}

void QueueWriter::handOver() {
    if (filling_.lines.empty()) return;
    {
        std::lock_guard lock(mutex_);
        todo_.push_back(std::move(filling_));
    }
    // A moved-from block has no guaranteed content, so the next one starts from a fresh value.
    filling_ = {};
    // handed_ and logged_ are touched on the calling thread alone and need no lock; their
    // difference is the number of blocks not yet logged.
    ++handed_;
    ready_.notify_one();
}

// Logs the blocks written so far, in order; with `wait`, all that were handed over.
void QueueWriter::logWritten(bool wait) {
    while (logged_ < handed_) {
        Block block;
        {
            std::unique_lock lock(mutex_);
            // A block that failed never reaches done_, so the wait must also end on failed_, or it
            // would last forever. Blocks finished before the failure are still taken and logged
            // first.
            if (wait) written_.wait(lock, [this] { return !done_.empty() || failed_; });
            if (done_.empty()) break;
            block = std::move(done_.front());
            done_.pop_front();
        }
        ++logged_;
        QStringList lines;
        lines.reserve(block.lines.size() * 2);
        // Lines and outcomes run in parallel, but refusals count rows only, so `row` advances past
        // lines with a row and not past skipped ones. Example: row, skipped line, row, with a
        // refusal at 1: the first line compares 1 with 0 and is added, the second is passed over,
        // the third compares 1 with 1 and is refused. After the last refusal `row` no longer
        // matters.
        auto refusal = block.refusals.cbegin();
        std::size_t row = 0;
        for (qsizetype i = 0; i < block.lines.size(); ++i) {
            lines.push_back(std::move(block.lines[i]));
            if (!block.outcomes[i].isEmpty()) {
                lines.push_back(std::move(block.outcomes[i]));
                continue;
            }
            if (refusal != block.refusals.cend() && refusal->first == row++) {
                lines.push_back(QStringLiteral("  not queued, the database refused it: ") + refusal->second);
                ++refusal;
            } else {
                lines.push_back(QStringLiteral("  added"));
            }
        }
        refused_ += block.refusals.size();
        // Called without the mutex, so the writing thread can go on with the next block while the
        // log writes to its file.
        log_.writeLines(lines);
    }
    std::lock_guard lock(mutex_);
    // The writing thread's exception continues here, on the caller's thread, after the finished
    // blocks have been logged. error_ stays set, so a later call throws it again.
    if (error_) std::rethrow_exception(error_);
}

// Hands over a partly filled block and waits until everything handed over is written and logged.
// When it returns, the writing thread has no block left and leaves the transaction alone until the
// next hand-over. After a failure logged_ stays behind handed_, so the early return cannot hide
// the error.
void QueueWriter::flush() {
    if (filling_.lines.empty() && logged_ == handed_) return;
    handOver();
    logWritten(true);
}

// If flush() throws, the thread is still running and the destructor stops it. The count covers
// rows the database refused, not lines given to skip().
std::size_t QueueWriter::finish() {
    flush();
    stop();
    return refused_;
}

void QueueWriter::stop() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex, so that the change cannot fall between the thread's check of its
        // condition and its going to sleep, where the notification would be lost.
        closed_ = true;
    }
    ready_.notify_one();
    // The destructor calls stop() again after finish(); by then the thread is joined and this does
    // nothing.
    if (thread_.joinable()) thread_.join();
}

void QueueWriter::work() {
    for (;;) {
        Block block;
        {
            std::unique_lock lock(mutex_);
            ready_.wait(lock, [this] { return closed_ || !todo_.empty(); });
            if (todo_.empty()) return;
            block = std::move(todo_.front());
            todo_.pop_front();
            if (failed_) continue;   // after a failure the rest is only drained
        }
        try {
            // The insert runs without the mutex, so the caller can go on filling and handing over
            // blocks meanwhile. A block of skipped lines alone has no rows but still passes
            // through done_, which keeps the log in order.
            if (!block.rows.empty())
                block.refusals = store_.enqueueBlock(tx_, block.rows.data(), block.rows.size(), queuedAt_);
            std::lock_guard lock(mutex_);
            done_.push_back(std::move(block));
        } catch (...) {
            std::lock_guard lock(mutex_);
            // An exception leaving a thread's function would end the program, so it is kept for
            // logWritten to rethrow. Single refused rows don't come here, since enqueueBlock
            // returns them; a lost connection does.
            error_ = std::current_exception();
            failed_ = true;
        }
        written_.notify_one();
    }
}

OptOutList EngineStore::optOuts(db::Transaction& tx) { return ScheduleReader().optOuts(tx); }

EvaluatedMinute EngineStore::lastEvaluated(db::Transaction& tx) {
    const auto row = tx.queryOne(QStringLiteral("SELECT LASTMINUTE, LASTMINUTEBY FROM ENGINESTATE WHERE STATEID = 1"));
    // No row yet and a row without a minute give the same answer: nothing evaluated so far.
    if (!row || row->isNull(0)) return {};
    return {row->toDateTime(0), row->toString(1)};
}

// Overwrites whatever minute is stored, without comparing; takeMinute is the call that compares.
// MATCHING keeps the table to one row with STATEID 1, and the name is cut to the 64 characters its
// column holds.
void EngineStore::setLastEvaluatedMinute(db::Transaction& tx, const QDateTime& minute, const QString& by) {
    tx.execute(QStringLiteral("UPDATE OR INSERT INTO ENGINESTATE (STATEID, LASTMINUTE, LASTMINUTEBY) VALUES (1, ?, ?) "
                              "MATCHING (STATEID)"),
               {minute, db::textOrNull(by.left(64))});
}

// Moves the stored minute on only if it is still the one the caller read. With 10:04 stored, an
// engine passing 10:04 as previous and 10:05 as minute gets true; another that also read 10:04
// then finds 10:05 stored and gets false. IS NOT DISTINCT FROM lets an absent previous match a
// stored NULL, which a plain = would never do.
bool EngineStore::takeMinute(db::Transaction& tx, const std::optional<QDateTime>& previous, const QDateTime& minute,
                             const QString& by) {
    const db::Row row = tx.executeReturning(
        QStringLiteral("UPDATE ENGINESTATE SET LASTMINUTE = ?, LASTMINUTEBY = ? WHERE STATEID = 1 AND "
                       "LASTMINUTE IS NOT DISTINCT FROM ? RETURNING STATEID"),
        {minute, db::textOrNull(by.left(64)), previous ? db::Value(*previous) : db::Null});
    if (!row.isNull(0)) return true;
    // Nothing was updated, either because the row holds another minute, which means the caller
    // lost, or because there is no row at all.
    if (!tx.query(QStringLiteral("SELECT 1 FROM ENGINESTATE WHERE STATEID = 1")).empty()) return false;
    setLastEvaluatedMinute(tx, minute, by);   // a database without the row yet
    return true;
}

namespace {

// Firebird keeps unquoted names in capitals, so the names passed to these three checks have to be
// in capitals as well.
bool hasRelation(db::Connection& db, const char* name) {
    return !db.query(QStringLiteral("SELECT 1 FROM RDB$RELATIONS WHERE RDB$RELATION_NAME = ?"),
                     {QString::fromLatin1(name)})
                .empty();
}

bool hasColumn(db::Connection& db, const char* table, const char* column) {
    return !db.query(QStringLiteral("SELECT 1 FROM RDB$RELATION_FIELDS WHERE RDB$RELATION_NAME = ? AND "
                                    "RDB$FIELD_NAME = ?"),
                     {QString::fromLatin1(table), QString::fromLatin1(column)})
                .empty();
}

bool hasIndex(db::Connection& db, const char* name) {
    return !db.query(QStringLiteral("SELECT 1 FROM RDB$INDICES WHERE RDB$INDEX_NAME = ?"), {QString::fromLatin1(name)})
                .empty();
}

} // namespace

// The statements are the schema's own (db/schema.sql), for databases made before it
// had them.
void EngineStore::addMissingTables() {
    // Each step first asks the catalogue, so a database that already has everything is left
    // unchanged. The order matters: a column or index is added after the step that creates its
    // table.
    if (!hasRelation(db_, "SMSQUEUEPARTS"))
        db_.execute(QStringLiteral(
            "CREATE TABLE SMSQUEUEPARTS (QUEUEID INTEGER NOT NULL, PARTSSENT INTEGER NOT NULL, "
            "CONSTRAINT PK_SMSQUEUEPARTS PRIMARY KEY (QUEUEID), CONSTRAINT FK_SMSQUEUEPARTS FOREIGN KEY (QUEUEID) "
            "REFERENCES SMSQUEUE (QUEUEID) ON DELETE CASCADE)"));
    // LASTERROR stands for all six columns, because one statement adds them together.
    if (!hasColumn(db_, "SMSQUEUE", "LASTERROR"))
        db_.execute(QStringLiteral("ALTER TABLE SMSQUEUE ADD SCHEDULEID INTEGER, ADD USERID INTEGER, "
                                   "ADD QUEUEDAT TIMESTAMP, ADD ATTEMPTS INTEGER DEFAULT 0 NOT NULL, "
                                   "ADD NEXTTRY TIMESTAMP, ADD LASTERROR VARCHAR(255)"));
    if (!hasColumn(db_, "ENGINESTATE", "REFUSEDPIN"))
        db_.execute(QStringLiteral("ALTER TABLE ENGINESTATE ADD REFUSEDPIN VARCHAR(64)"));
    if (!hasRelation(db_, "SMSHISTORY")) {
        db_.execute(QStringLiteral(
            "CREATE TABLE SMSHISTORY (QUEUEID INTEGER NOT NULL, SCHEDULEID INTEGER, USERID INTEGER, "
            "SMSNUMBER VARCHAR(20) NOT NULL, SMSTEXT VARCHAR(510), PARTS INTEGER NOT NULL, QUEUEDAT TIMESTAMP, "
            "SENTAT TIMESTAMP, FINISHEDAT TIMESTAMP NOT NULL, STATUS VARCHAR(20) NOT NULL, DETAIL VARCHAR(255), "
            "DELIVEREDAT TIMESTAMP, CONSTRAINT PK_SMSHISTORY PRIMARY KEY (QUEUEID))"));
        db_.execute(QStringLiteral("CREATE INDEX IX_SMSHISTORY_FINISHED ON SMSHISTORY (FINISHEDAT)"));
        db_.execute(QStringLiteral("CREATE INDEX IX_SMSHISTORY_STATUS ON SMSHISTORY (STATUS, SENTAT)"));
    }
    if (!hasRelation(db_, "SMSPARTS")) {
        db_.execute(QStringLiteral(
            "CREATE TABLE SMSPARTS (QUEUEID INTEGER NOT NULL, PART INTEGER NOT NULL, MODEMREF INTEGER NOT NULL, "
            "SMSNUMBER VARCHAR(20) NOT NULL, SENTAT TIMESTAMP NOT NULL, REPORT INTEGER, REPORTEDAT TIMESTAMP, "
            "CONSTRAINT PK_SMSPARTS PRIMARY KEY (QUEUEID, PART))"));
        db_.execute(QStringLiteral("CREATE INDEX IX_SMSPARTS_REFERENCE ON SMSPARTS (MODEMREF, SENTAT)"));
    }
    if (!hasRelation(db_, "SMSREPORTS")) {
        db_.execute(QStringLiteral(
            "CREATE TABLE SMSREPORTS (REPORTID INTEGER NOT NULL, RECEIVEDAT TIMESTAMP NOT NULL, MODEMREF INTEGER, "
            "SMSNUMBER VARCHAR(40), STATUS INTEGER, RAW VARCHAR(1024), CONSTRAINT PK_SMSREPORTS PRIMARY KEY "
            "(REPORTID))"));
        // The trigger below names this sequence, so the sequence has to exist first.
        db_.execute(QStringLiteral("CREATE SEQUENCE SEQ_SMSREPORTS"));
        db_.execute(QStringLiteral(
            "CREATE TRIGGER SMSREPORTS_KEY FOR SMSREPORTS ACTIVE BEFORE INSERT POSITION 0 AS BEGIN "
            "IF (NEW.REPORTID IS NULL OR NEW.REPORTID <= 0) THEN NEW.REPORTID = NEXT VALUE FOR SEQ_SMSREPORTS; END"));
    }
    // One index answers for both here.
    if (!hasIndex(db_, "IX_SMSHISTORY_USER")) {
        db_.execute(QStringLiteral("CREATE INDEX IX_SMSHISTORY_USER ON SMSHISTORY (USERID)"));
        db_.execute(QStringLiteral("CREATE INDEX IX_SMSHISTORY_SCHEDULE ON SMSHISTORY (SCHEDULEID)"));
    }
    if (!hasRelation(db_, "SMSINBOX")) {
        db_.execute(QStringLiteral(
            "CREATE TABLE SMSINBOX (INBOXID INTEGER NOT NULL, SMSNUMBER VARCHAR(40) NOT NULL, USERID INTEGER, "
            "SMSTEXT VARCHAR(8000), SENTAT TIMESTAMP, RECEIVEDAT TIMESTAMP NOT NULL, PARTS INTEGER NOT NULL, "
            "OPTCHANGE VARCHAR(10), ISREAD SMALLINT DEFAULT 0 NOT NULL, NOTE VARCHAR(255), "
            "RAWPDU VARCHAR(8000) CHARACTER SET ASCII, CONSTRAINT PK_SMSINBOX PRIMARY KEY (INBOXID))"));
        db_.execute(QStringLiteral("CREATE DESCENDING INDEX IX_SMSINBOX_RECEIVED ON SMSINBOX (RECEIVEDAT)"));
        db_.execute(QStringLiteral("CREATE SEQUENCE SEQ_SMSINBOX"));
        db_.execute(QStringLiteral(
            "CREATE TRIGGER SMSINBOX_KEY FOR SMSINBOX ACTIVE BEFORE INSERT POSITION 0 AS BEGIN "
            "IF (NEW.INBOXID IS NULL OR NEW.INBOXID <= 0) THEN NEW.INBOXID = NEXT VALUE FOR SEQ_SMSINBOX; END"));
    }
    if (!hasRelation(db_, "SMSINBOXPARTS")) {
        db_.execute(QStringLiteral(
            "CREATE TABLE SMSINBOXPARTS (DIGEST VARCHAR(40) CHARACTER SET ASCII NOT NULL, "
            "SMSNUMBER VARCHAR(40) NOT NULL, CONCATREF INTEGER, PARTCOUNT INTEGER NOT NULL, PARTNO INTEGER NOT NULL, "
            "RECEIVEDAT TIMESTAMP NOT NULL, PDU VARCHAR(600) CHARACTER SET ASCII NOT NULL, INBOXID INTEGER, "
            "CONSTRAINT PK_SMSINBOXPARTS PRIMARY KEY (DIGEST))"));
        db_.execute(QStringLiteral(
            "CREATE INDEX IX_SMSINBOXPARTS_MESSAGE ON SMSINBOXPARTS (INBOXID, SMSNUMBER, CONCATREF)"));
    }
    // The CREATE TABLE for SMSPARTS above leaves this column out, so a table made a moment ago
    // gets it here, just as an old one does.
    if (!hasColumn(db_, "SMSPARTS", "MODEM"))
        db_.execute(QStringLiteral("ALTER TABLE SMSPARTS ADD MODEM VARCHAR(20)"));
    if (!hasColumn(db_, "ENGINESTATE", "EVALUATOR"))
        db_.execute(QStringLiteral("ALTER TABLE ENGINESTATE ADD EVALUATOR VARCHAR(64), ADD EVALUATORUNTIL TIMESTAMP"));
    if (!hasColumn(db_, "ENGINESTATE", "LASTMINUTEBY"))
        db_.execute(QStringLiteral("ALTER TABLE ENGINESTATE ADD LASTMINUTEBY VARCHAR(64)"));
    // With QUEUEID as the primary key, a queued message can have no more than one claim at a time.
    if (!hasRelation(db_, "SMSCLAIMS")) {
        db_.execute(QStringLiteral("CREATE TABLE SMSCLAIMS (QUEUEID INTEGER NOT NULL, TOKEN VARCHAR(64) NOT NULL, "
                                   "UNTIL TIMESTAMP NOT NULL, HANDEDAT TIMESTAMP, MODEM VARCHAR(20), "
                                   "CONSTRAINT PK_SMSCLAIMS PRIMARY KEY (QUEUEID))"));
        db_.execute(QStringLiteral("CREATE INDEX IX_SMSCLAIMS_TOKEN ON SMSCLAIMS (TOKEN)"));
    }
    if (!hasRelation(db_, "OPTOUT"))
        db_.execute(QStringLiteral("CREATE TABLE OPTOUT (NUMBERKEY VARCHAR(40) NOT NULL, OPTEDOUTAT TIMESTAMP NOT NULL, "
                                   "INBOXID INTEGER, CONSTRAINT PK_OPTOUT PRIMARY KEY (NUMBERKEY))"));
    // The console's Sent and Inbox tabs read newest first, a page at a time; these
    // let the server walk the rows in that order instead of sorting the whole range.
    if (!hasIndex(db_, "IX_SMSHISTORY_NEWEST"))
        db_.execute(QStringLiteral("CREATE DESCENDING INDEX IX_SMSHISTORY_NEWEST ON SMSHISTORY (FINISHEDAT, QUEUEID)"));
    if (!hasIndex(db_, "IX_SMSINBOX_NEWEST"))
        db_.execute(QStringLiteral("CREATE DESCENDING INDEX IX_SMSINBOX_NEWEST ON SMSINBOX (RECEIVEDAT, INBOXID)"));
    // The default supplies a value for messages already in the queue, as the column must not be
    // NULL.
    if (!hasColumn(db_, "SMSQUEUE", "STALLS"))
        db_.execute(QStringLiteral("ALTER TABLE SMSQUEUE ADD STALLS INTEGER DEFAULT 0 NOT NULL"));
    if (!hasColumn(db_, "SMSREPORTS", "MODEM"))
        db_.execute(QStringLiteral("ALTER TABLE SMSREPORTS ADD MODEM VARCHAR(20)"));
    if (!hasIndex(db_, "IX_SMSREPORTS_REFERENCE"))
        db_.execute(QStringLiteral("CREATE INDEX IX_SMSREPORTS_REFERENCE ON SMSREPORTS (MODEMREF)"));
}

// Messages never tried come first, so that retries don't hold up new ones; within each half the
// lower key leads. With 7 tried twice and 8 and 9 untried, the order is 8, 9, 7. A message without
// a NEXTTRY is due at once, and one without a row in SMSQUEUEPARTS has no part sent yet. The two
// text columns are joined into one text.
std::vector<QueuedMessage> EngineStore::queue(const QDateTime& now) {
    const auto rows = db_.query(
        QStringLiteral("SELECT Q.QUEUEID, Q.SMSNUMBER, Q.SMSMESSAGE1, Q.SMSMESSAGE2, P.PARTSSENT, Q.ATTEMPTS "
                       "FROM SMSQUEUE Q LEFT JOIN SMSQUEUEPARTS P ON P.QUEUEID = Q.QUEUEID "
                       "WHERE Q.NEXTTRY IS NULL OR Q.NEXTTRY <= ? "
                       "ORDER BY CASE WHEN Q.ATTEMPTS = 0 THEN 0 ELSE 1 END, Q.QUEUEID"),
        {now});
    std::vector<QueuedMessage> result;
    result.reserve(rows.size());
    for (const auto& r : rows)
        result.push_back({r.toInt64(0), r.toString(1), r.toString(2) + r.toString(3), r.isNull(4) ? 0 : r.toInt(4),
                          r.toInt(5)});
    return result;
}

// Sees only engines of the same role that sort before this one. The start has a fixed number of
// digits, so comparing the names as text compares the starts: 000000000001000 comes before
// 000000000002000. Of two such engines the later finds the earlier, and not the other way round.
bool EngineStore::anotherEngineAttached(const QString& processName) {
    // Every attachment of this engine carries its own name exactly; another engine's
    // differs at least by its start or its engine name.
    const QString prefix = processName.section(u' ', 0, 0) + u' ';
    const auto row = db_.query(QStringLiteral("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> "
                                              "CURRENT_CONNECTION AND MON$REMOTE_PROCESS STARTING WITH ? AND "
                                              "MON$REMOTE_PROCESS < ?"),
                               {prefix, processName});
    return !row.empty() && row.front().toInt64(0) > 0;
}

bool EngineStore::olderEngineOfTheSameName(const QString& processName) {
    // Everything from the third field on is the name, so a name containing spaces stays whole.
    // Without a name there is nothing to compare.
    const QString name = processName.section(u' ', 2);
    if (name.isEmpty()) return false;
    for (const db::Row& r : db_.query(QStringLiteral("SELECT MON$REMOTE_PROCESS FROM MON$ATTACHMENTS WHERE "
                                                     "MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND "
                                                     "MON$REMOTE_PROCESS STARTING WITH 'halvex-'"))) {
        // Unlike anotherEngineAttached this looks across both roles. Equal starts count as older,
        // so an engine and a sender of one name started in the same millisecond each find the
        // other. Attachments with exactly this process's name are its own and are passed over.
        const QString other = r.toString(0).trimmed();
        if (other != processName && other.section(u' ', 2) == name &&
            other.section(u' ', 1, 1) <= processName.section(u' ', 1, 1))
            return true;
    }
    return false;
}

} // namespace halvex::engine
