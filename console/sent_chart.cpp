#include "console/sent_chart.h"

#include "platform/dateformat.h"

#include <QLabel>
#include <QToolTip>
#include <QtCharts/QBarCategoryAxis>
#include <QtCharts/QBarSet>
#include <QtCharts/QStackedBarSeries>
#include <QtCharts/QValueAxis>

#include <algorithm>

namespace halvex::console {

QString dayTotalsText(const DayCount& day) {
    return QStringLiteral("%1 %2: %3 messages, %4 delivered, %5 sent without report yet, %6 failed or expired")
        .arg(QLocale::system().dayName(day.day.dayOfWeek(), QLocale::ShortFormat),
             platform::formatDate(day.day, platform::DateStyle::Short))
        .arg(day.total())
        .arg(day.delivered)
        .arg(day.awaiting)
        .arg(day.failed);
}

SentChart::SentChart(QLabel* totals, QWidget* parent) : QChartView(parent), totals_(totals) {
    setObjectName(QStringLiteral("sentChart"));
    setRenderHint(QPainter::Antialiasing, false);
    auto* chart = new QChart;
    chart->setMargins(QMargins(2, 2, 2, 2));
    chart->setBackgroundRoundness(0);
    chart->legend()->setAlignment(Qt::AlignRight);
    QFont small = chart->legend()->font();
    small.setPixelSize(10);
    chart->legend()->setFont(small);
    setChart(chart);
}

void SentChart::setDays(std::vector<DayCount> days) {
    days_ = std::move(days);
    QChart* c = chart();
    c->removeAllSeries();
    for (QAbstractAxis* axis : c->axes()) {
        c->removeAxis(axis);
        delete axis;
    }
    auto* delivered = new QBarSet(QStringLiteral("Delivered"));
    auto* awaiting = new QBarSet(QStringLiteral("No report yet"));
    auto* failed = new QBarSet(QStringLiteral("Failed, expired"));
    delivered->setColor(QColor(0x3c, 0x9a, 0x4a));
    awaiting->setColor(QColor(0xe0, 0xa8, 0x2e));
    failed->setColor(QColor(0xc8, 0x3a, 0x32));
    QStringList labels;
    int highest = 0;
    for (const DayCount& d : days_) {
        *delivered << d.delivered;
        *awaiting << d.awaiting;
        *failed << d.failed;
        labels << d.day.toString(Qt::ISODate);
        highest = std::max(highest, d.total());
    }
    auto* series = new QStackedBarSeries;
    series->setBarWidth(0.8);
    series->append({delivered, awaiting, failed});
    c->addSeries(series);

    QFont small = c->legend()->font();
    auto* x = new QBarCategoryAxis;
    x->append(labels);
    x->setLabelsFont(small);
    x->setGridLineVisible(false);
    // A month of dates does not fit under the bars; the range stands in the filters
    // above and each day's date comes with its totals on hover.
    x->setLabelsVisible(false);
    auto* y = new QValueAxis;
    y->setRange(0, std::max(highest, 1));
    y->setLabelFormat(QStringLiteral("%d"));
    y->setLabelsFont(small);
    y->setTickCount(3);
    c->addAxis(x, Qt::AlignBottom);
    c->addAxis(y, Qt::AlignLeft);
    series->attachAxis(x);
    series->attachAxis(y);

    connect(series, &QAbstractBarSeries::hovered, this, [this](bool on, int index, QBarSet*) {
        if (on) hoverDay(index);
    });
    if (totals_) totals_->clear();
}

void SentChart::hoverDay(int index) {
    if (index < 0 || index >= int(days_.size())) return;
    const QString text = dayTotalsText(days_[std::size_t(index)]);
    if (totals_) totals_->setText(text);
    if (underMouse()) QToolTip::showText(QCursor::pos(), text, this);
}

} // namespace halvex::console
