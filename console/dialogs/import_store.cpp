/*
 * Stores the users of an import table and keeps account of what could not be stored. run() goes
 * through the table in blocks of lines, with one transaction to a block, so a failure or a cancel
 * costs at most the block in progress. convertRow() turns lines into users, which gather in
 * pending until one statement stores the group; if the database refuses that statement, the same
 * users are stored one by one. The progress callback can end the run by returning false.
 */
#include "console/dialogs/import_store.h"

#include "common/db/database.h"
#include "messages/opt_out.h"

#include <algorithm>

namespace halvex::console::dialogs {

namespace {

// How often, in lines, the progress is told within a block.
constexpr int kProgressStep = 200;

}  // namespace

// The fixed order by key keeps the default captions and the menu entries in the same sequence from
// one showing to the next.
std::vector<ImportEvent> ImportStore::events()
{
    std::vector<ImportEvent> result;
    for (const auto& row : db_.query(QStringLiteral("SELECT FIELDID, FIELDNAME FROM DATEFIELDS ORDER BY FIELDID")))
        result.push_back({row.toInt64(0), row.toString(1)});
    return result;
}

namespace {

// Bounded by the server's limit on a statement's parameter message: the declared
// widths of 50 rows, in UTF-8, stay well inside it.
constexpr int kRowsPerStatement = 50;

// A converted user waiting for its group's statement; the line number is kept because a refusal
// comes only later.
struct PendingUser {
    int line = 0;
    ImportedUser user;
};

void addUserParams(db::Params& params, const UserRecord& u)
{
    // These nine values must stay in the order of the declarations in blockStatement() and of the
    // placeholders in insertUser. Names and number are bound without textOrNull() because
    // convertRow() turns away lines that lack them.
    params.add(db::textOrNull(u.title)).add(u.firstName).add(u.lastName).add(db::textOrNull(u.company)).add(u.smsNumber);
    params.add(db::textOrNull(u.remarks1)).add(db::textOrNull(u.remarks2)).add(db::textOrNull(u.remarks3));
    // The number's key, so the Users tab finds the phone however it is written.
    params.add(numberKey(u.smsNumber));
}

// Several users and their dates in one statement: one round trip instead of one per
// row and date. Each user's key comes from its insert, inside the block.
QString blockStatement(int rows, int datesPerRow)
{
    QStringList declarations;
    QString body;
    // Parameters are declared row by row, nine for the user and two for each date, as flush()
    // binds them. With 50 rows and 2 dates that makes 50 * 13 = 650.
    for (int r = 0; r < rows; ++r) {
        declarations << QStringLiteral("t%1 VARCHAR(%2) = ?").arg(r).arg(kTitleLength)
                     << QStringLiteral("f%1 VARCHAR(%2) = ?").arg(r).arg(kNameLength)
                     << QStringLiteral("l%1 VARCHAR(%2) = ?").arg(r).arg(kNameLength)
                     << QStringLiteral("c%1 VARCHAR(%2) = ?").arg(r).arg(kCompanyLength)
                     << QStringLiteral("n%1 VARCHAR(%2) = ?").arg(r).arg(kSmsNumberLength)
                     << QStringLiteral("ra%1 VARCHAR(%2) = ?").arg(r).arg(kRemarksLength)
                     << QStringLiteral("rb%1 VARCHAR(%2) = ?").arg(r).arg(kRemarksLength)
                     << QStringLiteral("rc%1 VARCHAR(%2) = ?").arg(r).arg(kRemarksLength)
                     << QStringLiteral("k%1 VARCHAR(40) = ?").arg(r);
        body += QStringLiteral("INSERT INTO USER_TBL (USERID, TITLE, FIRSTNAME, LASTNAME, COMPANY, SMSNUMBER, "
                               "REMARKS1, REMARKS2, REMARKS3, NUMBERKEY) VALUES (-1, :t%1, :f%1, :l%1, :c%1, :n%1, "
                               ":ra%1, :rb%1, :rc%1, :k%1) RETURNING USERID INTO :id;\n")
                    .arg(r);
        // The dates must follow their own user's insert, since the next one overwrites id.
        for (int d = 0; d < datesPerRow; ++d) {
            declarations << QStringLiteral("e%1_%2 INTEGER = ?").arg(r).arg(d)
                         << QStringLiteral("d%1_%2 DATE = ?").arg(r).arg(d);
            // Rows with fewer dates bind nulls in the unused places, and this test skips them.
            body += QStringLiteral("IF (:d%1_%2 IS NOT NULL) THEN INSERT INTO USERDATEVALUE (FIELDID, USERID, "
                                   "DATEVALUE) VALUES (:e%1_%2, :id, :d%1_%2);\n")
                        .arg(r)
                        .arg(d);
        }
    }
    return QStringLiteral("EXECUTE BLOCK (%1) AS DECLARE id INTEGER; BEGIN\n%2END")
        .arg(declarations.join(QStringLiteral(", ")), body);
}

}  // namespace

ImportSummary ImportStore::run(const ImportTable& table, const Captions& captions,
                               const std::vector<ImportEvent>& events, const QLocale& locale, QDate today,
                               const Progress& progress, int blockSize)
{
    const QString insertUser = QStringLiteral(
        "INSERT INTO USER_TBL (USERID, TITLE, FIRSTNAME, LASTNAME, COMPANY, SMSNUMBER, REMARKS1, REMARKS2, REMARKS3, "
        "NUMBERKEY) VALUES (-1, ?, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING USERID");
    const QString insertDate = QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) VALUES (?, ?, ?)");
    // Counts the captioned columns that are no user columns. convertRow() takes at most one date
    // from each, so no user has more dates than this.
    int datesPerRow = 0;
    for (const auto& c : captions)
        if (!c.isEmpty() && !userColumnForCaption(c))
            ++datesPerRow;

    ImportSummary summary;
    // Lines a group statement gave back come after lines skipped later in the file.
    auto finished = [&summary]() -> ImportSummary {
        std::stable_sort(summary.skippedLines.begin(), summary.skippedLines.end(),
                         [](const LineNote& a, const LineNote& b) { return a.line < b.line; });
        // The summary is moved out, so finished() may be called only once, as run() returns.
        return std::move(summary);
    };
    const int total = table.rowCount();
    int row = 0;
    while (row < total) {
        // The lower bound of 1 keeps a block size of 0 from looping for ever. With 1200 lines and
        // a size of 500 the blocks end at 500, 1000 and 1200.
        const int blockEnd = std::min(total, row + std::max(1, blockSize));
        // These start anew with each block and reach the summary only after its commit, so users
        // rolled back are not counted.
        int imported = 0;
        int dates = 0;
        std::vector<LineNote> dateNotes;
        std::vector<PendingUser> pending;

        // One user at a time: the way for a group of rows the database refused, so
        // that only the refused row (or date) is left out.
        auto storeOne = [&](db::Transaction& tx, const PendingUser& p) {
            const UserRecord& u = p.user.user;
            std::int64_t id = 0;
            try {
                db::Params params;
                addUserParams(params, u);
                id = tx.executeReturning(insertUser, params).toInt64(0);
            } catch (const db::DbError& e) {
                // A lost connection would fail every later row as well, so it goes on to the outer
                // catch and ends the import.
                if (e.connectionLost())
                    throw;
                summary.skippedLines.push_back({p.line, e.text()});
                // Without the user there is no key to store the dates under.
                return;
            }
            ++imported;
            for (const auto& [eventId, date] : p.user.dates) {
                try {
                    tx.execute(insertDate, {eventId, id, date});
                    ++dates;
                } catch (const db::DbError& e) {
                    if (e.connectionLost())
                        throw;
                    // The user stays stored; only this date is left out.
                    dateNotes.push_back({p.line, e.text()});
                }
            }
        };
        auto flush = [&](db::Transaction& tx) {
            // The last flush of a block may find nothing waiting, for example after exactly 100
            // good lines.
            if (pending.empty())
                return;
            db::Params params;
            int datesInStatement = 0;
            for (const auto& p : pending) {
                addUserParams(params, p.user.user);
                int d = 0;
                for (; d < int(p.user.dates.size()) && d < datesPerRow; ++d) {
                    params.add(p.user.dates[std::size_t(d)].first).add(p.user.dates[std::size_t(d)].second);
                    ++datesInStatement;
                }
                // Each row must bind as many values as the statement declares: with 3 date columns
                // and one date, two pairs of nulls follow.
                for (; d < datesPerRow; ++d)
                    params.add(db::Null).add(db::Null);
            }
            try {
                tx.execute(blockStatement(int(pending.size()), datesPerRow), params);
                imported += int(pending.size());
                dates += datesInStatement;
            } catch (const db::DbError& e) {
                if (e.connectionLost())
                    throw;
                // This relies on the refused statement leaving none of its rows behind in the
                // transaction; otherwise users would be stored twice.
                for (const auto& p : pending)
                    storeOne(tx, p);
            }
            pending.clear();
        };

        try {
            // Opened inside the try, so a transaction that cannot start is reported as a failure
            // too.
            auto tx = db_.begin();
            for (; row < blockEnd; ++row) {
                const int line = table.lineNumber(row);
                auto converted = convertRow(table.fields(row), captions, events, locale, today);
                if (!converted.user) {
                    summary.skippedLines.push_back({line, converted.problem});
                } else {
                    for (const auto& problem : converted.user->dateProblems)
                        dateNotes.push_back({line, problem});
                    pending.push_back({line, std::move(*converted.user)});
                    if (int(pending.size()) == kRowsPerStatement)
                        flush(tx);
                }
                // At the end of a block the report is left to the call after the commit. With
                // blocks of 500 lines the calls come at 200, 400, 500, 600, 800 and 1000.
                if (progress && (row + 1) % kProgressStep == 0 && row + 1 < blockEnd && !progress(row + 1, total)) {
                    summary.cancelled = true;
                    return finished();  // the transaction rolls the block back
                }
            }
            // Stores the last group, which may be smaller than a full statement.
            flush(tx);
            tx.commit();
        } catch (const db::DbError& e) {
            // Blocks committed earlier stay stored and counted.
            summary.failure = e.text();
            return finished();
        }
        summary.imported += imported;
        summary.datesStored += dates;
        summary.skippedDates.insert(summary.skippedDates.end(), dateNotes.begin(), dateNotes.end());
        if (progress && !progress(row, total)) {
            // This block is already committed, so a stop asked for after the last line leaves
            // nothing out and does not count as a cancel.
            summary.cancelled = row < total;
            return finished();
        }
    }
    return finished();
}

}  // namespace halvex::console::dialogs
