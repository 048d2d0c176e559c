/*
 * Lists a folder's log files and keeps one file's bytes in memory with an index of where its lines
 * start, from which rows are cut and decoded only when asked for. load() fills text and index
 * together; update() appends to the text and rescans from the first line that can have changed.
 * generation_ goes up with the text, which outdates the rows matchingRows() has kept; finding and
 * highlighting both draw on those rows.
 */
#include "console/log_files.h"

#include <QColor>
#include <QFile>

#include <algorithm>
#include <cstring>

namespace halvex::console {

QStringList listLogFiles(const QDir& logs) {
    if (!logs.exists()) return {};
    QStringList names;
    for (const QString& name : logs.entryList(QDir::Files | QDir::Hidden | QDir::System))
        if (name.endsWith(QStringLiteral(".log"), Qt::CaseInsensitive)) names << name;
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) > 0; });
    return names;
}

bool LogLinesModel::load(const QString& path) {
    beginResetModel();
    ++generation_;
    text_.clear();
    starts_.clear();
    longestLine_ = 0;
    longestRow_ = 0;
    QFile file(path);
    bool ok = file.open(QIODevice::ReadOnly);
    if (ok) {
        text_ = file.readAll();
        // A read that breaks off part way counts as failed: the bytes already read are dropped
        // rather than shown as the whole file.
        ok = file.error() == QFileDevice::NoError;
        if (!ok) text_.clear();
    }
    if (!text_.isEmpty()) {
        starts_.reserve(std::size_t(text_.size() / 40 + 2));
        indexLines(0, starts_);
    }
    endResetModel();
    return ok;
}

// "ab\ncd" gives the starts 0, 3, 5 and "ab\ncd\n" gives 0, 3, 6: two rows both times, since the
// last entry is the end of the text and not a row. Lengths are in bytes without the '\n', and of
// equally long lines the first stays the longest.
void LogLinesModel::indexLines(qsizetype from, std::vector<qsizetype>& starts) {
    starts.push_back(from);
    const char* begin = text_.constData();
    const char* end = begin + text_.size();
    for (const char* p = begin + from; p < end;) {
        const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
        if (!nl) break;
        if (int(nl - p) > longestLine_) {
            longestLine_ = int(nl - p);
            longestRow_ = int(starts.size() - 1);
        }
        p = nl + 1;
        starts.push_back(p - begin);
    }
    // After a final '\n' the loop has already pushed the end of the text; pushing it again would
    // add an empty row.
    if (starts.back() != text_.size()) {
        if (int(text_.size() - starts.back()) > longestLine_) {
            longestLine_ = int(text_.size() - starts.back());
            longestRow_ = int(starts.size() - 1);
        }
        starts.push_back(text_.size());
    }
}

bool LogLinesModel::update(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return false;
    // Only growth can be appended. An empty text has no index to extend, so it takes the way
    // through load() too.
    if (file.size() < text_.size() || text_.isEmpty()) return load(path);
    if (file.size() == text_.size()) return true;
    if (!file.seek(text_.size())) return load(path);
    const QByteArray added = file.readAll();
    if (file.error() != QFileDevice::NoError) return false;
    if (added.isEmpty()) return true;

    const int oldRows = rowCount();
    const bool lastOpen = !text_.endsWith('\n');
    // The last line goes back into the scan when the engine had not finished it.
    const qsizetype from = lastOpen ? starts_[starts_.size() - 2] : text_.size();
    text_ += added;
    ++generation_;
    // Built apart from starts_, so that rowCount() gives the old rows until beginInsertRows() has
    // been called. For "ab\ncd" the entries 3 and 5 are dropped and the scan resumes at 3; for
    // "ab\ncd\n" only the end, 6, is dropped, and comes back as a line start.
    std::vector<qsizetype> starts(starts_.begin(), starts_.end() - (lastOpen ? 2 : 1));
    indexLines(from, starts);
    const int newRows = int(starts.size() - 1);
    // Added text may do no more than complete the open last line: "ab\ncd" plus "ef\n" still has
    // two rows.
    if (newRows > oldRows) {
        beginInsertRows({}, oldRows, newRows - 1);
        starts_ = std::move(starts);
        endInsertRows();
    } else {
        starts_ = std::move(starts);
    }
    if (lastOpen && oldRows > 0) emit dataChanged(QAbstractListModel::index(oldRows - 1), QAbstractListModel::index(oldRows - 1));
    return true;
}

namespace {

char folded(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
bool sameFolded(char a, char b) { return folded(a) == folded(b); }

bool isAscii(const QString& text) {
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c.unicode() < 0x80; });
}

} // namespace

// The reference is to the kept vector, which a later call refills when the text searched for or
// the file's content is another.
const std::vector<int>& LogLinesModel::matchingRows(const QString& text) const {
    if (matches_.text == text && matches_.generation == generation_) return matches_.rows;
    matches_ = {text, generation_, {}};
    const int rows = rowCount();
    if (text.isEmpty() || rows == 0) return matches_.rows;
    if (isAscii(text)) {
        // ASCII folds byte by byte (and no other script folds into it): one pass over
        // the bytes, so a million lines take milliseconds.
        const QByteArray needle = text.toUtf8();
        const char* begin = text_.constData();
        const char* end = begin + text_.size();
        for (const char* p = begin; p < end;) {
            const char* hit = std::search(p, end, needle.begin(), needle.end(), sameFolded);
            if (hit == end) break;
            // upper_bound gives the first start past the hit, so the hit's row is the one before:
            // in "ab\ncd" a hit at 4 lies between the starts 3 and 5, which is row 1. Going on
            // from the next line's start lists a row once, however many hits it holds.
            const auto at = std::upper_bound(starts_.begin(), starts_.end(), qsizetype(hit - begin));
            const int row = int(at - starts_.begin()) - 1;
            matches_.rows.push_back(row);
            p = begin + starts_[std::size_t(row) + 1];
        }
    } else {
        // Every other script: Unicode case folding, line by line ("ÉTÉ" finds "été",
        // "стоп" finds "СТОП").
        for (int row = 0; row < rows; ++row)
            if (line(row).contains(text, Qt::CaseInsensitive)) matches_.rows.push_back(row);
    }
    return matches_.rows;
}

// With matches in rows 2, 5 and 9, forward from 5 lands on 9 (3 of 3) and forward from 9 on 2 (1
// of 3, wrapped); back from 2 lands on 9, wrapped. `fromRow` itself is found only by coming round
// to it.
LogFind LogLinesModel::findFrom(const QString& text, int fromRow, bool forward) const {
    const std::vector<int>& rows = matchingRows(text);
    LogFind found;
    found.count = int(rows.size());
    if (rows.empty()) return found;
    std::vector<int>::const_iterator at;
    if (forward) {
        at = std::upper_bound(rows.begin(), rows.end(), fromRow);
        if (at == rows.end()) {
            at = rows.begin();
            found.wrapped = fromRow >= 0;
        }
    } else {
        at = std::lower_bound(rows.begin(), rows.end(), fromRow);
        if (at == rows.begin()) {
            at = rows.end();
            found.wrapped = fromRow < rowCount();
        }
        --at;
    }
    found.row = *at;
    found.index = int(at - rows.begin()) + 1;
    return found;
}

int LogLinesModel::find(const QString& text, int fromRow, bool forward) const {
    return findFrom(text, std::clamp(fromRow, -1, rowCount()), forward).row;
}

void LogLinesModel::setHighlight(const QString& text) {
    if (text == highlight_) return;
    highlight_ = text;
    if (rowCount() > 0) emit dataChanged(QAbstractListModel::index(0), QAbstractListModel::index(rowCount() - 1), {Qt::BackgroundRole});
}

bool LogLinesModel::highlighted(int row) const {
    if (highlight_.isEmpty() || row < 0 || row >= rowCount()) return false;
    const std::vector<int>& rows = matchingRows(highlight_);
    return std::binary_search(rows.begin(), rows.end(), row);
}

void LogLinesModel::clear() {
    beginResetModel();
    ++generation_;
    text_.clear();
    starts_.clear();
    longestLine_ = 0;
    longestRow_ = 0;
    endResetModel();
}

QString LogLinesModel::line(int row) const {
    const qsizetype from = starts_[std::size_t(row)];
    qsizetype to = starts_[std::size_t(row) + 1];
    while (to > from && (text_[to - 1] == '\n' || text_[to - 1] == '\r')) --to;
    return QString::fromUtf8(text_.constData() + from, to - from);
}

int LogLinesModel::rowCount(const QModelIndex& parent) const {
    // The index of a loaded text has one entry more than rows. An empty index lacks that end
    // entry, and size() - 1 would wrap round.
    return parent.isValid() || starts_.empty() ? 0 : int(starts_.size() - 1);
}

QVariant LogLinesModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= rowCount()) return {};
    if (role == Qt::DisplayRole) return line(index.row());
    if (role == Qt::SizeHintRole && lineSize_.isValid()) return lineSize_;
    if (role == Qt::BackgroundRole && highlighted(index.row())) return QColor(255, 236, 139);
    return {};
}

} // namespace halvex::console
