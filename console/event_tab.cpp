/*
 * Shows the events in a grid and lets the operator add, edit or delete them from buttons, a popup
 * menu or the rows themselves. Adding and editing go through the session's editors, deletion goes
 * through the store, and the session's lists are refreshed afterwards. The user model is shared
 * with the window: a newly saved event gains a column there and a deleted one loses its column, in
 * both cases before that refresh.
 */
#include "console/event_tab.h"

#include "console/editors.h"
#include "console/layout_rules.h"
#include "console/list_models.h"

#include <QPushButton>
#include <QTableView>

#include <algorithm>

namespace halvex::console {

EventTab::EventTab(WindowSession& session, UserModel& users)
    : ConsoleTab(session, QStringLiteral("Setup")), users_(users), events_(new EventModel(this)) {
    popup_ = new QMenu(this);
    popup_->setObjectName(QStringLiteral("eventPopup"));
    popAdd_ = makeAction(popup_, QStringLiteral("AddEvent2"), QStringLiteral("&Add Event"), this, [this] { addEvent(); });
    popEdit_ = makeAction(popup_, QStringLiteral("EditEvent2"), QStringLiteral("&Edit Event"), this, [this] { editEvent(); });
    popDelete_ = makeAction(popup_, QStringLiteral("DeleteEvent2"), QStringLiteral("&Delete Event"), this,
                            [this] { deleteEvents(); });

    grid_ = makeGrid(this, QStringLiteral("eventGrid"), events_, popup_);
    grid_->move(16, 25);
    bnAdd_ = makeButton(this, QStringLiteral("bnAddEvent"), QStringLiteral("&Add Event"));
    bnEdit_ = makeButton(this, QStringLiteral("bnEditEvent"), QStringLiteral("&Edit Event"));
    bnDelete_ = makeButton(this, QStringLiteral("bnDeleteEvent"), QStringLiteral("&Delete Event"));
    for (QPushButton* b : {bnEdit_, bnDelete_}) b->setEnabled(false);
    for (QAction* a : {popEdit_, popDelete_}) a->setEnabled(false);

    connect(bnAdd_, &QPushButton::clicked, this, &EventTab::addEvent);
    connect(bnEdit_, &QPushButton::clicked, this, &EventTab::editEvent);
    connect(bnDelete_, &QPushButton::clicked, this, &EventTab::deleteEvents);
    connect(grid_, &QAbstractItemView::doubleClicked, this, &EventTab::editEvent);
    connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &EventTab::updateButtons);
    keepSelection(grid_);
    bindRowKeys(grid_, [this] { editEvent(); }, [this] { deleteEvents(); });
    connect(events_, &QAbstractItemModel::modelReset, this, &EventTab::applyColumns);
}

// The grid is sized first because the column widths and the button positions are both worked out
// from its width. A window of 800 by 600 gives a grid of 730 by 395.
void EventTab::fitWindow(int w, int h) {
    grid_->resize(w - 70, h - 205);
    applyColumns();
    placeButtons();
}

void EventTab::placeButtons() {
    const ButtonLefts left = buttonLefts(grid_->width());
    bnAdd_->move(left.add, height() - 32);
    bnEdit_->move(left.edit, height() - 32);
    bnDelete_->move(left.remove, height() - 32);
}

// Runs after a model reset as well as on resizing, so the hidden columns and the widths are set
// again whatever the reset did to them.
void EventTab::applyColumns() {
    grid_->setColumnHidden(EventModel::IdColumn, true);
    grid_->setColumnHidden(EventModel::TypeColumn, true);
    grid_->setColumnWidth(EventModel::Name, eventNameWidth(grid_->width()));
    grid_->setColumnWidth(EventModel::Occurance, 116);
}

void EventTab::updateButtons() {
    const int n = selectedCount(grid_);
    bnAdd_->setEnabled(n == 1);
    popAdd_->setEnabled(n == 1);
    bnEdit_->setEnabled(n == 1);
    popEdit_->setEnabled(n == 1);
    bnDelete_->setEnabled(n >= 1);
    popDelete_->setEnabled(n >= 1);
}

void EventTab::addEvent() {
    selectSaved(grid_, [this](int r) { return events_->idAt(r); }, std::nullopt, [this] { addEventAndRead(); });
}

void EventTab::addEventAndRead() {
    Editors* editors = session_.editors();
    // Without editors the result counts as Cancel, which also guarantees that the branch below has
    // a pointer it can use.
    const auto result = editors ? editors->editEvent(std::nullopt) : QMessageBox::Cancel;
    if (result == QMessageBox::Yes || result == QMessageBox::Ok) {
        const Id id = editors->lastEventID();
        // The editor hands back just the id, so the event's name for the new column is read from
        // the store.
        const bool read = session_.attempt([&](ConsoleStore& store) {
            for (const EventRow& e : store.events())
                if (e.id == id) users_.addEventColumn(e.id, e.name);
        });
        if (!read) return;   // one failure, one message
    }
    session_.refreshLists();
}

// Double-clicks and row keys arrive here without passing the button's enabled state, so the
// selection is checked again.
void EventTab::editEvent() {
    if (selectedCount(grid_) != 1) return;
    const auto id = currentId(grid_, [this](int r) { return events_->idAt(r); });
    selectSaved(grid_, [this](int r) { return events_->idAt(r); }, id, [&] {
        if (id && session_.editors()) session_.editors()->editEvent(*id);
        session_.refreshLists();
    });
}

void EventTab::deleteEvents() {
    const auto ids = selectedIds(grid_, [this](int r) { return events_->idAt(r); });
    if (ids.empty() || !session_.confirmDelete()) return;
    std::vector<DeletionFailure> failures;
    if (!session_.attempt([&](ConsoleStore& store) { failures = store.deleteEvents(ids); })) return;
    // A column goes only if its event's deletion did not fail: with ids 4, 7 and 9 and a failure
    // for 7, the columns of 4 and 9 are removed.
    for (const Id id : ids) {
        const bool failed =
            std::any_of(failures.begin(), failures.end(), [id](const DeletionFailure& f) { return f.id == id; });
        if (!failed) users_.removeEventColumn(id);
    }
    // The names come from the rows still loaded, so failures are reported before the refresh.
    session_.reportFailures(failures, [this](Id id) {
        return nameIn(events_->rows(), id, QStringLiteral("Event"), [](const EventRow& r) { return r.name; });
    });
    session_.refreshLists();
}

} // namespace halvex::console
