/*
 * Drives the schedule, membership and import dialogs through their real widgets, then checks what
 * they display and what they leave in the database. Each fixture builds on DialogsTest, whose
 * helpers seed rows, find child widgets by object name, click buttons and return the text of the
 * last message box. A test seeds its rows first, then gives the form its id or table, shows it,
 * works the controls and queries the tables after OK or Cancel. The last fixture goes through
 * Editors instead: those calls block while a modal dialog is open, so its tests queue the clicks
 * on a timer before making the call.
 */
#include "tests/console/dialogs/dialogs_fixture.h"

#include "console/dialogs/import_dialog.h"
#include "console/dialogs/membership_dialog.h"
#include "console/dialogs/schedule_form.h"
#include "console/editors.h"
#include "platform/dateformat.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTableView>
#include <QTimer>

using namespace halvex;
using namespace halvex::console::dialogs;

namespace {

// ---- schedule editor -------------------------------------------------------------

class ScheduleEditorTest : public halvex::testing::DialogsTest {
protected:
    // GoogleTest builds a new fixture object for each test, so a form and its state never carry
    // over from one test to the next. Within one test the same form may be shown several times,
    // and some tests rely on that.
    TscheduleForm form{context};

    QPlainTextEdit* message() { return child<QPlainTextEdit>(form, "cpMsg"); }
    // Triggers the action directly, without popping up the menu, which would wait for input.
    // ASSERT_NE can only be used in a function returning void, and on failure it leaves this
    // helper but not the calling test.
    void chooseMenu(const char* entry)
    {
        auto* action = form.insertMenu()->findChild<QAction*>(QString::fromLatin1(entry));
        ASSERT_NE(action, nullptr) << entry;
        action->trigger();
    }
    // Selects the characters from start up to but not including end. Equal values give a plain
    // caret with no selection. textCursor() returns a copy, so the change has no effect until
    // setTextCursor hands it back.
    void setCaret(int start, int end)
    {
        auto cursor = message()->textCursor();
        cursor.setPosition(start);
        cursor.setPosition(end, QTextCursor::KeepAnchor);
        message()->setTextCursor(cursor);
    }
};

TEST_F(ScheduleEditorTest, ANewScheduleOpensWithItsDefaults)
{
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Add Schedule"));
    EXPECT_TRUE(child<QRadioButton>(form, "cprGroup")->isChecked());
    EXPECT_TRUE(child<QComboBox>(form, "cpGroup")->isVisible());
    EXPECT_FALSE(child<QComboBox>(form, "cpUser")->isVisible());
    EXPECT_EQ(child<QComboBox>(form, "cpEvent")->currentText(), QStringLiteral(" -- None --"));
    EXPECT_EQ(child<QDateEdit>(form, "cpStartDate")->date(), today());
    EXPECT_EQ(child<QDateEdit>(form, "cpEndDate")->date(), today().addYears(10));
    EXPECT_TRUE(child<QComboBox>(form, "cpFreq")->isEnabled());
    EXPECT_TRUE(child<QDateEdit>(form, "cpStartDate")->isEnabled());
    // Hour and minute start with nothing chosen, so the operator has to pick both.
    // WhatIsMissingIsNamedAndFocused depends on this when OK stops at each of them in turn.
    EXPECT_EQ(child<QComboBox>(form, "cpHr")->currentIndex(), -1);
    EXPECT_EQ(child<QComboBox>(form, "cpMin")->currentIndex(), -1);
}

TEST_F(ScheduleEditorTest, ChoosingAnEventSetsTheFrequencyAndNoneEnablesItAgain)
{
    // The 70 is the frequency stored with the event, which the form must take over when the event
    // is chosen.
    addEvent(QStringLiteral("Birthday"), 70);
    form.show();
    auto* freq = child<QComboBox>(form, "cpFreq");
    auto* start = child<QDateEdit>(form, "cpStartDate");
    // Looks the entry up by its stored value, 10, and not by its position. Frequency and start
    // date are both set to something other than the expected result, so the checks below can only
    // pass if choosing the event really changes them.
    freq->setCurrentIndex(freq->findData(10, Qt::UserRole));
    start->setDate(QDate(2030, 1, 1));
    auto* event = child<QComboBox>(form, "cpEvent");
    // Entry 0 is " -- None --", so entry 1 is the one event added above.
    event->setCurrentIndex(1);
    EXPECT_EQ(freq->currentData(Qt::UserRole).toLongLong(), 70);
    EXPECT_EQ(start->date(), today());
    EXPECT_FALSE(freq->isEnabled());
    EXPECT_FALSE(start->isEnabled());
    event->setCurrentIndex(0);
    EXPECT_TRUE(freq->isEnabled());
    EXPECT_TRUE(start->isEnabled());
    // Going back to None unlocks the two fields but does not restore the earlier choice: the
    // frequency stays at the event's 70 and does not return to 10.
    EXPECT_EQ(freq->currentData(Qt::UserRole).toLongLong(), 70);
    click(form, "bnCancel");
    // Every event is listed again at the next showing.
    form.show();
    // Two entries are None and Birthday. A list that was filled again without being cleared first
    // would hold more.
    EXPECT_EQ(event->count(), 2);
}

TEST_F(ScheduleEditorTest, PlaceholdersGoAtTheCaretOrOverTheSelectionAndNeverPastTheLimit)
{
    form.show();
    QTest::keyClicks(message(), QStringLiteral("Hello dear"));
    chooseMenu("mnFirstName");
    EXPECT_EQ(message()->toPlainText(), QStringLiteral("Hello dear{FN}"));
    // The caret moves behind the inserted text: "Hello dear" has 10 characters and {FN} has 4, so
    // it stands at 14 and typing can go on from there.
    EXPECT_EQ(message()->textCursor().position(), 14);
    setCaret(6, 10);  // "dear"
    chooseMenu("mnTitle");
    EXPECT_EQ(message()->toPlainText(), QStringLiteral("Hello {TT}{FN}"));
    // {TT} replaces the four selected characters with four others, so the caret ends at 6 + 4 =
    // 10, just before {FN}.
    EXPECT_EQ(message()->textCursor().position(), 10);
    setCaret(0, 0);
    chooseMenu("mnDate1");
    EXPECT_EQ(message()->toPlainText(), QStringLiteral("{D1}Hello {TT}{FN}"));

    // Leaves room for two characters below the limit of 255. The four of {LN} would make 257, so
    // the placeholder is refused whole with a message, since half a placeholder would be useless.
    message()->setPlainText(QString(253, QLatin1Char('x')));
    setCaret(253, 253);
    chooseMenu("mnLastName");
    EXPECT_EQ(message()->toPlainText().size(), 253);
    EXPECT_TRUE(lastBox().contains(QStringLiteral("255")));
    // Typing is cut off at the limit instead of being refused: of the four keys only two fit, 253
    // + 2 = 255.
    QTest::keyClicks(message(), QStringLiteral("abcd"));
    EXPECT_EQ(message()->toPlainText().size(), 255);
    EXPECT_TRUE(child<QLabel>(form, "lbCount")->text().startsWith(QStringLiteral("255/255")));
}

TEST_F(ScheduleEditorTest, ThePreviewComposesForTheFirstMemberWithTodaysDate)
{
    const auto g = addGroup(QStringLiteral("Staff"));
    addUser(QStringLiteral("Zoe"), QStringLiteral("Dr."), g);
    form.show();
    auto* group = child<QComboBox>(form, "cpGroup");
    group->setCurrentIndex(0);
    message()->setPlainText(QStringLiteral("Hi {TT} {FN}, {D3}"));
    // The expected text is built with the same formatter, today() and the system locale, so the
    // test holds on whatever day and machine it runs. {D3} stands for the day-month-year style.
    const QString expected = QStringLiteral("Hi Dr. Zoe, ")
        + platform::formatDate(today(), platform::DateStyle::DayMonthYear, QLocale::system());
    EXPECT_EQ(child<QLabel>(form, "lbPreview")->text(), expected);
    EXPECT_TRUE(child<QLabel>(form, "lbCount")->text().contains(QStringLiteral("1 SMS")));
}

TEST_F(ScheduleEditorTest, PartCountsCoverEveryoneTheTargetAddresses)
{
    const auto g = addGroup(QStringLiteral("Staff"));
    addUser(QStringLiteral("Zoe"), QStringLiteral("Dr."), g);
    addUser(QStringLiteral("Bartholomew"), QStringLiteral("Mr."), g);
    addUser(QStringLiteral("\u017Baneta"), QStringLiteral("Ms."), g);   // Ż: UCS-2
    form.show();
    child<QComboBox>(form, "cpGroup")->setCurrentIndex(0);
    auto* all = child<QLabel>(form, "lbPartsAll");
    message()->setPlainText(QStringLiteral("Hi {FN}"));
    // All three texts fit in one part, so a single number is shown and not a range. Only the name
    // with Ż falls outside the GSM alphabet, hence 1 of 3.
    EXPECT_EQ(all->text(), QStringLiteral("1 SMS; 1 of 3 need Unicode"));
    // 156 characters for Zoe, 164 for Bartholomew, 158 UCS-2 units for Żaneta.
    message()->setPlainText(QString(152, QLatin1Char('x')) + QStringLiteral(" {FN}"));
    // The range runs from the cheapest to the dearest recipient. Zoe's 156 characters fit the 160
    // of a single GSM message, Bartholomew's 164 need two parts, and Żaneta's text needs three,
    // because a Unicode part of a longer message holds only 67 units.
    EXPECT_EQ(all->text(), QStringLiteral("1\u20133 SMS; 1 of 3 need Unicode"));
    EXPECT_TRUE(child<QLabel>(form, "lbCount")->text().contains(QStringLiteral("1 SMS")));   // the sample: Zoe

    // Those on the opt-out list are no one's concern: all three share the one number here.
    db->execute(QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT) VALUES ('0123456', CURRENT_TIMESTAMP)"));
    // The opt-out row went straight into the database, behind the form's back. Switching the
    // target to a user and back to the group makes the form work out the counts again.
    child<QRadioButton>(form, "cprUser")->click();
    child<QRadioButton>(form, "cprGroup")->click();
    // With nobody left to address the label is empty; it does not report zero messages.
    EXPECT_EQ(all->text(), QString());
}

TEST_F(ScheduleEditorTest, TheCharactersThatMakeTheTextDearerAreNamedAndMadePlainWithOneClick)
{
    const auto g = addGroup(QStringLiteral("Staff"));
    // The number ends in the character code of the name's first letter, 65 for Ann, 66 for Bob and
    // 67 for Cy, so the three have different numbers. The next statement reads the ids back from
    // the table, so the test need not know them.
    for (const char* name : {"Ann", "Bob", "Cy"})
        db->execute(QStringLiteral("INSERT INTO USER_TBL (USERID, FIRSTNAME, LASTNAME, SMSNUMBER) VALUES (-1, ?, 'Lee', ?)"),
                    {QString::fromLatin1(name), QStringLiteral("07700900%1").arg(int(name[0]))});
    db->execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) SELECT ?, USERID FROM USER_TBL"), {g});
    form.show();
    child<QComboBox>(form, "cpGroup")->setCurrentIndex(0);
    auto* note = child<QLabel>(form, "lbCostNote");
    auto* plain = child<QPushButton>(form, "bnPlainText");
    // 73 characters: one SMS in GSM, two in Unicode.
    const QString dashed = QStringLiteral("Dear {FN}, the office is closed 24–26 Dec. Happy holidays from all of us!!");
    message()->setPlainText(dashed);
    EXPECT_TRUE(note->isVisible());
    // The totals cover the whole group. With the dash each of the three texts is over the 70 units
    // of a single Unicode message and takes two parts, 3 x 2 = 6; with a hyphen each fits one GSM
    // message, 3 x 1 = 3. The note quotes the dash with the word around it so the operator can
    // find it.
    EXPECT_EQ(note->text(), QStringLiteral("Unicode for “–” in “24–26”; plain characters: 3 SMS, not 6"));
    ASSERT_TRUE(plain->isVisible());
    // The dash is marked by an extra selection, which only highlights: neither the text nor the
    // operator's own caret is touched.
    EXPECT_EQ(message()->extraSelections().size(), 1);
    EXPECT_EQ(message()->extraSelections().front().cursor.selectedText(), QStringLiteral("–"));
    plain->click();
    // Comparing with the whole original text shows that only the dash was exchanged and that {FN}
    // is still a placeholder.
    EXPECT_EQ(message()->toPlainText(), QString(dashed).replace(QChar(0x2013), u'-'));
    EXPECT_FALSE(note->isVisible());
    EXPECT_FALSE(plain->isVisible());
    EXPECT_TRUE(message()->extraSelections().isEmpty());

    // A letter of the person's script is named, never replaced.
    message()->setPlainText(QStringLiteral("Здравствуй {FN}"));
    EXPECT_TRUE(note->isVisible());
    // The note still explains the cost, but there is no plain substitute to offer, so the button
    // stays hidden.
    EXPECT_FALSE(plain->isVisible());
}

TEST_F(ScheduleEditorTest, WhatIsMissingIsNamedAndFocused)
{
    const auto g = addGroup(QStringLiteral("Staff"));
    form.show();
    // QApplication::focusWidget() reports a widget only while its window is the active one, so
    // without this line the focus checks below would have nothing to compare.
    QApplication::setActiveWindow(&form);
    click(form, "bnOK");
    // OK stops at the first thing missing and puts the focus there. The order is name, hour,
    // minute and then the target; each step below fills one gap and expects the focus on the next.
    EXPECT_EQ(QApplication::focusWidget(), child<QWidget>(form, "cpName"));
    type(form, "cpName", QStringLiteral("Morning"));
    click(form, "bnOK");
    EXPECT_EQ(QApplication::focusWidget(), child<QWidget>(form, "cpHr"));
    child<QComboBox>(form, "cpHr")->setCurrentIndex(8);
    click(form, "bnOK");
    EXPECT_EQ(QApplication::focusWidget(), child<QWidget>(form, "cpMin"));
    child<QComboBox>(form, "cpMin")->setCurrentIndex(30);
    click(form, "bnOK");
    EXPECT_EQ(QApplication::focusWidget(), child<QWidget>(form, "cpGroup"));
    EXPECT_TRUE(lastBox().contains(QStringLiteral("group")));
    // The required target follows the radio button: with the user option chosen, OK asks for a
    // user and no longer for a group.
    click(form, "cprUser");
    click(form, "bnOK");
    EXPECT_EQ(QApplication::focusWidget(), child<QWidget>(form, "cpUser"));
    EXPECT_TRUE(form.isVisible());
    // None of the refused attempts has written a row, not even a partial one.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM SCHEDULES")), 0);
    click(form, "cprGroup");
    child<QComboBox>(form, "cpGroup")->setCurrentIndex(0);
    click(form, "bnOK");
    // The form ends with a message box value, Yes for saved, and not with QDialog::Accepted.
    // Callers have to compare against that.
    EXPECT_EQ(form.result(), QMessageBox::Yes);
    const auto rows = db->query(QStringLiteral("SELECT SNAME, SCHEDULEDHOUR, SCHEDULEDMINUTE, GROUPID, USERID, EVENTID, "
                                               "ENDDATE FROM SCHEDULES"));
    ASSERT_EQ(rows.size(), 1u);
    // Index 8 was stored as hour 8 and index 30 as minute 30, so both lists start at 0 and go up
    // by one.
    EXPECT_EQ(rows[0].toInt(1), 8);
    EXPECT_EQ(rows[0].toInt(2), 30);
    EXPECT_EQ(rows[0].toInt64(3), g);
    // The target not chosen and the event left at None are stored as NULL, not as 0 or -1.
    EXPECT_TRUE(rows[0].isNull(4));
    EXPECT_TRUE(rows[0].isNull(5));
    EXPECT_EQ(rows[0].toDate(6), today().addYears(10));
}

TEST_F(ScheduleEditorTest, SavingWithOneTargetClearsTheOther)
{
    const auto g = addGroup(QStringLiteral("Staff"));
    const auto u = addUser(QStringLiteral("Ann"));
    const auto event = addEvent(QStringLiteral("Birthday"), 70);
    // The seeded row names a group and a user at once, to see which one the form prefers.
    // RETURNING gives the id the row really received, which the form needs to load it.
    const auto id = db->query(QStringLiteral("INSERT INTO SCHEDULES (SCHEDULEID, SNAME, SCHEDULEDHOUR, SCHEDULEDMINUTE, "
                                             "GROUPID, USERID, EVENTID, RECURRANCE) VALUES (-1, 'S', 9, 0, ?, ?, ?, 70) "
                                             "RETURNING SCHEDULEID"),
                              {g, u, event}).front().toInt64(0);
    // The id has to be set before show(), which then loads the row and changes the title to "Edit
    // Schedule".
    form.setScheduleID(id);
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Edit Schedule"));
    // When a row holds both targets, the user wins.
    EXPECT_TRUE(child<QRadioButton>(form, "cprUser")->isChecked());
    EXPECT_EQ(child<QComboBox>(form, "cpEvent")->currentText(), QStringLiteral("Birthday"));
    EXPECT_FALSE(child<QComboBox>(form, "cpFreq")->isEnabled());
    click(form, "bnOK");
    auto row = db->query(QStringLiteral("SELECT GROUPID, USERID, EVENTID FROM SCHEDULES")).front();
    // Pressing OK without any change already tidies the row: the group becomes NULL while the user
    // and the event are kept.
    EXPECT_TRUE(row.isNull(0));
    EXPECT_EQ(row.toInt64(1), u);
    EXPECT_EQ(row.toInt64(2), event);

    form.setScheduleID(id);
    form.show();
    click(form, "cprGroup");
    EXPECT_FALSE(child<QComboBox>(form, "cpUser")->isVisible());
    child<QComboBox>(form, "cpGroup")->setCurrentIndex(0);
    // Entry 0 is None, so this save must also clear the event that the first save kept.
    child<QComboBox>(form, "cpEvent")->setCurrentIndex(0);
    click(form, "bnOK");
    row = db->query(QStringLiteral("SELECT GROUPID, USERID, EVENTID FROM SCHEDULES")).front();
    EXPECT_EQ(row.toInt64(0), g);
    EXPECT_TRUE(row.isNull(1));
    EXPECT_TRUE(row.isNull(2));
}

// ---- membership ------------------------------------------------------------------

class MembershipTest : public halvex::testing::DialogsTest {
protected:
    TassignMemberToGroup form{context};
    QAbstractItemModel* list() { return child<QListView>(form, "members")->model(); }
    // Sets the check state through the model, so no mouse position has to be worked out. Rows are
    // counted from 0 in the order shown.
    void tick(int row, bool on) { list()->setData(list()->index(row, 0), on ? Qt::Checked : Qt::Unchecked, Qt::CheckStateRole); }
};

TEST_F(MembershipTest, ListsUsersWithTheirGroupsAndSavesTheDifference)
{
    const auto staff = addGroup(QStringLiteral("Staff"));
    const auto friends = addGroup(QStringLiteral("Friends"));
    const auto ann = addUser(QStringLiteral("Ann"), QStringLiteral("Mrs"), staff);
    db->execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) VALUES (?, ?)"), {friends, ann});
    const auto bob = addUser(QStringLiteral("Bob"), QString());
    const auto cy = addUser(QStringLiteral("Cy"), QStringLiteral("Dr."), staff);
    form.setGroupID(staff);
    form.show();
    EXPECT_EQ(child<QLabel>(form, "lbGroupName")->text(), QStringLiteral("Staff"));
    ASSERT_EQ(list()->rowCount(), 3);
    // A user appears once, however many groups they belong to, with the group names gathered in
    // brackets.
    EXPECT_EQ(list()->index(0, 0).data().toString(), QStringLiteral("Mrs Ann Lee (Staff, Friends)"));
    // An empty title still leaves its separating space in front, and a user without groups shows
    // "None".
    EXPECT_EQ(list()->index(1, 0).data().toString(), QStringLiteral(" Bob Lee (None)"));
    EXPECT_EQ(list()->index(0, 0).data(Qt::CheckStateRole).toInt(), Qt::Checked);
    tick(0, false);  // Ann leaves
    tick(1, true);   // Bob joins
    tick(2, false);  // Cy leaves and comes back: nothing for Cy
    tick(2, true);
    click(form, "bnOk");
    EXPECT_EQ(form.result(), QMessageBox::Yes);
    // OK empties the list, so the next showing has to fill it again.
    EXPECT_EQ(list()->rowCount(), 0);
    // Staff was added first and sorts first: Bob and Cy are its members now, followed by Ann in
    // Friends. Ann's other membership must survive, as saving may only touch the group being
    // edited.
    const auto rows = db->query(QStringLiteral("SELECT GROUPID, USERID FROM GROUPMEMBERS ORDER BY GROUPID, USERID"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].toInt64(1), bob);
    EXPECT_EQ(rows[1].toInt64(1), cy);
    EXPECT_EQ(rows[2].toInt64(0), friends);
    EXPECT_EQ(rows[2].toInt64(1), ann);
}

TEST_F(MembershipTest, ANegativeGroupClosesAtOnceAndNoChangeWritesNothing)
{
    const auto staff = addGroup(QStringLiteral("Staff"));
    addUser(QStringLiteral("Ann"), QStringLiteral("Mr."), staff);
    form.setGroupID(-1);
    // exec() would normally wait for the operator. With a negative id it returns Cancel by itself;
    // if it opened the dialog, the test would hang here.
    EXPECT_EQ(form.exec(), QMessageBox::Cancel);
    form.setGroupID(staff);
    form.show();
    click(form, "bnOk");
    // OK with nothing ticked or cleared still counts as accepted, and the one membership remains
    // as it was.
    EXPECT_EQ(form.result(), QMessageBox::Yes);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM GROUPMEMBERS")), 1);
}

// ---- import ----------------------------------------------------------------------

class ImportDialogTest : public halvex::testing::DialogsTest {
protected:
    TImport form{context};
    QAbstractItemModel* grid() { return child<QTableView>(form, "ValueGrid")->model(); }
    QString caption(int column) { return grid()->headerData(column, Qt::Horizontal).toString(); }
    // Picks a caption for a column the way the operator does through the column menu. The column
    // has to be set first, because the menu acts on the current one. Fixed entries are found by
    // object name and events by their visible text. An entry that is not found is reported as a
    // failure, as otherwise a mistyped name would quietly do nothing.
    void choose(int column, const QString& entry)
    {
        form.setCurrentColumn(column);
        for (auto* action : form.columnMenu()->actions())
            if (action->objectName() == entry || action->text() == entry) {
                action->trigger();
                return;
            }
        ADD_FAILURE() << entry.toStdString();
    }
    // The table goes in before show(), so the grid and its captions are ready when the dialog
    // appears. Calling it again starts a new showing of the same form.
    void showFile(const QString& text)
    {
        form.setTable(ImportTable(text));
        form.show();
    }
};

TEST_F(ImportDialogTest, CaptionsAreUniqueAndNoneFreesOne)
{
    addEvent(QStringLiteral("Birthday"));
    showFile(QStringLiteral("Mr.\tAnn\tLee\n"));
    // The line holds three values, yet the grid is ten columns wide: a short file does not make it
    // narrower.
    ASSERT_EQ(grid()->columnCount(), 10);
    EXPECT_EQ(caption(5), QStringLiteral("Birthday"));
    EXPECT_EQ(caption(6), QStringLiteral("Remarks 1"));
    // Column 1 already has this caption, so the choice is refused and column 3 keeps "Company".
    // Clearing column 1 with mnNone below frees the caption, and the same choice then succeeds.
    choose(3, QStringLiteral("mnFirstName"));
    EXPECT_EQ(lastBox(), QStringLiteral("First Name is already selected"));
    EXPECT_EQ(caption(3), QStringLiteral("Company"));
    choose(1, QStringLiteral("mnNone"));
    EXPECT_TRUE(caption(1).isEmpty());
    choose(3, QStringLiteral("mnFirstName"));
    EXPECT_EQ(caption(3), QStringLiteral("First Name"));
    // The check does not exempt the current column: choosing the caption a column already has is
    // reported as taken too.
    choose(5, QStringLiteral("Birthday"));  // the event's own entry
    EXPECT_EQ(lastBox(), QStringLiteral("Birthday is already selected"));
    click(form, "bnCancel");
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")), 0);

    // The next showing starts from the default captions with each event listed once.
    showFile(QStringLiteral("x\n"));
    EXPECT_EQ(caption(1), QStringLiteral("First Name"));
    int birthdayEntries = 0;
    for (auto* action : form.columnMenu()->actions())
        birthdayEntries += action->text() == QStringLiteral("Birthday");
    EXPECT_EQ(birthdayEntries, 1);
}

TEST_F(ImportDialogTest, WiderLinesDroppedLinesAndEditedValues)
{
    addEvent(QStringLiteral("Birthday"));
    // The first line has its last value at index 11, which widens the whole grid to 12 columns.
    // The second has no first name, and the third has a number that needs correcting.
    showFile(QStringLiteral("Mr.\tAnn\tLee\t\t0123456\t05/03/2004\t\t\t\t\t\textra\n"
                            "Mr.\t\tNoName\t\t0123456\n"
                            "Ms.\tBea\tKay\t\t01x\n"));
    ASSERT_EQ(grid()->columnCount(), 12);
    ASSERT_EQ(grid()->rowCount(), 3);
    // "Remarks 1" sits on column 6 by default and must be freed before column 11 can take it.
    choose(6, QStringLiteral("mnNone"));
    choose(11, QStringLiteral("mnRemarks1"));
    // The import uses the edited cell, not the file's text, and stores the number without the
    // space: "0123 999" becomes "0123999".
    grid()->setData(grid()->index(2, 4), QStringLiteral("0123 999"));  // corrected in place
    click(form, "bnOk");
    EXPECT_EQ(form.result(), QMessageBox::Ok);
    EXPECT_TRUE(lastBox().contains(QStringLiteral("2 users imported.")));
    // A line that cannot be imported is skipped and named by its place in the file, counted from
    // 1, while the lines around it still go in.
    EXPECT_TRUE(lastBox().contains(QStringLiteral("line 2: no first name")));
    const auto users = db->query(QStringLiteral("SELECT FIRSTNAME, REMARKS1, SMSNUMBER FROM USER_TBL ORDER BY USERID"));
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].toString(1), QStringLiteral("extra"));
    EXPECT_EQ(users[1].toString(2), QStringLiteral("0123999"));
    // Only Ann's line has a birthday; Bea's missing value writes no row.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USERDATEVALUE")), 1);
}

TEST_F(ImportDialogTest, AnExportedFileBringsItsCaptionsAndComesBackWhole)
{
    addEvent(QStringLiteral("Birthday"));
    // The date is written in the platform's short style, so the file matches what the import reads
    // under whatever locale the test runs.
    const QString date = platform::formatDate(QDate(1980, 7, 9), platform::DateStyle::Short);
    showFile(QStringLiteral("Title\tFirst Name\tLast Name\tCompany\tNumber\tGroup\tBirthday\tRemarks 1\tRemarks 2\tRemarks 3\t\r\n"
                            "Dr\tAnn\tLee\tAcme\t+4412345\tNone\t%1\tr1\t\t\t\r\n").arg(date));
    // The first line is recognised as captions, which leaves one line of data.
    ASSERT_EQ(grid()->rowCount(), 1);
    EXPECT_EQ(caption(4), QStringLiteral("SMS Number"));
    // "Group" is a known heading but cannot be imported, so its column is left without a caption
    // and the summary gives the reason. The message counts columns from 1, so index 5 is column 6.
    EXPECT_TRUE(caption(5).isEmpty());
    EXPECT_EQ(caption(6), QStringLiteral("Birthday"));
    click(form, "bnOk");
    EXPECT_TRUE(lastBox().contains(QStringLiteral("1 user imported.\nColumn 6 \"Group\" not imported: groups are not imported")))
        << lastBox().toStdString();
    // The inner join returns a row only if the date was stored for the user, so its size checks
    // both tables at once.
    const auto row = db->query(QStringLiteral("SELECT u.TITLE, u.COMPANY, u.REMARKS1, v.DATEVALUE FROM USER_TBL u "
                                              "JOIN USERDATEVALUE v ON v.USERID=u.USERID"));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0].toString(0), QStringLiteral("Dr"));
    EXPECT_EQ(row[0].toString(2), QStringLiteral("r1"));
    EXPECT_EQ(row[0].toDate(3), QDate(1980, 7, 9));
}

TEST_F(ImportDialogTest, TheSummaryNamesEveryColumnLeftOutAndWhy)
{
    addEvent(QStringLiteral("Birthday"));
    showFile(QStringLiteral("Title\tFirst Name\tLast Name\tNumber\tShoe size\tFirst Name\tEmpty\tBirthday\n"
                            "Mr\tAnn\tLee\t0123456\t42\tAnnie\t\t\textra\n"
                            "Mr\tBob\tKay\t0123457\t43\n"));
    choose(7, QStringLiteral("mnNone"));   // Birthday, cleared by the operator: it holds no value, so no line
    click(form, "bnOk");
    // The full text is compared, so an extra line would fail as well. "Empty" and the cleared
    // Birthday hold no values and are not mentioned. Column 9 exists only because the first data
    // line is longer than the heading; its value "extra" would be lost, so it is.
    EXPECT_EQ(lastBox(), QStringLiteral("2 users imported.\n"
                                        "Column 5 \"Shoe size\" not imported: no such event or user column\n"
                                        "Column 6 \"First Name\" not imported: column 2 has the same caption\n"
                                        "Column 9 not imported: no caption"));
    // Columns left out turn the icon into a warning, although both users were imported.
    EXPECT_EQ(boxes.shown().back().icon, QMessageBox::Warning);
}

class ImportCommandTest : public halvex::testing::DialogsTest {
protected:
    // Must be declared before editors, which takes its address when it is built. Members are
    // destroyed in reverse order, so editors goes first and the window it points to outlives it.
    QWidget main;
    std::unique_ptr<console::Editors> editors = console::createEditors({*db, boxes, files, placement, clock, &main});
    // Writes the bytes unchanged to the same path each time, replacing earlier content. The QFile
    // closes when the function returns, so the data is on disk before the import opens it.
    QString write(const QByteArray& bytes)
    {
        const QString path = registryDir.filePath(QStringLiteral("users.txt"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }
};

TEST_F(ImportCommandTest, ReadsTheChosenFileAndImportsOnOk)
{
    // The file starts with a UTF-8 byte order mark and spells é as two bytes. Read as Latin-1, the
    // name would arrive as "JosÃ©".
    files.setNextAnswer(write("\xEF\xBB\xBFMr.\tJos\xC3\xA9\tLee\t\t0123456\r\n"));
    // importUsers() does not return until its dialog closes, so the click is queued first and runs
    // inside the dialog's own event loop. Queued after the call, it would never be reached.
    QTimer::singleShot(0, &main, [] {
        auto* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        click(*dialog, "bnOk");
    });
    editors->importUsers();
    EXPECT_EQ(db->query(QStringLiteral("SELECT FIRSTNAME FROM USER_TBL")).front().toString(0), QStringLiteral("José"));
    EXPECT_EQ(files.asked().size(), 1u);
}

TEST_F(ImportCommandTest, CancelledChoiceMissingFileAndBinaryFileImportNothing)
{
    // No answer was set, so the file chooser counts as cancelled. That ends the command without a
    // message, unlike the two failures below.
    editors->importUsers();  // no file chosen
    EXPECT_TRUE(boxes.shown().empty());
    files.setNextAnswer(registryDir.filePath(QStringLiteral("missing.txt")));
    editors->importUsers();
    EXPECT_TRUE(lastBox().contains(QStringLiteral("missing.txt")));
    // The length is given because the data contains zero bytes, at which a plain C string would
    // end: 8 bytes of PNG signature, 4 of length and 4 of "IHDR" make 16.
    files.setNextAnswer(write(QByteArray("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16)));
    editors->importUsers();
    EXPECT_TRUE(lastBox().contains(QStringLiteral("not a text file")));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")), 0);
}

TEST_F(ImportCommandTest, EditorsShowTheirDialogsAndReturnTheirResults)
{
    QTimer::singleShot(0, &main, [] {
        auto* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->objectName(), QStringLiteral("TEventForm"));
        QTest::keyClicks(dialog->findChild<QLineEdit*>(QStringLiteral("cpEventName")), QStringLiteral("Birthday"));
        click(*dialog, "bnOk");
    });
    EXPECT_EQ(editors->editEvent(std::nullopt), QMessageBox::Yes);
    // After a successful edit the caller can ask for the id of the event just saved, which must be
    // the one in the table.
    EXPECT_EQ(editors->lastEventID(),
              db->query(QStringLiteral("SELECT FIELDID FROM DATEFIELDS")).front().toInt64(0));
    // Cancel has to come back as its own result, so that a caller can tell it from a saved group.
    QTimer::singleShot(0, &main, [] { click(*QApplication::activeModalWidget(), "bnCancel"); });
    EXPECT_EQ(editors->editGroup(std::nullopt), QMessageBox::Cancel);
}

}  // namespace
