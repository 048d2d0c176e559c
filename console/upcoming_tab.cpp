#include "console/upcoming_tab.h"

#include "console/column_width.h"
#include "console/upcoming_model.h"
#include "platform/clock.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QThread>
#include <QTimer>
#include <QTreeView>
#include <QVBoxLayout>

namespace halvex::console {

// One run of the dry run: what it was asked, and what it found. The thread writes the
// results; the window reads them only once the thread has ended.
struct UpcomingTab::Job {
    std::atomic<bool> stop{false};
    QDateTime from, to;
    std::unique_ptr<engine::DryRun> run;
    std::vector<engine::UpcomingEntry> entries;
    double rate = 0;
    QString error;   // the server's text when the run failed
};

UpcomingTab::UpcomingTab(WindowSession& session)
    : ConsoleTab(session, QStringLiteral("tbUpcoming")), model_(new UpcomingModel(this)),
      people_(std::make_shared<engine::PeopleCache>()) {
    days_ = new QSpinBox(this);
    days_->setObjectName(QStringLiteral("upcomingDays"));
    days_->setRange(1, 90);
    days_->setValue(7);
    days_->setSuffix(QStringLiteral(" days"));
    days_->setToolTip(QStringLiteral("1 day: the rest of today"));
    auto* daysLabel = new QLabel(QStringLiteral("Sho&w the next"), this);
    daysLabel->setBuddy(days_);
    auto* refresh = makeButton(this, QStringLiteral("bnRefreshUpcoming"), QStringLiteral("&Refresh"));
    busyMark_ = new QProgressBar(this);
    busyMark_->setObjectName(QStringLiteral("upcomingBusy"));
    busyMark_->setRange(0, 0);   // no end known: the bar sweeps
    busyMark_->setTextVisible(false);
    busyMark_->setFixedSize(90, 14);
    cancel_ = makeButton(this, QStringLiteral("bnCancelUpcoming"), QStringLiteral("&Cancel"));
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
    top->addWidget(busyMark_);
    top->addWidget(cancel_);
    top->addStretch(1);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 6);
    layout->setSpacing(6);
    layout->addLayout(top);
    layout->addWidget(summary_);
    layout->addWidget(tree_, 1);
    setBusy(false);

    // Arrows, the wheel and typing each change the days; the run starts once they
    // settle, so holding an arrow down does not start a run per step.
    settle_ = new QTimer(this);
    settle_->setSingleShot(true);
    settle_->setInterval(kSettleMs);
    connect(settle_, &QTimer::timeout, this, &UpcomingTab::reload);
    connect(days_, &QSpinBox::valueChanged, this, [this] {
        // What shows, or is being worked out, is for the old span: it goes at once.
        if (running_) running_->stop = true;
        running_.reset();
        model_->clear();
        summary_->setText(QStringLiteral("Working out the next %1 days...").arg(days_->value()));
        setBusy(true);
        settle_->start();
    });

    // The view asks for the rows itself only once it is laid out; an expand before that
    // (from the keyboard as the tab opens) must compose them too.
    connect(tree_, &QTreeView::expanded, this, [this](const QModelIndex& index) {
        if (model_->canFetchMore(index)) model_->fetchMore(index);
    });
    connect(refresh, &QPushButton::clicked, this, &UpcomingTab::reload);
    connect(cancel_, &QPushButton::clicked, this, &UpcomingTab::cancel);
}

bool UpcomingTab::busy() const { return running_ != nullptr || settle_->isActive(); }

UpcomingTab::~UpcomingTab() {
    if (running_) running_->stop = true;
    // A stopped run ends after the minute or the query at hand; its attachment must be
    // gone before the program's database client is.
    for (QThread* thread : threads_) {
        thread->wait();
        delete thread;
    }
}

void UpcomingTab::setBusy(bool busy) {
    busyMark_->setVisible(busy);
    cancel_->setVisible(busy);
}

void UpcomingTab::reload() {
    settle_->stop();
    if (running_) running_->stop = true;   // its figures are for a span no longer asked for

    const platform::Clock* clock = session_.context().clock;
    const QDateTime now = clock ? clock->now() : QDateTime::currentDateTime();
    auto job = std::make_shared<Job>();
    job->run = std::make_unique<engine::DryRun>(QLocale::system(), people_);
    // The engine may already have queued the current minute; the preview starts after it.
    job->from = QDateTime(now.date(), QTime(now.time().hour(), now.time().minute())).addSecs(60);
    job->to = QDateTime(now.date().addDays(days_->value()), QTime(0, 0));
    running_ = job;
    model_->clear();
    summary_->setText(QStringLiteral("Working out the next %1 days...").arg(days_->value()));
    setBusy(true);

    // The run reads on an attachment of its own: the window's stays free for the other
    // tabs, and the run never shares one across threads.
    const db::ConnectionParams params = session_.context().database;
    QThread* thread = QThread::create([job, params] {
        try {
            db::Connection connection(params);
            job->entries = job->run->run(connection, job->from, job->to, &job->stop);
            if (job->stop) return;
            auto tx = connection.begin();
            job->rate = engine::measuredSendRate(tx, 0);
            tx.commit();
        } catch (const db::DbError& e) {
            job->error = e.text();
        } catch (const std::exception& e) {
            job->error = QString::fromLocal8Bit(e.what());
        }
    });
    threads_.push_back(thread);
    connect(thread, &QThread::finished, this, [this, thread, job] {
        std::erase(threads_, thread);
        thread->deleteLater();
        finished(job);
    });
    thread->start();
}

void UpcomingTab::cancel() {
    if (!busy()) return;
    settle_->stop();
    if (running_) running_->stop = true;
    running_.reset();
    setBusy(false);
    model_->clear();
    summary_->setText(QStringLiteral("Cancelled; Refresh works the days out again."));
}

void UpcomingTab::finished(const std::shared_ptr<Job>& job) {
    if (job != running_) return;   // stopped, or overtaken by a newer request
    running_.reset();
    setBusy(false);
    if (!job->error.isEmpty()) {
        summary_->clear();
        session_.showError(job->error);
        return;
    }
    long long messages = 0, parts = 0, unicode = 0;
    for (const auto& e : job->entries) {
        messages += e.messages;
        parts += e.parts;
        unicode += e.unicode;
    }
    const bool measured = job->rate > 0;
    model_->setRun(std::move(job->run), std::move(job->entries), measured ? job->rate : 120.0);
    summary_->setText(QStringLiteral("%1 messages, %2 SMS, %3 need Unicode; the modem sends %4 a minute (%5)")
                          .arg(messages)
                          .arg(parts)
                          .arg(unicode)
                          .arg(QString::number(model_->rate(), 'f', 0),
                               measured ? QStringLiteral("measured") : QStringLiteral("no history yet")));
}

} // namespace halvex::console
