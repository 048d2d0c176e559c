/*
 * Turns the bytes of a text file into users ready to be stored, and words the report on what was
 * left out. The decoded text becomes an ImportTable of lines, and a list of captions, default or
 * read from the first line, says what the columns hold. convertRow() joins one line's fields with
 * those captions and gives a user with dates or a reason for skipping the line. A caption is tried
 * as a user column first and then as an event's name, while an empty one leaves its column out.
 * ignoredColumns() and summaryText() serve the report after the import.
 */
#include "console/dialogs/import_file.h"

#include "common/phonenumber.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>

namespace halvex::console::dialogs {

namespace {

// Windows-1252 differs from Latin-1 only in 0x80 to 0x9F; the five bytes it leaves
// undefined are taken as the C1 controls of the same value.
constexpr std::array<char16_t, 32> kCp1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// One byte gives one QChar, so the text is sized once and filled in place. Byte 0x85 takes entry 5
// of the table, while 0xE9 stays 0xE9.
QString fromCp1252(const QByteArray& bytes)
{
    QString text(bytes.size(), Qt::Uninitialized);
    QChar* out = text.data();
    for (const char c : bytes) {
        // Where char is signed, 0x85 would be -123 and miss the range test below.
        const auto b = static_cast<unsigned char>(c);
        *out++ = QChar(b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char16_t(b));
    }
    return text;
}

// TAB and the other control characters count as blanks, but a no-break space (U+00A0) does not.
bool isTrimmed(QChar c)
{
    return c.unicode() <= u' ';
}

}  // namespace

QString decodeImportText(const QByteArray& bytes)
{
    static const QByteArray bom("\xEF\xBB\xBF");
    const QByteArray body = bytes.startsWith(bom) ? bytes.mid(bom.size()) : bytes;
    QStringDecoder utf8(QStringDecoder::Utf8);
    // The whole body is decoded before the error flag is asked, so one invalid sequence sends all
    // of it to Windows-1252 and the two encodings do not mix within a file.
    QString text = utf8.decode(body);
    if (!utf8.hasError())
        return text;
    return fromCp1252(body);
}

bool looksBinary(const QByteArray& bytes)
{
    // Text in UTF-16 is caught as well, since its plain Latin letters have a zero byte each.
    return bytes.contains('\0');
}

QString trimField(const QString& field)
{
    qsizetype begin = 0;
    qsizetype end = field.size();
    while (begin < end && isTrimmed(field[begin]))
        ++begin;
    while (end > begin && isTrimmed(field[end - 1]))
        --end;
    // A field with nothing to trim is returned as a shared copy, without new storage. One made of
    // blanks only ends with begin equal to end and comes out empty.
    return begin == 0 && end == field.size() ? field : field.mid(begin, end - begin);
}

ImportTable::ImportTable(const QString& input)
{
    QStringView text(input);
    if (const auto eof = text.indexOf(QChar(26)); eof >= 0)
        text = text.left(eof);
    qsizetype start = 0;
    // A final line feed adds no row, because start then equals the size, but empty lines in
    // between are kept so that line numbers stay right: "a\n\nb\n" gives three lines.
    while (start < text.size()) {
        qsizetype end = text.indexOf(u'\n', start);
        if (end < 0)
            end = text.size();
        QString line = text.mid(start, end - start).toString();
        line.remove(u'\r');
        columns_ = std::max(columns_, int(line.count(u'\t')) + 1);
        lines_.push_back(std::move(line));
        start = end + 1;
    }
}

QStringList ImportTable::fields(int row) const
{
    // An empty line splits into one empty field, not into none; at() throws on a row out of range.
    QStringList result = lines_.at(std::size_t(row)).split(u'\t');
    for (auto& f : result)
        f = trimField(f);
    return result;
}

QString ImportTable::cell(int row, int column) const
{
    const QString& line = lines_.at(std::size_t(row));
    // Steps from TAB to TAB instead of splitting the line, as the grid asks for single cells. For
    // column 2 of "a\tb\tc" start goes 0, 2, 4 and the rest of the line is the value; for column 3
    // no further TAB is found and the result is empty.
    qsizetype start = 0;
    for (int c = 0; c < column; ++c) {
        start = line.indexOf(u'\t', start);
        if (start < 0)
            return {};
        ++start;
    }
    qsizetype end = line.indexOf(u'\t', start);
    if (end < 0)
        end = line.size();
    return trimField(line.mid(start, end - start));
}

void ImportTable::setCell(int row, int column, const QString& text)
{
    QString& line = lines_.at(std::size_t(row));
    QStringList parts = line.split(u'\t');
    // A short line is padded until the column exists: an edit in column 4 of "a\tb" makes five
    // fields.
    while (parts.size() <= column)
        parts << QString();
    QString value = text;
    value.replace(u'\t', u' ');
    // Line breaks would break the rule of one user per line.
    value.remove(u'\n');
    value.remove(u'\r');
    parts[column] = value;
    line = parts.join(u'\t');
    columns_ = std::max(columns_, int(parts.size()));
}

QStringList ImportTable::takeFirstLine()
{
    if (lines_.empty())
        return {};
    QStringList first = fields(0);
    // columns_ is not worked out again, so a caption line wider than the data still sets the
    // width.
    lines_.erase(lines_.begin());
    // Keeps lineNumber() in step with the file after the erase.
    ++firstLine_;
    return first;
}

Captions defaultCaptions(const std::vector<ImportEvent>& events)
{
    Captions captions;
    const auto& fixed = userColumnCaptions();
    // The events go in after the fifth user column, so with 2 events the remaining user columns
    // start at index 7.
    for (int i = 0; i < 5; ++i)
        captions.push_back(fixed[std::size_t(i)].caption);
    for (const auto& e : events)
        captions.push_back(e.name);
    for (std::size_t i = 5; i < fixed.size(); ++i)
        captions.push_back(fixed[i].caption);
    return captions;
}

std::optional<Captions> captionsFromHeader(const QStringList& fields, const std::vector<ImportEvent>& events)
{
    auto eventName = [&](const QString& f) -> std::optional<QString> {
        // Fields arrive trimmed, so the event's name is trimmed for the comparison. The name is
        // returned as stored, because convertRow() looks events up by the exact text.
        for (const auto& e : events)
            if (e.name.trimmed() == f)
                return e.name;
        return std::nullopt;
    };
    Captions captions;
    int fixedTitles = 0;
    for (const auto& field : fields) {
        QString caption;
        if (field == kExportNumberTitle) {
            caption = QStringLiteral("SMS Number");
            ++fixedTitles;
        } else if (field == kExportGroupTitle) {
            ++fixedTitles;
        } else if (userColumnForCaption(field)) {
            caption = field;
            ++fixedTitles;
        } else if (auto name = eventName(field)) {
            caption = *name;
        }
        // Each caption stands above one column only.
        if (!caption.isEmpty() && std::find(captions.begin(), captions.end(), caption) != captions.end())
            caption.clear();
        // Empty captions are added too, since a caption's index is its column.
        captions.push_back(caption);
    }
    // A data line may hold one word that happens to be a title; a caption line holds
    // the names and the number.
    const auto has = [&](const QString& c) { return std::find(captions.begin(), captions.end(), c) != captions.end(); };
    // Both names and a third title are needed. First Name, Last Name and the number title pass;
    // the two names with an event's name do not, as events are not counted.
    if (fixedTitles < 3 || !has(QStringLiteral("First Name")) || !has(QStringLiteral("Last Name")))
        return std::nullopt;
    return captions;
}

// The first format that fits wins, so the order decides where a text could be read in more than
// one way. An invalid date is returned for blank text and when nothing fits.
QDate parseImportDate(const QString& input, const QLocale& locale, QDate today)
{
    const QString text = input.trimmed();
    if (text.isEmpty())
        return {};
    const QString shortFormat = locale.dateFormat(QLocale::ShortFormat);
    // The locale's format with its year widened, for example dd/MM/yy to dd/MM/yyyy.
    QString longYear = shortFormat;
    const bool twoDigitYear = !shortFormat.contains(QStringLiteral("yyyy")) && shortFormat.contains(QStringLiteral("yy"));
    if (twoDigitYear)
        longYear.replace(QStringLiteral("yy"), QStringLiteral("yyyy"));
    for (const QString& format : {longYear, QStringLiteral("dd MMM yyyy"), QStringLiteral("d MMM yyyy")}) {
        QDate d = locale.toDate(text, format);
        if (d.isValid())
            return d;
    }
    if (QDate d = QDate::fromString(text, Qt::ISODate); d.isValid())
        return d;
    // The C locale has English month names, so these are read under a locale with other names as
    // well.
    if (QDate d = QLocale::c().toDate(text, QStringLiteral("d MMM yyyy")); d.isValid())
        return d;
    // Numbers alone, day and month in the order the locale writes them.
    const bool monthFirst = shortFormat.indexOf(u'M') >= 0 && shortFormat.indexOf(u'M') < shortFormat.indexOf(u'd');
    for (const char* separator : {"/", ".", "-"}) {
        const QString s = QString::fromLatin1(separator);
        const QString format = monthFirst ? QStringLiteral("M%1d%1yyyy").arg(s) : QStringLiteral("d%1M%1yyyy").arg(s);
        if (QDate d = QLocale::c().toDate(text, format); d.isValid())
            return d;
    }
    if (twoDigitYear) {
        // With today in 2025 the limit is 2045: "30" is read as 1930 and moved to 2030, while "60"
        // would become 2060 and so stays 1960.
        QDate d = locale.toDate(text, shortFormat);
        if (d.isValid()) {
            // Qt reads "yy" as 19yy; the later century serves unless it lies too far ahead.
            if (d.addYears(100).year() <= today.year() + 20)
                d = d.addYears(100);
            return d;
        }
    }
    return {};
}

// Returns either a user or a problem, never both. A bad date costs only that date, but a missing
// name or number costs the line.
RowConversion convertRow(const QStringList& fields, const Captions& captions,
                         const std::vector<ImportEvent>& events, const QLocale& locale, QDate today)
{
    RowConversion result;
    if (std::all_of(fields.begin(), fields.end(), [](const QString& f) { return f.isEmpty(); })) {
        result.problem = QStringLiteral("empty line");
        return result;
    }
    ImportedUser imported;
    UserRecord& u = imported.user;
    // Fields beyond the captions, and captions beyond the fields of a short line, are passed over.
    const int columns = int(std::min<std::size_t>(captions.size(), std::size_t(fields.size())));
    for (int j = 0; j < columns; ++j) {
        const QString& caption = captions[std::size_t(j)];
        const QString& value = fields[j];
        if (caption.isEmpty() || value.isEmpty())
            continue;
        // User columns come first, so an event that shares a user column's caption gets no dates
        // from the file.
        if (auto column = userColumnForCaption(caption)) {
            switch (*column) {
            case UserColumn::Title: u.title = value; break;
            case UserColumn::FirstName: u.firstName = value; break;
            case UserColumn::LastName: u.lastName = value; break;
            case UserColumn::Company: u.company = value; break;
            case UserColumn::SmsNumber: u.smsNumber = value; break;
            case UserColumn::Remarks1: u.remarks1 = value; break;
            case UserColumn::Remarks2: u.remarks2 = value; break;
            case UserColumn::Remarks3: u.remarks3 = value; break;
            }
            continue;
        }
        const auto event = std::find_if(events.begin(), events.end(), [&](const ImportEvent& e) { return e.name == caption; });
        if (event == events.end())
            continue;
        const QDate date = parseImportDate(value, locale, today);
        if (date.isValid())
            imported.dates.emplace_back(event->id, date);
        else
            imported.dateProblems << QStringLiteral("\"%1\" under \"%2\" is not a date").arg(value.left(40), caption);
    }
    // Checked after the columns are read, as they may come in any order. Only the first thing
    // missing is reported.
    if (u.firstName.isEmpty()) {
        result.problem = QStringLiteral("no first name");
    } else if (u.lastName.isEmpty()) {
        result.problem = QStringLiteral("no last name");
    } else if (u.smsNumber.isEmpty()) {
        result.problem = QStringLiteral("no SMS number");
    } else {
        try {
            // The user is moved into the result only once this has returned; a refusal leaves it
            // unset and gives its text as the problem.
            checkUser(u);
            result.user = std::move(imported);
        } catch (const SaveRefused& e) {
            result.problem = e.text();
        }
    }
    return result;
}

std::vector<IgnoredColumn> ignoredColumns(const ImportTable& table, const QStringList& header,
                                          const Captions& captions, const std::vector<ImportEvent>& events)
{
    std::vector<IgnoredColumn> result;
    const auto known = [&](const QString& title) {
        return title == kExportNumberTitle || userColumnForCaption(title)
            || std::any_of(events.begin(), events.end(), [&](const ImportEvent& e) { return e.name.trimmed() == title; });
    };
    for (int column = 0; column < table.columnCount(); ++column) {
        if (std::size_t(column) < captions.size() && !captions[std::size_t(column)].isEmpty())
            continue;
        // Columns without a single value lose nothing and are not reported; the search stops at
        // the first value found.
        bool holdsValues = false;
        for (int row = 0; row < table.rowCount() && !holdsValues; ++row)
            holdsValues = !table.cell(row, column).isEmpty();
        if (!holdsValues)
            continue;
        // The title is empty when the file had no caption line or a shorter one. The reasons below
        // are tried in order: with First Name, Last Name, First Name the third title is first
        // found at index 0, so it is reported as a repeat of column 1.
        IgnoredColumn ignored{column + 1, column < header.size() ? header[column] : QString(), {}};
        if (ignored.title.isEmpty())
            ignored.reason = QStringLiteral("no caption");
        else if (ignored.title == kExportGroupTitle)
            ignored.reason = QStringLiteral("groups are not imported");
        else if (header.indexOf(ignored.title) < column && known(ignored.title))
            ignored.reason = QStringLiteral("column %1 has the same caption").arg(header.indexOf(ignored.title) + 1);
        else if (known(ignored.title))
            ignored.reason = QStringLiteral("no caption");   // the operator cleared it
        else
            ignored.reason = QStringLiteral("no such event or user column");
        result.push_back(std::move(ignored));
    }
    return result;
}

QString summaryText(const ImportSummary& summary, int maxNotes)
{
    QStringList lines;
    if (!summary.failure.isEmpty())
        lines << QStringLiteral("The import stopped: %1").arg(summary.failure);
    if (summary.cancelled)
        lines << QStringLiteral("The import was cancelled; the users stored before it stay stored.");
    lines << (summary.imported == 1 ? QStringLiteral("1 user imported.")
                                    : QStringLiteral("%1 users imported.").arg(summary.imported));
    // Title and reason go into one arg() call, so a "%3" within a title is not taken for a
    // placeholder.
    for (const IgnoredColumn& c : summary.ignoredColumns)
        lines << (c.title.isEmpty() ? QStringLiteral("Column %1 not imported: %2").arg(c.column).arg(c.reason)
                                    : QStringLiteral("Column %1 \"%2\" not imported: %3").arg(c.column).arg(c.title, c.reason));
    auto list = [&](const std::vector<LineNote>& notes, const QString& one, const QString& many) {
        if (notes.empty())
            return;
        lines << (notes.size() == 1 ? one : many.arg(notes.size()));
        // At most maxNotes notes are written out: 20 notes with a limit of 15 give 15 lines and
        // "... and 5 more".
        const int shown = std::min(int(notes.size()), maxNotes);
        for (int i = 0; i < shown; ++i)
            lines << QStringLiteral("  line %1: %2").arg(notes[std::size_t(i)].line).arg(notes[std::size_t(i)].reason);
        if (int(notes.size()) > shown)
            lines << QStringLiteral("  ... and %1 more").arg(int(notes.size()) - shown);
    };
    list(summary.skippedLines, QStringLiteral("1 line skipped:"), QStringLiteral("%1 lines skipped:"));
    list(summary.skippedDates, QStringLiteral("1 date skipped:"), QStringLiteral("%1 dates skipped:"));
    return lines.join(u'\n');
}

}  // namespace halvex::console::dialogs
