#include "console/upcoming_tab.h"

#include "console/column_width.h"
#include "console/upcoming_model.h"
#include "platform/clock.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeView>
#include <QVBoxLayout>

namespace halvex::console {

UpcomingTab::UpcomingTab(WindowSession& session)
    : ConsoleTab(session, QStringLiteral("tbUpcoming")), model_(new UpcomingModel(this)) {
    days_ = new QSpinBox(this);
    days_->setObjectName(QStringLiteral("upcomingDays"));
    days_->setRange(1, 90);
    days_->setValue(7);
    days_->setSuffix(QStringLiteral(" days"));
    days_->setToolTip(QStringLiteral("1 day: the rest of today"));
    auto* daysLabel = new QLabel(QStringLiteral("Sho&w the next"), this);
    daysLabel->setBuddy(days_);
    auto* refresh = makeButton(this, QStringLiteral("bnRefreshUpcoming"), QStringLiteral("&Refresh"));
    summary_ = new QLabel(this);
    summary_->setObjectName(QStringLiteral("upcomingSummary"));
    summary_->setWordWrap(true);

    tree_ = new QTreeView(this);
    tree_->setObjectName(QStringLiteral("upcomingGrid"));
    tree_->setModel(model_);
    tree_->setUniformRowHeights(true);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_->setAlternatingRowColors(true);
    // The SMS and coding columns hold "12 (up to 3 each)" and "UCS-2 for – “ ”": never cut.
    const int widths[] = {140, 110, 120, 50, 62, columnWidthFor(*tree_, QStringLiteral("9999 (up to 4 each)")),
                          columnWidthFor(*tree_, QStringLiteral("UCS-2 for \u2013 \u201c \u201d")), 90, 240};
    for (int c = 0; c < UpcomingModel::ColumnCount; ++c) tree_->setColumnWidth(c, widths[c]);
    tree_->header()->setStretchLastSection(true);

    auto* top = new QHBoxLayout;
    top->addWidget(daysLabel);
    top->addWidget(days_);
    top->addWidget(refresh);
    top->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 6);
    layout->setSpacing(6);
    layout->addLayout(top);
    layout->addWidget(summary_);
    layout->addWidget(tree_, 1);

    // The view asks for the rows itself only once it is laid out; an expand before that
    // (from the keyboard as the tab opens) must compose them too.
    connect(tree_, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (model_->canFetchMore(index)) model_->fetchMore(index);
    });
    connect(refresh, &QPushButton::clicked, this, &UpcomingTab::reload);
    connect(days_, &QSpinBox::editingFinished, this, &UpcomingTab::reload);
}

void UpcomingTab::reload() {
    const platform::Clock* clock = session_.context().clock;
    const QDateTime now = clock ? clock->now() : QDateTime::currentDateTime();
    // The engine may already have queued the current minute; the preview starts after it.
    const QDateTime from = QDateTime(now.date(), QTime(now.time().hour(), now.time().minute())).addSecs(60);
    const QDateTime to(now.date().addDays(days_->value()), QTime(0, 0));
    auto run = std::make_unique<engine::DryRun>();
    std::vector<engine::UpcomingEntry> entries;
    double rate = 0;
    bool measured = false;
    const bool read = session_.attemptWith([&](db::Connection& connection) {
        entries = run->run(connection, from, to);
        auto tx = connection.begin();
        rate = engine::measuredSendRate(tx, 0);
        tx.commit();
        measured = rate > 0;
    });
    if (!read) return;
    long long messages = 0, parts = 0, unicode = 0;
    for (const auto& e : entries) {
        messages += e.messages;
        parts += e.parts;
        unicode += e.unicode;
    }
    model_->setRun(std::move(run), std::move(entries), measured ? rate : 120.0);
    summary_->setText(QStringLiteral("%1 messages, %2 SMS, %3 need Unicode; the modem sends %4 a minute (%5)")
                          .arg(messages)
                          .arg(parts)
                          .arg(unicode)
                          .arg(QString::number(model_->rate(), 'f', 0),
                               measured ? QStringLiteral("measured") : QStringLiteral("no history yet")));
}

} // namespace halvex::console
