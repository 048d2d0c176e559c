/*
 * Runs SQL on Firebird and hands the results back as rows of Values. A Connection owns one
 * attachment, a lock and a bounded cache of prepared statements; each Transaction shares that
 * state, so the attachment outlasts a Connection destroyed while a transaction is open. A
 * statement call takes the lock, finds or prepares the statement, fills a parameter message,
 * executes, and decodes result messages by the layout read at preparation. The one-call methods of
 * Connection and Batch::run wrap this in a transaction of their own. Firebird's exceptions leave
 * as DbError.
 */
#include "common/db/database.h"
#include "common/db/slowest_step.h"

#include <atomic>
#include <mutex>

#include <firebird/Interface.h>
#include <ibase.h>
#include <iberror.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <list>
#include <mutex>
#include <unordered_map>
#include <utility>

namespace halvex::db {

namespace {

using Firebird::FbException;
using Firebird::IMaster;
using Firebird::IMessageMetadata;
using Firebird::IStatement;
using Firebird::IUtil;
using Firebird::ThrowStatusWrapper;

// Given both when attaching and when preparing, so the two agree.
constexpr unsigned kDialect = SQL_DIALECT_V6;
// Firebird's id for UTF8. buildInput labels its texts with it, and fillDeclared accepts only text
// columns that carry it.
constexpr unsigned kUtf8CharSet = 4;

// Fetched once for the whole process; the static's initialisation is guarded by the language when
// several threads arrive together.
IMaster* master() {
    static IMaster* m = Firebird::fb_get_master_interface();
    return m;
}

IUtil* util() {
    static IUtil* u = master()->getUtilInterface();
    return u;
}

// A status wrapper per call; its destructor releases the status object.
class Status {
public:
    Status() : status_(master()->getStatus()), wrapper_(status_) {}
    ~Status() { status_->dispose(); }
    // Overloaded so that `&st` at a call site passes the wrapper the interface methods expect,
    // which throws when a call reports an error.
    ThrowStatusWrapper* operator&() { return &wrapper_; }

private:
    // Declared before wrapper_, which is built from it; members are initialised in this order.
    Firebird::IStatus* status_;
    ThrowStatusWrapper wrapper_;
};

// Turns the status into readable text and keeps the first error code, which connectionLost and
// lockConflict test later. The code is 0 when the status does not begin with a Firebird error.
DbError toDbError(const FbException& e) {
    std::array<char, 2048> buffer{};
    util()->formatStatus(buffer.data(), buffer.size(), e.getStatus());
    const intptr_t* errors = e.getStatus()->getErrors();
    long code = (errors && errors[0] == isc_arg_gds) ? static_cast<long>(errors[1]) : 0;
    return DbError(QString::fromUtf8(buffer.data()).trimmed(), code);
}

// Runs f and lets any FbException out as a DbError; a DbError thrown inside passes through
// untouched. The return type is exactly that of f, so prepare can return a reference through it.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const FbException& e) {
        throw toDbError(e);
    }
}

// Lets go of a Firebird interface on scope exit: reference-counted ones are released,
// the others disposed of.
template <typename T>
struct Releaser {
    void operator()(T* p) const {
        if (!p) return;
        // Chosen at compile time by whether the interface has a release method.
        if constexpr (requires { p->release(); })
            p->release();
        else
            p->dispose();
    }
};
// release() on a Ref is unique_ptr's own: it forgets the pointer and does not call the interface.
// The code uses it where detach, close, commit or rollback has already released the object, and a
// reset there would release it twice.
template <typename T>
using Ref = std::unique_ptr<T, Releaser<T>>;

// A parameter as the statement declares it.
struct Slot {
    unsigned type = 0;   // without the nullable bit
    // A power of ten: -2 for a column with two decimals.
    int scale = 0;
    // In bytes, not characters.
    unsigned length = 0;
    unsigned charSet = 0;
    unsigned offset = 0;
    unsigned nullOffset = 0;
};

// Where and how one output column sits in the message buffer, read from the metadata
// once when the statement is prepared rather than once per execution or value.
struct ColumnLayout {
    unsigned offset = 0;
    unsigned nullOffset = 0;
    unsigned type = 0;
    unsigned length = 0;
    int scale = 0;
    QString name;
};

// A cached statement with everything that is read from it once. It is kept in
// Connection::Impl::statements and used only under the connection's lock.
struct Prepared {
    Ref<IStatement> statement;
    Ref<IMessageMetadata> input;
    Ref<IMessageMetadata> output;
    std::vector<ColumnLayout> outputLayout;
    // One of the isc_info_sql_stmt codes; eachMessage uses it to tell a cursor from a plain
    // execution.
    unsigned type = 0;
    // The statement's own parameter types, each able to carry NULL, and a message in
    // that layout (see fillDeclared), reused from call to call: filled and sent under
    // the connection's lock.
    Ref<IMessageMetadata> declaredInput;
    std::vector<Slot> inputSlots;
    std::vector<unsigned char> declaredBuffer;
};

// The server's date is a day count from 17 November 1858 (the modified Julian day) and
// its time a count of ten-thousandths of a second. Decoded here, since the client
// library's decoders cost a floating-point environment save and restore per value.
QDate fromIscDate(ISC_DATE date) { return QDate::fromJulianDay(qint64(date) + 2400001); }

QTime fromIscTime(ISC_TIME time) {
    // Ten units make a millisecond: 123456 gives 12345 ms, which is 00:00:12.345, and the last
    // digit is dropped.
    const unsigned ms = unsigned(time) / 10;
    return QTime::fromMSecsSinceStartOfDay(int(ms));
}

// The server's value carries no zone; it is labelled UTC with its digits unchanged.
QDateTime fromTimestamp(const ISC_TIMESTAMP& ts) {
    return QDateTime(fromIscDate(ts.timestamp_date), fromIscTime(ts.timestamp_time), Qt::UTC);
}

// Writes the date and time as they read in dt's own zone, with no conversion. As fromTimestamp
// labels what it reads as UTC, a UTC value comes back as the same moment.
ISC_TIMESTAMP toTimestamp(const QDateTime& dt) {
    const QDate d = dt.date();
    const QTime t = dt.time();
    ISC_TIMESTAMP ts;
    ts.timestamp_date = util()->encodeDate(unsigned(d.year()), unsigned(d.month()), unsigned(d.day()));
    // The last argument counts ten-thousandths of a second, so 345 ms are passed as 3450.
    ts.timestamp_time =
        util()->encodeTime(unsigned(t.hour()), unsigned(t.minute()), unsigned(t.second()), unsigned(t.msec() * 10));
    return ts;
}

// 12345 with scale -2 becomes 123.45.
double scaled(std::int64_t raw, int scale) {
    return double(raw) * std::pow(10.0, scale);
}

// Reads all that decoding needs, so readColumn makes no calls to the library for a column's
// description.
std::vector<ColumnLayout> layoutOf(IMessageMetadata* meta) {
    Status st;
    const unsigned count = meta->getCount(&st);
    std::vector<ColumnLayout> columns(count);
    for (unsigned i = 0; i < count; ++i) {
        ColumnLayout& c = columns[i];
        c.offset = meta->getOffset(&st, i);
        c.nullOffset = meta->getNullOffset(&st, i);
        // The lowest bit only says whether the column may be NULL. It is cleared so that the type
        // can be compared with the SQL_ constants.
        c.type = meta->getType(&st, i) & ~1u;
        c.length = meta->getLength(&st, i);
        c.scale = meta->getScale(&st, i);
        c.name = QString::fromUtf8(meta->getField(&st, i));
    }
    return columns;
}

// Decodes one column from a result message. A BLOB with a value is handled by `each` before it
// gets here; a NULL one does get here and leaves at the first test, before the switch could reject
// its type.
Value readColumn(const ColumnLayout& c, unsigned i, const unsigned char* buffer) {
    if (*reinterpret_cast<const short*>(buffer + c.nullOffset))
        return Null;
    const unsigned char* p = buffer + c.offset;
    // Whole-number columns stay exact as 64-bit integers; only a scaled one becomes a double.
    auto number = [&](std::int64_t raw) -> Value {
        if (c.scale == 0) return raw;
        return scaled(raw, c.scale);
    };
    switch (c.type) {
    case SQL_SHORT: return number(*reinterpret_cast<const ISC_SHORT*>(p));
    case SQL_LONG: return number(*reinterpret_cast<const ISC_LONG*>(p));
    case SQL_INT64: return number(*reinterpret_cast<const ISC_INT64*>(p));
    case SQL_FLOAT: return double(*reinterpret_cast<const float*>(p));
    case SQL_DOUBLE: return *reinterpret_cast<const double*>(p);
    case SQL_BOOLEAN: return std::int64_t(*p != 0);
    // A fixed-length column is read at its full length, padding blanks included.
    case SQL_TEXT:
        return QString::fromUtf8(reinterpret_cast<const char*>(p), c.length);
    case SQL_VARYING: {
        // The text follows a two-byte count of its bytes, and only that many are read.
        const auto length = *reinterpret_cast<const ISC_USHORT*>(p);
        return QString::fromUtf8(reinterpret_cast<const char*>(p + sizeof(ISC_USHORT)), length);
    }
    case SQL_TYPE_DATE: return fromIscDate(*reinterpret_cast<const ISC_DATE*>(p));
    case SQL_TIMESTAMP: return fromTimestamp(*reinterpret_cast<const ISC_TIMESTAMP*>(p));
    // A time of day comes out as text, for example 00:00:12.345.
    case SQL_TYPE_TIME: return fromIscTime(*reinterpret_cast<const ISC_TIME*>(p)).toString(Qt::ISODateWithMs);
    default:
        throw DbError(QStringLiteral("Column %1 (%2) has a type this program cannot read").arg(i + 1).arg(c.name));
    }
}

// Describes each parameter by the C++ value given for it and lets the server convert,
// so callers never need to know a column's exact type. A NULL keeps the column's type.
struct InputMessage {
    Ref<IMessageMetadata> metadata;
    std::vector<unsigned char> buffer;
};

// Texts, whole numbers, timestamps and NULLs whose declared types take them as they
// are (UTF-8 text with room for them, unscaled integers, timestamps) go into a
// message in the statement's own layout: no description of this process's own to
// build and send, nothing for the server to convert. A block of queue rows is just
// that, and a large schedule run sends a thousand of them. Returns false, writing
// nothing that matters, when any parameter needs the general way.
bool fillDeclared(Prepared& prepared, const Params& params) {
    const auto& declared = prepared.inputSlots;
    // Statements without parameters and wrong counts leave here too; buildInput then returns an
    // empty message or reports the mismatch.
    if (declared.empty() || params.size() != declared.size()) return false;
    // The buffer still holds the previous call's bytes. That does no harm, because a message is
    // sent from it only after each parameter has been written or flagged NULL again; after a false
    // the caller sends its own message.
    unsigned char* buf = prepared.declaredBuffer.data();
    for (std::size_t i = 0; i < declared.size(); ++i) {
        const Slot& slot = declared[i];
        const Value& v = params.values()[i];
        auto* nullFlag = reinterpret_cast<short*>(buf + slot.nullOffset);
        if (std::holds_alternative<std::monostate>(v)) {
            *nullFlag = -1;
            continue;
        }
        unsigned char* p = buf + slot.offset;
        if (const auto* number = std::get_if<std::int64_t>(&v)) {
            // Whole numbers for whole-number columns; anything scaled or out of
            // range goes the general way, where the server converts or refuses it.
            if (slot.scale != 0) return false;
            // A value outside 32 bits, or a column of another width such as SMALLINT, ends in the
            // false below.
            if (slot.type == SQL_LONG && *number >= INT32_MIN && *number <= INT32_MAX) {
                const auto value = static_cast<ISC_LONG>(*number);
                std::memcpy(p, &value, sizeof value);
            } else if (slot.type == SQL_INT64) {
                std::memcpy(p, number, sizeof(ISC_INT64));
            } else {
                return false;
            }
            *nullFlag = 0;
            continue;
        }
        if (const auto* at = std::get_if<QDateTime>(&v)) {
            if (slot.type != SQL_TIMESTAMP) return false;
            // An invalid timestamp is stored as NULL, as in buildInput.
            if (!at->isValid()) {
                *nullFlag = -1;
                continue;
            }
            const ISC_TIMESTAMP encoded = toTimestamp(*at);
            std::memcpy(p, &encoded, sizeof encoded);
            *nullFlag = 0;
            continue;
        }
        // Reals and dates also reach this point; they are no text, so the next test sends them the
        // general way.
        const auto* text = std::get_if<QString>(&v);
        if (!text || slot.type != SQL_VARYING || slot.charSet != kUtf8CharSet) return false;
        const QByteArray utf8 = text->toUtf8();
        // Room in bytes is what the message needs; a text with more characters than
        // declared is refused by the server as it would be the general way.
        if (std::size_t(utf8.size()) > slot.length) return false;
        *nullFlag = 0;
        // A count of bytes and then the bytes: "abc" takes five bytes, two for the count 3 and
        // three for the letters.
        const auto length = static_cast<ISC_USHORT>(utf8.size());
        std::memcpy(p, &length, sizeof length);
        std::memcpy(p + sizeof length, utf8.constData(), length);
    }
    return true;
}

// Works in two passes. The first describes each parameter to the builder; only then does the
// finished metadata fix the offsets, and the second pass writes the values there.
InputMessage buildInput(IMessageMetadata* declared, const Params& params) {
    Status st;
    const unsigned count = declared->getCount(&st);
    if (params.size() != count)
        throw DbError(QStringLiteral("The statement expects %1 parameters, %2 were given").arg(count).arg(params.size()));
    InputMessage message;
    // Without parameters both metadata and buffer stay empty, and the statement is executed
    // without input.
    if (count == 0) return message;

    // The converted bytes are kept between the passes, so the length described first is the length
    // copied later.
    std::vector<QByteArray> texts(count);
    // Starts from the declared parameters, so whatever is not set below, as for a NULL, keeps its
    // declared description.
    Ref<Firebird::IMetadataBuilder> builder(declared->getBuilder(&st));
    for (unsigned i = 0; i < count; ++i) {
        const Value& v = params.values()[i];
        if (std::holds_alternative<std::int64_t>(v)) {
            // The added 1 marks the parameter as able to be NULL.
            builder->setType(&st, i, SQL_INT64 | 1);
            builder->setLength(&st, i, sizeof(ISC_INT64));
            builder->setScale(&st, i, 0);
        } else if (std::holds_alternative<double>(v)) {
            builder->setType(&st, i, SQL_DOUBLE | 1);
            builder->setLength(&st, i, sizeof(double));
            builder->setScale(&st, i, 0);
        } else if (const auto* s = std::get_if<QString>(&v)) {
            texts[i] = s->toUtf8();
            // The longest VARCHAR in bytes: 32767 less the two bytes of the count.
            if (texts[i].size() > 32765)
                throw DbError(QStringLiteral("Parameter %1 is longer than the database accepts").arg(i + 1));
            builder->setType(&st, i, SQL_VARYING | 1);
            // An empty text is described with length 1, so that no parameter is declared with room
            // for nothing; the count written in the second pass is still 0.
            builder->setLength(&st, i, unsigned(std::max<qsizetype>(texts[i].size(), 1)));
            builder->setCharSet(&st, i, kUtf8CharSet);
            builder->setScale(&st, i, 0);
        } else if (std::holds_alternative<QDate>(v)) {
            builder->setType(&st, i, SQL_TYPE_DATE | 1);
            builder->setLength(&st, i, sizeof(ISC_DATE));
            builder->setScale(&st, i, 0);
        } else if (std::holds_alternative<QDateTime>(v)) {
            builder->setType(&st, i, SQL_TIMESTAMP | 1);
            builder->setLength(&st, i, sizeof(ISC_TIMESTAMP));
            builder->setScale(&st, i, 0);
        } else {
            // A NULL of the declared type; make sure it can carry NULL at all.
            builder->setType(&st, i, declared->getType(&st, i) | 1);
        }
    }
    message.metadata.reset(builder->getMetadata(&st));
    IMessageMetadata* meta = message.metadata.get();
    // Zeroed, so the bytes behind a NULL or past the end of a short text are defined.
    message.buffer.assign(meta->getMessageLength(&st), 0);
    unsigned char* buf = message.buffer.data();

    for (unsigned i = 0; i < count; ++i) {
        const Value& v = params.values()[i];
        auto* nullFlag = reinterpret_cast<short*>(buf + meta->getNullOffset(&st, i));
        unsigned char* p = buf + meta->getOffset(&st, i);
        *nullFlag = 0;
        if (const auto* n = std::get_if<std::int64_t>(&v)) {
            std::memcpy(p, n, sizeof(ISC_INT64));
        } else if (const auto* d = std::get_if<double>(&v)) {
            std::memcpy(p, d, sizeof(double));
        } else if (std::holds_alternative<QString>(v)) {
            const auto length = static_cast<ISC_USHORT>(texts[i].size());
            std::memcpy(p, &length, sizeof length);
            std::memcpy(p + sizeof length, texts[i].constData(), length);
        } else if (const auto* date = std::get_if<QDate>(&v)) {
            // QDate's invalid value is how a caller's missing date arrives here; it is stored as
            // NULL.
            if (!date->isValid()) {
                *nullFlag = -1;
                continue;
            }
            const ISC_DATE encoded =
                util()->encodeDate(unsigned(date->year()), unsigned(date->month()), unsigned(date->day()));
            std::memcpy(p, &encoded, sizeof encoded);
        } else if (const auto* dt = std::get_if<QDateTime>(&v)) {
            if (!dt->isValid()) {
                *nullFlag = -1;
                continue;
            }
            const ISC_TIMESTAMP encoded = toTimestamp(*dt);
            std::memcpy(p, &encoded, sizeof encoded);
        } else {
            *nullFlag = -1;
        }
    }
    return message;
}

// read committed + record version + wait: readers see committed rows only and never
// block; a writer that meets a locked row waits for the other transaction to end.
constexpr std::array<unsigned char, 5> kWaitTpb = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                                    isc_tpb_rec_version, isc_tpb_wait};
// The same, except that a locked row fails at once instead of waiting; DbError::lockConflict
// recognises such a failure.
constexpr std::array<unsigned char, 5> kNoWaitTpb = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                                      isc_tpb_rec_version, isc_tpb_nowait};

} // namespace

// True when the attachment itself is gone, so that further statements on it cannot succeed.
// Batch::run uses this to stop instead of skipping. Code 0, set for errors without a Firebird
// code, gives false.
bool DbError::connectionLost() const {
    switch (code_) {
    case isc_bad_db_handle:
    case isc_shutdown:
    case isc_conn_lost:
    case isc_network_error:
    case isc_net_read_err:
    case isc_net_write_err:
    case isc_lost_db_connection:
    case isc_att_shutdown:
        return true;
    default:
        return false;
    }
}

// True when another transaction stood in the way, so that a caller can tell this from an error in
// the statement. Nothing here tries again by itself.
bool DbError::lockConflict() const {
    switch (code_) {
    case isc_deadlock:
    case isc_lock_conflict:
    case isc_update_conflict:
    case isc_lock_timeout:
        return true;
    default:
        return false;
    }
}

// ---- Row -------------------------------------------------------------------

const Value& Row::at(std::size_t column) const {
    // Messages count columns from 1: at(3) on a row of three reports that column 4 does not exist.
    if (column >= values_.size())
        throw DbError(QStringLiteral("Column %1 does not exist in a row of %2").arg(column + 1).arg(values_.size()));
    return values_[column];
}

bool Row::isNull(std::size_t column) const { return std::holds_alternative<std::monostate>(at(column)); }

// NULL reads as 0, so a caller that must tell the two apart uses optInt64. A real 42.0 gives 42
// and 42.5 throws; the text " 17 " gives 17 and any text that is not a whole number throws.
std::int64_t Row::toInt64(std::size_t column) const {
    const Value& v = at(column);
    if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
    if (std::holds_alternative<std::monostate>(v)) return 0;
    // In the range test below, -2^63 fits an int64 and is allowed, while 2^63 is one more than the
    // largest and is not; hence >= on one side and < on the other.
    if (const auto* d = std::get_if<double>(&v)) {
        // Only a real number that is a whole number in range reads as one; anything
        // else would silently lose its fraction or wrap.
        if (std::isfinite(*d) && std::trunc(*d) == *d && *d >= -9223372036854775808.0 && *d < 9223372036854775808.0)
            return static_cast<std::int64_t>(*d);
        throw DbError(QStringLiteral("Column %1 holds %2, which is not a whole number").arg(column + 1).arg(*d));
    }
    if (const auto* s = std::get_if<QString>(&v)) {
        bool ok = false;
        const qlonglong n = s->trimmed().toLongLong(&ok);
        if (ok) return n;
    }
    throw DbError(QStringLiteral("Column %1 does not hold a whole number").arg(column + 1));
}

// As toInt64, NULL included, but a value outside int throws instead of being cut down.
int Row::toInt(std::size_t column) const {
    const std::int64_t n = toInt64(column);
    if (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())
        throw DbError(QStringLiteral("Column %1 holds %2, which is too large here").arg(column + 1).arg(n));
    return static_cast<int>(n);
}

// Anything but a real goes through toInt64, so NULL gives 0 and a text such as "2.5" throws.
double Row::toDouble(std::size_t column) const {
    const Value& v = at(column);
    if (const auto* d = std::get_if<double>(&v)) return *d;
    return double(toInt64(column));
}

// Does not throw for any kind of value. NULL gives a null QString, dates and timestamps come in
// ISO form, and reals in QString::number's default of six significant digits.
QString Row::toString(std::size_t column) const {
    const Value& v = at(column);
    if (const auto* s = std::get_if<QString>(&v)) return *s;
    if (const auto* n = std::get_if<std::int64_t>(&v)) return QString::number(*n);
    if (const auto* d = std::get_if<double>(&v)) return QString::number(*d);
    if (const auto* date = std::get_if<QDate>(&v)) return date->toString(Qt::ISODate);
    if (const auto* dt = std::get_if<QDateTime>(&v)) return dt->toString(Qt::ISODate);
    return {};
}

// A timestamp loses its time of day. NULL gives an invalid QDate, which buildInput would write
// back as NULL.
QDate Row::toDate(std::size_t column) const {
    const Value& v = at(column);
    if (const auto* d = std::get_if<QDate>(&v)) return *d;
    if (const auto* dt = std::get_if<QDateTime>(&v)) return dt->date();
    if (std::holds_alternative<std::monostate>(v)) return {};
    throw DbError(QStringLiteral("Column %1 does not hold a date").arg(column + 1));
}

// A plain date becomes midnight UTC, and NULL an invalid QDateTime.
QDateTime Row::toDateTime(std::size_t column) const {
    const Value& v = at(column);
    if (const auto* dt = std::get_if<QDateTime>(&v)) return *dt;
    if (const auto* d = std::get_if<QDate>(&v)) return QDateTime(*d, QTime(0, 0), Qt::UTC);
    if (std::holds_alternative<std::monostate>(v)) return {};
    throw DbError(QStringLiteral("Column %1 does not hold a timestamp").arg(column + 1));
}

// Keeps NULL apart from a stored 0. A column the row does not have still throws.
std::optional<std::int64_t> Row::optInt64(std::size_t column) const {
    if (isNull(column)) return std::nullopt;
    return toInt64(column);
}

std::optional<QString> Row::optString(std::size_t column) const {
    if (isNull(column)) return std::nullopt;
    return toString(column);
}

// ---- Connection ------------------------------------------------------------

struct Connection::Impl {
    // Kept after attaching, because reconnect attaches again with the same values.
    ConnectionParams params;
    Ref<Firebird::IAttachment> attachment;
    // Prepared statements, most recently used first. Bounded, so that a program that
    // builds varying statement texts does not keep every one of them for its lifetime.
    std::list<std::pair<QString, Prepared>> statements;
    // Finds a statement by its exact text. The stored iterators stay valid when entries move
    // within the list, which is what makes the reordering in prepare possible.
    std::unordered_map<QString, std::list<std::pair<QString, Prepared>>::iterator> statementIndex;
    std::size_t statementLimit = kDefaultStatementCacheSize;
    // Transactions begun and not yet ended: the attachment cannot be swapped under them.
    int openTransactions = 0;
    // One call at a time per connection, so that one thread may write while another
    // prepares the next rows of the same transaction.
    std::recursive_mutex mutex;

    ~Impl() { detach(); }

    // Packs the login details into a parameter block and attaches. If that throws, `attachment`
    // stays empty and live() reports it.
    void attach() {
        guarded([&] {
            Status st;
            Ref<Firebird::IXpbBuilder> dpb(util()->getXpbBuilder(&st, Firebird::IXpbBuilder::DPB, nullptr, 0));
            dpb->insertString(&st, isc_dpb_user_name, params.user.toUtf8().constData());
            dpb->insertString(&st, isc_dpb_password, params.password.toUtf8().constData());
            // Empty settings are left out of the block instead of being sent as empty texts.
            if (!params.role.isEmpty())
                dpb->insertString(&st, isc_dpb_sql_role_name, params.role.toUtf8().constData());
            if (!params.charset.isEmpty())
                dpb->insertString(&st, isc_dpb_lc_ctype, params.charset.toUtf8().constData());
            dpb->insertInt(&st, isc_dpb_sql_dialect, int(kDialect));
            if (!params.processName.isEmpty())
                dpb->insertString(&st, isc_dpb_process_name, params.processName.toUtf8().constData());
            Ref<Firebird::IProvider> provider(master()->getDispatcher());
            attachment.reset(provider->attachDatabase(&st, params.database.toUtf8().constData(),
                                                      dpb->getBufferLength(&st), dpb->getBuffer(&st)));
        });
    }

    void detach() {
        // The index holds iterators into the list, so it goes first. The statements go before the
        // attachment they were prepared on.
        statementIndex.clear();
        statements.clear();
        // Makes a second call harmless: the Connection's destructor may have detached before ~Impl
        // does.
        if (!attachment) return;
        try {
            Status st;
            attachment->detach(&st);
            attachment.release();   // detach released it on success
        } catch (const FbException&) {
            attachment.reset();     // a dead attachment can only be let go
        }
    }

    // The attachment is missing after a detach, for instance when a reconnect failed halfway.
    Firebird::IAttachment* live() {
        if (!attachment) throw DbError(QStringLiteral("Not connected to the database"));
        return attachment.get();
    }

    // Returns the cached statement for this text or prepares it. The caller holds the connection's
    // lock; the reference lasts until the entry is evicted or the cache is cleared. Texts are
    // compared exactly, so one with its values written in is prepared anew for each value.
    Prepared& prepare(Firebird::ITransaction* tra, const QString& sql) {
        auto found = statementIndex.find(sql);
        if (found != statementIndex.end()) {
            // Moves the entry to the front without copying it, since eviction takes from the back.
            statements.splice(statements.begin(), statements, found->second);
            return found->second->second;
        }
        return guarded([&]() -> Prepared& {
            Status st;
            const QByteArray text = sql.toUtf8();
            Prepared p;
            // Asks for the metadata along with the prepare, so that reading it below needs no
            // further trips to the server.
            p.statement.reset(live()->prepare(&st, tra, unsigned(text.size()), text.constData(), kDialect,
                                              IStatement::PREPARE_PREFETCH_METADATA));
            p.input.reset(p.statement->getInputMetadata(&st));
            p.output.reset(p.statement->getOutputMetadata(&st));
            p.type = p.statement->getType(&st);
            p.outputLayout = layoutOf(p.output.get());
            const unsigned inputs = p.input->getCount(&st);
            if (inputs > 0) {
                Ref<Firebird::IMetadataBuilder> builder(p.input->getBuilder(&st));
                // Each parameter is made able to carry NULL, even where the column forbids it; the
                // server then judges the value.
                for (unsigned i = 0; i < inputs; ++i) builder->setType(&st, i, p.input->getType(&st, i) | 1u);
                p.declaredInput.reset(builder->getMetadata(&st));
                IMessageMetadata* declared = p.declaredInput.get();
                p.inputSlots.resize(inputs);
                // Read from the rebuilt metadata, not from p.input, because declaredBuffer is laid
                // out and sent by the rebuilt one.
                for (unsigned i = 0; i < inputs; ++i) {
                    Slot& slot = p.inputSlots[i];
                    slot.type = declared->getType(&st, i) & ~1u;
                    slot.scale = declared->getScale(&st, i);
                    slot.length = declared->getLength(&st, i);
                    slot.charSet = declared->getCharSet(&st, i);
                    slot.offset = declared->getOffset(&st, i);
                    slot.nullOffset = declared->getNullOffset(&st, i);
                }
                p.declaredBuffer.assign(declared->getMessageLength(&st), 0);
            }
            // Makes room before the insertion. With a limit of 2 and statements A and B cached, A
            // used last, preparing C drops B.
            while (!statements.empty() && statements.size() >= statementLimit) {
                statementIndex.erase(statements.back().first);
                statements.pop_back();
            }
            // Added only once everything above has succeeded, so a statement that fails to prepare
            // never enters the cache. The list comes first because the index needs its iterator.
            statements.emplace_front(sql, std::move(p));
            statementIndex.emplace(sql, statements.begin());
            return statements.front().second;
        });
    }
};

// Attaches at once: a failure throws, so a constructed Connection has been connected.
Connection::Connection(ConnectionParams params) : impl_(std::make_shared<Impl>()) {
    impl_->params = std::move(params);
    impl_->attach();
}

// A transaction still open keeps the attachment alive until it ends; otherwise the
// attachment goes now, once no other thread is inside a call.
Connection::~Connection() {
    // Taken as a local and declared before the lock, so the mutex is unlocked before the last
    // owner can destroy it.
    std::shared_ptr<Impl> impl = std::move(impl_);
    std::lock_guard lock(impl->mutex);
    if (impl->openTransactions == 0) impl->detach();
}

const ConnectionParams& Connection::params() const { return impl_->params; }

void Connection::reconnect() {
    std::lock_guard lock(impl_->mutex);
    if (impl_->openTransactions > 0)
        throw DbError(QStringLiteral("Cannot reconnect to the database while %1 transaction(s) on this connection "
                                     "are still open")
                          .arg(impl_->openTransactions));
    // Detaching also drops the cached statements, which belong to the old attachment. If attaching
    // then fails, the connection stays without one and calls report that it is not connected;
    // reconnect can be tried again.
    impl_->detach();
    impl_->attach();
}

void Connection::setStatementCacheSize(std::size_t limit) {
    std::lock_guard lock(impl_->mutex);
    // At least one entry must stay, because prepare returns a reference into the cache; a limit of
    // 0 becomes 1.
    impl_->statementLimit = std::max<std::size_t>(limit, 1);
    while (impl_->statements.size() > impl_->statementLimit) {
        impl_->statementIndex.erase(impl_->statements.back().first);
        impl_->statements.pop_back();
    }
}

std::size_t Connection::cachedStatementCount() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->statements.size();
}

// ---- Transaction -----------------------------------------------------------

namespace {

// The slowest step of the whole process, over all connections. The time is atomic so that a faster
// step can be dismissed without the lock.
std::atomic<std::int64_t> slowestNanos{0};
std::mutex slowestMutex;
// Read and written only under slowestMutex, together with the time it belongs to.
QString slowestSql;

void noteStep(std::chrono::steady_clock::time_point asked, const QString& sql) {
    const std::int64_t took =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - asked).count();
    std::int64_t was = slowestNanos.load(std::memory_order_relaxed);
    // The common case leaves here. The same test is made again under the lock, as another thread
    // may have stored a longer time in between.
    if (took <= was) return;
    std::lock_guard lock(slowestMutex);
    was = slowestNanos.load(std::memory_order_relaxed);
    if (took <= was) return;
    slowestNanos.store(took, std::memory_order_relaxed);
    slowestSql = sql;
}

} // namespace

SlowestStep slowestStep() {
    std::lock_guard lock(slowestMutex);
    // Read under the lock, so the time and the text come from the same step.
    return {std::chrono::nanoseconds(slowestNanos.load()), slowestSql};
}

void resetSlowestStep() {
    std::lock_guard lock(slowestMutex);
    slowestNanos.store(0);
    slowestSql.clear();
}

struct Transaction::Impl {
    // Declared before `transaction`, so it is destroyed after it; the attachment is still there
    // when the transaction goes.
    std::shared_ptr<Connection::Impl> connection;
    Ref<Firebird::ITransaction> transaction;

    Firebird::ITransaction* live() {
        // Commit, rollback and abandon leave `transaction` empty, so any later statement or a
        // second commit ends here.
        if (!transaction) throw DbError(QStringLiteral("The transaction has already ended"));
        return transaction.get();
    }

    std::vector<Row> run(const QString& sql, const Params& params) {
        std::vector<Row> rows;
        // The row is moved out, not copied; `each` resizes it before it is filled again.
        each(sql, params, [&](Row& row) { rows.push_back(std::move(row)); });
        return rows;
    }

    // A BLOB's bytes, whole. Its length is asked first so the bytes land in one
    // allocation (with room for the last, empty read): packed lists run to megabytes.
    QByteArray readBlob(Firebird::ITransaction* tra, ISC_QUAD id) {
        Status st;
        Ref<Firebird::IBlob> blob(connection->live()->openBlob(&st, tra, &id, 0, nullptr));
        constexpr unsigned kChunk = 65535;
        const unsigned char items[] = {isc_info_blob_total_length};
        unsigned char info[32] = {};
        blob->getInfo(&st, sizeof items, items, sizeof info, info);
        QByteArray bytes;
        // The reply is the item byte, a two-byte length and the value, low byte first. After
        // length 4, the bytes 64, 66, 15, 0 mean 1000000, and 1065535 bytes are reserved.
        if (info[0] == isc_info_blob_total_length) {
            const auto size = isc_vax_integer(reinterpret_cast<const char*>(info + 1), 2);
            bytes.reserve(isc_vax_integer(reinterpret_cast<const char*>(info + 3), short(size)) + kChunk);
        }
        for (;;) {
            const auto had = bytes.size();
            // Needed when the length was not told or proved too small. Doubling keeps the number
            // of moves low.
            if (bytes.capacity() < had + kChunk) bytes.reserve(std::max(2 * bytes.capacity(), had + kChunk));
            // Grown by a full chunk so that the library can write straight into the array, then
            // cut back to what arrived.
            bytes.resize(had + kChunk);
            unsigned got = 0;
            const int result = blob->getSegment(&st, kChunk, bytes.data() + had, &got);
            bytes.resize(had + got);
            // RESULT_SEGMENT means that the segment was longer than the chunk and its rest comes
            // next; any other result than these two ends the reading.
            if (result != Firebird::IStatus::RESULT_OK && result != Firebird::IStatus::RESULT_SEGMENT) break;
        }
        blob->close(&st);
        blob.release();   // close released it
        return bytes;
    }

    // `take` may move the row away; it is refilled for the next one either way.
    template <typename Take>
    void each(const QString& sql, const Params& params, Take&& take) {
        Row row;
        eachMessage(sql, params, [&](Firebird::ITransaction* tra, const std::vector<ColumnLayout>& layout,
                                     const unsigned char* buffer) {
            // Sized for each message, because a `take` that moved the row away left it empty.
            row.values_.resize(layout.size());
            for (std::size_t i = 0; i < layout.size(); ++i) {
                const ColumnLayout& c = layout[i];
                // A BLOB reads as UTF-8 text: the attachment's character set, in which
                // text blobs arrive (LIST, for one, makes one).
                if (c.type == SQL_BLOB && !*reinterpret_cast<const short*>(buffer + c.nullOffset))
                    row.values_[i] = QString::fromUtf8(readBlob(tra, *reinterpret_cast<const ISC_QUAD*>(buffer + c.offset)));
                else
                    row.values_[i] = readColumn(c, unsigned(i), buffer);
            }
            take(row);
        });
    }

    // Each result message as the server sent it, with the layout of its columns.
    template <typename Take>
    void eachMessage(const QString& sql, const Params& params, Take&& take) {
        // Taken before the lock, so the time noted for a step includes waiting for another
        // thread's call.
        const auto asked = std::chrono::steady_clock::now();
        // Held until the last row has been taken. `take` therefore runs under the lock: the same
        // thread may use the connection again, as the mutex is recursive, while other threads
        // wait.
        std::lock_guard lock(connection->mutex);
        Firebird::ITransaction* tra = live();
        Prepared& prepared = connection->prepare(tra, sql);
        guarded([&] {
            Status st;
            // Declared out here because inMeta and inBuffer may point into it until the statement
            // has run.
            InputMessage general;
            IMessageMetadata* inMeta = prepared.declaredInput.get();
            unsigned char* inBuffer = prepared.declaredBuffer.data();
            // Tries the statement's own layout first and builds a description of its own only when
            // that cannot carry the values.
            if (!fillDeclared(prepared, params)) {
                general = buildInput(prepared.input.get(), params);
                inMeta = general.metadata.get();
                inBuffer = general.buffer.data();
            }
            IMessageMetadata* out = prepared.output.get();
            const std::vector<ColumnLayout>& layout = prepared.outputLayout;
            std::vector<unsigned char> buffer(out->getMessageLength(&st));
            const bool isSelect =
                prepared.type == isc_info_sql_stmt_select || prepared.type == isc_info_sql_stmt_select_for_upd;
            if (isSelect) {
                Ref<Firebird::IResultSet> cursor(
                    prepared.statement->openCursor(&st, tra, inMeta, inBuffer, out, 0));
                // Noted once the cursor is open, so neither fetching nor the work done in `take`
                // counts.
                noteStep(asked, sql);
                while (cursor->fetchNext(&st, buffer.data()) == Firebird::IStatus::RESULT_OK)
                    take(tra, layout, buffer.data());
                cursor->close(&st);
                cursor.release();   // close released it
            } else if (!layout.empty()) {
                // Statements that give one row without a cursor, such as INSERT ... VALUES with
                // RETURNING, write it straight into the buffer.
                prepared.statement->execute(&st, tra, inMeta, inBuffer, out, buffer.data());
                noteStep(asked, sql);
                take(tra, layout, buffer.data());
            } else {
                prepared.statement->execute(&st, tra, inMeta, inBuffer, nullptr, nullptr);
                noteStep(asked, sql);
            }
        });
    }

    // The first row's BLOB as raw bytes, where `each` would decode it as text. No row and a NULL
    // both give an empty array.
    QByteArray firstBlob(const QString& sql, const Params& params) {
        QByteArray bytes;
        bool first = true;
        eachMessage(sql, params, [&](Firebird::ITransaction* tra, const std::vector<ColumnLayout>& layout,
                                     const unsigned char* buffer) {
            // Later rows are still fetched but not read.
            if (!std::exchange(first, false)) return;
            if (layout.empty() || layout[0].type != SQL_BLOB)
                throw DbError(QStringLiteral("The statement's first column is not a BLOB: %1").arg(sql));
            if (!*reinterpret_cast<const short*>(buffer + layout[0].nullOffset))
                bytes = readBlob(tra, *reinterpret_cast<const ISC_QUAD*>(buffer + layout[0].offset));
        });
        return bytes;
    }

    // If the server refuses, guarded throws before the release below: the transaction stays open
    // and counted, and close() can still roll it back or abandon it.
    void end(bool commit) {
        const auto asked = std::chrono::steady_clock::now();
        std::lock_guard lock(connection->mutex);
        Firebird::ITransaction* tra = live();
        guarded([&] {
            Status st;
            if (commit)
                tra->commit(&st);
            else
                tra->rollback(&st);
        });
        // Reached only on success, so a failed commit leaves no time behind.
        noteStep(asked, commit ? QStringLiteral("COMMIT") : QStringLiteral("ROLLBACK"));
        transaction.release();   // commit and rollback released it
        --connection->openTransactions;
    }

    // After a failed end: the attachment is gone and nothing is left to undo.
    void abandon() {
        std::lock_guard lock(connection->mutex);
        // Keeps the count of open transactions right: it goes down once for each transaction, here
        // or in end().
        if (!transaction) return;
        transaction.reset();
        --connection->openTransactions;
    }

    // Rolls back if still open; never throws.
    void close() noexcept {
        // Also covers an Impl whose transaction never started, as when begin fails; it was not
        // counted, so there is nothing to undo.
        if (!transaction) return;
        try {
            end(false);
        } catch (...) {
            abandon();
        }
    }

    // Dropping `connection` afterwards lets go of the attachment when this was its
    // last owner.
    ~Impl() { close(); }
};

Transaction::Transaction(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transaction::Transaction(Transaction&&) noexcept = default;

// The transaction being replaced is rolled back, as its destructor would have done.
Transaction& Transaction::operator=(Transaction&& other) noexcept {
    // Without this test, assigning a transaction to itself would roll it back.
    if (this != &other) {
        if (impl_) impl_->close();
        impl_ = std::move(other.impl_);
    }
    return *this;
}

Transaction::~Transaction() = default;

bool Transaction::isActive() const {
    // A moved-from transaction has no Impl and counts as ended.
    if (!impl_) return false;
    std::lock_guard lock(impl_->connection->mutex);
    return bool(impl_->transaction);
}

std::vector<Row> Transaction::query(const QString& sql, const Params& params) { return impl_->run(sql, params); }

void Transaction::forEachRow(const QString& sql, const Params& params, const std::function<void(const Row&)>& take) {
    // Rows are handed over one at a time and not collected, so a large result needs the memory of
    // a single row.
    impl_->each(sql, params, [&](Row& row) { take(row); });
}

QByteArray Transaction::blobBytes(const QString& sql, const Params& params) { return impl_->firstBlob(sql, params); }

std::optional<Row> Transaction::queryOne(const QString& sql, const Params& params) {
    // Collects all rows and keeps the first, so a statement that can match many should limit
    // itself.
    auto rows = impl_->run(sql, params);
    if (rows.empty()) return std::nullopt;
    return std::move(rows.front());
}

// Rows a statement returns are read and dropped.
void Transaction::execute(const QString& sql, const Params& params) { impl_->run(sql, params); }

Row Transaction::executeReturning(const QString& sql, const Params& params) {
    auto rows = impl_->run(sql, params);
    // For statements that must give a row; where none is an ordinary answer, queryOne returns
    // nullopt instead.
    if (rows.empty()) throw DbError(QStringLiteral("The statement returned no row: %1").arg(sql));
    return std::move(rows.front());
}

void Transaction::commit() { impl_->end(true); }
void Transaction::rollback() { impl_->end(false); }

Transaction Connection::begin(LockWait lockWait) {
    auto impl = std::make_unique<Transaction::Impl>();
    // This share keeps the attachment usable even if the Connection is destroyed before the
    // transaction ends.
    impl->connection = impl_;
    const auto& tpb = lockWait == LockWait::Wait ? kWaitTpb : kNoWaitTpb;
    std::lock_guard lock(impl_->mutex);
    guarded([&] {
        Status st;
        impl->transaction.reset(impl_->live()->startTransaction(&st, unsigned(tpb.size()), tpb.data()));
    });
    // Counted only after the start succeeded, and matched by end() or abandon(). While the count
    // is above 0, reconnect refuses.
    ++impl_->openTransactions;
    return Transaction(std::move(impl));
}

std::vector<Row> Connection::query(const QString& sql, const Params& params) {
    // If the query throws, tx is destroyed without a commit and rolls back. The other one-call
    // methods below work the same way.
    Transaction tx = begin();
    auto rows = tx.query(sql, params);
    tx.commit();
    return rows;
}

void Connection::forEachRow(const QString& sql, const Params& params, const std::function<void(const Row&)>& take) {
    Transaction tx = begin();
    // The transaction stays open while `take` runs; an exception from it rolls back and goes on to
    // the caller.
    tx.forEachRow(sql, params, take);
    tx.commit();
}

void Connection::execute(const QString& sql, const Params& params) {
    Transaction tx = begin();
    tx.execute(sql, params);
    tx.commit();
}

// ---- Batch -----------------------------------------------------------------

void Batch::add(const QString& sql, Params params) { items_.push_back({sql, std::move(params)}); }

// Runs the items in order in one transaction. When the third of five is rejected, the other four
// are committed and the result says 4 executed, 1 skipped, with one error text. A failing commit
// throws and no result is returned.
BatchResult Batch::run(Connection& connection) const {
    BatchResult result;
    // An empty batch does not touch the server.
    if (items_.empty()) return result;
    Transaction tx = connection.begin();
    for (const Item& item : items_) {
        try {
            tx.execute(item.sql, item.params);
            ++result.executed;
        } catch (const DbError& e) {
            // Each statement is atomic on the server, so a rejected one leaves nothing
            // behind. A lost attachment is another matter: nothing can be committed.
            if (e.connectionLost()) throw;
            ++result.skipped;
            result.errors << e.text();
        }
    }
    tx.commit();
    return result;
}

} // namespace halvex::db
