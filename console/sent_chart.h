#pragma once

#include "console/history_store.h"

#include <QtCharts/QChartView>

#include <functional>
#include <optional>
#include <vector>

class QLabel;

namespace halvex::console {

// Messages per day, stacked by how they ended: delivered, no report yet, sent with no
// report asked for, failed or expired. Dates stand under the bars; resting the pointer
// on a bar shows that day's totals (in `totals` and beside the bar) until it leaves;
// a click on a bar chooses that day, a second click on it lets it go.
class SentChart final : public QChartView {
public:
    SentChart(QLabel* totals, QWidget* parent = nullptr);

    void setDays(std::vector<DayCount> days);
    const std::vector<DayCount>& days() const { return days_; }
    // What resting on day `index` of the range shows; `leaveDay` takes it away.
    void hoverDay(int index);
    void leaveDay();
    // A click on day `index`: chooses it, or lets it go when it was the chosen one.
    void clickDay(int index);
    // Told of every change of the chosen day (none: every day of the range).
    std::function<void(std::optional<QDate>)> onDayChosen = [](std::optional<QDate>) {};
    void setChosenDay(std::optional<QDate> day);
    std::optional<QDate> chosenDay() const { return chosen_; }

    // The labels under the bars, left to right, as they stand at the present width.
    QStringList dayLabels() const;
    // The point in the view's own coordinates at the middle of day `index`'s bar.
    QPoint barCentre(int index) const;
    QLabel* dayTip() const { return tip_; }

protected:
    void leaveEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void relabel();
    // As many count marks as the plot's height has room for.
    void rescale();
    void markChosen();

    QLabel* totals_;
    QLabel* tip_;
    std::vector<DayCount> days_;
    std::optional<QDate> chosen_;
    int hovered_ = -1;
};

// "Tue 05/03/2024: 120 messages, 100 delivered, 10 with no report yet, 5 sent with no
// report asked for, 5 failed or expired"
QString dayTotalsText(const DayCount& day);

// The count axis's marks: whole numbers from 0 in steps of 1, 2 or 5 times a power of
// ten, at most `steps` steps, the last at or above `highest` (never below 1).
std::vector<int> countTicks(int highest, int steps = 4);

// Every how many days a date stands under the bars: every day when each date fits in
// its bar's width, else a week, or as many weeks as it takes.
int dayLabelStep(int days, int labelWidth, double plotWidth);

// A day as it stands under its bar: the locale's short date without the year.
QString barDate(QDate day, const QLocale& locale = QLocale::system());

} // namespace halvex::console
