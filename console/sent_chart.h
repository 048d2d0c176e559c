#pragma once

#include "console/history_store.h"

#include <QtCharts/QChartView>

#include <vector>

class QLabel;

namespace halvex::console {

// Messages per day, stacked by how they ended: delivered, sent without a report yet,
// failed or expired. Hovering a bar shows that day's totals in `totals`.
class SentChart final : public QChartView {
public:
    SentChart(QLabel* totals, QWidget* parent = nullptr);

    void setDays(std::vector<DayCount> days);
    const std::vector<DayCount>& days() const { return days_; }
    // What hovering day `index` of the range shows.
    void hoverDay(int index);

private:
    QLabel* totals_;
    std::vector<DayCount> days_;
};

// "Tue 05/03/2024: 120 messages, 100 delivered, 15 sent without report yet, 5 failed or expired"
QString dayTotalsText(const DayCount& day);

} // namespace halvex::console
