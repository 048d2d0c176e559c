#pragma once

#include "console/dialogs/stores.h"

#include <QByteArray>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace halvex::console::dialogs {

// Files come as UTF-8 (a byte order mark is skipped) or, when they are not valid
// UTF-8, in Windows-1252, the code page older exports were written in.
QString decodeImportText(const QByteArray& bytes);
// A file with NUL bytes is no text file of users (an image, a program, a spreadsheet).
bool looksBinary(const QByteArray& bytes);

// A field without its leading and trailing blanks and control characters.
QString trimField(const QString& field);

// The lines of an import file, one user per line: a line ends at LF or CR LF, a lone
// CR is dropped and Ctrl-Z ends the text. A line is kept whole and split into its
// TAB-separated fields when asked, so a large file costs little more than its text.
class ImportTable {
public:
    ImportTable() = default;
    explicit ImportTable(const QString& text);

    int rowCount() const { return int(lines_.size()); }
    // The number of fields of the widest line.
    int columnCount() const { return columns_; }
    QStringList fields(int row) const;  // trimmed
    QString cell(int row, int column) const;
    // An edit of one value; a TAB typed into it becomes a blank.
    void setCell(int row, int column, const QString& text);
    // Takes the first line out (a caption line).
    QStringList takeFirstLine();
    bool empty() const { return lines_.empty(); }
    // The row's line number in the file, counting from 1.
    int lineNumber(int row) const { return row + 1 + firstLine_; }

private:
    std::vector<QString> lines_;
    int columns_ = 0;
    int firstLine_ = 0;
};

struct ImportEvent {
    std::int64_t id = 0;
    QString name;
};

// Captions per column: a user-column caption, an event's name, or empty (not imported).
using Captions = std::vector<QString>;

// Title, First Name, Last Name, Company, SMS Number, the events, Remarks 1 to 3.
Captions defaultCaptions(const std::vector<ImportEvent>& events);

// The captions a first line gives when it is a caption line of this system (as the
// export writes it): "Number" is the SMS number, "Group" and unknown titles are not
// imported. Nothing when the line is not a caption line.
std::optional<Captions> captionsFromHeader(const QStringList& fields, const std::vector<ImportEvent>& events);

// Accepts the locale's short date format (a two-digit year counts as the nearest
// century that puts it no more than 20 years ahead of `today`), the same with a
// four-digit year, "dd MMM yyyy" and ISO dates.
QDate parseImportDate(const QString& text, const QLocale& locale, QDate today);

struct ImportedUser {
    UserRecord user;  // checked and normalised
    std::vector<std::pair<std::int64_t, QDate>> dates;
    QStringList dateProblems;  // one per event cell that is not a date
};

struct RowConversion {
    std::optional<ImportedUser> user;
    QString problem;  // why the line is not imported
};

RowConversion convertRow(const QStringList& fields, const Captions& captions,
                         const std::vector<ImportEvent>& events, const QLocale& locale, QDate today);

struct LineNote {
    int line = 0;  // counting from 1, as in the file
    QString reason;
};

// A column of the file that holds values an import leaves out, and why.
struct IgnoredColumn {
    int column = 0;   // counting from 1, as the operator counts
    QString title;    // from the file's caption line; empty without one
    QString reason;
};

// Every column holding a value that has no caption to import it under. `header` is
// the file's caption line, when it had one.
std::vector<IgnoredColumn> ignoredColumns(const ImportTable& table, const QStringList& header,
                                          const Captions& captions, const std::vector<ImportEvent>& events);

struct ImportSummary {
    std::vector<IgnoredColumn> ignoredColumns;
    int imported = 0;
    int datesStored = 0;
    std::vector<LineNote> skippedLines;
    std::vector<LineNote> skippedDates;
    bool cancelled = false;
    QString failure;  // the server's text when the import had to stop
};

// The operator's report: users imported, lines and dates skipped and why.
QString summaryText(const ImportSummary& summary, int maxNotes = 15);

}  // namespace halvex::console::dialogs
