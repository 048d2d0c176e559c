/*
 * Shows the messages that left the queue, with filter fields on top, a chart of counts per day, a
 * list read in pages and an export. Filter changes end in applyFilter, which asks for the chart's
 * counts in the background and starts the list again at its first page. The day chosen on the
 * chart is kept by the chart alone; filter() adds it for the list and the export, while the chart
 * counts by rangeFilter(). applyFilter does nothing until reload has run once.
 */
#include "console/sent_tab.h"

#include "console/column_width.h"
#include "console/message_models.h"
#include "console/sent_chart.h"
#include "console/user_export.h"
#include "gui/file_dialogs.h"
#include "gui/message_boxes.h"
#include "platform/clock.h"
#include "platform/dateformat.h"

#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QFileInfo>
#include <QGridLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QTableView>
#include <QVBoxLayout>

namespace halvex::console {

namespace {

// The range a first look answers "is the modem still sending" with.
constexpr int kDaysShown = 30;

// The session's clock comes first, and the system's date is used only when the context has none.
QDate today(const WindowSession& session) {
    const platform::Clock* clock = session.context().clock;
    return clock ? clock->now().date() : QDate::currentDate();
}

// The buddy makes the caption's marked letter work: Alt+M on "Fro&m" puts the focus in the date
// field.
QLabel* captionFor(QWidget* field, const QString& text, QWidget* page) {
    auto* label = new QLabel(text, page);
    label->setBuddy(field);
    return label;
}

} // namespace

SentTab::SentTab(WindowSession& session)
    : ConsoleTab(session, QStringLiteral("tbSent")),
      sent_(new SentModel(this)),
      chartDays_(std::make_unique<BackgroundRead>(session.context().database, this)) {
    from_ = new QDateEdit(this);
    from_->setObjectName(QStringLiteral("cpSentFrom"));
    to_ = new QDateEdit(this);
    to_->setObjectName(QStringLiteral("cpSentTo"));
    for (QDateEdit* d : {from_, to_}) {
        d->setCalendarPopup(true);
        d->setDisplayFormat(QLocale::system().dateFormat(QLocale::ShortFormat));
    }
    const QDate now = today(session_);
    // Today is one of the 30 days, so the range starts 29 days back: on 30 March it starts on 1
    // March.
    from_->setDate(now.addDays(1 - kDaysShown));
    to_->setDate(now);
    status_ = new QComboBox(this);
    status_->setObjectName(QStringLiteral("cpSentStatus"));
    // Index 0 stands for no filter here and in the schedule box; rangeFilter tests for an index
    // above 0, so this entry must stay first.
    status_->addItem(QStringLiteral("(all)"));
    status_->addItems(kSentStatuses);
    schedule_ = new QComboBox(this);
    schedule_->setObjectName(QStringLiteral("cpSentSchedule"));
    schedule_->addItem(QStringLiteral("(all)"));
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("sentSearch"));
    search_->setPlaceholderText(QStringLiteral("name or number"));

    auto* filters = new QGridLayout;
    filters->setHorizontalSpacing(6);
    filters->setVerticalSpacing(1);
    const std::pair<QWidget*, QString> fields[] = {{from_, QStringLiteral("Fro&m")},
                                                   {to_, QStringLiteral("T&o")},
                                                   {status_, QStringLiteral("S&tatus")},
                                                   {schedule_, QStringLiteral("Sc&hedule")},
                                                   {search_, QStringLiteral("Sea&rch")}};
    int column = 0;
    for (const auto& [field, caption] : fields) {
        filters->addWidget(captionFor(field, caption, this), 0, column);
        filters->addWidget(field, 1, column++);
    }
    filters->setColumnStretch(3, 1);
    filters->setColumnStretch(4, 1);

    auto* totals = new QLabel(this);
    totals->setObjectName(QStringLiteral("dayTotals"));
    totals->setWordWrap(true);
    // Room for the longest day's totals from the start: the chart keeps its height
    // whichever bar the pointer rests on.
    totals->setMinimumHeight(2 * totals->fontMetrics().lineSpacing());
    chart_ = new SentChart(totals, this);
    chart_->setMinimumHeight(120);

    grid_ = makeGrid(this, QStringLiteral("sentGrid"), sent_, nullptr);
    grid_->setSelectionMode(QAbstractItemView::SingleSelection);
    // Row numbers say nothing here and take the room the status needs at the designed size.
    grid_->verticalHeader()->hide();
    // Widths in the order of the model's columns. The loop below runs to ColumnCount, so a new
    // column needs its entry here as well.
    const int widths[] = {columnWidthFor(*grid_, QStringLiteral("30 Sep 2026 23:59")), 80,
                          columnWidthFor(*grid_, kLongestNumber), 80,
                          columnWidthFor(*grid_, QStringLiteral("delivery pending")), 120,
                          columnWidthFor(*grid_, QStringLiteral("Parts")), 200};
    for (int c = 0; c < SentModel::ColumnCount; ++c) grid_->setColumnWidth(c, widths[c]);
    grid_->horizontalHeader()->setStretchLastSection(true);

    addEmptyNote(grid_, QStringLiteral("sentEmpty"), QStringLiteral("No message matches these filters."));
    // Without a current row the index gives -1, which showRecord turns away.
    bindRowKeys(grid_, [this] { showRecord(grid_->currentIndex().row()); }, nullptr);

    dayFilter_ = new QLabel(this);
    dayFilter_->setObjectName(QStringLiteral("sentDayFilter"));
    dayFilter_->hide();
    chart_->onDayChosen = [this](std::optional<QDate> day) { chooseDay(day); };
    auto* clearDay = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    // Esc lets the day go only while the focus is in this tab or one of its fields.
    clearDay->setContext(Qt::WidgetWithChildrenShortcut);
    connect(clearDay, &QShortcut::activated, this, [this] { chart_->setChosenDay(std::nullopt); });

    bnExport_ = makeButton(this, QStringLiteral("bnExportSent"), QStringLiteral("&Export..."));
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(totals, 1);
    bottom->addWidget(bnExport_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 6);
    layout->setSpacing(4);
    layout->addLayout(filters);
    layout->addWidget(chart_, 2);
    layout->addWidget(dayFilter_);
    layout->addWidget(grid_, 3);
    layout->addLayout(bottom);

    // A new range lets the chosen day go with the rest of the old one.
    connect(from_, &QDateEdit::dateChanged, this, [this] { chooseDay(std::nullopt); });
    connect(to_, &QDateEdit::dateChanged, this, [this] { chooseDay(std::nullopt); });
    connect(status_, &QComboBox::currentIndexChanged, this, [this] { applyFilter(); });
    connect(schedule_, &QComboBox::currentIndexChanged, this, [this] { applyFilter(); });
    connect(search_, &QLineEdit::textChanged, this, [this] { applyFilter(); });
    connect(grid_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& index) { showRecord(index.row()); });
    connect(bnExport_, &QPushButton::clicked, this, &SentTab::exportShown);
}

SentFilter SentTab::filter() const {
    SentFilter f = rangeFilter();
    // Both ends on the same day narrow the range to it; status, schedule and search text still
    // apply.
    if (const auto day = chart_->chosenDay()) f.from = f.to = *day;
    return f;
}

SentFilter SentTab::rangeFilter() const {
    SentFilter f;
    f.from = from_->date();
    f.to = to_->date();
    if (status_->currentIndex() > 0) f.status = status_->currentText();
    // The id comes from the entry's data and not from its name, so two schedules with the same
    // name stay apart.
    if (schedule_->currentIndex() > 0) f.scheduleId = schedule_->currentData().toLongLong();
    f.text = search_->text().trimmed();
    return f;
}

void SentTab::reload() {
    session_.attemptWith([this](db::Connection& connection) {
        // The choice stays on the schedule it was, found again by its key.
        const QVariant chosen = schedule_->currentData();
        // Clearing and filling the box changes its index, and each change would run applyFilter on
        // a half-filled list. One call after the filling does instead.
        const QSignalBlocker quiet(schedule_);
        schedule_->clear();
        schedule_->addItem(QStringLiteral("(all)"));
        for (const auto& [id, name] : HistoryStore(connection).schedules()) schedule_->addItem(name, QVariant::fromValue(id));
        // findData gives -1 for a schedule that is no longer there, and the choice then falls back
        // to "(all)" at 0.
        schedule_->setCurrentIndex(chosen.isValid() ? std::max(0, schedule_->findData(chosen)) : 0);
    });
    // Must be set before the call below, which otherwise returns at once.
    loaded_ = true;
    applyFilter();
}

void SentTab::applyFilter() {
    if (!loaded_) return;   // read when first shown, not while the window is being made
    // The range is taken from the fields here and captured by value, so the background read
    // touches no widget. It returns a second function that carries the counts to the chart.
    chartDays_->request([this, range = rangeFilter()](db::Connection& connection) -> BackgroundRead::Delivery {
        return [this, days = HistoryStore(connection).perDay(range)] { chart_->setDays(days); };
    });
    const SentFilter f = filter();
    // A page starts after the last row of the one before, or at the beginning when there is none.
    // The key is the finishing time with the queue id, so that rows finished at the same moment
    // can be told apart. The filter is captured by value because a later page may be asked for
    // after this method has returned.
    sent_->reset([this, f](const SentRow* last, int limit) {
        std::vector<SentRow> rows;
        const auto after = last ? std::optional<SentPageKey>(SentPageKey{last->finishedAt, last->queueId}) : std::nullopt;
        session_.attemptWith([&](db::Connection& connection) { rows = HistoryStore(connection).page(f, after, limit); });
        return rows;
    });
}

// Reached from the date fields and from the chart. If the chart holds another day, it is given
// this one and calls back here; that second call finds both equal and does the work, so the list
// is read once. When a date field changes and no day was chosen, the first call goes straight on
// to applyFilter.
void SentTab::chooseDay(std::optional<QDate> day) {
    if (chart_->chosenDay() != day) {
        chart_->setChosenDay(day);   // tells this again
        return;
    }
    if (day)
        dayFilter_->setText(QStringLiteral("Only %1 is listed. Click its bar again or press Esc to list every day.")
                                .arg(platform::formatDate(*day, platform::DateStyle::Short)));
    dayFilter_->setVisible(day.has_value());
    applyFilter();
}

void SentTab::showRecord(int row) {
    // Keyboard and double-click both come through here, so the row is checked once for both.
    if (row < 0 || row >= sent_->rowCount()) return;
    session_.boxes().show(session_.window(), {QStringLiteral("Sent message"), SentModel::record(sent_->rowAt(row)),
                                              QMessageBox::Information, QMessageBox::Ok});
}

void SentTab::exportShown() {
    QWidget* window = session_.window();
    // QSaveFile puts the content in place of the target only on commit, so a file already there
    // stays as it was if the export stops before that.
    const std::unique_ptr<QSaveFile> saved = session_.createExportFile();
    if (!saved) return;
    QSaveFile& file = *saved;
    const QString path = file.fileName();
    ExportWriter writer(file);
    bool written = writer.line(sent_->titles());
    const SentFilter f = filter();
    const bool read = session_.attemptWith([&](db::Connection& connection) {
        QStringList values;
        // Goes through the rows the filter finds in the database, not just the pages loaded in the
        // list. After a line that could not be written, the remaining rows are passed over.
        HistoryStore(connection).forEach(f, [&](const SentRow& row) {
            if (!written) return;
            values.clear();
            for (int c = 0; c < SentModel::ColumnCount; ++c) values << sent_->text(row, c);
            written = writer.line(values);
        });
    });
    // The rows written so far would look like a whole export, so they are dropped when the read
    // fails.
    if (!read) {
        file.cancelWriting();
        return;
    }
    // The order matters: finish runs only if every line was written, and commit only if finish
    // succeeded. A failure in any of the three drops the file and shows the failure text.
    if (written && writer.finish() && file.commit())
        session_.boxes().plain(window, kSentExportDone + QFileInfo(path).absoluteFilePath());
    else {
        file.cancelWriting();
        session_.boxes().plain(window, kSentExportFailed);
    }
}

} // namespace halvex::console
