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
    text_.clear();
    starts_.clear();
    longestLine_ = 0;
    longestRow_ = 0;
    QFile file(path);
    bool ok = file.open(QIODevice::ReadOnly);
    if (ok) {
        text_ = file.readAll();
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
    std::vector<qsizetype> starts(starts_.begin(), starts_.end() - (lastOpen ? 2 : 1));
    indexLines(from, starts);
    const int newRows = int(starts.size() - 1);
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

} // namespace

int LogLinesModel::find(const QString& text, int fromRow, bool forward) const {
    const QByteArray needle = text.toUtf8();
    const int rows = rowCount();
    if (needle.isEmpty() || rows == 0) return -1;
    const char* begin = text_.constData();
    const char* end = begin + text_.size();
    auto rowAt = [&](const char* hit) {
        const auto at = std::upper_bound(starts_.begin(), starts_.end(), qsizetype(hit - begin));
        return int(at - starts_.begin()) - 1;
    };
    auto search = [&](const char* from, const char* to) {
        const char* hit = std::search(from, to, needle.begin(), needle.end(), sameFolded);
        return hit == to ? -1 : rowAt(hit);
    };
    auto searchBack = [&](const char* from, const char* to) {
        const char* hit = std::find_end(from, to, needle.begin(), needle.end(), sameFolded);
        return hit == to ? -1 : rowAt(hit);
    };
    const int start = std::clamp(fromRow, -1, rows);
    if (forward) {
        const char* after = start + 1 >= rows ? end : begin + starts_[std::size_t(start + 1)];
        int row = search(after, end);
        if (row < 0) row = search(begin, after);
        return row;
    }
    const char* before = start <= 0 ? begin : begin + starts_[std::size_t(start)];
    int row = searchBack(begin, before);
    if (row < 0) row = searchBack(before, end);
    return row;
}

void LogLinesModel::setHighlight(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    if (utf8 == highlight_) return;
    highlight_ = utf8;
    if (rowCount() > 0) emit dataChanged(QAbstractListModel::index(0), QAbstractListModel::index(rowCount() - 1), {Qt::BackgroundRole});
}

bool LogLinesModel::highlighted(int row) const {
    if (highlight_.isEmpty() || row < 0 || row >= rowCount()) return false;
    const char* from = text_.constData() + starts_[std::size_t(row)];
    const char* to = text_.constData() + starts_[std::size_t(row) + 1];
    return std::search(from, to, highlight_.begin(), highlight_.end(), sameFolded) != to;
}

void LogLinesModel::clear() {
    beginResetModel();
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
