/*
 * Runs the schedule tab: a grid over a paged model, with buttons and a context menu that lead to
 * the same three actions. Adding and editing go through the session's editors, while deleting goes
 * to the store once confirmed; a completed action is followed by a reload through the session. The
 * selection decides whether editing and deleting are enabled. Column widths and button positions
 * are both worked out from the grid's width.
 */
#include "console/schedule_tab.h"

#include "console/editors.h"
#include "console/layout_rules.h"
#include "console/list_models.h"

#include <QPushButton>
#include <QTableView>

namespace halvex::console {

ScheduleTab::ScheduleTab(WindowSession& session)
    : ConsoleTab(session, QStringLiteral("tbSchedule")), schedules_(new ScheduleModel(this)) {
    // The context menu; each item does what the button of the same name does.
    popup_ = new QMenu(this);
    popup_->setObjectName(QStringLiteral("schedulePopup"));
    makeAction(popup_, QStringLiteral("AddSchedule2"), QStringLiteral("&Add Schedule"), this, [this] { addSchedule(); });
    popEdit_ = makeAction(popup_, QStringLiteral("EditSchedule2"), QStringLiteral("&Edit Schedule"), this,
                          [this] { editSchedule(); });
    popDelete_ = makeAction(popup_, QStringLiteral("DeleteSchedule2"), QStringLiteral("&Delete Schedule"), this,
                            [this] { deleteSchedules(); });

    grid_ = makeGrid(this, QStringLiteral("scheduleGrid"), schedules_, popup_);
    grid_->move(16, 17);
    grid_->setTextElideMode(Qt::ElideNone);   // "07:00" fits its narrow column only whole
    bnAdd_ = makeButton(this, QStringLiteral("bnAddSchedule"), QStringLiteral("&Add Schedule"));
    bnEdit_ = makeButton(this, QStringLiteral("bnEditSchedule"), QStringLiteral("&Edit Schedule"));
    bnDelete_ = makeButton(this, QStringLiteral("bnDeleteSchedule"), QStringLiteral("&Delete Schedule"));
    // Nothing is selected at the start, and no selectionChanged signal has come yet to switch
    // these off.
    for (QPushButton* b : {bnEdit_, bnDelete_}) b->setEnabled(false);
    for (QAction* a : {popEdit_, popDelete_}) a->setEnabled(false);

    connect(bnAdd_, &QPushButton::clicked, this, &ScheduleTab::addSchedule);
    connect(bnEdit_, &QPushButton::clicked, this, &ScheduleTab::editSchedule);
    connect(bnDelete_, &QPushButton::clicked, this, &ScheduleTab::deleteSchedules);
    connect(grid_, &QAbstractItemView::doubleClicked, this, &ScheduleTab::editSchedule);
    // Setting another model on the grid would replace its selection model, and this connection
    // would stay with the old one.
    connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ScheduleTab::updateButtons);

    // A reset brings the header's defaults back; the hidden column and the widths of
    // the rules are put back at once.
    keepSelection(grid_);
    bindRowKeys(grid_, [this] { editSchedule(); }, [this] { deleteSchedules(); });
    connect(schedules_, &QAbstractItemModel::modelReset, this, &ScheduleTab::applyColumns);
}

// The grid is resized first because both calls after it read its width. A window of 900 by 600
// gives a grid of 830 by 395.
void ScheduleTab::fitWindow(int w, int h) {
    grid_->resize(w - 70, h - 205);
    applyColumns();
    placeButtons();
}

void ScheduleTab::placeButtons() {
    const ButtonLefts left = buttonLefts(grid_->width());
    bnAdd_->move(left.add, height() - 32);
    bnEdit_->move(left.edit, height() - 32);
    bnDelete_->move(left.remove, height() - 32);
}

void ScheduleTab::applyColumns() {
    grid_->setColumnHidden(ScheduleModel::IdColumn, true);
    const ScheduleWidths s = scheduleColumnWidths(grid_->width());
    // The order must follow the model's columns. Entry 0 stands for the hidden id column and goes
    // unused, as the loop starts at 1.
    const int widths[] = {0, s.name, s.event, s.startDate, s.frequency, s.endDate, s.time, s.message, s.target};
    for (int c = 1; c < ScheduleModel::ColumnCount; ++c) grid_->setColumnWidth(c, widths[c]);
}

// Editing needs exactly one selected row, deleting at least one. Each button and its menu item
// change together.
void ScheduleTab::updateButtons() {
    const int n = selectedCount(grid_);
    bnEdit_->setEnabled(n == 1);
    popEdit_->setEnabled(n == 1);
    bnDelete_->setEnabled(n >= 1);
    popDelete_->setEnabled(n >= 1);
}

void ScheduleTab::reload() {
    schedules_->reset(
        [this](std::optional<Id> after, int limit) {
            // Stays empty when the read fails, so the model then gets an empty page.
            std::vector<ScheduleRow> rows;
            session_.attempt([&](ConsoleStore& store) { rows = store.schedulePage(after, limit); });
            return rows;
        },
        schedules_->rowCount());
}

void ScheduleTab::addSchedule() {
    // The new schedule has the largest key and so comes last, perhaps past the rows
    // read: the pages up to it are read, and it is selected and shown.
    std::optional<Id> before;
    // Read before the editor opens, to tell a new schedule from a cancelled edit. If the last key
    // was 41 and is 42 afterwards, 42 is picked as the new one; if it is still 41, or this read
    // failed, no row is.
    session_.attempt([&](ConsoleStore& store) { before = store.lastScheduleId(); });
    if (Editors* editors = session_.editors()) editors->editSchedule(std::nullopt);
    session_.reloadSchedules();
    std::optional<Id> added;
    session_.attempt([&](ConsoleStore& store) {
        const Id last = store.lastScheduleId();
        if (before && last > *before && schedules_->readUpTo(last)) added = last;
    });
    // The step passed is empty because the reload has already run above.
    if (added) selectSaved(grid_, [this](int r) { return schedules_->idAt(r); }, added, [] {});
}

void ScheduleTab::editSchedule() {
    // Double clicks and the row keys come here without passing the button's enabled state.
    if (selectedCount(grid_) != 1) return;
    // The key is taken before the edit and the reload, since row numbers may shift when the list
    // is rebuilt.
    const auto id = currentId(grid_, [this](int r) { return schedules_->idAt(r); });
    selectSaved(grid_, [this](int r) { return schedules_->idAt(r); }, id, [&] {
        if (id && session_.editors()) session_.editors()->editSchedule(*id);
        session_.reloadSchedules();
    });
}

void ScheduleTab::deleteSchedules() {
    const auto ids = selectedIds(grid_, [this](int r) { return schedules_->idAt(r); });
    if (ids.empty() || !session_.confirmDelete()) return;
    std::vector<DeletionFailure> failures;
    // A failed call ends here without a reload; schedules that could not be deleted are listed in
    // failures instead.
    if (!session_.attempt([&](ConsoleStore& store) { failures = store.deleteSchedules(ids); })) return;
    // Reported before the reload, while the model still holds the rows from which the names are
    // looked up.
    session_.reportFailures(failures, [this](Id id) {
        return nameIn(schedules_->rows(), id, QStringLiteral("Schedule"), [](const ScheduleRow& r) { return r.name; });
    });
    session_.reloadSchedules();
}

} // namespace halvex::console
