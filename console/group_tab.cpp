/*
 * Shows the groups in a grid with their member counts, and above it the number of users and of
 * those without a group. Group rows are read in pages through the session, while the slower counts
 * run as background reads whose deliveries fill in the model and the labels later. Being shown
 * starts both counts, and further rows arriving in the grid start the member count again while it
 * is wanted. Editing, membership and deletion work on the grid's selection or current row and end
 * by refreshing the session's lists.
 */
#include "console/group_tab.h"

#include "console/editors.h"
#include "console/layout_rules.h"
#include "console/list_models.h"

#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTableView>

#include <algorithm>

namespace halvex::console {

// The totals and the member counts have a background read each, so either can be requested, or be
// busy, without regard to the other.
GroupTab::GroupTab(WindowSession& session, std::function<void(const QString&)> showMembers)
    : ConsoleTab(session, QStringLiteral("tbGroup")),
      showMembers_(std::move(showMembers)),
      groups_(new GroupModel(this)),
      totals_(std::make_unique<BackgroundRead>(session.context().database, this)),
      memberCounts_(std::make_unique<BackgroundRead>(session.context().database, this)) {
    popup_ = new QMenu(this);
    popup_->setObjectName(QStringLiteral("groupPopup"));
    makeAction(popup_, QStringLiteral("AddGroup2"), QStringLiteral("&Add Group"), this, [this] { addGroup(); });
    popEdit_ = makeAction(popup_, QStringLiteral("EditGroup2"), QStringLiteral("&Edit Group"), this, [this] { editGroup(); });
    popDelete_ =
        makeAction(popup_, QStringLiteral("DeleteGroup2"), QStringLiteral("Delete Group"), this, [this] { deleteGroups(); });
    mnAddMembers_ = popup_->addMenu(QStringLiteral("Add &Member to Group"));
    mnAddMembers_->setObjectName(QStringLiteral("mnAddMembers"));
    makeAction(mnAddMembers_, QStringLiteral("AssignExistingMembers1"), QStringLiteral("A&ssign Existing Member"), this,
               [this] { assignMembers(); });
    makeAction(mnAddMembers_, QStringLiteral("AddNewMember1"), QStringLiteral("Add &New Member"), this,
               [this] { addNewMember(); });
    mnViewMembers_ = makeAction(popup_, QStringLiteral("mnViewMembers"), QStringLiteral("&View Members"), this,
                                [this] { viewMembers(); });

    addMemberPopup_ = new QMenu(this);
    addMemberPopup_->setObjectName(QStringLiteral("addMemberPopup"));
    makeAction(addMemberPopup_, QStringLiteral("ViewMembers1"), QStringLiteral("&View Members"), this,
               [this] { viewMembers(); });
    makeAction(addMemberPopup_, QStringLiteral("AssignMembers1"), QStringLiteral("A&ssign Members"), this,
               [this] { assignMembers(); });
    makeAction(addMemberPopup_, QStringLiteral("AddNewMember2"), QStringLiteral("Add &New Member"), this,
               [this] { addNewMember(); });

    makeLabel(this, QStringLiteral("Label3"), QStringLiteral("Total number of users:"), 120, 16);
    totalUsers_ = makeLabel(this, QStringLiteral("totalUsers"), QStringLiteral("totalUsers"), 272, 16);
    QLabel* label4 = makeLabel(this, QStringLiteral("Label4"), QStringLiteral("Users with no group assigned:"), 120, 32);
    unassigned_ = makeLabel(this, QStringLiteral("unassigned"), QStringLiteral("unassigned"), 272, 32);
    // The counts stand right of their captions even where this desktop's font is wider.
    const int countsLeft = std::max(272, label4->geometry().right() + 8);
    totalUsers_->move(countsLeft, 16);
    unassigned_->move(countsLeft, 32);

    grid_ = makeGrid(this, QStringLiteral("groupGrid"), groups_, popup_);
    grid_->move(16, 64);
    // Fixed sections cannot be dragged by the operator; their widths change only through code such
    // as applyColumns().
    grid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    bnAddMembers_ = makeButton(this, QStringLiteral("bnAddMembers"), QStringLiteral("&Member"));
    bnAdd_ = makeButton(this, QStringLiteral("bnAddGroup"), QStringLiteral("&Add Group"));
    bnEdit_ = makeButton(this, QStringLiteral("bnEditGroup"), QStringLiteral("&Edit Group"));
    bnDelete_ = makeButton(this, QStringLiteral("bnDeleteGroup"), QStringLiteral("&Delete Group"));
    bnAddMembers_->installEventFilter(this);
    for (QPushButton* b : {bnAddMembers_, bnEdit_, bnDelete_}) b->setEnabled(false);
    for (QAction* a : {popEdit_, popDelete_, mnViewMembers_}) a->setEnabled(false);
    mnAddMembers_->setEnabled(false);

    connect(bnAdd_, &QPushButton::clicked, this, &GroupTab::addGroup);
    connect(bnEdit_, &QPushButton::clicked, this, &GroupTab::editGroup);
    connect(bnDelete_, &QPushButton::clicked, this, &GroupTab::deleteGroups);
    // Mouse presses and typed keys are consumed by eventFilter() before they become clicks. This
    // serves clicks that come another way, such as the button's Alt shortcut, and leaves a menu
    // that is already open alone.
    connect(bnAddMembers_, &QPushButton::clicked, this, [this] {
        if (!addMemberPopup_->isVisible()) popupMemberMenu({15, 15});
    });
    connect(grid_, &QAbstractItemView::doubleClicked, this, &GroupTab::editGroup);
    connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &GroupTab::updateButtons);
    keepSelection(grid_);
    bindRowKeys(grid_, [this] { editGroup(); }, [this] { deleteGroups(); });
    connect(groups_, &QAbstractItemModel::modelReset, this, &GroupTab::applyColumns);
    connect(groups_, &QAbstractItemModel::rowsInserted, this, [this] {
        if (countMembers_) countMembers();   // a page more read as the grid scrolled
    });
}

// The grid's new width must be in place before the columns and buttons are laid out from it. A
// window of 800 by 600 gives a grid of 730 by 350.
void GroupTab::fitWindow(int w, int h) {
    grid_->resize(w - 70, h - 250);
    applyColumns();
    placeButtons();
}

void GroupTab::placeButtons() {
    const ButtonLefts left = buttonLefts(grid_->width());
    bnAddMembers_->move(left.member, height() - 32);
    bnAdd_->move(left.add, height() - 32);
    bnEdit_->move(left.edit, height() - 32);
    bnDelete_->move(left.remove, height() - 32);
}

void GroupTab::applyColumns() {
    grid_->setColumnHidden(GroupModel::IdColumn, true);
    // The count's caption is wider than its designed 86 pixels in some fonts: it is
    // shown whole, and the name gives up what it takes.
    const int count = std::max(86, grid_->horizontalHeader()->sectionSizeHint(GroupModel::MemberCount));
    // With a caption needing 110 pixels, the name column loses 24, so the two columns together
    // stay as wide as with the designed 86.
    grid_->setColumnWidth(GroupModel::Name, groupNameWidth(grid_->width()) - (count - 86));
    grid_->setColumnWidth(GroupModel::MemberCount, count);
}

// Editing and the member commands need exactly one selected group, deletion takes several. Adding
// needs no selection, so its button and action are left alone.
void GroupTab::updateButtons() {
    const int n = selectedCount(grid_);
    for (QWidget* w : std::initializer_list<QWidget*>{bnEdit_, bnAddMembers_}) w->setEnabled(n == 1);
    popEdit_->setEnabled(n == 1);
    mnAddMembers_->setEnabled(n == 1);
    mnViewMembers_->setEnabled(n == 1);
    bnDelete_->setEnabled(n >= 1);
    popDelete_->setEnabled(n >= 1);
}

// Opens the member menu on the press itself rather than on release. Returning true keeps the event
// from the button, so no click follows. Keys that produce no text, such as the arrows, go on to
// the base class, as does everything while the button is disabled.
bool GroupTab::eventFilter(QObject* watched, QEvent* event) {
    if (watched == bnAddMembers_ && bnAddMembers_->isEnabled()) {
        if (event->type() == QEvent::MouseButtonPress) {
            popupMemberMenu(static_cast<QMouseEvent*>(event)->position().toPoint());
            return true;
        }
        if (event->type() == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->text().isEmpty()) {
            popupMemberMenu({15, 15});
            return true;
        }
    }
    return ConsoleTab::eventFilter(watched, event);
}

// The offset is in the button's own coordinates, and the menu opens 20 pixels below it: {15, 15}
// becomes (15, 35) before mapping to the screen. The call returns at once, without waiting for a
// choice.
void GroupTab::popupMemberMenu(QPoint offset) {
    addMemberPopup_->popup(bnAddMembers_->mapToGlobal(QPoint(offset.x(), offset.y() + 20)));
}

void GroupTab::reload(bool memberCounts) {
    // Stored before the reset so that rows inserted from then on follow the new setting.
    countMembers_ = memberCounts;
    groups_->reset(
        [this](std::optional<Id> after, int limit) {
            // If the read fails, the rows stay empty and the model is given an empty page.
            std::vector<GroupRow> rows;
            session_.attempt([&](ConsoleStore& store) { rows = store.groupPage(false, after, limit); });
            return rows;
        },
        groups_->rowCount());
    if (memberCounts) countMembers();
}

// Counts for the id range from the first loaded row to the last, so the rows must be in ascending
// id order. The range is captured by value, and the delivery passes it on with the counts, because
// more rows may have been loaded by the time they arrive.
void GroupTab::countMembers() {
    const auto& rows = groups_->rows();
    if (rows.empty()) return;
    const Id first = rows.front().id, last = rows.back().id;
    memberCounts_->request([this, first, last](db::Connection& connection) -> BackgroundRead::Delivery {
        // The query sits in the capture, so it runs while this request holds the connection; the
        // delivery it returns merely hands the finished counts to the model.
        return [this, first, last, counts = ConsoleStore(connection).memberCounts(first, last)] {
            groups_->setMemberCounts(counts, first, last);
        };
    });
}

// Detects a new group by comparing the highest id before and after the editor, whose own result is
// not used. If it was 41 and is now 42, group 42 is selected; if it is still 41, nothing was added
// and the selection is left as it is. When the first read fails there is nothing to compare with,
// so no row is selected.
void GroupTab::addGroup() {
    // The new group comes last, perhaps past the rows read: read up to it and shown.
    std::optional<Id> before;
    session_.attempt([&](ConsoleStore& store) { before = store.lastGroupId(); });
    if (Editors* editors = session_.editors()) editors->editGroup(std::nullopt);
    session_.refreshLists();
    std::optional<Id> added;
    // This has to follow the refresh, since it extends the refreshed rows until they include the
    // new group.
    session_.attempt([&](ConsoleStore& store) {
        const Id last = store.lastGroupId();
        if (before && last > *before && groups_->readUpTo(last)) added = last;
    });
    if (added) selectSaved(grid_, [this](int r) { return groups_->idAt(r); }, added, [] {});
}

void GroupTab::editGroup() {
    if (selectedCount(grid_) != 1) return;
    const auto id = currentId(grid_, [this](int r) { return groups_->idAt(r); });
    selectSaved(grid_, [this](int r) { return groups_->idAt(r); }, id, [&] {
        if (id && session_.editors()) session_.editors()->editGroup(*id);
        session_.refreshLists();
    });
}

// Works on the current row without checking the selection count; the menus leading here are
// available only while one group is selected. The lists are refreshed whatever the dialog did.
void GroupTab::assignMembers() {
    const auto id = currentId(grid_, [this](int r) { return groups_->idAt(r); });
    if (id && session_.editors()) session_.editors()->assignMembers(*id);
    session_.refreshLists();
}

void GroupTab::addNewMember() {
    const auto id = currentId(grid_, [this](int r) { return groups_->idAt(r); });
    if (id && session_.editors()) session_.editors()->addMember(*id);
    session_.refreshLists();
}

void GroupTab::viewMembers() {
    const QModelIndex current = grid_->currentIndex();
    if (!current.isValid()) return;
    // The members are looked up by the group's name, not its id. The grid's row number is used
    // directly as an index into the model's rows, so the two must stay in the same order.
    showMembers_(groups_->rows().at(std::size_t(current.row())).name);
}

// Nothing is asked when no row is selected, and a failed attempt leaves the lists untouched.
// Groups that could not be deleted are named from the rows still loaded, hence the report before
// the refresh. The schedules are reloaded as well.
void GroupTab::deleteGroups() {
    const auto ids = selectedIds(grid_, [this](int r) { return groups_->idAt(r); });
    if (ids.empty() || !session_.confirmDelete()) return;
    std::vector<DeletionFailure> failures;
    if (!session_.attempt([&](ConsoleStore& store) { failures = store.deleteGroups(ids); })) return;
    session_.reportFailures(failures, [this](Id id) {
        return nameIn(groups_->rows(), id, QStringLiteral("Group"), [](const GroupRow& r) { return r.name; });
    });
    session_.refreshLists();
    session_.reloadSchedules();
}

void GroupTab::shown() {
    reload(true);
    showTotals();
}

void GroupTab::showTotals() {
    // The last figures may be wrong by now; the labels say they are being counted.
    for (QLabel* figure : {totalUsers_, unassigned_}) {
        figure->setText(QStringLiteral("counting..."));
        figure->adjustSize();
    }
    totals_->request([this](db::Connection& connection) -> BackgroundRead::Delivery {
        // Counted by the server: the Users tab holds only the pages it has shown.
        ConsoleStore store(connection);
        const std::int64_t total = store.userCount();
        // Derived rather than queried: 120 users of whom 95 are assigned leave 25 without a group.
        const std::int64_t unassigned = total - store.assignedUserCount();
        // Both figures are copied into the delivery, which therefore needs neither the store nor
        // the connection when it updates the labels.
        return [this, total, unassigned] {
            totalUsers_->setText(QString::number(total));
            totalUsers_->adjustSize();
            unassigned_->setText(QString::number(unassigned));
            unassigned_->adjustSize();
        };
    });
}

} // namespace halvex::console
