// The main window, driven offscreen over a real database: its tabs, columns and
// computed values, the buttons that follow the selection, the deletions, the search,
// the export, the logs, help and closing.
#include "console/event_tab.h"
#include "console/group_tab.h"
#include "console/user_tab.h"
#include "console/list_models.h"
#include "platform/dateformat.h"
#include "tests/console/window_fixture.h"
#include "tests/support/wait_until.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QTabWidget>
#include <QScrollBar>
#include <QTest>

#include <gtest/gtest.h>

namespace halvex::testing {
namespace {

using console::Tmain;

// SetUp fills the database before any window exists; a test calls open() itself, so it can change
// the data first. Rows come in the order they were seeded: Ann, Bob, Cleo are user rows 0, 1, 2
// and Staff, Staff Leads, Drivers are group rows 0, 1, 2. Tests select by these numbers, so adding
// or reordering seeds here shifts the expectations below.
class MainWindow : public MainWindowTest {
protected:
    void SetUp() override {
        ann = seed.user(QStringLiteral("Ann"), QStringLiteral("Smith"), QStringLiteral("Acme"));
        bob = seed.user(QStringLiteral("Bob"), QStringLiteral("O'Brien"));
        cleo = seed.user(QStringLiteral("Cleo"), QStringLiteral("Jones"));
        staff = seed.group(QStringLiteral("Staff"));
        // The name contains "Staff" on purpose: a search for the one group also finds the other.
        leads = seed.group(QStringLiteral("Staff Leads"));
        drivers = seed.group(QStringLiteral("Drivers"));
        seed.member(staff, ann);
        seed.member(leads, ann);
        seed.member(leads, bob);
        seed.member(drivers, cleo);
        a = seed.event(QStringLiteral("A"));
        b = seed.event(QStringLiteral("B"));
        c = seed.event(QStringLiteral("C"));
        // The only date seeded, so every other cell of the event columns is expected to be blank.
        seed.date(b, ann, QDate(1980, 4, 2));
        seed.groupSchedule(QStringLiteral("Morning"), staff, 7, 0);
        // No time is given, so this schedule takes the seed's own, which the grid shows as 09:30.
        seed.userSchedule(QStringLiteral("For Cleo"), cleo);
    }
    // Expected dates go through the platform's formatter, so no expectation spells out a date
    // format of its own.
    QString shortDate(QDate d) { return platform::formatDate(d, platform::DateStyle::Short); }

    std::int64_t ann = 0, bob = 0, cleo = 0, staff = 0, leads = 0, drivers = 0, a = 0, b = 0, c = 0;
};

TEST_F(MainWindow, EveryTabWithItsColumnsAndComputedValues) {
    Tmain& w = open();
    ASSERT_TRUE(w.listsOpen());
    EXPECT_EQ(w.windowTitle(), QStringLiteral("Halvex Mirelon (Demo)"));
    auto* tabs = find<QTabWidget>("PageControl1");
    ASSERT_EQ(tabs->count(), 8);
    // Reads the tabs afresh on each call, as the captions change when the counts arrive.
    const auto captions = [tabs] {
        QStringList all;
        for (int i = 0; i < tabs->count(); ++i) all << tabs->tabText(i);
        return all;
    };
    // The lists are there at once; the counts are read beside them and come with the
    // window's next events, never before.
    EXPECT_EQ(w.userTab().model().rowCount(), 3);
    EXPECT_EQ(captions(), (QStringList{"&Schedule", "&Groups", "&Users", "E&vent", "Se&nt", "&Inbox", "U&pcoming",
                                       "&Logs"}));
    // This has to be checked before anything lets the window handle events, because the counts
    // would then come in.
    EXPECT_TRUE(w.countsPending());
    // Then the list tabs say how many rows they have in all.
    EXPECT_EQ(captionOnce("tbUser", "&Users (3)"), "&Users (3)");
    EXPECT_FALSE(w.countsPending());
    // Only the four list tabs carry a count: 2 schedules, 3 groups, 3 users, 3 events. The other
    // four keep their plain captions.
    EXPECT_EQ(captions(), (QStringList{"&Schedule (2)", "&Groups (3)", "&Users (3)", "E&vent (3)", "Se&nt", "&Inbox",
                                       "U&pcoming", "&Logs"}));
    EXPECT_EQ(tabs->currentWidget()->objectName(), QStringLiteral("tbSchedule"));

    auto* users = find<QTableView>("userGrid");
    EXPECT_EQ(titles(users), (QStringList{"Title", "First Name", "Last Name", "Company", "Number", "Opted out", "Group",
                                          "A", "B", "C", "Remarks 1", "Remarks 2", "Remarks 3"}));
    // A user in several groups gets the names joined by a comma; Ann is in two.
    EXPECT_EQ(columnValues(users, "Group"), (QStringList{"Staff, Staff Leads", "Staff Leads", "Drivers"}));
    EXPECT_EQ(columnValues(users, "B"), (QStringList{shortDate(QDate(1980, 4, 2)), "", ""}));
    EXPECT_EQ(columnValues(users, "A"), (QStringList{"", "", ""}));

    auto* schedules = find<QTableView>("scheduleGrid");
    EXPECT_EQ(titles(schedules),
              (QStringList{"Name", "Event", "Start Date", "Frequency", "End Date", "Time", "Message", "Target"}));
    EXPECT_EQ(columnValues(schedules, "Time"), (QStringList{"07:00", "09:30"}));
    // A group target shows the group's name, a user target the first and last name.
    EXPECT_EQ(columnValues(schedules, "Target"), (QStringList{"Staff", "Cleo Jones"}));

    auto* groups = find<QTableView>("groupGrid");
    EXPECT_EQ(titles(groups), (QStringList{"Group Name", "Members Count"}));
    tabs->setCurrentWidget(find<QWidget>("tbGroup"));   // members are counted where they show, beside the window
    // Blank, not 0, while the counting is still under way, so an unknown count cannot be taken for
    // an empty group.
    EXPECT_EQ(columnValues(groups, "Members Count"), (QStringList{"", "", ""}));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !w.groupTab().countingMembers(); }, 30'000));
    // Ann alone in Staff, Ann and Bob in Staff Leads, Cleo alone in Drivers.
    EXPECT_EQ(columnValues(groups, "Members Count"), (QStringList{"1", "2", "1"}));
    auto* events = find<QTableView>("eventGrid");
    EXPECT_EQ(titles(events), (QStringList{"Event Name", "Occurance"}));
    EXPECT_EQ(columnValues(events, "Occurance"), (QStringList{"Yearly", "Yearly", "Yearly"}));

    // A deleted user leaves the schedule's target empty.
    db->execute(QStringLiteral("DELETE FROM USER_TBL WHERE USERID = ?"), {cleo});
    // The row was deleted over the test's own connection, so the window learns of it only by
    // reading again.
    w.reloadSchedules();
    EXPECT_EQ(columnValues(schedules, "Target"), (QStringList{"Staff", ""}));
    // Reloading the schedules also brings the other tabs' counts up to date: the Users caption
    // drops from 3 to 2.
    EXPECT_EQ(captionOnce("tbUser", "&Users (2)"), QStringLiteral("&Users (2)"));
}

// The users come a page at a time as the grid scrolls to its end; the search is the
// server's, so a user on a page not read yet is found at once; a refresh keeps the
// rows that were shown.
TEST_F(MainWindow, TheUsersListReadsAPageAtATimeAndTheServerSearches) {
    // One block inserts all 450 rows on the server instead of 450 statements. Adding 10000 keeps
    // the end of the number five digits long, from 10000 to 10449. The names go beyond ASCII to
    // see that text survives the way in and out.
    db->execute(QStringLiteral("EXECUTE BLOCK (N INTEGER = ?) AS DECLARE I INTEGER = 0; BEGIN WHILE (I < N) DO BEGIN "
                               "INSERT INTO USER_TBL (USERID, FIRSTNAME, LASTNAME, SMSNUMBER) "
                               "VALUES (-1, 'Zoë' || :I, 'Ψ' || :I, '+4477009' || (10000 + :I)); I = I + 1; END END"),
                {std::int64_t(450)});
    open();
    // The window must be visible with the Users tab in front, or the grid is not laid out and its
    // scroll bar has no range to move through.
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    find<QTabWidget>("PageControl1")->setCurrentWidget(find<QWidget>("tbUser"));
    auto* users = find<QTableView>("userGrid");
    auto& model = window->userTab().model();
    // Only the first page is read, though the count in the caption below covers all the users.
    EXPECT_EQ(model.rowCount(), console::UserModel::kPageRows);
    // 3 seeded users and 450 inserted. The number is written the locale's way, so a larger count
    // may get a separator.
    const QString counted = QStringLiteral("&Users (%1)").arg(QLocale().toString(453));
    EXPECT_EQ(captionOnce("tbUser", counted), counted);

    QScrollBar* bar = users->verticalScrollBar();
    bar->setValue(bar->maximum());
    // Reaching the end once reads one more page, not the whole rest.
    EXPECT_EQ(model.rowCount(), 2 * console::UserModel::kPageRows);
    // The bar takes in the rows read once the view has laid them out.
    EXPECT_TRUE(QTest::qWaitFor([&] {
        // The maximum grows with every page laid out, so the bar is sent to the end again on each
        // pass until nothing is left to fetch.
        bar->setValue(bar->maximum());
        return !model.canFetchMore({});
    }, 10'000));
    EXPECT_EQ(model.rowCount(), 453);
    // Counting from 0, three seeded users come first, so row 452 is the inserted user numbered
    // 449.
    EXPECT_EQ(cell(users, 452, "First Name"), QStringLiteral("Zoë449"));
    EXPECT_EQ(cell(users, 452, "Last Name"), QStringLiteral("Ψ449"));

    // An edit re-reads the list: every row shown before is still there.
    select(users, {300});
    find<QPushButton>("bnEditUser")->click();
    // Reading only the first page again would lose the selected row 300 and jump the user back up
    // the list.
    EXPECT_EQ(model.rowCount(), 453);
    EXPECT_EQ(users->currentIndex().row(), 300);

    auto* value = find<QLineEdit>("searchValue");
    // Typed in lower case, with a letter outside ASCII. It matches "Zoë44" itself and "Zoë440" to
    // "Zoë449", eleven rows, although not all of them lie on the first page.
    value->setText(QStringLiteral("zoë44"));
    EXPECT_EQ(columnValues(users, "First Name"),
              (QStringList{"Zoë44", "Zoë440", "Zoë441", "Zoë442", "Zoë443", "Zoë444", "Zoë445", "Zoë446", "Zoë447",
                           "Zoë448", "Zoë449"}));
    value->clear();
    // Clearing the search starts over with the first page; it does not bring back the 453 rows
    // shown earlier.
    EXPECT_EQ(model.rowCount(), console::UserModel::kPageRows);

    // A user added shows at once, selected, however far down the list it comes.
    editors.onCall = [&](const QString& call) {
        // The test's editors save nothing themselves, so this hook inserts the row that a real
        // dialog would have saved.
        if (call == QStringLiteral("user new")) seed.user(QStringLiteral("Last"), QStringLiteral("Added"));
    };
    find<QPushButton>("bnAddUser")->click();
    // Only one page was in the grid, yet the new user is the last of 454: the list has to read on
    // until it reaches that key before it can select it.
    EXPECT_EQ(model.rowCount(), 454);
    EXPECT_EQ(cell(users, users->currentIndex().row(), "First Name"), QStringLiteral("Last"));
}

// Schedules and groups grow with the data too: a page at a time as the grid scrolls to
// its end; one added past the rows read is read up to, selected and shown; a refresh
// keeps the rows that were shown.
TEST_F(MainWindow, SchedulesAndGroupsAreReadAPageAtATime) {
    // Each turn of the loop adds one group and one schedule, so a single block fills both tables.
    // The schedules all point at Staff.
    db->execute(QStringLiteral("EXECUTE BLOCK (N INTEGER = ?, G INTEGER = ?) AS DECLARE I INTEGER = 0; BEGIN "
                               "WHILE (I < N) DO BEGIN "
                               "INSERT INTO GROUP_TBL (GROUPID, GROUPNAME) VALUES (-1, 'Team ' || :I); "
                               "INSERT INTO SCHEDULES (SCHEDULEID, SNAME, STARTDATE, RECURRANCE, SCHEDULEDHOUR, "
                               "SCHEDULEDMINUTE, SMSMESSAGE, GROUPID) VALUES (-1, 'Round ' || :I, '2026-01-01', 10, 8, 0, "
                               "'Hi', :G); I = I + 1; END END"),
                {std::int64_t(450), staff});
    // Set before the window opens; each pass of the loop below uses the branch for its own Add
    // button.
    editors.onCall = [&](const QString& call) {
        if (call == QStringLiteral("schedule new")) seed.groupSchedule(QStringLiteral("Added"), staff);
        if (call == QStringLiteral("group new")) seed.group(QStringLiteral("Added"));
    };
    open();
    window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
    // The totals are the rows seeded in SetUp, 2 schedules and 3 groups, plus the 450 of the
    // block.
    struct Case {
        const char* tab;
        const char* grid;
        const char* add;
        const char* nameColumn;
        int all;
    } cases[] = {{"tbSchedule", "scheduleGrid", "bnAddSchedule", "Name", 2 + 450},
                 {"tbGroup", "groupGrid", "bnAddGroup", "Group Name", 3 + 450}};
    for (const Case& c : cases) {
        find<QTabWidget>("PageControl1")->setCurrentWidget(find<QWidget>(c.tab));
        auto* grid = find<QTableView>(c.grid);
        QAbstractItemModel* model = grid->model();
        // Both grids are held to the schedules' page size.
        EXPECT_EQ(model->rowCount(), console::ScheduleModel::kPageRows) << c.tab;

        find<QPushButton>(c.add)->click();
        // The lines below use this row, so there is no point in going on without one.
        ASSERT_TRUE(grid->currentIndex().isValid()) << c.tab;
        EXPECT_EQ(cell(grid, grid->currentIndex().row(), c.nameColumn), QStringLiteral("Added")) << c.tab;
        // Rows count from 0, so the row after c.all others has the index c.all itself.
        EXPECT_EQ(grid->currentIndex().row(), c.all) << c.tab;   // the last, after every other

        QScrollBar* bar = grid->verticalScrollBar();
        EXPECT_TRUE(QTest::qWaitFor([&] {
            bar->setValue(bar->maximum());
            return !model->canFetchMore({});
        }, 10'000)) << c.tab;
        // The added record makes one more than the total in the table of cases.
        EXPECT_EQ(model->rowCount(), c.all + 1) << c.tab;
        const int shown = model->rowCount();
        // Both refreshes run on either pass, so the grid at hand is re-read whichever of the two
        // serves it.
        window->refreshLists();
        window->reloadSchedules();
        EXPECT_EQ(model->rowCount(), shown) << c.tab;
    }
    // Members are counted on every page read while the Groups tab shows them.
    auto* groups = find<QTableView>("groupGrid");
    // Groups is the last tab the loop brings to the front, so its counting is still going on here.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->groupTab().countingMembers(); }, 30'000));
    EXPECT_EQ(cell(groups, 0, "Members Count"), QStringLiteral("1"));
    // The last row is the group just added, without members: once counted, it says 0 and not
    // blank.
    EXPECT_EQ(cell(groups, groups->model()->rowCount() - 1, "Members Count"), QStringLiteral("0"));
}

// The Number column finds the phone however it is written, a part of a number as it is
// stored; the opted-out alone, with or without a search.
TEST_F(MainWindow, UsersAreFoundByTheirPhoneAndTheOptedOutAlone) {
    // Stored with the country code and no spaces, the form that the differently typed numbers
    // below have to be brought to.
    db->execute(QStringLiteral("UPDATE USER_TBL SET SMSNUMBER = '+447700900001' WHERE USERID = ?"), {ann});
    db->execute(QStringLiteral("UPDATE USER_TBL SET SMSNUMBER = '+447700900002' WHERE USERID = ?"), {bob});
    db->execute(QStringLiteral("UPDATE USER_TBL SET SMSNUMBER = '+447700900003' WHERE USERID = ?"), {cleo});
    // An opt-out is recorded for a phone number, not for a user. Bob and Cleo are opted out
    // because their numbers match.
    seed.optOut(QStringLiteral("+447700900002"), QDateTime(QDate(2026, 3, 1), QTime(9, 0)));
    seed.optOut(QStringLiteral("+447700900003"), QDateTime(QDate(2026, 3, 2), QTime(9, 0)));
    open();
    auto* users = find<QTableView>("userGrid");
    auto* column = find<QComboBox>("searchCol");
    auto* value = find<QLineEdit>("searchValue");
    auto* optedOut = find<QCheckBox>("searchOptedOut");
    // "Number" stands fifth among the search columns.
    EXPECT_EQ(column->itemText(4), QStringLiteral("Number"));
    // "0044 7700 900002" has to become +447700900002, so spaces go and 00 turns into a plus. "900
    // 00" is only a part: without its space it is 90000, which all three numbers contain. With the
    // box checked both conditions apply, so Ann's own number finds nobody.
    struct Case {
        const char* column;
        const char* text;
        bool optedOutOnly;
        QStringList shown;
    } cases[] = {
        {"Number", "0044 7700 900002", false, {"Bob"}},
        {"Number", "+44 (7700) 900-001", false, {"Ann"}},
        {"Number", "+447700900009", false, {}},
        {"Number", "900 00", false, {"Ann", "Bob", "Cleo"}},
        {"Number", "", true, {"Bob", "Cleo"}},
        {"Number", "+447700900001", true, {}},
        {"Last Name", "o", true, {"Bob", "Cleo"}},
        {"Last Name", "o", false, {"Bob", "Cleo"}},
        {"First Name", "", false, {"Ann", "Bob", "Cleo"}},
    };
    // The column goes first because changing it alone does not search; the box or the text then
    // has to. Between the two cases with "o" the text stays the same, so there only the box can
    // set off the new search.
    for (const Case& c : cases) {
        column->setCurrentText(QString::fromUtf8(c.column));
        optedOut->setChecked(c.optedOutOnly);
        value->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(columnValues(users, "First Name"), c.shown) << c.column << " " << c.text << " " << c.optedOutOnly;
    }
    // The last case left the text empty, so the box alone decides and leaves Bob and Cleo. The
    // column shows the day of the opt-out without its time.
    optedOut->setChecked(true);
    EXPECT_EQ(columnValues(users, "Opted out"),
              (QStringList{shortDate(QDate(2026, 3, 1)), shortDate(QDate(2026, 3, 2))}));
}

TEST_F(MainWindow, EventColumnsKnowTheirEventByItsKey) {
    // An event with an empty name and one named like a fixed column each get their own dates.
    const auto company = seed.event(QStringLiteral("Company"));
    // Seeded straight into the database, so the checks the event store makes on a name do not come
    // into it.
    const auto unnamed = seed.event(QString());
    seed.date(company, bob, QDate(2030, 1, 2));
    seed.date(unnamed, cleo, QDate(2031, 3, 4));
    open();
    auto* users = find<QTableView>("userGrid");
    // The cast holds only while the grid shows a UserModel directly; a proxy model in between
    // would make it invalid. The position in columns() is also the model's column number, which
    // the loop relies on.
    const auto& columns = static_cast<console::UserModel*>(users->model())->columns();
    QStringList companyColumn, unnamedColumn, fixedCompany;
    for (int r = 0; r < 3; ++r)
        for (int col = 0; col < int(columns.size()); ++col) {
            const QString v = users->model()->index(r, col).data().toString();
            // Columns are told apart by event key and by kind, not by caption: two are called
            // "Company" and one has no name.
            if (columns[std::size_t(col)].eventId == company) companyColumn << v;
            if (columns[std::size_t(col)].eventId == unnamed) unnamedColumn << v;
            if (columns[std::size_t(col)].kind == console::UserColumn::Kind::Company) fixedCompany << v;
        }
    // Bob's date belongs to the event named "Company", while Ann's "Acme" stays in the fixed
    // column of that name.
    EXPECT_EQ(companyColumn, (QStringList{"", shortDate(QDate(2030, 1, 2)), ""}));
    EXPECT_EQ(unnamedColumn, (QStringList{"", "", shortDate(QDate(2031, 3, 4))}));
    EXPECT_EQ(fixedCompany, (QStringList{"Acme", "", ""}));
}

TEST_F(MainWindow, ANewEventsColumnGoesBeforeRemarksOne) {
    Tmain& w = open();
    // Yes means that the editor saved, and lastEvent carries the new key to the window. The event
    // has to be in the database by then, because the lists are read again.
    editors.onAddEvent = [&] {
        editors.lastEvent = seed.event(QStringLiteral("D"));
        return QMessageBox::Yes;
    };
    find<QPushButton>("bnAddEvent")->click();
    EXPECT_EQ(editors.calls, QStringList{"event new"});
    EXPECT_EQ(titles(find<QTableView>("userGrid")),
              (QStringList{"Title", "First Name", "Last Name", "Company", "Number", "Opted out", "Group", "A", "B", "C", "D",
                           "Remarks 1", "Remarks 2", "Remarks 3"}));
    EXPECT_EQ(find<QTableView>("eventGrid")->model()->rowCount(), 4);

    // Closing the editor without a save adds nothing.
    editors.onAddEvent = [] { return QMessageBox::No; };
    w.eventTab().addEvent();
    // The model has one column more than the fourteen titles read above. A second new event would
    // make it sixteen.
    EXPECT_EQ(find<QTableView>("userGrid")->model()->columnCount(), 15);
}

TEST_F(MainWindow, ButtonsFollowTheSelection) {
    open();
    // Buttons under oneOnly need exactly one selected row; the delete button takes one or more.
    struct Grid { const char* grid; std::vector<const char*> oneOnly; const char* remove; };
    for (const Grid& g : {Grid{"scheduleGrid", {"bnEditSchedule"}, "bnDeleteSchedule"},
                          Grid{"groupGrid", {"bnEditGroup", "bnAddMembers"}, "bnDeleteGroup"},
                          Grid{"userGrid", {"bnEditUser"}, "bnDeleteUser"},
                          Grid{"eventGrid", {"bnEditEvent", "bnAddEvent"}, "bnDeleteEvent"}}) {
        auto* grid = find<QTableView>(g.grid);
        // The empty selection comes last, so the buttons have to be switched off again after being
        // on, not merely start out disabled.
        for (const auto& [rows, one, many] : std::vector<std::tuple<std::vector<int>, bool, bool>>{
                 {{0}, true, true}, {{0, 1}, false, true}, {{}, false, false}}) {
            select(grid, rows);
            // On the events grid even the Add button is held to a single selected row, unlike the
            // Add buttons checked further down.
            for (const char* name : g.oneOnly) EXPECT_EQ(find<QPushButton>(name)->isEnabled(), one) << name;
            EXPECT_EQ(find<QPushButton>(g.remove)->isEnabled(), many) << g.remove;
        }
    }
    // The Add buttons of the other tabs and the Add menu never go off.
    EXPECT_TRUE(find<QPushButton>("bnAddUser")->isEnabled());
    EXPECT_TRUE(find<QAction>("AddEvent1")->isEnabled());
    // The context items follow the buttons.
    select(find<QTableView>("groupGrid"), {0, 1});
    // Two groups are selected: viewing and adding members need one group to work on, while
    // deleting can take both.
    EXPECT_FALSE(find<QAction>("mnViewMembers")->isEnabled());
    EXPECT_TRUE(find<QAction>("DeleteGroup2")->isEnabled());
    EXPECT_FALSE(find<QMenu>("mnAddMembers")->isEnabled());
}

TEST_F(MainWindow, DoubleClickEditsOnlyASingleSelectedRow) {
    open();
    auto* users = find<QTableView>("userGrid");
    select(users, {0, 2});
    // The signal is sent by hand, because a real mouse click would first reduce the selection to
    // the row under it.
    emit users->doubleClicked(users->model()->index(2, 1));
    EXPECT_TRUE(editors.calls.isEmpty());
    select(users, {1});
    emit users->doubleClicked(users->model()->index(1, 1));
    EXPECT_EQ(editors.calls, QStringList{QStringLiteral("user %1").arg(bob)});

    auto* groups = find<QTableView>("groupGrid");
    select(groups, {1});
    find<QAction>("AssignExistingMembers1")->trigger();
    find<QAction>("AddNewMember2")->trigger();
    // The first call is the user edit from above, hence mid(1). Both menu items must pass on the
    // key of the selected group.
    EXPECT_EQ(editors.calls.mid(1), (QStringList{QStringLiteral("assign %1").arg(leads),
                                                 QStringLiteral("member %1").arg(leads)}));
}

TEST_F(MainWindow, EnterEditsTheRowAndTheDeleteKeyAsksBeforeDeleting) {
    open();
    // An id of -1 means that the key is read from the first column of the grid; for the users row
    // the known key is given.
    struct Grid { const char* grid; const char* kind; const char* table; int row; std::int64_t id; };
    for (const Grid& g : {Grid{"scheduleGrid", "schedule", "SCHEDULES", 0, -1}, Grid{"groupGrid", "group", "GROUP_TBL", 1, -1},
                          Grid{"userGrid", "user", "USER_TBL", 1, bob}, Grid{"eventGrid", "event", "DATEFIELDS", 2, -1}}) {
        SCOPED_TRACE(g.grid);
        auto* grid = find<QTableView>(g.grid);
        grid->setFocus();
        select(grid, {g.row});
        // Read before the delete below, after which another record may stand in this row.
        const QString id = grid->model()->index(g.row, 0).data().toString();
        editors.calls.clear();
        QTest::keyClick(grid, Qt::Key_Return);
        // Return on the main keyboard and Enter on the keypad are different keys in Qt, so both
        // are tried and the same call is expected twice.
        QTest::keyClick(grid, Qt::Key_Enter, Qt::KeypadModifier);
        const QString call = QString::fromLatin1(g.kind) + u' ' + (g.id > 0 ? QString::number(g.id) : id);
        EXPECT_EQ(editors.calls, (QStringList{call, call}));

        const auto before = seed.count(QString::fromLatin1(g.table));
        boxes.clear();
        // First No, then Yes, on the same row: the refusal has to leave it selected for the second
        // Delete to have something to act on.
        boxes.setNextAnswer(QMessageBox::No);
        QTest::keyClick(grid, Qt::Key_Delete);
        EXPECT_EQ(boxes.texts(), QStringList{"Are you sure you want to delete?"});
        EXPECT_EQ(seed.count(QString::fromLatin1(g.table)), before);
        boxes.setNextAnswer(QMessageBox::Yes);
        QTest::keyClick(grid, Qt::Key_Delete);
        // Exactly one row less, so the key deletes the selected record and no other.
        EXPECT_EQ(seed.count(QString::fromLatin1(g.table)), before - 1);
    }
}

TEST_F(MainWindow, TheSavedRecordIsSelectedAndShownAfterAnAddOrAnEdit) {
    // Enough users that the new one lies beyond the visible rows.
    for (int i = 0; i < 60; ++i) seed.user(QStringLiteral("Extra%1").arg(i), QStringLiteral("Person"));
    open().show();
    std::int64_t added = 0;
    // The hook keeps the key of what it seeds, and the checks below compare keys, because the row
    // number of a new record depends on the list's order.
    editors.onCall = [&](const QString& call) {
        if (call == QStringLiteral("user new")) added = seed.user(QStringLiteral("Zed"), QStringLiteral("Zulu"));
        if (call == QStringLiteral("group new")) added = seed.group(QStringLiteral("Zebras"));
    };
    auto* users = find<QTableView>("userGrid");
    // Something else is selected beforehand, so the new record has to replace the selection rather
    // than join it.
    select(users, {0});
    window->userTab().addUser();
    // Gives -1 unless exactly one row is selected, so an old row left selected beside the new one
    // also fails the comparison.
    auto selectedId = [](QTableView* grid, const std::function<std::int64_t(int)>& idAt) {
        const auto rows = grid->selectionModel()->selectedRows();
        return rows.size() == 1 ? idAt(rows.front().row()) : std::int64_t(-1);
    };
    auto userId = [&](int r) { return window->userTab().model().idAt(r); };
    EXPECT_EQ(selectedId(users, userId), added);
    // Qt keeps the current cell apart from the selection. Both have to move, or the arrow keys
    // would go on from the old row.
    EXPECT_EQ(userId(users->currentIndex().row()), added);
    // Too low for sixty-odd rows, so the row added next can only come into view if the grid
    // scrolls to it.
    users->resize(users->width(), 120);
    QCoreApplication::processEvents();
    window->userTab().addUser();   // scrolled to, in a grid too short for all the rows
    const QRect shown = users->visualRect(users->currentIndex());
    // Part of the row in view is enough; it need not be shown whole.
    EXPECT_TRUE(users->viewport()->rect().intersects(shown));

    auto* groups = find<QTableView>("groupGrid");
    groups->clearSelection();
    window->groupTab().addGroup();
    EXPECT_EQ(selectedId(groups, [&](int r) { return window->groupTab().model().idAt(r); }), added);
    // An edit leaves the edited row selected.
    select(groups, {0});
    // Remembered by key, so the check still holds if the re-read list puts the group elsewhere.
    const auto first = window->groupTab().model().idAt(0);
    window->groupTab().editGroup();
    EXPECT_EQ(selectedId(groups, [&](int r) { return window->groupTab().model().idAt(r); }), first);
}

TEST_F(MainWindow, DeletingAsksOnceAndNoChangesNothing) {
    open();
    auto* users = find<QTableView>("userGrid");
    select(users, {0, 1, 2});
    boxes.setNextAnswer(QMessageBox::No);
    find<QPushButton>("bnDeleteUser")->click();
    // One question for three rows, not one per user.
    EXPECT_EQ(boxes.texts(), QStringList{"Are you sure you want to delete?"});
    EXPECT_EQ(seed.count(QStringLiteral("USER_TBL")), 3);
    // After No the selection is as it was, so the user can go on from it.
    EXPECT_EQ(users->selectionModel()->selectedRows().size(), 3);

    // Nothing selected: the context item does nothing and asks nothing.
    users->clearSelection();
    boxes.clear();
    find<QAction>("DeleteUser2")->trigger();
    EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(MainWindow, EachDeleteShowsItsEffectAtOnce) {
    open();
    // Members are counted only while this tab shows them, so without it the counts checked below
    // would not come.
    find<QTabWidget>("PageControl1")->setCurrentWidget(find<QWidget>("tbGroup"));   // its member counts show
    auto* users = find<QTableView>("userGrid");
    auto* groups = find<QTableView>("groupGrid");
    auto* schedules = find<QTableView>("scheduleGrid");
    auto* events = find<QTableView>("eventGrid");

    select(users, {0});   // Ann: in Staff and Staff Leads, with a date
    boxes.setNextAnswer(QMessageBox::Yes);
    find<QPushButton>("bnDeleteUser")->click();
    // Checked without waiting: the users grid has to be right by the time the click returns,
    // unlike the counts below.
    EXPECT_EQ(columnValues(users, "First Name"), (QStringList{"Bob", "Cleo"}));
    // The counts follow a moment later, counted beside the window.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->groupTab().countingMembers(); }, 30'000));
    // Ann was the only member of Staff and one of two in Staff Leads, so 1, 2, 1 becomes 0, 1, 1.
    EXPECT_EQ(columnValues(groups, "Members Count"), (QStringList{"0", "1", "1"}));

    select(groups, {1});   // Staff Leads: Bob's only group
    boxes.setNextAnswer(QMessageBox::Yes);
    find<QPushButton>("bnDeleteGroup")->click();
    EXPECT_EQ(columnValues(groups, "Group Name"), (QStringList{"Staff", "Drivers"}));
    // The users are re-read as well: Bob has lost his only group and shows "None", not a blank.
    EXPECT_EQ(columnValues(users, "Group"), (QStringList{"None", "Drivers"}));

    select(groups, {0});   // Staff: its schedule leaves the Schedule tab at once
    boxes.setNextAnswer(QMessageBox::Yes);
    find<QPushButton>("bnDeleteGroup")->click();
    // "Morning" was sent to Staff and went with the group; the schedule for Cleo has no tie to it.
    EXPECT_EQ(columnValues(schedules, "Name"), QStringList{"For Cleo"});

    select(events, {1});   // B: its column goes
    boxes.setNextAnswer(QMessageBox::Yes);
    find<QPushButton>("bnDeleteEvent")->click();
    // column() gives -1 when no column has that title.
    EXPECT_EQ(column(users, "B"), -1);
    EXPECT_EQ(columnValues(events, "Event Name"), (QStringList{"A", "C"}));
    // The one date seeded was Ann's for B. With both the user and the event gone, no value may
    // stay behind.
    EXPECT_EQ(seed.count(QStringLiteral("USERDATEVALUE")), 0);

    select(schedules, {0});
    boxes.setNextAnswer(QMessageBox::Yes);
    find<QAction>("DeleteSchedule2")->trigger();
    EXPECT_EQ(schedules->model()->rowCount(), 0);
    // The five deletions depend on one another's leftovers, so an error box at any step counts
    // against the whole run; its text is printed.
    EXPECT_TRUE(errors().isEmpty()) << errors().join(u'\n').toStdString();
}

TEST_F(MainWindow, ARefusedDeletionIsNamedOnceAndTheOthersGo) {
    db->execute(QStringLiteral("CREATE EXCEPTION KEEP_USER 'This user is kept'"));
    // Bob is the middle one of the three selected, so the deletion has to go on past a refusal to
    // reach the last user.
    db->execute(QStringLiteral("CREATE TRIGGER KEEP_BOB FOR USER_TBL BEFORE DELETE AS BEGIN "
                               "IF (OLD.FIRSTNAME = 'Bob') THEN EXCEPTION KEEP_USER; END"));
    open();
    auto* users = find<QTableView>("userGrid");
    select(users, {0, 1, 2});
    boxes.setNextAnswer(QMessageBox::Yes);
    find<QPushButton>("bnDeleteUser")->click();
    // The message is read by index below, so the test stops here if there is none.
    ASSERT_EQ(errors().size(), 1);
    // The message names the record by kind and full name and carries the database's own reason as
    // well.
    EXPECT_TRUE(errors()[0].contains(QStringLiteral("User \"Bob O'Brien\"")));
    EXPECT_TRUE(errors()[0].contains(QStringLiteral("This user is kept")));
    EXPECT_EQ(columnValues(users, "First Name"), QStringList{"Bob"});
    // Bob's membership is still there too: whatever was removed for him before the refusal has to
    // be undone with it.
    EXPECT_EQ(columnValues(users, "Group"), QStringList{"Staff Leads"});
}

TEST_F(MainWindow, SearchNarrowsTheUsersAndViewMembersUsesIt) {
    open();
    auto* users = find<QTableView>("userGrid");
    auto* column = find<QComboBox>("searchCol");
    auto* value = find<QLineEdit>("searchValue");
    EXPECT_EQ(column->currentText(), QStringLiteral("First Name"));

    column->setCurrentText(QStringLiteral("Last Name"));
    // Every key changes the text and searches again. The apostrophe has to pass as plain text, and
    // the case does not matter.
    QTest::keyClicks(value, QStringLiteral("o'b"));
    EXPECT_EQ(columnValues(users, "First Name"), QStringList{"Bob"});
    column->setCurrentText(QStringLiteral("Company"));   // alone it changes nothing
    EXPECT_EQ(columnValues(users, "First Name"), QStringList{"Bob"});
    // The keys are added to what is there, so the text is now "o'bzzz", looked for under Company.
    QTest::keyClicks(value, QStringLiteral("zzz"));
    EXPECT_EQ(users->model()->rowCount(), 0);
    value->clear();
    EXPECT_EQ(users->model()->rowCount(), 3);

    // A user added while a search is in force shows only when the text changes.
    column->setCurrentText(QStringLiteral("First Name"));
    QTest::keyClicks(value, QStringLiteral("a"));
    EXPECT_EQ(columnValues(users, "First Name"), QStringList{"Ann"});
    seed.user(QStringLiteral("Alma"), QStringLiteral("New"));
    // The editor stands for one closed without a save here, as no hook is set; the row was seeded
    // just before.
    find<QPushButton>("bnAddUser")->click();   // the lists are re-read after the dialog
    // Alma would match, but the re-read keeps to the users the search had found.
    EXPECT_EQ(columnValues(users, "First Name"), QStringList{"Ann"});
    // Backspace empties the box and the new letter fills it again. These are two changes of text,
    // and the second search finds Alma.
    QTest::keyClick(value, Qt::Key_Backspace);
    QTest::keyClicks(value, QStringLiteral("A"));
    EXPECT_EQ(columnValues(users, "First Name"), (QStringList{"Ann", "Alma"}));

    auto* groups = find<QTableView>("groupGrid");
    select(groups, {0});   // Staff also finds the members of Staff Leads
    find<QAction>("mnViewMembers")->trigger();
    EXPECT_EQ(find<QTabWidget>("PageControl1")->currentWidget()->objectName(), QStringLiteral("tbUser"));
    EXPECT_EQ(column->currentText(), QStringLiteral("Group"));
    EXPECT_EQ(value->text(), QStringLiteral("Staff"));
    // The search works on part of a group's name, so Bob is listed although he is only in Staff
    // Leads.
    EXPECT_EQ(columnValues(users, "First Name"), (QStringList{"Ann", "Bob"}));
    EXPECT_EQ(columnValues(users, "Group"), (QStringList{"Staff, Staff Leads", "Staff Leads"}));
}

TEST_F(MainWindow, GroupTotalsWhenTheTabIsShown) {
    open();
    auto* total = find<QLabel>("totalUsers");
    // The label holds its own object name until the Groups tab is first shown, so nothing has been
    // counted yet.
    EXPECT_EQ(total->text(), QStringLiteral("totalUsers"));
    seed.user(QStringLiteral("No"), QStringLiteral("Group"));
    // Makes the window read its lists again, as the fourth user was seeded after it opened.
    find<QPushButton>("bnAddUser")->click();
    find<QTabWidget>("PageControl1")->setCurrentWidget(find<QWidget>("tbGroup"));
    // Counted beside the window, shown when they come.
    EXPECT_TRUE(window->groupTab().countingTotals());
    EXPECT_EQ(total->text(), QStringLiteral("counting..."));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !window->groupTab().countingTotals(); }, 30'000));
    EXPECT_EQ(total->text(), QStringLiteral("4"));
    // Only the user added in this test has no group.
    EXPECT_EQ(find<QLabel>("unassigned")->text(), QStringLiteral("1"));
}

TEST_F(MainWindow, ExportWritesEveryUserAndKeepsTheSearch) {
    open();
    auto* users = find<QTableView>("userGrid");
    // The search leaves Cleo alone in the grid, yet the file has to hold all three users.
    find<QComboBox>("searchCol")->setCurrentText(QStringLiteral("Last Name"));
    QTest::keyClicks(find<QLineEdit>("searchValue"), QStringLiteral("jones"));
    // A tab in a value would start a new field in a file separated by tabs; it is expected to be
    // written as a space.
    db->execute(QStringLiteral("UPDATE USER_TBL SET COMPANY = 'Tab\there' WHERE USERID = ?"), {bob});
    find<QPushButton>("bnAddUser")->click();

    const QString path = folder.filePath(QStringLiteral("users.txt"));
    // The answer serves one dialog only. Further down no answer is set, and the dialog then counts
    // as cancelled.
    files.setNextAnswer(path);
    find<QAction>("ExportUser")->trigger();
    EXPECT_EQ(boxes.texts(), QStringList{"User data successfully exported to " + path});
    EXPECT_EQ(files.asked().at(0).kind, gui::FileDialogRequest::Kind::Save);
    EXPECT_EQ(columnValues(users, "First Name"), QStringList{"Cleo"});

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QStringLiteral("\r\n"));
    // A header, three users and the empty piece after the last line break make five.
    ASSERT_EQ(lines.size(), 5);
    // A tab follows every field, the last one included. The grid's "Opted out" column is not
    // exported.
    EXPECT_EQ(lines[0], QStringLiteral("Title\tFirst Name\tLast Name\tCompany\tNumber\tGroup\tA\tB\tC\tRemarks 1\t"
                                       "Remarks 2\tRemarks 3\t"));
    // After the groups come an empty A, the date under B, then an empty C and three empty remarks,
    // each with its tab.
    EXPECT_EQ(lines[1], QStringLiteral("Ms\tAnn\tSmith\tAcme\t0123456\tStaff, Staff Leads\t\t%1\t\t\t\t\t")
                            .arg(shortDate(QDate(1980, 4, 2))));
    EXPECT_EQ(lines[2], QStringLiteral("Ms\tBob\tO'Brien\tTab here\t0123456\tStaff Leads\t\t\t\t\t\t\t"));
    EXPECT_EQ(lines[3], QStringLiteral("Ms\tCleo\tJones\t\t0123456\tDrivers\t\t\t\t\t\t\t"));

    // A place that cannot be written: the error, and nothing else.
    boxes.clear();
    // users.txt is the file just written, not a folder, so nothing can be created beneath it on
    // any system.
    files.setNextAnswer(folder.filePath(QStringLiteral("users.txt/inside.txt")));
    find<QAction>("ExportUser")->trigger();
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_EQ(boxes.shown()[0].icon, QMessageBox::Critical);
    EXPECT_TRUE(boxes.shown()[0].text.contains(QStringLiteral("inside.txt")));
    // A failed export must leave the search in place just as a successful one does.
    EXPECT_EQ(columnValues(users, "First Name"), QStringList{"Cleo"});

    // Cancelled: nothing at all.
    boxes.clear();
    find<QAction>("ExportUser")->trigger();
    EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(MainWindow, TheLogsTabOpensAtTheEndOfTheNewestLogFollowsItAndFinds) {
    QDir(folder.path()).mkdir(QStringLiteral("logs"));
    const QString newest = folder.filePath(QStringLiteral("logs/202603.log"));
    // Truncates unless told otherwise; Append adds to the end, as a program writing its log would.
    auto write = [&](const QString& path, const QByteArray& text, QIODevice::OpenMode mode = QIODevice::Truncate) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | mode));
        f.write(text);
    };
    // An older log, there to show that the newest is the one opened.
    write(folder.filePath(QStringLiteral("logs/202602.log")), "february\n");
    QByteArray lines;
    // Matches fall on rows 7, 107, 207, 307 and 407, five in all, which the numbers in the find
    // status below come from.
    for (int i = 0; i < 500; ++i) lines += "line " + QByteArray::number(i) + (i % 100 == 7 ? " send ok\n" : "\n");
    write(newest, lines);
    open().show();
    auto* viewer = find<QListView>("LogContent");
    find<QTabWidget>("PageControl1")->setCurrentWidget(find<QWidget>("tbLogs"));
    QCoreApplication::processEvents();
    ASSERT_EQ(viewer->model()->rowCount(), 500);
    EXPECT_EQ(find<QComboBox>("FileList")->currentText(), QStringLiteral("202603.log"));
    auto* bar = viewer->verticalScrollBar();
    // Without a range to scroll, being at the end would prove nothing.
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // The engine writes on: the lines appear, and the view stays at the end.
    write(newest, "the engine's newest line\n", QIODevice::Append);
    // The change in the file reaches the viewer through events, so they have to be handled on
    // every try.
    EXPECT_TRUE(waitUntil([&] {
        QCoreApplication::processEvents();
        return viewer->model()->rowCount() == 501;
    }));
    EXPECT_EQ(viewer->model()->index(500, 0).data().toString(), QStringLiteral("the engine's newest line"));
    // The row count can change before the view has moved, so the scrolling gets a turn of its own.
    QCoreApplication::processEvents();
    EXPECT_EQ(bar->value(), bar->maximum());

    // Find: matching lines are highlighted; Enter and the buttons step through them.
    auto* findBox = find<QLineEdit>("logFind");
    QTest::keyClicks(findBox, QStringLiteral("SEND OK"));
    // The highlight is the model's background colour for the row; the line after the match has
    // none.
    EXPECT_TRUE(viewer->model()->index(7, 0).data(Qt::BackgroundRole).isValid());
    EXPECT_FALSE(viewer->model()->index(8, 0).data(Qt::BackgroundRole).isValid());
    // With no line chosen the find starts from what is in view, the end of the log. No match lies
    // below that, so it has to go round to row 7.
    viewer->setCurrentIndex({});
    // From the end in view, round to the first match, saying so.
    QTest::keyClick(findBox, Qt::Key_Return);
    EXPECT_EQ(viewer->currentIndex().row(), 7);
    EXPECT_EQ(find<QLabel>("lbFindStatus")->text(), QStringLiteral("match 1 of 5, line 8 of 501; went on from the top"));
    find<QPushButton>("bnFindNext")->click();
    EXPECT_EQ(viewer->currentIndex().row(), 107);
    EXPECT_EQ(find<QLabel>("lbFindStatus")->text(), QStringLiteral("match 2 of 5, line 108 of 501"));
    // From row 107 the first click goes back to row 7; the second has nothing above it and goes
    // round to the last match.
    find<QPushButton>("bnFindPrevious")->click();
    find<QPushButton>("bnFindPrevious")->click();   // round the start to the last one
    EXPECT_EQ(viewer->currentIndex().row(), 407);
    EXPECT_EQ(find<QLabel>("lbFindStatus")->text(),
              QStringLiteral("match 5 of 5, line 408 of 501; went on from the bottom"));
    // Scrolled away from the chosen line, the find starts from the first line in view.
    viewer->scrollTo(viewer->model()->index(250, 0), QAbstractItemView::PositionAtTop);
    // Lets the scrolling take effect, since the find looks at which lines are in view.
    QCoreApplication::processEvents();
    find<QPushButton>("bnFindNext")->click();
    // The first match at or after row 250 is 307. Going on from the chosen row 407 would have led
    // round to row 7 instead.
    EXPECT_EQ(viewer->currentIndex().row(), 307);
    findBox->setText(QStringLiteral("nowhere"));
    find<QPushButton>("bnFindNext")->click();
    EXPECT_EQ(find<QLabel>("lbFindStatus")->text(), QStringLiteral("\"nowhere\" not found"));
    EXPECT_EQ(viewer->currentIndex().row(), 307);   // left where it was
}

TEST_F(MainWindow, LogsAreListedNewestFirstAndAPickedFileReplacesTheViewer) {
    QDir(folder.path()).mkdir(QStringLiteral("logs"));
    auto write = [&](const char* name, const QByteArray& text) {
        QFile f(folder.filePath(QStringLiteral("logs/") + QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    };
    // The four logs have different numbers of lines, 1, 2, 1 and 0, so the row count helps to tell
    // which file the viewer holds.
    write("200312.log", "december\n");
    write("200404.log", "april one\napril two\n");
    write("200405.log", "may\n");
    write("empty.log", "");
    open();
    auto* list = find<QComboBox>("FileList");
    auto* viewer = find<QListView>("LogContent");
    // The list stays empty until it gets the focus; opening the window reads no folder for it.
    EXPECT_EQ(list->count(), 0);

    QFocusEvent focus(QEvent::FocusIn);
    // Sent by hand, so the test does not depend on the window really getting the focus.
    QApplication::sendEvent(list, &focus);
    QStringList entries;
    for (int i = 0; i < list->count(); ++i) entries << list->itemText(i);
    // File names in falling order, which puts a name starting with a letter above those starting
    // with digits.
    EXPECT_EQ(entries, (QStringList{"empty.log", "200405.log", "200404.log", "200312.log"}));
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_EQ(viewer->model()->rowCount(), 0);

    // Qt sends activated only for a choice made by the user, so the test sends it itself. It is
    // this signal that loads the file, with the row in the list as its argument.
    emit list->activated(2);
    ASSERT_EQ(viewer->model()->rowCount(), 2);
    EXPECT_EQ(viewer->model()->index(1, 0).data().toString(), QStringLiteral("april two"));
    // The drop-down closing after a pick hands focus back: the pick stays.
    list->setCurrentIndex(2);
    // Rebuilding on this focus as well would put the list back to its first entry and lose the
    // pick just made.
    QFocusEvent back(QEvent::FocusIn, Qt::PopupFocusReason);
    QApplication::sendEvent(list, &back);
    EXPECT_EQ(list->currentIndex(), 2);
    EXPECT_EQ(list->count(), 4);
    emit list->activated(1);
    ASSERT_EQ(viewer->model()->rowCount(), 1);
    EXPECT_EQ(viewer->model()->index(0, 0).data().toString(), QStringLiteral("may"));

    // Coming back rebuilds the list and selects the first entry, the viewer unchanged.
    QFile::remove(folder.filePath(QStringLiteral("logs/200404.log")));
    // The plain focus event again, without the popup's reason, so this time the list is rebuilt.
    QApplication::sendEvent(list, &focus);
    EXPECT_EQ(list->count(), 3);
    EXPECT_EQ(list->currentIndex(), 0);
    // The list now stands on the empty log while the viewer still holds the one line of the May
    // log: being selected is not the same as being opened.
    EXPECT_EQ(viewer->model()->rowCount(), 1);
    emit list->activated(0);   // the empty one
    EXPECT_EQ(viewer->model()->rowCount(), 0);
    QFile::remove(folder.filePath(QStringLiteral("logs/200312.log")));
    // With one log gone from the list, entry 2 is 200312.log, whose file was removed just above
    // without the list being told.
    emit list->activated(2);   // removed since the listing: nothing, and no message
    EXPECT_EQ(viewer->model()->rowCount(), 0);
    EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(MainWindow, HelpOpensTheLocalPageAndTheConfiguredSupportPage) {
    open();
    // The help page is looked for in the program's folder, here the test's temporary one, and
    // needs no setting.
    find<QAction>("Index1")->trigger();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], QUrl::fromLocalFile(QDir(folder.path()).absoluteFilePath(QStringLiteral("help.html"))));
    find<QAction>("OnlineSupport1")->trigger();
    // Still the one page from before: with no address set a message is shown and nothing is
    // opened.
    EXPECT_EQ(opened.size(), 1u);
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_TRUE(boxes.shown()[0].text.contains(QStringLiteral("No support address")));

    // Opens a new window with an address in its settings; the pages recorded so far stay in the
    // list.
    open(QStringLiteral("https://support.example.com/mirelon"));
    find<QAction>("OnlineSupport1")->trigger();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1], QUrl(QStringLiteral("https://support.example.com/mirelon")));
}

TEST_F(MainWindow, ALostConnectionIsShownOnceAndTheNextOperationWorks) {
    open();
    // In Firebird, deleting a row of this table closes that connection. The process name limits it
    // to the window's own, so the test can go on using db.
    db->execute(QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$REMOTE_PROCESS = ?"), {kProcessName});
    find<QPushButton>("bnAddUser")->click();   // re-reads the lists: the connection is gone
    // One click re-reads several lists, and each could meet the dead connection, but the user is
    // told only once.
    EXPECT_EQ(errors().size(), 1);
    seed.user(QStringLiteral("Dan"), QStringLiteral("Late"));
    find<QPushButton>("bnAddUser")->click();
    // No new error and the new user in the list: the window has connected again by itself, without
    // being reopened.
    EXPECT_EQ(errors().size(), 1);
    EXPECT_EQ(find<QTableView>("userGrid")->model()->rowCount(), 4);

    // A deletion that meets a lost connection says so once and deletes nothing.
    auto* users = find<QTableView>("userGrid");
    // Row 3 is Dan, the user added above.
    select(users, {3});
    db->execute(QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$REMOTE_PROCESS = ?"), {kProcessName});
    boxes.setNextAnswer(QMessageBox::Yes);
    find<QPushButton>("bnDeleteUser")->click();
    EXPECT_EQ(errors().size(), 2);
    // Counted over the test's own connection, which was not cut, so it shows what the database
    // really holds.
    EXPECT_EQ(seed.count(QStringLiteral("USER_TBL")), 4);
    // Selected anew, so the second attempt does not depend on what the failed one left selected.
    select(users, {3});
    boxes.setNextAnswer(QMessageBox::Yes);
    find<QPushButton>("bnDeleteUser")->click();
    EXPECT_EQ(errors().size(), 2);
    EXPECT_EQ(seed.count(QStringLiteral("USER_TBL")), 3);
    EXPECT_EQ(users->model()->rowCount(), 3);
}

TEST_F(MainWindow, ResizingAppliesTheLayoutRules) {
    Tmain& w = open();
    w.show();
    // The rules work on the outer frame: make that 1000 x 700.
    const QSize frame = w.frameGeometry().size() - w.size();
    w.resize(1000 - frame.width(), 700 - frame.height());
    auto* users = find<QTableView>("userGrid");
    // The layout follows through events after the resize, so the test waits for the first width
    // and can then check the rest directly.
    ASSERT_TRUE(QTest::qWaitFor([&] { return users->width() == 930; }, 30000)) << users->width();
    EXPECT_EQ(users->height(), 450);
    EXPECT_EQ(find<QTableView>("scheduleGrid")->height(), 495);
    EXPECT_EQ(find<QTabWidget>("PageControl1")->size(), QSize(970, 588));
    EXPECT_EQ(find<QPushButton>("bnExit")->pos(), QPoint(890, 618));
    // Three events: t = 930 - 240 - 665 = 25, so v = 2 and u = 81.
    EXPECT_EQ(users->columnWidth(column(users, "First Name")), 92);
    EXPECT_EQ(users->columnWidth(column(users, "Group")), 72);
    EXPECT_EQ(users->columnWidth(column(users, "B")), 81);
    // Title is no layout rule's: wide enough for the longest title, never cut to "M...".
    EXPECT_GT(users->columnWidth(column(users, "Title")), QFontMetrics(users->font()).horizontalAdvance(QStringLiteral("Mrs.")));
    auto* schedules = find<QTableView>("scheduleGrid");
    // The widening is a whole-number division: 315 / 4 gives 78, so the column is 228 wide.
    EXPECT_EQ(schedules->columnWidth(column(schedules, "Message")), 150 + (930 - 615) / 4);
    auto* groups = find<QTableView>("groupGrid");
    // The name takes the rule's 810 and the count its 86, less what the count's caption
    // needs beyond 86 to be shown whole in this font.
    const int count = column(groups, "Members Count");
    // The caption's own need depends on the font, so only a lower limit can be given here.
    EXPECT_GE(groups->columnWidth(count), std::max(86, groups->horizontalHeader()->sectionSizeHint(count)));
    // The two widths together stay at 896: whatever the count column takes beyond 86 comes off the
    // name.
    EXPECT_EQ(groups->columnWidth(column(groups, "Group Name")) + groups->columnWidth(count), 810 + 86);
    EXPECT_EQ(find<QPushButton>("bnDeleteUser")->x(), 858);
    EXPECT_EQ(find<QPushButton>("bnAddMembers")->x(), 570);
}

TEST_F(MainWindow, TheMemberButtonOpensTheMemberMenu) {
    Tmain& w = open();
    w.show();
    auto* member = find<QPushButton>("bnAddMembers");
    auto* menu = find<QMenu>("addMemberPopup");
    select(find<QTableView>("groupGrid"), {0});
    // A click on a disabled button does nothing, and the wait below would then run its full time.
    ASSERT_TRUE(member->isEnabled());
    member->click();
    // The menu opens after the click has returned, so the test waits for it before it asks for its
    // place.
    ASSERT_TRUE(QTest::qWaitFor([&] { return menu->isVisible(); }, 30000));
    // The menu has no place of its own on the screen: it is set 15 right and 35 down from the
    // button's corner, in screen coordinates.
    EXPECT_EQ(menu->pos(), member->mapToGlobal(QPoint(15, 35)));
    // Closed before the test ends, as an open popup would hold on to the keyboard and mouse.
    menu->hide();
    QStringList items;
    for (QAction* a : menu->actions()) items << a->text();
    EXPECT_EQ(items, (QStringList{"&View Members", "A&ssign Members", "Add &New Member"}));
}

TEST_F(MainWindow, CloseSavesThePlacementFileExitDoesNot) {
    open();
    find<QAction>("mnExit")->trigger();
    // The menu item asks the program to quit and does not close the window, which is why the test
    // closes it on the next line.
    EXPECT_TRUE(quitAsked);
    // Even this close must write nothing, because the user has already left by the menu.
    window->close();
    // None of the main window's four values, whatever they would have held.
    const auto kept = platform::Registry(folder.filePath(QStringLiteral("registry.json")))
                          .openKey(QString::fromLatin1(console::kPlacementKey));
    const QStringList names = kept ? kept->valueNames() : QStringList();
    EXPECT_EQ(names.filter(QStringLiteral("window.main."), Qt::CaseInsensitive).join(u' ').toStdString(), "");

    // A new window, since the one before has already been told to quit.
    open();
    window->move(300, 200);
    // The button goes the other way from the menu item: it closes the window, and that writes the
    // placement.
    find<QPushButton>("bnExit")->click();
    auto key = platform::Registry(folder.filePath(QStringLiteral("registry.json")))
                   .openKey(QString::fromLatin1(console::kPlacementKey));
    ASSERT_TRUE(key);
    // The place is the one given by move() above.
    EXPECT_EQ(key->readDword(QStringLiteral("window.main.left")), 300u);
    EXPECT_EQ(key->readDword(QStringLiteral("window.main.top")), 200u);
    // The window was only moved, so the width and height are those it opened with.
    EXPECT_EQ(key->readDword(QStringLiteral("window.main.width")), 608u);
    EXPECT_EQ(key->readDword(QStringLiteral("window.main.height")), 527u);
}

} // namespace
} // namespace halvex::testing
