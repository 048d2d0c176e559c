#pragma once

#include "console/background_read.h"
#include "console/history_store.h"
#include "console/tab_kit.h"

#include <memory>

class QComboBox;
class QLabel;
class QDateEdit;
class QLineEdit;

namespace halvex::console {

class SentChart;
class SentModel;

// The Sent tab: the history of messages that left the queue, with its chart of
// messages per day, filters, the whole record on a double-click and the export of
// what the filters find.
class SentTab final : public ConsoleTab {
public:
    explicit SentTab(WindowSession& session);

    SentModel& model() const { return *sent_; }
    SentChart& chart() const { return *chart_; }
    // What the list shows: the filters, narrowed to the day chosen on the chart.
    SentFilter filter() const;
    // What the chart counts: the filters over their whole range of days.
    SentFilter rangeFilter() const;

    // Reads the schedules to choose from, the first page and the chart afresh.
    void reload();
    // The first page and the chart for the filters as they stand. The page is read at
    // once; the chart counts every row of the range (a second for a million), so it is
    // read beside the window and drawn when its counts come.
    void applyFilter();
    bool chartPending() const { return chartDays_->busy(); }
    void showRecord(int row);
    // Lists the one day chosen on the chart, or the whole range again.
    void chooseDay(std::optional<QDate> day);
    void exportShown();

    void fitWindow(int, int) override {}
    void shown() override { reload(); }

private:
    SentModel* sent_;
    SentChart* chart_;
    QDateEdit *from_, *to_;
    QComboBox *status_, *schedule_;
    QLineEdit* search_;
    QTableView* grid_;
    QPushButton* bnExport_;
    QLabel* dayFilter_;
    bool loaded_ = false;
    std::unique_ptr<BackgroundRead> chartDays_;
};

} // namespace halvex::console
