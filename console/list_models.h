#pragma once

#include "console/console_store.h"

#include <QAbstractTableModel>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace halvex::console {

// The grids' models: read-only copies of the rows a refresh read. Column 0 always
// holds the row's key and is hidden by the views.

// A list of rows with a key each, shown in a fixed number of columns; a model names
// its columns and says what each cell shows. The rows are given whole (`setRows`), or
// read a page at a time in key order as the grid scrolls to its end (`reset`), for a
// list that grows with the data.
template <typename Row>
class RowListModel : public QAbstractTableModel {
public:
    // The rows after the key `after` (none: from the first), at most `limit`, in key
    // order; fewer means the list has ended. A source that failed returns none.
    using Source = std::function<std::vector<Row>(std::optional<Id> after, int limit)>;
    static constexpr int kPageRows = 200;

    RowListModel(int columns, QObject* parent) : QAbstractTableModel(parent), columns_(columns) {}

    void setRows(std::vector<Row> rows) {
        beginResetModel();
        source_ = {};
        ended_ = true;
        rows_ = std::move(rows);
        endResetModel();
    }
    // Reads from `source` afresh: at least `atLeast` rows (as many as were shown, so a
    // refresh keeps the place), and a page in any case. The rows are read before the
    // reset is announced, so a view finds its selection among them again.
    void reset(Source source, int atLeast = 0) {
        const int limit = std::max(atLeast, kPageRows);
        std::vector<Row> first = source ? source(std::nullopt, limit) : std::vector<Row>();
        beginResetModel();
        ended_ = int(first.size()) < limit;
        source_ = std::move(source);
        rows_ = std::move(first);
        endResetModel();
    }
    // Reads nothing more: the window that the source reads through is going.
    void stop() {
        source_ = {};
        ended_ = true;
    }
    // Reads on until the row `id` is among the rows or the list ends; false then.
    bool readUpTo(Id id) {
        for (;;) {
            if (!rows_.empty() && rows_.back().id >= id)
                return std::any_of(rows_.begin(), rows_.end(), [id](const Row& r) { return r.id == id; });
            if (!canFetchMore({})) return false;
            read(kPageRows * 10);
        }
    }
    const std::vector<Row>& rows() const { return rows_; }
    Id idAt(int row) const { return rows_.at(std::size_t(row)).id; }

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : columns_; }
    bool canFetchMore(const QModelIndex& parent) const override { return !parent.isValid() && source_ && !ended_; }
    void fetchMore(const QModelIndex& parent) override {
        if (canFetchMore(parent)) read(kPageRows);
    }

protected:
    std::vector<Row> rows_;

private:
    void read(int limit) {
        std::vector<Row> more = source_(rows_.empty() ? std::nullopt : std::optional<Id>(rows_.back().id), limit);
        ended_ = int(more.size()) < limit;
        if (more.empty()) return;
        beginInsertRows({}, int(rows_.size()), int(rows_.size() + more.size()) - 1);
        rows_.insert(rows_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        endInsertRows();
    }

    int columns_;
    Source source_;
    bool ended_ = true;
};

class ScheduleModel final : public RowListModel<ScheduleRow> {
public:
    enum Column { IdColumn, Name, Event, StartDate, Frequency, EndDate, Time, Message, Target, ColumnCount };
    explicit ScheduleModel(QObject* parent = nullptr) : RowListModel(ColumnCount, parent) {}

    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
};

class GroupModel final : public RowListModel<GroupRow> {
public:
    enum Column { IdColumn, Name, MemberCount, ColumnCount };
    explicit GroupModel(QObject* parent = nullptr) : RowListModel(ColumnCount, parent) {}

    // The member counts of the rows with a key from `first` to `last`, counted after
    // the rows were read: a group `counts` does not name has none.
    void setMemberCounts(const std::map<Id, std::int64_t>& counts, Id first, Id last);

    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
};

class EventModel final : public RowListModel<EventRow> {
public:
    enum Column { IdColumn, TypeColumn, Name, Occurance, ColumnCount };
    explicit EventModel(QObject* parent = nullptr) : RowListModel(ColumnCount, parent) {}

    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
};

// The user grid's columns: the fixed ones and one per event, the event known by its key.
struct UserColumn {
    enum class Kind { Id, Title, FirstName, LastName, Company, Number, OptedOut, Group, Event, Remarks1, Remarks2, Remarks3 };
    Kind kind;
    QString title;
    Id eventId = 0;   // for Kind::Event
};

// The Users tab's rows, read a page at a time as the grid scrolls to its end: the
// server finds and orders them, so the first page shows as soon for a million users as
// for none.
class UserModel : public QAbstractTableModel {
public:
    // The users after the user `after` (none: from the first), at most `limit`, in key
    // order; fewer means the list has ended. A source that failed returns none.
    using Source = std::function<std::vector<UserRow>(std::optional<Id> after, int limit)>;
    static constexpr int kPageRows = 200;

    explicit UserModel(QObject* parent = nullptr);

    // The event columns as the window builds them at start: in the event list's
    // order, after Group.
    void setEventColumns(const std::vector<EventRow>& events);
    // A new event's column goes directly before "Remarks 1".
    void addEventColumn(Id eventId, const QString& title);
    // False when no column shows that event.
    bool removeEventColumn(Id eventId);
    const std::vector<UserColumn>& columns() const { return columns_; }
    int eventColumnCount() const;

    // Drops what was read and reads from `source` again: at least `atLeast` rows (as
    // many as were shown, so a refresh keeps the place), and a page in any case.
    void reset(Source source, int atLeast = 0);
    // Reads nothing more: the window that the source reads through is going.
    void stop() {
        source_ = {};
        ended_ = true;
    }
    // Reads on until the user `id` is among the rows or the list ends; false then.
    bool readUpTo(Id id);

    const std::vector<UserRow>& rows() const { return rows_; }
    Id idAt(int row) const { return rows_.at(std::size_t(row)).id; }

    // The text of a cell, for the grid and the export alike.
    QString text(const UserRow& user, const UserColumn& column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
    bool canFetchMore(const QModelIndex& parent) const override { return !parent.isValid() && source_ && !ended_; }
    void fetchMore(const QModelIndex& parent) override;

private:
    void read(int limit);

    std::vector<UserColumn> columns_;
    std::vector<UserRow> rows_;
    Source source_;
    bool ended_ = true;
};

} // namespace halvex::console
