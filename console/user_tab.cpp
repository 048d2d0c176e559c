/*
 * Shows the users in a grid that reads them in pages, and turns the search fields and buttons into
 * queries, edits, deletions and an export. A search is built as one query and kept; that kept
 * query feeds the first pages, the later ones and every reload, so the list stays consistent until
 * the next search. Database work goes through the session's attempt, whose result decides whether
 * a step goes on. After an edit or deletion the lists are refreshed through the session, and rows
 * are found again by key, not by position.
 */
#include "console/user_tab.h"

#include "console/column_width.h"
#include "console/editors.h"
#include "console/layout_rules.h"
#include "console/list_models.h"
#include "console/user_export.h"
#include "gui/file_dialogs.h"
#include "gui/message_boxes.h"
#include "platform/dateformat.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QTableView>

#include <algorithm>

namespace halvex::console {

namespace {

// Shared by the column list and searchGroup, which looks the entry up by this text. With differing
// texts findText would give -1, which runSearch clamps to 0, so a group's name would be searched
// among first names.
const QString kGroupColumn = QStringLiteral("Group");


} // namespace

UserTab::UserTab(WindowSession& session) : ConsoleTab(session, QStringLiteral("tbUser")), users_(new UserModel(this)) {
    popup_ = new QMenu(this);
    popup_->setObjectName(QStringLiteral("userPopup"));
    makeAction(popup_, QStringLiteral("AddUser2"), QStringLiteral("&Add User"), this, [this] { addUser(); });
    popEdit_ = makeAction(popup_, QStringLiteral("EditUser2"), QStringLiteral("&Edit User"), this, [this] { editUser(); });
    popDelete_ =
        makeAction(popup_, QStringLiteral("DeleteUser2"), QStringLiteral("&Delete User"), this, [this] { deleteUsers(); });

    auto* columnLabel = makeLabel(this, QStringLiteral("Label1"), QStringLiteral("Search &Column"), 16, 8);
    searchCol_ = new QComboBox(this);
    searchCol_->setObjectName(QStringLiteral("searchCol"));
    searchCol_->addItems({QStringLiteral("First Name"), QStringLiteral("Last Name"), QStringLiteral("Company"),
                          kGroupColumn, QStringLiteral("Number")});
    searchCol_->setGeometry(16, 24, 145, 21);
    columnLabel->setBuddy(searchCol_);
    auto* valueLabel = makeLabel(this, QStringLiteral("Label2"), QStringLiteral("Sea&rch Value"), 176, 8);
    searchValue_ = new QLineEdit(this);
    searchValue_->setObjectName(QStringLiteral("searchValue"));
    searchValue_->setGeometry(176, 24, 121, 21);
    valueLabel->setBuddy(searchValue_);
    // Each change of the text searches at once. The column box has no such connection: a new
    // column takes effect with the next search.
    connect(searchValue_, &QLineEdit::textChanged, this, [this] { runSearch(); });
    searchOptedOut_ = new QCheckBox(QStringLiteral("Opted &out only"), this);
    searchOptedOut_->setObjectName(QStringLiteral("searchOptedOut"));
    searchOptedOut_->setGeometry(312, 24, 120, 21);
    connect(searchOptedOut_, &QCheckBox::toggled, this, [this] { runSearch(); });

    grid_ = makeGrid(this, QStringLiteral("userGrid"), users_, popup_);
    grid_->move(16, 64);
    bnAdd_ = makeButton(this, QStringLiteral("bnAddUser"), QStringLiteral("&Add User"));
    bnEdit_ = makeButton(this, QStringLiteral("bnEditUser"), QStringLiteral("&Edit User"));
    bnDelete_ = makeButton(this, QStringLiteral("bnDeleteUser"), QStringLiteral("&Delete User"));
    // Nothing is selected yet; from here on updateButtons follows the selection.
    for (QPushButton* b : {bnEdit_, bnDelete_}) b->setEnabled(false);
    for (QAction* a : {popEdit_, popDelete_}) a->setEnabled(false);

    connect(bnAdd_, &QPushButton::clicked, this, &UserTab::addUser);
    connect(bnEdit_, &QPushButton::clicked, this, &UserTab::editUser);
    connect(bnDelete_, &QPushButton::clicked, this, &UserTab::deleteUsers);
    connect(grid_, &QAbstractItemView::doubleClicked, this, &UserTab::editUser);
    connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &UserTab::updateButtons);
    keepSelection(grid_);
    bindRowKeys(grid_, [this] { editUser(); }, [this] { deleteUsers(); });
    // Event columns come and go with the events.
    connect(users_, &QAbstractItemModel::modelReset, this, &UserTab::applyColumns);
    connect(users_, &QAbstractItemModel::columnsInserted, this, &UserTab::applyColumns);
    connect(users_, &QAbstractItemModel::columnsRemoved, this, &UserTab::applyColumns);
}

// The grid is resized first, because both the column widths and the button positions are worked
// out from its new width.
void UserTab::fitWindow(int w, int h) {
    grid_->resize(w - 70, h - 250);
    applyColumns();
    placeButtons();
}

void UserTab::placeButtons() {
    const ButtonLefts left = buttonLefts(grid_->width());
    bnAdd_->move(left.add, height() - 32);
    bnEdit_->move(left.edit, height() - 32);
    bnDelete_->move(left.remove, height() - 32);
}

// Runs on every resize and whenever the model's columns change, since the event columns share the
// width with the others and their number is part of the sum.
void UserTab::applyColumns() {
    const UserWidths u = userColumnWidths(grid_->width(), users_->eventColumnCount());
    const auto& columns = users_->columns();
    for (int c = 0; c < int(columns.size()); ++c) {
        using K = UserColumn::Kind;
        int width = 0;
        switch (columns[std::size_t(c)].kind) {
        // The key stays in the model but out of sight; continue skips the lines below the switch,
        // which would show the column again.
        case K::Id: grid_->setColumnHidden(c, true); continue;
        // What these hold is short and of a known longest: never cut.
        case K::Title:
            width = std::max(columnWidthFor(*grid_, QStringLiteral("Title")), columnWidthFor(*grid_, QStringLiteral("Mrs.")));
            break;
        case K::FirstName: width = u.firstName; break;
        case K::LastName: width = u.lastName; break;
        case K::Company: width = u.company; break;
        case K::Number: width = u.number; break;
        case K::OptedOut:
            // The wider of the title and a sample date with a two-digit day and month, in the
            // short style.
            width = std::max(columnWidthFor(*grid_, QStringLiteral("Opted out")),
                             columnWidthFor(*grid_, platform::formatDate(QDate(2026, 12, 28), platform::DateStyle::Short)));
            break;
        case K::Group: width = u.group; break;
        case K::Event: width = u.event; break;
        case K::Remarks1:
        case K::Remarks2:
        case K::Remarks3: width = u.remarks; break;
        }
        // Said for each visible column, because a position may have held another kind of column
        // before.
        grid_->setColumnHidden(c, false);
        grid_->setColumnWidth(c, width);
    }
}

void UserTab::updateButtons() {
    const int n = selectedCount(grid_);
    bnEdit_->setEnabled(n == 1);
    popEdit_->setEnabled(n == 1);
    bnDelete_->setEnabled(n >= 1);
    popDelete_->setEnabled(n >= 1);
}

void UserTab::addUser() {
    // The new user has the largest key and so comes last, perhaps past the rows read:
    // the pages up to it are read, and it is selected and shown.
    std::optional<Id> before;
    // Taken before the editor opens, to tell afterwards whether a user was added. If this read
    // fails, it stays empty and nothing is selected below.
    session_.attempt([&](ConsoleStore& store) { before = store.lastUserId(); });
    if (Editors* editors = session_.editors()) editors->editUser(std::nullopt);
    session_.refreshLists();
    std::optional<Id> added;
    session_.attempt([&](ConsoleStore& store) {
        // An editor closed without saving leaves the largest key as it was: with 41 before and 41
        // after, no row is selected; with 42 after, the pages are read up to 42.
        const Id last = store.lastUserId();
        if (before && last > *before && users_->readUpTo(last)) added = last;
    });
    if (added) selectSaved(grid_, [this](int r) { return users_->idAt(r); }, added, [] {});
}

void UserTab::editUser() {
    // A double click or a key press gets here without passing the buttons, so their condition is
    // checked again.
    if (selectedCount(grid_) != 1) return;
    // The key is taken before the editor and the refresh, after which the same user may stand in
    // another row.
    const auto id = currentId(grid_, [this](int r) { return users_->idAt(r); });
    selectSaved(grid_, [this](int r) { return users_->idAt(r); }, id, [&] {
        if (id && session_.editors()) session_.editors()->editUser(*id);
        session_.refreshLists();
    });
}

void UserTab::deleteUsers() {
    const auto ids = selectedIds(grid_, [this](int r) { return users_->idAt(r); });
    if (ids.empty() || !session_.confirmDelete()) return;
    std::vector<DeletionFailure> failures;
    // When the database call fails as a whole, there are no single failures to report and the list
    // is left alone.
    if (!session_.attempt([&](ConsoleStore& store) { failures = store.deleteUsers(ids); })) return;
    // Names come from the rows still loaded, so the report is made before the lists are refreshed.
    session_.reportFailures(failures, [this](Id id) {
        return nameIn(users_->rows(), id, QStringLiteral("User"),
                      [](const UserRow& r) { return r.firstName + u' ' + r.lastName; });
    });
    session_.refreshLists();
}

void UserTab::runSearch() {
    // In the order of the entries in searchCol_, whose index picks from here: 3 is Group in both.
    // A change to one needs the same change to the other.
    static const SearchColumn columns[] = {SearchColumn::FirstName, SearchColumn::LastName, SearchColumn::Company,
                                           SearchColumn::Group, SearchColumn::Number};
    UserQuery query;
    query.text = searchValue_->text();
    // With no entry chosen the index is -1, which becomes 0, First Name; the upper bound is 4.
    query.column = columns[std::clamp(searchCol_->currentIndex(), 0, int(std::size(columns)) - 1)];
    query.optedOutOnly = searchOptedOut_->isChecked();
    // The users there are now; those added later show once the search changes.
    if (!query.text.isEmpty() || query.optedOutOnly) {
        // On failure query_ is untouched, so the rows shown and the query behind them still belong
        // together.
        if (!session_.attempt([&](ConsoleStore& store) { query.upTo = store.lastUserId(); })) return;
    }
    query_ = std::move(query);
    read(0);
}

void UserTab::reload() { read(users_->rowCount()); }

void UserTab::read(int atLeast) {
    // The model keeps this reader for its pages, so it holds a copy of the query rather than
    // looking at query_. A failed read leaves rows empty and hands the model an empty page.
    users_->reset(
        [this, query = query_](std::optional<Id> after, int limit) {
            std::vector<UserRow> rows;
            session_.attempt([&](ConsoleStore& store) { rows = store.userPage(query, after, limit); });
            return rows;
        },
        atLeast);
}

void UserTab::searchGroup(const QString& name) {
    // Set before the search runs, since runSearch reads the column from the box.
    searchCol_->setCurrentIndex(searchCol_->findText(kGroupColumn));
    {
        const QSignalBlocker quiet(searchValue_);   // one search, run below
        searchValue_->setText(name);
    }
    // Called outright because setting a text equal to the present one would send no signal even
    // without the blocker.
    runSearch();
}

void UserTab::exportUsers() {
    QWidget* window = session_.window();
    // Holds a QSaveFile, which writes to a temporary file: the file under the chosen name is
    // replaced only by commit.
    const std::unique_ptr<QSaveFile> saved = session_.createExportFile();
    if (!saved) return;
    QSaveFile& file = *saved;
    const QString path = file.fileName();
    // Every user, whatever the search shows, read from the server page by page.
    bool read = true;
    const auto everyUser = [&](const std::function<void(const UserRow&)>& take) {
        // The writer knows only of refused writes and would call an export cut short by the
        // database complete, so the outcome of the reading is kept separately.
        read = session_.attempt([&](ConsoleStore& store) { store.forEachUser(UserQuery{}, take); });
    };
    // The order matters: read is set while writeUserExport runs, and commit is reached only when
    // both writing and reading succeeded.
    if (writeUserExport(file, *users_, everyUser) && read && file.commit())
        session_.boxes().plain(window, kExportDone + QFileInfo(path).absoluteFilePath());
    else {
        file.cancelWriting();
        // A database error has been shown already.
        if (read) session_.boxes().plain(window, kExportFailed);
    }
}

} // namespace halvex::console
