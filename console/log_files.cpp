#include "console/log_files.h"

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
        starts_.push_back(0);
        const char* begin = text_.constData();
        const char* end = begin + text_.size();
        for (const char* p = begin; p < end;) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', std::size_t(end - p)));
            if (!nl) break;
            if (int(nl - p) > longestLine_) {
                longestLine_ = int(nl - p);
                longestRow_ = int(starts_.size() - 1);
            }
            p = nl + 1;
            starts_.push_back(p - begin);
        }
        if (starts_.back() != text_.size()) {
            if (int(text_.size() - starts_.back()) > longestLine_) {
                longestLine_ = int(text_.size() - starts_.back());
                longestRow_ = int(starts_.size() - 1);
            }
            starts_.push_back(text_.size());
        }
    }
    endResetModel();
    return ok;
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
    return {};
}

} // namespace halvex::console
