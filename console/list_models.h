#pragma once

#include "console/console_store.h"

#include <QAbstractTableModel>

#include <optional>
#include <vector>

namespace halvex::console {

// The grids' models: read-only copies of the rows a refresh read. Column 0 always
// holds the row's key and is hidden by the views.

// A list of rows with a key each, shown in a fixed number of columns; a model names
// its columns and says what each cell shows.
template <typename Row>
class RowListModel : public QAbstractTableModel {
public:
    RowListModel(int columns, QObject* parent) : QAbstractTableModel(parent), columns_(columns) {}

    void setRows(std::vector<Row> rows) {
        beginResetModel();
        rows_ = std::move(rows);
        endResetModel();
    }
    const std::vector<Row>& rows() const { return rows_; }
    Id idAt(int row) const { return rows_.at(std::size_t(row)).id; }

    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : columns_; }

protected:
    std::vector<Row> rows_;

private:
    int columns_;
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

class UserModel : public QAbstractTableModel {
public:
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

    void setRows(std::vector<UserRow> rows, DateValues dates);
    // The users the grid shows: those with one of these keys or, with `except`, all
    // but those.
    void setFilter(std::vector<Id> ids, bool except = false);
    // Every user again.
    void clearFilter();
    bool filtered() const { return filtered_; }
    // Roughly how many users' `column` contains `text` as the search compares it,
    // judged from a sample: enough to choose the shorter answer to ask for.
    double matchingShare(SearchColumn column, const QString& text) const;

    const std::vector<UserRow>& allRows() const { return rows_; }
    Id idAt(int row) const { return rows_.at(visible_.at(std::size_t(row))).id; }

    // The text of a cell, for the grid and the export alike.
    QString text(const UserRow& user, const UserColumn& column) const;

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

private:
    void rebuildVisible();

    std::vector<UserColumn> columns_;
    std::vector<UserRow> rows_;
    DateValues dates_;
    bool filtered_ = false;
    std::vector<Id> filter_;   // the keys shown, sorted
    std::vector<std::size_t> visible_;
};

} // namespace halvex::console
