#pragma once

#include "engine_rules/dry_run.h"

#include <QAbstractItemModel>

#include <memory>
#include <vector>

namespace halvex::console {

// The Upcoming tab's tree: one row per schedule due in a minute of the span, and
// under it each person's message, composed only when the row is expanded.
class UpcomingModel final : public QAbstractItemModel {
public:
    enum Column { Time, Schedule, Target, People, OptedOut, Parts, Unicode, QueueDone, Text, ColumnCount };

    explicit UpcomingModel(QObject* parent = nullptr) : QAbstractItemModel(parent) {}

    // A finished dry run and its entries; `rate` is the modem's messages a minute.
    void setRun(std::unique_ptr<engine::DryRun> run, std::vector<engine::UpcomingEntry> entries, double rate);
    // Nothing shown: a run for another span is on its way.
    void clear();

    const engine::UpcomingEntry& entry(int row) const { return rows_[std::size_t(row)].entry; }
    int entryCount() const { return int(rows_.size()); }
    double rate() const { return rate_; }
    // Composes an entry's messages now, as expanding its row does.
    void expand(int row);
    const std::vector<engine::UpcomingMessage>& messages(int row) const { return rows_[std::size_t(row)].messages; }

    // "1 min 05 s" for the queue of `messages` at `rate` a minute.
    static QString queueTime(int messages, double rate);

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& = {}) const override { return ColumnCount; }
    bool hasChildren(const QModelIndex& parent = {}) const override;
    bool canFetchMore(const QModelIndex& parent) const override;
    void fetchMore(const QModelIndex& parent) override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Row {
        engine::UpcomingEntry entry;
        std::vector<engine::UpcomingMessage> messages;
        bool expanded = false;
    };

    QVariant entryData(const Row& row, int column) const;
    static QVariant messageData(const engine::UpcomingMessage& message, int column);

    std::unique_ptr<engine::DryRun> run_;
    std::vector<Row> rows_;
    double rate_ = 120.0;
};

} // namespace halvex::console
