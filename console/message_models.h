#pragma once

#include "console/history_store.h"
#include "console/inbox_store.h"

#include <QAbstractTableModel>

#include <functional>
#include <vector>

namespace halvex::console {

// A list read a page at a time as the grid scrolls to its end: the view asks for
// more through canFetchMore/fetchMore, and the model asks its source for the rows
// after the last one it holds.
template <typename Row>
class PagedModel : public QAbstractTableModel {
public:
    // The rows after `last` (nullptr: from the first), at most `limit`; fewer means
    // the list has ended. A source that failed returns none.
    using Source = std::function<std::vector<Row>(const Row* last, int limit)>;
    static constexpr int kPageRows = 200;

    PagedModel(QStringList titles, QObject* parent) : QAbstractTableModel(parent), titles_(std::move(titles)) {}

    // Drops what was read and reads the first page from `source`.
    void reset(Source source) {
        beginResetModel();
        source_ = std::move(source);
        rows_.clear();
        ended_ = false;
        endResetModel();
        readPage();
    }
    // Reads nothing more: the window that the source reads through is going.
    void stop() {
        source_ = {};
        ended_ = true;
    }
    const std::vector<Row>& rows() const { return rows_; }
    const Row& rowAt(int row) const { return rows_.at(std::size_t(row)); }
    const QStringList& titles() const { return titles_; }
    // The text of one cell, for the grid and the export alike.
    virtual QString text(const Row& row, int column) const = 0;

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(titles_.size()); }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < titles_.size())
            return titles_.at(section);
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= int(rows_.size())) return {};
        if (role == Qt::DisplayRole) return text(rows_[std::size_t(index.row())], index.column());
        return {};
    }
    bool canFetchMore(const QModelIndex& parent) const override { return !parent.isValid() && source_ && !ended_; }
    void fetchMore(const QModelIndex& parent) override {
        if (canFetchMore(parent)) readPage();
    }

protected:
    std::vector<Row> rows_;

private:
    void readPage() {
        std::vector<Row> more = source_(rows_.empty() ? nullptr : &rows_.back(), kPageRows);
        ended_ = int(more.size()) < kPageRows;
        if (more.empty()) return;
        beginInsertRows({}, int(rows_.size()), int(rows_.size() + more.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        endInsertRows();
    }

    QStringList titles_;
    Source source_;
    bool ended_ = true;
};

// "05/03/2024 14:07" in the locale's short date.
QString shortDateTime(const QDateTime& time);

class SentModel final : public PagedModel<SentRow> {
public:
    enum Column { Time, User, Number, Schedule, Status, Detail, Parts, Text, ColumnCount };
    explicit SentModel(QObject* parent = nullptr);
    QString text(const SentRow& row, int column) const override;
    // Every field of one message, one per line, for reading it whole.
    static QString record(const SentRow& row);
};

class InboxModel final : public PagedModel<InboxRow> {
public:
    enum Column { Received, Number, User, Text, OptChange, ColumnCount };
    explicit InboxModel(QObject* parent = nullptr);
    QString text(const InboxRow& row, int column) const override;
    // Unread messages stand out in bold.
    QVariant data(const QModelIndex& index, int role) const override;
    void markedRead(const std::vector<Id>& ids);
};

} // namespace halvex::console
