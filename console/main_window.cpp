#include "console/main_window.h"

#include "console/editors.h"
#include "console/layout_rules.h"
#include "console/list_models.h"
#include "console/log_files.h"
#include "console/placement.h"
#include "console/user_export.h"
#include "gui/file_dialogs.h"
#include "gui/message_boxes.h"

#include <QApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileInfo>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QSaveFile>
#include <QSet>
#include <QTabWidget>
#include <QTableView>
#include <QTimer>
#include <QUrl>

#include <algorithm>

namespace halvex::console {

namespace {

const QString kGroupColumn = QStringLiteral("Group");

// Below this many users one scan is quick enough that a second thread is not worth it.
constexpr std::size_t kUsersToSearchInHalves = 20'000;

QLabel* label(QWidget* page, const QString& name, const QString& text, int left, int top) {
    auto* l = new QLabel(text, page);
    l->setObjectName(name);
    l->move(left, top);
    l->adjustSize();
    return l;
}

} // namespace

Tmain::Tmain(MainWindowContext context, QWidget* parent)
    : QMainWindow(parent),
      context_(std::move(context)),
      schedules_(new ScheduleModel(this)),
      groups_(new GroupModel(this)),
      users_(new UserModel(this)),
      events_(new EventModel(this)),
      logLines_(new LogLinesModel(this)) {
    setObjectName(QStringLiteral("main"));
    setWindowTitle(QStringLiteral("Halvex Mirelon (Demo)"));
    setGeometry(190, 67, 608, 527);
    // The designed sizes of buttons and columns were made for a small dialog font.
    QFont small = font();
    small.setPixelSize(11);
    setFont(small);
    context_.placement.load(*this, QStringLiteral("main"));

    buildMenus();
    buildTabs();
    listsOpen_ = openLists();
    applyLayout();
}

Tmain::~Tmain() = default;

// ---- building ------------------------------------------------------------------

QAction* Tmain::makeAction(QMenu* menu, const QString& name, const QString& caption, void (Tmain::*slot)()) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(name);
    connect(action, &QAction::triggered, this, [this, slot] { (this->*slot)(); });
    return action;
}

void Tmain::buildMenus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    file->setObjectName(QStringLiteral("File1"));
    makeAction(file, QStringLiteral("Import1"), QStringLiteral("&Import"), &Tmain::importUsers);
    QMenu* exportMenu = file->addMenu(QStringLiteral("&Export"));
    exportMenu->setObjectName(QStringLiteral("Export1"));
    makeAction(exportMenu, QStringLiteral("ExportUser"), QStringLiteral("User"), &Tmain::exportUsers);
    makeAction(file, QStringLiteral("mnExit"), QStringLiteral("E&xit"), &Tmain::exitAtOnce);

    QMenu* add = menuBar()->addMenu(QStringLiteral("Add"));
    add->setObjectName(QStringLiteral("Add1"));
    makeAction(add, QStringLiteral("AddSchedule1"), QStringLiteral("&Schedule"), &Tmain::addSchedule);
    makeAction(add, QStringLiteral("AddGroup1"), QStringLiteral("&Group"), &Tmain::addGroup);
    makeAction(add, QStringLiteral("AddUser1"), QStringLiteral("&User"), &Tmain::addUser);
    makeAction(add, QStringLiteral("AddEvent1"), QStringLiteral("&Event"), &Tmain::addEvent);

    QMenu* help = menuBar()->addMenu(QStringLiteral("Help"));
    help->setObjectName(QStringLiteral("Help1"));
    makeAction(help, QStringLiteral("Index1"), QStringLiteral("&Topics"), &Tmain::showHelp);
    makeAction(help, QStringLiteral("OnlineSupport1"), QStringLiteral("Online Support "), &Tmain::showSupport);
    makeAction(help, QStringLiteral("About1"), QStringLiteral("&About"), &Tmain::showAbout);

    // The context menus; each item does what the button of the same name does.
    schedulePopup_ = new QMenu(this);
    schedulePopup_->setObjectName(QStringLiteral("schedulePopup"));
    makeAction(schedulePopup_, QStringLiteral("AddSchedule2"), QStringLiteral("&Add Schedule"), &Tmain::addSchedule);
    popEditSchedule_ =
        makeAction(schedulePopup_, QStringLiteral("EditSchedule2"), QStringLiteral("&Edit Schedule"), &Tmain::editSchedule);
    popDeleteSchedule_ = makeAction(schedulePopup_, QStringLiteral("DeleteSchedule2"), QStringLiteral("&Delete Schedule"),
                                    &Tmain::deleteSchedules);

    groupPopup_ = new QMenu(this);
    groupPopup_->setObjectName(QStringLiteral("groupPopup"));
    makeAction(groupPopup_, QStringLiteral("AddGroup2"), QStringLiteral("&Add Group"), &Tmain::addGroup);
    popEditGroup_ = makeAction(groupPopup_, QStringLiteral("EditGroup2"), QStringLiteral("&Edit Group"), &Tmain::editGroup);
    popDeleteGroup_ =
        makeAction(groupPopup_, QStringLiteral("DeleteGroup2"), QStringLiteral("Delete Group"), &Tmain::deleteGroups);
    mnAddMembers_ = groupPopup_->addMenu(QStringLiteral("Add &Member to Group"));
    mnAddMembers_->setObjectName(QStringLiteral("mnAddMembers"));
    makeAction(mnAddMembers_, QStringLiteral("AssignExistingMembers1"), QStringLiteral("A&ssign Existing Member"),
               &Tmain::assignMembers);
    makeAction(mnAddMembers_, QStringLiteral("AddNewMember1"), QStringLiteral("Add &New Member"), &Tmain::addNewMember);
    mnViewMembers_ =
        makeAction(groupPopup_, QStringLiteral("mnViewMembers"), QStringLiteral("&View Members"), &Tmain::viewMembers);

    userPopup_ = new QMenu(this);
    userPopup_->setObjectName(QStringLiteral("userPopup"));
    makeAction(userPopup_, QStringLiteral("AddUser2"), QStringLiteral("&Add User"), &Tmain::addUser);
    popEditUser_ = makeAction(userPopup_, QStringLiteral("EditUser2"), QStringLiteral("&Edit User"), &Tmain::editUser);
    popDeleteUser_ =
        makeAction(userPopup_, QStringLiteral("DeleteUser2"), QStringLiteral("&Delete User"), &Tmain::deleteUsers);

    eventPopup_ = new QMenu(this);
    eventPopup_->setObjectName(QStringLiteral("eventPopup"));
    popAddEvent_ = makeAction(eventPopup_, QStringLiteral("AddEvent2"), QStringLiteral("&Add Event"), &Tmain::addEvent);
    popEditEvent_ = makeAction(eventPopup_, QStringLiteral("EditEvent2"), QStringLiteral("&Edit Event"), &Tmain::editEvent);
    popDeleteEvent_ =
        makeAction(eventPopup_, QStringLiteral("DeleteEvent2"), QStringLiteral("&Delete Event"), &Tmain::deleteEvents);

    addMemberPopup_ = new QMenu(this);
    addMemberPopup_->setObjectName(QStringLiteral("addMemberPopup"));
    makeAction(addMemberPopup_, QStringLiteral("ViewMembers1"), QStringLiteral("&View Members"), &Tmain::viewMembers);
    makeAction(addMemberPopup_, QStringLiteral("AssignMembers1"), QStringLiteral("A&ssign Members"),
               &Tmain::assignMembers);
    makeAction(addMemberPopup_, QStringLiteral("AddNewMember2"), QStringLiteral("Add &New Member"),
               &Tmain::addNewMember);

    for (QAction* a : {popEditSchedule_, popDeleteSchedule_, popEditGroup_, popDeleteGroup_, mnViewMembers_,
                       popEditUser_, popDeleteUser_, popEditEvent_, popDeleteEvent_})
        a->setEnabled(false);
    mnAddMembers_->setEnabled(false);
}

QTableView* Tmain::makeGrid(QWidget* page, const QString& name, QAbstractItemModel* model, QMenu* popup) {
    auto* grid = new QTableView(page);
    grid->setObjectName(name);
    grid->setModel(model);
    grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    grid->setSelectionMode(QAbstractItemView::ExtendedSelection);
    grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    grid->verticalHeader()->setDefaultSectionSize(grid->fontMetrics().height() + 4);
    grid->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    grid->horizontalHeader()->setHighlightSections(false);
    grid->horizontalHeader()->setCursor(Qt::PointingHandCursor);   // a hand over the title row only
    grid->setWordWrap(false);
    // The designed column widths leave no room for the style's wide cell margins.
    grid->setStyleSheet(QStringLiteral("QTableView::item { padding: 0px 1px; }"));
    grid->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(grid, &QWidget::customContextMenuRequested, this,
            [grid, popup](const QPoint& at) { popup->popup(grid->viewport()->mapToGlobal(at)); });
    return grid;
}

QPushButton* Tmain::makeButton(QWidget* page, const QString& name, const QString& caption) {
    auto* button = new QPushButton(caption, page);
    button->setObjectName(name);
    button->resize(90, 25);
    return button;
}

void Tmain::buildTabs() {
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("central"));
    setCentralWidget(central);
    tabs_ = new QTabWidget(central);
    tabs_->setObjectName(QStringLiteral("PageControl1"));
    tabs_->move(8, 8);

    auto page = [&](const QString& name, const QString& caption) {
        auto* p = new QWidget;
        p->setObjectName(name);
        tabs_->addTab(p, caption);
        p->installEventFilter(this);   // buttons follow the page's height
        return p;
    };
    tbSchedule_ = page(QStringLiteral("tbSchedule"), QStringLiteral("&Schedule"));
    tbGroup_ = page(QStringLiteral("tbGroup"), QStringLiteral("&Groups"));
    tbUser_ = page(QStringLiteral("tbUser"), QStringLiteral("&Users"));
    tbEvent_ = page(QStringLiteral("Setup"), QStringLiteral("E&vent"));
    tbLogs_ = page(QStringLiteral("tbLogs"), QStringLiteral("&Logs"));

    // Schedule tab.
    scheduleGrid_ = makeGrid(tbSchedule_, QStringLiteral("scheduleGrid"), schedules_, schedulePopup_);
    scheduleGrid_->move(16, 17);
    scheduleGrid_->setTextElideMode(Qt::ElideNone);   // "07:00" fits its narrow column only whole
    bnAddSchedule_ = makeButton(tbSchedule_, QStringLiteral("bnAddSchedule"), QStringLiteral("&Add Schedule"));
    bnEditSchedule_ = makeButton(tbSchedule_, QStringLiteral("bnEditSchedule"), QStringLiteral("&Edit Schedule"));
    bnDeleteSchedule_ = makeButton(tbSchedule_, QStringLiteral("bnDeleteSchedule"), QStringLiteral("&Delete Schedule"));

    // Groups tab.
    label(tbGroup_, QStringLiteral("Label3"), QStringLiteral("Total number of users:"), 120, 16);
    totalUsers_ = label(tbGroup_, QStringLiteral("totalUsers"), QStringLiteral("totalUsers"), 272, 16);
    label(tbGroup_, QStringLiteral("Label4"), QStringLiteral("Users with no group assigned:"), 120, 32);
    unassigned_ = label(tbGroup_, QStringLiteral("unassigned"), QStringLiteral("unassigned"), 272, 32);
    // The counts stand right of their captions even where this desktop's font is wider.
    const int countsLeft = std::max(272, tbGroup_->findChild<QLabel*>(QStringLiteral("Label4"))->geometry().right() + 8);
    totalUsers_->move(countsLeft, 16);
    unassigned_->move(countsLeft, 32);
    groupGrid_ = makeGrid(tbGroup_, QStringLiteral("groupGrid"), groups_, groupPopup_);
    groupGrid_->move(16, 64);
    groupGrid_->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    bnAddMembers_ = makeButton(tbGroup_, QStringLiteral("bnAddMembers"), QStringLiteral("&Member"));
    bnAddGroup_ = makeButton(tbGroup_, QStringLiteral("bnAddGroup"), QStringLiteral("&Add Group"));
    bnEditGroup_ = makeButton(tbGroup_, QStringLiteral("bnEditGroup"), QStringLiteral("&Edit Group"));
    bnDeleteGroup_ = makeButton(tbGroup_, QStringLiteral("bnDeleteGroup"), QStringLiteral("&Delete Group"));
    bnAddMembers_->installEventFilter(this);

    // Users tab.
    auto* columnLabel = label(tbUser_, QStringLiteral("Label1"), QStringLiteral("Search &Column"), 16, 8);
    searchCol_ = new QComboBox(tbUser_);
    searchCol_->setObjectName(QStringLiteral("searchCol"));
    searchCol_->addItems({QStringLiteral("First Name"), QStringLiteral("Last Name"), QStringLiteral("Company"),
                          kGroupColumn});
    searchCol_->setGeometry(16, 24, 145, 21);
    columnLabel->setBuddy(searchCol_);
    auto* valueLabel = label(tbUser_, QStringLiteral("Label2"), QStringLiteral("Search Valu&e"), 176, 8);
    searchValue_ = new QLineEdit(tbUser_);
    searchValue_->setObjectName(QStringLiteral("searchValue"));
    searchValue_->setGeometry(176, 24, 121, 21);
    valueLabel->setBuddy(searchValue_);
    connect(searchValue_, &QLineEdit::textChanged, this, [this] { runSearch(); });
    userGrid_ = makeGrid(tbUser_, QStringLiteral("userGrid"), users_, userPopup_);
    userGrid_->move(16, 64);
    bnAddUser_ = makeButton(tbUser_, QStringLiteral("bnAddUser"), QStringLiteral("&Add User"));
    bnEditUser_ = makeButton(tbUser_, QStringLiteral("bnEditUser"), QStringLiteral("&Edit User"));
    bnDeleteUser_ = makeButton(tbUser_, QStringLiteral("bnDeleteUser"), QStringLiteral("&Delete User"));

    // Event tab.
    eventGrid_ = makeGrid(tbEvent_, QStringLiteral("eventGrid"), events_, eventPopup_);
    eventGrid_->move(16, 25);
    bnAddEvent_ = makeButton(tbEvent_, QStringLiteral("bnAddEvent"), QStringLiteral("&Add Event"));
    bnEditEvent_ = makeButton(tbEvent_, QStringLiteral("bnEditEvent"), QStringLiteral("&Edit Event"));
    bnDeleteEvent_ = makeButton(tbEvent_, QStringLiteral("bnDeleteEvent"), QStringLiteral("&Delete Event"));

    // Logs tab.
    auto* fileLabel = label(tbLogs_, QStringLiteral("Label5"), QStringLiteral("&Log File"), 16, 8);
    fileList_ = new QComboBox(tbLogs_);
    fileList_->setObjectName(QStringLiteral("FileList"));
    fileList_->setGeometry(16, 24, 145, 21);
    fileList_->installEventFilter(this);
    fileLabel->setBuddy(fileList_);
    connect(fileList_, &QComboBox::activated, this, &Tmain::showLog);
    logContent_ = new QListView(tbLogs_);
    logContent_->setObjectName(QStringLiteral("LogContent"));
    logContent_->setModel(logLines_);
    logContent_->setUniformItemSizes(true);
    logContent_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    logContent_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    logContent_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logContent_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logContent_->move(16, 64);

    bnExit_ = new QPushButton(QStringLiteral("E&xit"), central);
    bnExit_->setObjectName(QStringLiteral("bnExit"));
    bnExit_->resize(75, 25);
    connect(bnExit_, &QPushButton::clicked, this, &QWidget::close);

    for (QPushButton* b : {bnEditSchedule_, bnDeleteSchedule_, bnAddMembers_, bnEditGroup_, bnDeleteGroup_,
                           bnEditUser_, bnDeleteUser_, bnEditEvent_, bnDeleteEvent_})
        b->setEnabled(false);

    connect(bnAddSchedule_, &QPushButton::clicked, this, &Tmain::addSchedule);
    connect(bnEditSchedule_, &QPushButton::clicked, this, &Tmain::editSchedule);
    connect(bnDeleteSchedule_, &QPushButton::clicked, this, &Tmain::deleteSchedules);
    connect(bnAddGroup_, &QPushButton::clicked, this, &Tmain::addGroup);
    connect(bnEditGroup_, &QPushButton::clicked, this, &Tmain::editGroup);
    connect(bnDeleteGroup_, &QPushButton::clicked, this, &Tmain::deleteGroups);
    connect(bnAddMembers_, &QPushButton::clicked, this, [this] {
        if (!addMemberPopup_->isVisible()) popupMemberMenu({15, 15});
    });
    connect(bnAddUser_, &QPushButton::clicked, this, &Tmain::addUser);
    connect(bnEditUser_, &QPushButton::clicked, this, &Tmain::editUser);
    connect(bnDeleteUser_, &QPushButton::clicked, this, &Tmain::deleteUsers);
    connect(bnAddEvent_, &QPushButton::clicked, this, &Tmain::addEvent);
    connect(bnEditEvent_, &QPushButton::clicked, this, &Tmain::editEvent);
    connect(bnDeleteEvent_, &QPushButton::clicked, this, &Tmain::deleteEvents);

    connect(scheduleGrid_, &QAbstractItemView::doubleClicked, this, &Tmain::editSchedule);
    connect(groupGrid_, &QAbstractItemView::doubleClicked, this, &Tmain::editGroup);
    connect(userGrid_, &QAbstractItemView::doubleClicked, this, &Tmain::editUser);
    connect(eventGrid_, &QAbstractItemView::doubleClicked, this, &Tmain::editEvent);
    connect(scheduleGrid_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &Tmain::updateScheduleButtons);
    connect(groupGrid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &Tmain::updateGroupButtons);
    connect(userGrid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &Tmain::updateUserButtons);
    connect(eventGrid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &Tmain::updateEventButtons);

    // A reset brings the header's defaults back; the hidden columns and the widths
    // of the rules are put back at once.
    for (QTableView* grid : {scheduleGrid_, groupGrid_, userGrid_, eventGrid_}) keepSelection(grid);
    for (QAbstractItemModel* m : std::initializer_list<QAbstractItemModel*>{schedules_, groups_, users_, events_}) {
        connect(m, &QAbstractItemModel::modelReset, this, &Tmain::applyColumns);
        connect(m, &QAbstractItemModel::columnsInserted, this, &Tmain::applyColumns);
        connect(m, &QAbstractItemModel::columnsRemoved, this, &Tmain::applyColumns);
    }
    connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
        if (tabs_->widget(index) == tbGroup_) showGroupTotals();
    });
    tabs_->setCurrentWidget(tbSchedule_);
}

// A re-read list keeps the rows the operator had selected, found again by their key
// (column 0), so that a dialog or a deletion does not lose the place in a long list.
void Tmain::keepSelection(QTableView* grid) {
    auto kept = std::make_shared<std::pair<QSet<QString>, QString>>();
    QAbstractItemModel* model = grid->model();
    connect(model, &QAbstractItemModel::modelAboutToBeReset, this, [grid, model, kept] {
        kept->first.clear();
        for (const QModelIndex& index : grid->selectionModel()->selectedRows(0))
            kept->first.insert(index.data().toString());
        const QModelIndex current = grid->currentIndex();
        kept->second = current.isValid() ? model->index(current.row(), 0).data().toString() : QString();
    });
    connect(model, &QAbstractItemModel::modelReset, this, [grid, model, kept] {
        if (kept->first.isEmpty() && kept->second.isEmpty()) return;
        QItemSelection selection;
        QModelIndex current;
        const int rows = model->rowCount();
        const int lastColumn = model->columnCount() - 1;
        for (int r = 0; r < rows; ++r) {
            const QString id = model->index(r, 0).data().toString();
            if (kept->first.contains(id)) selection.select(model->index(r, 0), model->index(r, lastColumn));
            if (id == kept->second) current = model->index(r, 1);
        }
        if (current.isValid()) grid->selectionModel()->setCurrentIndex(current, QItemSelectionModel::NoUpdate);
        grid->selectionModel()->select(selection, QItemSelectionModel::ClearAndSelect);
        kept->first.clear();
        kept->second.clear();
    });
}

// ---- layout -----------------------------------------------------------------------

void Tmain::resizeEvent(QResizeEvent* event) {
    QMainWindow::resizeEvent(event);
    applyLayout();
}

void Tmain::applyLayout() {
    if (!tabs_) return;
    const int w = frameGeometry().width();
    const int h = frameGeometry().height();
    tabs_->resize(w - 30, h - 112);
    bnExit_->move(w - 110, h - 82);
    for (QWidget* big : std::initializer_list<QWidget*>{logContent_, userGrid_, groupGrid_})
        big->resize(w - 70, h - 250);
    scheduleGrid_->resize(w - 70, h - 205);
    eventGrid_->resize(w - 70, h - 205);
    applyColumns();
    placeButtons();
}

void Tmain::placeButtons() {
    const ButtonLefts left = buttonLefts(userGrid_->width());
    auto place = [](QWidget* page, QPushButton* button, int x) { button->move(x, page->height() - 32); };
    place(tbSchedule_, bnAddSchedule_, left.add);
    place(tbSchedule_, bnEditSchedule_, left.edit);
    place(tbSchedule_, bnDeleteSchedule_, left.remove);
    place(tbGroup_, bnAddMembers_, left.member);
    place(tbGroup_, bnAddGroup_, left.add);
    place(tbGroup_, bnEditGroup_, left.edit);
    place(tbGroup_, bnDeleteGroup_, left.remove);
    place(tbUser_, bnAddUser_, left.add);
    place(tbUser_, bnEditUser_, left.edit);
    place(tbUser_, bnDeleteUser_, left.remove);
    place(tbEvent_, bnAddEvent_, left.add);
    place(tbEvent_, bnEditEvent_, left.edit);
    place(tbEvent_, bnDeleteEvent_, left.remove);
}

void Tmain::applyColumns() {
    if (!userGrid_) return;
    const int g = userGrid_->width();

    scheduleGrid_->setColumnHidden(ScheduleModel::IdColumn, true);
    const ScheduleWidths s = scheduleColumnWidths(g);
    const int scheduleWidths[] = {0, s.name, s.event, s.startDate, s.frequency, s.endDate, s.time, s.message, s.target};
    for (int c = 1; c < ScheduleModel::ColumnCount; ++c) scheduleGrid_->setColumnWidth(c, scheduleWidths[c]);

    groupGrid_->setColumnHidden(GroupModel::IdColumn, true);
    groupGrid_->setColumnWidth(GroupModel::Name, groupNameWidth(g));
    groupGrid_->setColumnWidth(GroupModel::MemberCount, 86);

    eventGrid_->setColumnHidden(EventModel::IdColumn, true);
    eventGrid_->setColumnHidden(EventModel::TypeColumn, true);
    eventGrid_->setColumnWidth(EventModel::Name, eventNameWidth(g));
    eventGrid_->setColumnWidth(EventModel::Occurance, 116);

    const UserWidths u = userColumnWidths(g, users_->eventColumnCount());
    const auto& columns = users_->columns();
    for (int c = 0; c < int(columns.size()); ++c) {
        using K = UserColumn::Kind;
        int width = 0;
        switch (columns[std::size_t(c)].kind) {
        case K::Id: userGrid_->setColumnHidden(c, true); continue;
        case K::Title: width = 25; break;
        case K::FirstName: width = u.firstName; break;
        case K::LastName: width = u.lastName; break;
        case K::Company: width = u.company; break;
        case K::Number: width = u.number; break;
        case K::Group: width = u.group; break;
        case K::Event: width = u.event; break;
        case K::Remarks1:
        case K::Remarks2:
        case K::Remarks3: width = u.remarks; break;
        }
        userGrid_->setColumnHidden(c, false);
        userGrid_->setColumnWidth(c, width);
    }
}

bool Tmain::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize &&
        (watched == tbSchedule_ || watched == tbGroup_ || watched == tbUser_ || watched == tbEvent_))
        placeButtons();
    // Focus coming back from the list's own drop-down is no new visit: rebuilding then
    // would put the first entry back in place of the one just picked.
    if (watched == fileList_ && event->type() == QEvent::FocusIn &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
        fillLogList();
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
    return QMainWindow::eventFilter(watched, event);
}

void Tmain::popupMemberMenu(QPoint offset) {
    addMemberPopup_->popup(bnAddMembers_->mapToGlobal(QPoint(offset.x(), offset.y() + 20)));
}

// ---- selection --------------------------------------------------------------------

int Tmain::selectedCount(QTableView* grid) const { return int(grid->selectionModel()->selectedRows().size()); }

std::vector<Id> Tmain::selectedIds(QTableView* grid, const std::function<Id(int)>& idAt) const {
    // In the order of the list, not the order of picking.
    std::vector<int> rows;
    for (const QModelIndex& index : grid->selectionModel()->selectedRows()) rows.push_back(index.row());
    std::sort(rows.begin(), rows.end());
    std::vector<Id> ids;
    for (int row : rows) ids.push_back(idAt(row));
    return ids;
}

std::optional<Id> Tmain::currentId(QTableView* grid, const std::function<Id(int)>& idAt) const {
    const QModelIndex current = grid->currentIndex();
    if (!current.isValid() || current.row() >= grid->model()->rowCount()) return std::nullopt;
    return idAt(current.row());
}

void Tmain::updateScheduleButtons() {
    const int n = selectedCount(scheduleGrid_);
    bnEditSchedule_->setEnabled(n == 1);
    popEditSchedule_->setEnabled(n == 1);
    bnDeleteSchedule_->setEnabled(n >= 1);
    popDeleteSchedule_->setEnabled(n >= 1);
}

void Tmain::updateGroupButtons() {
    const int n = selectedCount(groupGrid_);
    for (QWidget* w : std::initializer_list<QWidget*>{bnEditGroup_, bnAddMembers_}) w->setEnabled(n == 1);
    popEditGroup_->setEnabled(n == 1);
    mnAddMembers_->setEnabled(n == 1);
    mnViewMembers_->setEnabled(n == 1);
    bnDeleteGroup_->setEnabled(n >= 1);
    popDeleteGroup_->setEnabled(n >= 1);
}

void Tmain::updateUserButtons() {
    const int n = selectedCount(userGrid_);
    bnEditUser_->setEnabled(n == 1);
    popEditUser_->setEnabled(n == 1);
    bnDeleteUser_->setEnabled(n >= 1);
    popDeleteUser_->setEnabled(n >= 1);
}

void Tmain::updateEventButtons() {
    const int n = selectedCount(eventGrid_);
    bnAddEvent_->setEnabled(n == 1);
    popAddEvent_->setEnabled(n == 1);
    bnEditEvent_->setEnabled(n == 1);
    popEditEvent_->setEnabled(n == 1);
    bnDeleteEvent_->setEnabled(n >= 1);
    popDeleteEvent_->setEnabled(n >= 1);
}

// ---- database ---------------------------------------------------------------------

db::Connection& Tmain::Attachment::get(const db::ConnectionParams& params) {
    if (!connection) {
        connection = std::make_unique<db::Connection>(params);
    } else if (reconnectFirst) {
        connection->reconnect();
    }
    reconnectFirst = false;
    return *connection;
}

db::Connection& Tmain::connection() { return main_.get(context_.database); }
db::Connection& Tmain::sideConnection() { return side_.get(context_.database); }

void Tmain::showError(const QString& text) {
    context_.boxes.show(this, {QApplication::applicationName(), text, QMessageBox::Critical, QMessageBox::Ok});
}

bool Tmain::attempt(const std::function<void(ConsoleStore&)>& operation) {
    try {
        ConsoleStore store(connection());
        operation(store);
        return true;
    } catch (const db::DbError& e) {
        // Whatever failed may have left the attachment unusable; the next operation
        // attaches afresh, so the window works again once the server is back.
        main_.reconnectFirst = true;
        side_.reconnectFirst = true;
        showError(e.text());
        return false;
    }
}

bool Tmain::openLists() {
    return attempt([this](ConsoleStore& store) {
        auto lists = store.lists([this]() -> db::Connection& { return sideConnection(); });
        schedules_->setRows(store.schedules());
        users_->setEventColumns(lists.events);
        events_->setRows(std::move(lists.events));
        groups_->setRows(std::move(lists.groups));
        users_->setRows(std::move(lists.users), std::move(lists.dates));
    });
}

void Tmain::refreshLists() {
    attempt([this](ConsoleStore& store) {
        auto lists = store.lists([this]() -> db::Connection& { return sideConnection(); });
        users_->setRows(std::move(lists.users), std::move(lists.dates));
        groups_->setRows(std::move(lists.groups));
        events_->setRows(std::move(lists.events));
    });
}

void Tmain::reloadSchedules() {
    attempt([this](ConsoleStore& store) { schedules_->setRows(store.schedules()); });
}

// ---- dialogs ----------------------------------------------------------------------

void Tmain::addSchedule() {
    if (editors_) editors_->editSchedule(std::nullopt);
    reloadSchedules();
}

void Tmain::editSchedule() {
    if (selectedCount(scheduleGrid_) != 1) return;
    const auto id = currentId(scheduleGrid_, [this](int r) { return schedules_->idAt(r); });
    if (id && editors_) editors_->editSchedule(*id);
    reloadSchedules();
}

void Tmain::addGroup() {
    if (editors_) editors_->editGroup(std::nullopt);
    refreshLists();
}

void Tmain::editGroup() {
    if (selectedCount(groupGrid_) != 1) return;
    const auto id = currentId(groupGrid_, [this](int r) { return groups_->idAt(r); });
    if (id && editors_) editors_->editGroup(*id);
    refreshLists();
}

void Tmain::assignMembers() {
    const auto id = currentId(groupGrid_, [this](int r) { return groups_->idAt(r); });
    if (id && editors_) editors_->assignMembers(*id);
    refreshLists();
}

void Tmain::addNewMember() {
    const auto id = currentId(groupGrid_, [this](int r) { return groups_->idAt(r); });
    if (id && editors_) editors_->addMember(*id);
    refreshLists();
}

void Tmain::addUser() {
    if (editors_) editors_->editUser(std::nullopt);
    refreshLists();
}

void Tmain::editUser() {
    if (selectedCount(userGrid_) != 1) return;
    const auto id = currentId(userGrid_, [this](int r) { return users_->idAt(r); });
    if (id && editors_) editors_->editUser(*id);
    refreshLists();
}

void Tmain::addEvent() {
    const auto result = editors_ ? editors_->editEvent(std::nullopt) : QMessageBox::Cancel;
    if (result == QMessageBox::Yes || result == QMessageBox::Ok) {
        const Id id = editors_->lastEventID();
        const bool read = attempt([&](ConsoleStore& store) {
            for (const EventRow& e : store.events())
                if (e.id == id) users_->addEventColumn(e.id, e.name);
        });
        if (!read) return;   // one failure, one message
    }
    refreshLists();
}

void Tmain::editEvent() {
    if (selectedCount(eventGrid_) != 1) return;
    const auto id = currentId(eventGrid_, [this](int r) { return events_->idAt(r); });
    if (id && editors_) editors_->editEvent(*id);
    refreshLists();
}

void Tmain::importUsers() {
    if (editors_) editors_->importUsers();
    refreshLists();
}

// ---- deletions --------------------------------------------------------------------

bool Tmain::confirmDelete() {
    return context_.boxes.show(this, {QApplication::applicationName(), QStringLiteral("Are you sure you want to delete?"),
                                      QMessageBox::Question, QMessageBox::Yes | QMessageBox::No}) ==
           QMessageBox::Yes;
}

void Tmain::reportFailures(const std::vector<DeletionFailure>& failures, const std::function<QString(Id)>& name) {
    if (failures.empty()) return;
    QStringList lines;
    for (const auto& f : failures) lines << QStringLiteral("%1: %2").arg(name(f.id), f.text);
    showError(QStringLiteral("These could not be deleted and are still there:\n") + lines.join(u'\n'));
}

namespace {

template <typename Rows>
QString nameIn(const Rows& rows, Id id, const QString& kind, const std::function<QString(const typename Rows::value_type&)>& name) {
    for (const auto& row : rows)
        if (row.id == id) return QStringLiteral("%1 \"%2\"").arg(kind, name(row));
    return QStringLiteral("%1 %2").arg(kind).arg(id);
}

} // namespace

void Tmain::deleteSchedules() {
    const auto ids = selectedIds(scheduleGrid_, [this](int r) { return schedules_->idAt(r); });
    if (ids.empty() || !confirmDelete()) return;
    std::vector<DeletionFailure> failures;
    if (!attempt([&](ConsoleStore& store) { failures = store.deleteSchedules(ids); })) return;
    reportFailures(failures, [this](Id id) {
        return nameIn<std::vector<ScheduleRow>>(schedules_->rows(), id, QStringLiteral("Schedule"),
                                                [](const ScheduleRow& r) { return r.name; });
    });
    reloadSchedules();
}

void Tmain::deleteGroups() {
    const auto ids = selectedIds(groupGrid_, [this](int r) { return groups_->idAt(r); });
    if (ids.empty() || !confirmDelete()) return;
    std::vector<DeletionFailure> failures;
    if (!attempt([&](ConsoleStore& store) { failures = store.deleteGroups(ids); })) return;
    reportFailures(failures, [this](Id id) {
        return nameIn<std::vector<GroupRow>>(groups_->rows(), id, QStringLiteral("Group"),
                                             [](const GroupRow& r) { return r.name; });
    });
    refreshLists();
    reloadSchedules();
}

void Tmain::deleteUsers() {
    const auto ids = selectedIds(userGrid_, [this](int r) { return users_->idAt(r); });
    if (ids.empty() || !confirmDelete()) return;
    std::vector<DeletionFailure> failures;
    if (!attempt([&](ConsoleStore& store) { failures = store.deleteUsers(ids); })) return;
    reportFailures(failures, [this](Id id) {
        return nameIn<std::vector<UserRow>>(users_->allRows(), id, QStringLiteral("User"),
                                            [](const UserRow& r) { return r.firstName + u' ' + r.lastName; });
    });
    refreshLists();
}

void Tmain::deleteEvents() {
    const auto ids = selectedIds(eventGrid_, [this](int r) { return events_->idAt(r); });
    if (ids.empty() || !confirmDelete()) return;
    std::vector<DeletionFailure> failures;
    if (!attempt([&](ConsoleStore& store) { failures = store.deleteEvents(ids); })) return;
    for (const Id id : ids) {
        const bool failed =
            std::any_of(failures.begin(), failures.end(), [id](const DeletionFailure& f) { return f.id == id; });
        if (!failed) users_->removeEventColumn(id);
    }
    reportFailures(failures, [this](Id id) {
        return nameIn<std::vector<EventRow>>(events_->rows(), id, QStringLiteral("Event"),
                                             [](const EventRow& r) { return r.name; });
    });
    refreshLists();
}

// ---- search -----------------------------------------------------------------------

void Tmain::runSearch() {
    const QString text = searchValue_->text();
    if (text.isEmpty()) {
        users_->clearFilter();
        return;
    }
    static const SearchColumn columns[] = {SearchColumn::FirstName, SearchColumn::LastName, SearchColumn::Company,
                                           SearchColumn::Group};
    const SearchColumn column = columns[std::clamp(searchCol_->currentIndex(), 0, 3)];
    // A large list is searched in two halves at once, split at its middle user; users
    // added since it was read have larger keys and fall in the second half.
    const auto& rows = users_->allRows();
    const bool halves = rows.size() >= kUsersToSearchInHalves;
    const Id splitAt = halves ? rows[rows.size() / 2].id : 0;
    const auto side = [this]() -> db::Connection& { return sideConnection(); };
    attempt([&](ConsoleStore& store) {
        // When most users are likely to match, the server is asked for those that do
        // not: a keystroke then moves a few keys instead of one per user.
        if (users_->matchingShare(column, text) > 0.5) {
            if (auto misses = halves ? store.searchMisses(column, text, side, splitAt) : store.searchMisses(column, text)) {
                users_->setFilter(std::move(*misses), true);
                return;
            }
        }
        users_->setFilter(halves ? store.search(column, text, side, splitAt) : store.search(column, text));
    });
}

void Tmain::viewMembers() {
    const QModelIndex current = groupGrid_->currentIndex();
    if (!current.isValid()) return;
    const QString name = groups_->rows().at(std::size_t(current.row())).name;
    searchCol_->setCurrentIndex(searchCol_->findText(kGroupColumn));
    {
        const QSignalBlocker quiet(searchValue_);   // one search, run below
        searchValue_->setText(name);
    }
    runSearch();
    tabs_->setCurrentWidget(tbUser_);
}

void Tmain::showGroupTotals() {
    const auto total = std::int64_t(users_->allRows().size());
    totalUsers_->setText(QString::number(total));
    totalUsers_->adjustSize();
    attempt([&](ConsoleStore& store) {
        unassigned_->setText(QString::number(total - store.assignedUserCount()));
        unassigned_->adjustSize();
    });
}

// ---- export -----------------------------------------------------------------------

void Tmain::exportUsers() {
    const QString path = context_.files.ask(
        this, {gui::FileDialogRequest::Kind::Save, QString(), QString(), QStringLiteral("Text File (*.txt)")});
    if (path.isEmpty()) return;
    // Written beside the target and put in its place only when complete, so a failed
    // export never leaves a half-written file or destroys the previous one.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        showError(QStringLiteral("Cannot create file \"%1\". %2")
                      .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()), file.errorString()));
        return;
    }
    if (writeUserExport(file, *users_) && file.commit())
        context_.boxes.plain(this, kExportDone + QFileInfo(path).absoluteFilePath());
    else {
        file.cancelWriting();
        context_.boxes.plain(this, kExportFailed);
    }
}

// ---- logs, help, about, closing ---------------------------------------------------

void Tmain::fillLogList() {
    const QStringList names = listLogFiles(QDir(context_.workingFolder.filePath(QStringLiteral("logs"))));
    const QSignalBlocker quiet(fileList_);
    fileList_->clear();
    fileList_->addItems(names);
    if (!names.isEmpty()) fileList_->setCurrentIndex(0);
}

void Tmain::showLog(int entry) {
    if (entry < 0 || entry >= fileList_->count()) return;
    const QString path = context_.workingFolder.filePath(QStringLiteral("logs/") + fileList_->itemText(entry));
    logLines_->load(path);   // a file gone since the listing shows nothing, without a word
    const QFontMetrics metrics = logContent_->fontMetrics();
    const int width = logLines_->rowCount() > 0
                          ? metrics.horizontalAdvance(logLines_->line(logLines_->longestLineRow())) + 8
                          : 0;
    logLines_->setLineSize(QSize(width, metrics.height() + 2));
    logContent_->scrollToTop();
}

void Tmain::showHelp() {
    context_.openUrl(QUrl::fromLocalFile(context_.workingFolder.absoluteFilePath(QStringLiteral("help.html"))));
}

void Tmain::showSupport() {
    const QUrl url(context_.supportUrl, QUrl::StrictMode);
    if (context_.supportUrl.isEmpty() || !url.isValid() || url.scheme().isEmpty()) {
        context_.boxes.plain(this, QStringLiteral("No support address is configured. Set SupportUrl in the [Console] "
                                                  "section of halvex.conf."));
        return;
    }
    context_.openUrl(url);
}

void Tmain::showAbout() {
    if (!about_) return;
    about_->setWindowModality(Qt::ApplicationModal);
    about_->show();
    about_->raise();
    about_->activateWindow();
}

void Tmain::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    applyLayout();
    if (!aboutShown_) {
        aboutShown_ = true;
        QTimer::singleShot(0, this, &Tmain::showAbout);
    }
}

void Tmain::closeEvent(QCloseEvent* event) {
    if (!exiting_) context_.placement.save(*this, QStringLiteral("main"));
    event->accept();
}

void Tmain::exitAtOnce() {
    exiting_ = true;
    context_.quit();
}

} // namespace halvex::console
