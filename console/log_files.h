#pragma once

#include <QAbstractListModel>
#include <QByteArray>
#include <QDir>
#include <QSize>
#include <QStringList>

#include <vector>

namespace halvex::console {

// The names of the *.log files in `logs` (any case of the extension), newest month
// first: sorted without regard to case, then reversed. No folder, no names.
QStringList listLogFiles(const QDir& logs);

// Where a find landed: the row (-1 for none), whether it went round an end of the
// file to get there, and which of how many matching lines it is (from 1).
struct LogFind {
    int row = -1;
    bool wrapped = false;
    int index = 0;
    int count = 0;
};

// The lines of one log file, for a view that draws only the lines it shows, so a
// month of a busy engine opens at once. The file is read whole and indexed by line.
class LogLinesModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;

    // Replaces the content with the file's lines; a file that cannot be read leaves
    // the model empty. Returns false then.
    bool load(const QString& path);
    void clear();
    // Takes in what the engine has written to the file since it was read: new rows at
    // the end, the last line completed. A file that shrank (replaced) is read afresh.
    // Returns false when the file cannot be read.
    bool update(const QString& path);

    // The next row after `fromRow` (before it, going back) whose line holds `text`,
    // ignoring case in every script; round the end to the start. -1 for none.
    int find(const QString& text, int fromRow, bool forward = true) const;
    LogFind findFrom(const QString& text, int fromRow, bool forward = true) const;
    // The rows whose line holds `text`, in order; kept until the text or the file
    // changes, so stepping through a million lines costs one pass.
    const std::vector<int>& matchingRows(const QString& text) const;
    // Rows holding this text are drawn highlighted; empty for none.
    void setHighlight(const QString& text);
    bool highlighted(int row) const;

    int longestLineLength() const { return longestLine_; }
    int longestLineRow() const { return longestRow_; }
    QString line(int row) const;
    // What the view is told each line measures (the longest line's width), so that
    // it can scroll sideways without measuring every line.
    void setLineSize(QSize size) { lineSize_ = size; }

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

private:
    // Indexes the lines from byte `from` on, a line start, into `starts`.
    void indexLines(qsizetype from, std::vector<qsizetype>& starts);

    QByteArray text_;
    QString highlight_;
    // Bumped whenever text_ changes, so the matches found in it are found again.
    quint64 generation_ = 0;
    struct Matches {
        QString text;
        quint64 generation = 0;
        std::vector<int> rows;
    };
    mutable Matches matches_;
    std::vector<qsizetype> starts_;   // start of each line, plus one past the end
    int longestLine_ = 0;
    int longestRow_ = 0;
    QSize lineSize_;
};

} // namespace halvex::console
