/*
 * Draws message counts per day as stacked bars, with count marks, date labels and a tip for the
 * day under the pointer. Bar i stands at x value i and belongs to days_[i], so setDays replaces
 * series, axes and handlers together, then has relabel, rescale and markChosen fit them to the
 * plot and the chosen day. Labels and marks are worked out again when the plot area changes.
 * Hovering only shows text; a click goes through clickDay to setChosenDay, which tells onDayChosen
 * when the choice changed.
 */
#include "console/sent_chart.h"

#include "platform/dateformat.h"

#include <QGraphicsSceneMouseEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QtCharts/QBarSet>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QStackedBarSeries>
#include <QtCharts/QValueAxis>

#include <algorithm>
#include <cmath>

namespace halvex::console {

namespace {

// Null until setDays has added the series, so callers check before they use it.
QStackedBarSeries* barsOf(QChart* chart) {
    const auto all = chart->series();
    return all.isEmpty() ? nullptr : qobject_cast<QStackedBarSeries*>(all.front());
}

QCategoryAxis* dayAxisOf(QChart* chart) {
    const auto axes = chart->axes(Qt::Horizontal);
    return axes.isEmpty() ? nullptr : qobject_cast<QCategoryAxis*>(axes.front());
}

} // namespace

QString dayTotalsText(const DayCount& day) {
    // The first call fills %1 and %2 together; each later one fills the lowest number left, so the
    // calls must keep the order of the text.
    return QStringLiteral("%1 %2: %3, %4 delivered, %5 with no report yet, %6 sent with no report asked for, "
                          "%7 failed or expired")
        .arg(QLocale::system().dayName(day.day.dayOfWeek(), QLocale::ShortFormat),
             platform::formatDate(day.day, platform::DateStyle::Short))
        .arg(day.total() == 1 ? QStringLiteral("1 message") : QStringLiteral("%1 messages").arg(day.total()))
        .arg(day.delivered)
        .arg(day.awaiting)
        .arg(day.unreported)
        .arg(day.failed);
}

// Tries steps of 1, 2, 5, 10, 20, 50 and so on, and takes the first that needs few enough of them.
// For 37 in at most 4 steps, 5 would need 8 and 10 needs 4, so the marks are 0, 10, 20, 30, 40.
std::vector<int> countTicks(int highest, int steps) {
    // A highest of 0 counts as 1, so there are at least the two marks 0 and 1 and the axis never
    // has an empty range.
    highest = std::max(highest, 1);
    steps = std::max(steps, 1);
    int step = 1;
    for (int power = 1;; power *= 10) {
        const int candidates[] = {power, 2 * power, 5 * power};
        // Division rounded up: 37 in steps of 10 is (37 + 9) / 10 = 4.
        const auto fits = std::find_if(std::begin(candidates), std::end(candidates),
                                       [&](int s) { return (highest + s - 1) / s <= steps; });
        if (fits != std::end(candidates)) {
            step = *fits;
            break;
        }
    }
    std::vector<int> ticks;
    for (int v = 0;; v += step) {
        ticks.push_back(v);
        if (v >= highest) break;
    }
    return ticks;
}

// With labels 30 wide, 36 are needed. 30 days on 600 pixels have 20 each, so a date stands every 7
// days; 365 days have about 1.6 each, so 7 doubles to 14 and then 28, which gives 46.
int dayLabelStep(int days, int labelWidth, double plotWidth) {
    if (days <= 0) return 1;
    const double perDay = plotWidth / days;
    // A little room between two dates, or they read as one.
    const double needed = labelWidth + 6;
    if (needed <= perDay) return 1;
    // Doubling also ends once the step reaches the number of days, so a plot with no width cannot
    // keep it going for ever.
    int step = 7;
    while (needed > perDay * step && step < days) step *= 2;
    return step;
}

QString barDate(QDate day, const QLocale& locale) {
    // The year, with the separator that joins it to the rest, says nothing under a
    // month of bars and takes the room the days need.
    QString format = locale.dateFormat(QLocale::ShortFormat);
    // A year at the end goes with its separator: "dd/MM/yyyy" becomes "dd/MM". The next pattern
    // does the same for a year in front, "yyyy-MM-dd" to "MM-dd", and the third takes a year left
    // in the middle.
    format.remove(QRegularExpression(QStringLiteral("[^dMy]*y+[^dMy]*$")));
    format.remove(QRegularExpression(QStringLiteral("^y+[^dMy]*")));
    format.remove(QRegularExpression(QStringLiteral("y+")));
    if (format.isEmpty()) format = QStringLiteral("d/M");
    return locale.toString(day, format);
}

SentChart::SentChart(QLabel* totals, QWidget* parent) : QChartView(parent), totals_(totals) {
    setObjectName(QStringLiteral("sentChart"));
    setRenderHint(QPainter::Antialiasing, false);
    setMouseTracking(true);
    auto* chart = new QChart;
    chart->setMargins(QMargins(2, 2, 2, 2));
    chart->setBackgroundRoundness(0);
    chart->legend()->setAlignment(Qt::AlignRight);
    // setDays takes the legend's font for both axes, so this size holds for the dates and counts
    // too.
    QFont small = chart->legend()->font();
    small.setPixelSize(10);
    chart->legend()->setFont(small);
    setChart(chart);
    // The room for dates and counts is known only once the chart is laid out, so both are fitted
    // again here and not just in setDays.
    connect(chart, &QChart::plotAreaChanged, this, [this] {
        relabel();
        rescale();
    });

    // A label of our own rather than a tool tip, which the style takes away after a
    // moment while the pointer still rests on the bar.
    tip_ = new QLabel(this);
    tip_->setObjectName(QStringLiteral("dayTip"));
    tip_->setForegroundRole(QPalette::ToolTipText);
    tip_->setBackgroundRole(QPalette::ToolTipBase);
    tip_->setAutoFillBackground(true);
    tip_->setFrameShape(QFrame::Box);
    tip_->setMargin(3);
    tip_->setWordWrap(true);
    // The tip lies over the chart; if it took the mouse itself, the bars beneath it would get
    // neither hover nor click.
    tip_->setAttribute(Qt::WA_TransparentForMouseEvents);
    tip_->hide();
}

void SentChart::setDays(std::vector<DayCount> days) {
    days_ = std::move(days);
    // The first and last entries stand for the limits of the range, so the days must come in date
    // order.
    if (chosen_ && (days_.empty() || *chosen_ < days_.front().day || *chosen_ > days_.back().day)) chosen_.reset();
    QChart* c = chart();
    c->removeAllSeries();
    // removeAxis hands the axis back to the caller, so it has to be deleted here or each new set
    // of days would leave two behind.
    for (QAbstractAxis* axis : c->axes()) {
        c->removeAxis(axis);
        delete axis;
    }
    auto* delivered = new QBarSet(QStringLiteral("Delivered"));
    auto* awaiting = new QBarSet(QStringLiteral("No report yet"));
    auto* unreported = new QBarSet(QStringLiteral("No report asked"));
    auto* failed = new QBarSet(QStringLiteral("Failed, expired"));
    const std::pair<QBarSet*, QColor> colours[] = {{delivered, QColor(0x3c, 0x9a, 0x4a)},
                                                   {awaiting, QColor(0xe0, 0xa8, 0x2e)},
                                                   {unreported, QColor(0x8a, 0x9b, 0xb0)},
                                                   {failed, QColor(0xc8, 0x3a, 0x32)}};
    for (const auto& [set, colour] : colours) {
        set->setColor(colour);
        set->setBorderColor(colour);
        // markChosen selects the chosen day's bars, and this darker shade is what makes them stand
        // out.
        set->setSelectedColor(colour.darker(170));
    }
    int highest = 0;
    for (const DayCount& d : days_) {
        *delivered << d.delivered;
        *awaiting << d.awaiting;
        *unreported << d.unreported;
        *failed << d.failed;
        highest = std::max(highest, d.total());
    }
    auto* series = new QStackedBarSeries;
    series->setBarWidth(0.8);
    series->append({delivered, awaiting, unreported, failed});
    c->addSeries(series);

    QFont small = c->legend()->font();
    auto* x = new QCategoryAxis;
    // By default a category's label stands between its limits; on the value it stands right under
    // the bar.
    x->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    x->setLabelsFont(small);
    x->setGridLineVisible(false);
    // Bars are centred on 0, 1, 2 and so on, so half a place is added at each end: 30 days run
    // from -0.5 to 29.5. With no days the upper end stays at 0.5, which keeps the range from
    // turning round.
    x->setRange(-0.5, std::max<double>(0.5, double(days_.size()) - 0.5));
    x->setStartValue(-0.5);
    // Marks for the default of 4 steps; rescale below lowers the number if the plot is too low for
    // them.
    const std::vector<int> ticks = countTicks(highest);
    auto* y = new QValueAxis;
    y->setRange(0, ticks.back());
    y->setTickType(QValueAxis::TicksDynamic);
    y->setTickAnchor(0);
    y->setTickInterval(ticks.size() > 1 ? ticks[1] : 1);
    y->setLabelFormat(QStringLiteral("%d"));
    y->setLabelsFont(small);
    // Whole short numbers and dates: drawn whole, never cut to "..." when the chart is
    // laid out afresh at a smaller size.
    x->setTruncateLabels(false);
    y->setTruncateLabels(false);
    c->addAxis(x, Qt::AlignBottom);
    c->addAxis(y, Qt::AlignLeft);
    // Attaching works only when the series and the axis already belong to the chart, so this comes
    // after addSeries and addAxis.
    series->attachAxis(x);
    series->attachAxis(y);

    // A leave counts only for the day now shown: if the leave of bar 4 comes after the pointer has
    // entered bar 5, the tip for 5 stays.
    connect(series, &QAbstractBarSeries::hovered, this, [this](bool on, int index, QBarSet*) {
        if (on)
            hoverDay(index);
        else if (index == hovered_)
            leaveDay();
    });
    connect(series, &QAbstractBarSeries::clicked, this, [this](int index, QBarSet*) { clickDay(index); });
    // The old index may mean another day in the new list, so hover state and texts start afresh.
    hovered_ = -1;
    tip_->hide();
    if (totals_) totals_->clear();
    relabel();
    rescale();
    // The new bar sets have nothing selected, so a day that is still chosen must be marked again.
    markChosen();
}

void SentChart::rescale() {
    const auto axes = chart()->axes(Qt::Vertical);
    auto* y = axes.isEmpty() ? nullptr : qobject_cast<QValueAxis*>(axes.front());
    if (!y) return;
    int highest = 0;
    for (const DayCount& d : days_) highest = std::max(highest, d.total());
    // A label needs its own height and a little more, or the chart draws "..." instead.
    const double room = chart()->plotArea().height();
    const int lineHeight = QFontMetrics(y->labelsFont()).height();
    const int steps = room > 0 ? std::clamp(int(room / (lineHeight * 1.6)), 1, 4) : 4;
    const std::vector<int> ticks = countTicks(highest, steps);
    const double interval = ticks.size() > 1 ? ticks[1] : 1;
    if (y->max() == ticks.back() && y->tickInterval() == interval) return;
    y->setRange(0, ticks.back());
    y->setTickInterval(interval);
}

void SentChart::relabel() {
    QCategoryAxis* x = dayAxisOf(chart());
    if (!x) return;
    // Before the first layout the plot has no width, and the viewport's stands in for it.
    const double width = chart()->plotArea().width() > 0 ? chart()->plotArea().width() : double(viewport()->width());
    const QFontMetrics metrics(x->labelsFont());
    int widest = 0;
    for (const DayCount& d : days_) widest = std::max(widest, metrics.horizontalAdvance(barDate(d.day)));
    const int step = dayLabelStep(int(days_.size()), widest, width);
    QStringList wanted;
    std::vector<int> at;
    const Qt::DayOfWeek weekStart = QLocale::system().firstDayOfWeek();
    int weeks = 0;
    for (int i = 0; i < int(days_.size()); ++i) {
        const QDate day = days_[std::size_t(i)].day;
        bool shown = step == 1;
        // The count goes up only on days that start a week. With a step of 14 every second such
        // day gets a date, with 28 every fourth.
        if (!shown && day.dayOfWeek() == weekStart) shown = weeks++ % (step / 7) == 0;
        if (shown) {
            wanted << barDate(day);
            at.push_back(i);
        }
    }
    if (wanted == x->categoriesLabels()) return;
    for (const QString& label : x->categoriesLabels()) x->remove(label);
    // at[i] is the day's index, which is also its bar's x value, so the date lands under its own
    // bar.
    for (std::size_t i = 0; i < at.size(); ++i) x->append(wanted[int(i)], at[i]);
}

QStringList SentChart::dayLabels() const {
    QCategoryAxis* x = dayAxisOf(chart());
    return x ? x->categoriesLabels() : QStringList();
}

// Takes the middle of the stack in series values, such as 60 for a total of 120, through chart and
// scene to view coordinates. An index out of range gives the point (0, 0).
QPoint SentChart::barCentre(int index) const {
    QStackedBarSeries* series = barsOf(chart());
    if (!series || index < 0 || index >= int(days_.size())) return {};
    const int total = days_[std::size_t(index)].total();
    const QPointF inScene = chart()->mapToPosition(QPointF(index, total / 2.0), series);
    return mapFromScene(chart()->mapToScene(inScene));
}

void SentChart::hoverDay(int index) {
    if (index < 0 || index >= int(days_.size())) return;
    hovered_ = index;
    const QString text = dayTotalsText(days_[std::size_t(index)]);
    if (totals_) totals_->setText(text);
    tip_->setText(text);
    // Wrapped within half the chart, so the bar and its neighbours stay in sight.
    tip_->setFixedWidth(std::max(160, width() / 2));
    // The height follows from how the text wraps, so the width must be fixed first.
    tip_->setFixedHeight(tip_->heightForWidth(tip_->width()));
    // Beside the bar's top, turned back where the view ends.
    const QPoint bar = barCentre(index);
    // In a view 400 wide the tip is 200 wide; for a bar at 380 it would end at 592, so it goes to
    // the left, at 168.
    QPoint at(bar.x() + 12, 4);
    if (at.x() + tip_->width() > width()) at.setX(std::max(0, bar.x() - 12 - tip_->width()));
    tip_->move(at);
    tip_->show();
    tip_->raise();
}

void SentChart::leaveDay() {
    hovered_ = -1;
    tip_->hide();
}

void SentChart::leaveEvent(QEvent* event) {
    leaveDay();
    QChartView::leaveEvent(event);
}

// The base class fits the chart to the new size first, so relabel must come after it.
void SentChart::resizeEvent(QResizeEvent* event) {
    QChartView::resizeEvent(event);
    relabel();
}

void SentChart::clickDay(int index) {
    if (index < 0 || index >= int(days_.size())) return;
    const QDate day = days_[std::size_t(index)].day;
    setChosenDay(chosen_ == day ? std::nullopt : std::optional<QDate>(day));
}

// Returning on an equal day ends the round when the listener calls back in here. The new day is
// stored before the listener is told, so chosenDay() already gives it.
void SentChart::setChosenDay(std::optional<QDate> day) {
    if (day == chosen_) return;
    chosen_ = day;
    markChosen();
    onDayChosen(chosen_);
}

void SentChart::markChosen() {
    QStackedBarSeries* series = barsOf(chart());
    if (!series) return;
    for (QBarSet* set : series->barSets()) {
        set->deselectAllBars();
        // The distance from the first day serves as the bar's index: from 1 March to 5 March is 4.
        // This holds only if the days follow each other without gaps.
        if (chosen_ && !days_.empty()) set->selectBar(int(days_.front().day.daysTo(*chosen_)));
    }
}

} // namespace halvex::console
