/*
 * Drives the user, group and event editors through their widgets, then checks the database, the
 * boxes shown and the form's result. A test adds rows, sets an id to edit or none to add, shows
 * the form, fills it in and clicks a button; saving asks a question whose answer can be set
 * beforehand. Closing a form drops the id it was given, so the id is set again before each show
 * meant to edit. The date picker runs inside the call that opens it, so its clicks are queued
 * first. The last tests cover window placement and a lost connection.
 */
#include "tests/console/dialogs/dialogs_fixture.h"

#include "console/dialogs/date_pick_form.h"
#include "console/dialogs/event_form.h"
#include "console/dialogs/group_form.h"
#include "console/dialogs/user_form.h"
#include "platform/dateformat.h"

#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

using namespace halvex;
using namespace halvex::console::dialogs;

namespace {

class UserEditorTest : public halvex::testing::DialogsTest {
protected:
    TuserForm form{context};
    TDatePickForm picker;

    // The form opens the picker it is given here, so the tests can reach into the same object
    // while it is on screen.
    UserEditorTest() { form.setDatePicker(&picker); }

    void fillIn()
    {
        type(form, "cpFirstName", QStringLiteral("Ann"));
        type(form, "cpLastName", QStringLiteral("O'Neil"));
        // Typed with spaces on purpose: the saved number is expected without them, as
        // +447700900123.
        type(form, "cpNumber", QStringLiteral("+44 7700 900123"));
    }
    // Opens the date picker from a row of the dates grid and picks `date` in the picker it opens.
    void pickDate(int row, QDate date, bool ok = true)
    {
        // Queued before the signal below, because that signal does not return until the picker has
        // closed. The timer fires in the picker's own event loop; queued afterwards, nothing would
        // ever press a button. The date and the choice of button are captured by value, as they
        // are used after this statement has ended.
        QTimer::singleShot(0, &picker, [this, date, ok] {
            picker.setDate(date);
            click(picker, ok ? "bnOk" : "bnCancel");
        });
        auto* grid = child<QTableWidget>(form, "cpEvent");
        // As the grid reports a double-click on the row: synthesised double-clicks
        // on an offscreen window do not reliably arrive as such.
        emit grid->cellDoubleClicked(row, 1);
    }
    // One entry for each group in the order of the list, so a test can compare all the ticks at
    // once.
    std::vector<bool> ticks()
    {
        std::vector<bool> result;
        auto* groups = child<QListWidget>(form, "cpGroups");
        for (int i = 0; i < groups->count(); ++i)
            result.push_back(groups->item(i)->checkState() == Qt::Checked);
        return result;
    }
};

// Each key opens the picker on the same cell, and each new date replaces the one before it. The
// cell that has the focus is in the event column, while the picked date appears in column 2 of
// that row.
TEST_F(UserEditorTest, F2EnterOrSpaceOpensTheFocusedDateCell)
{
    addEvent(QStringLiteral("Birthday"));
    addEvent(QStringLiteral("Renewal"));
    form.show();
    auto* grid = child<QTableWidget>(form, "cpEvent");
    grid->setFocus();
    grid->setCurrentCell(1, 1);
    const struct { Qt::Key key; QDate date; } cases[] = {
        {Qt::Key_F2, QDate(2001, 2, 3)}, {Qt::Key_Return, QDate(2002, 3, 4)}, {Qt::Key_Space, QDate(2003, 4, 5)}};
    for (const auto& c : cases) {
        // A single-shot timer fires once, so each key press needs its own, queued before the key
        // that opens the picker.
        QTimer::singleShot(0, &picker, [this, c] {
            picker.setDate(c.date);
            click(picker, "bnOk");
        });
        QTest::keyClick(grid, c.key);
        EXPECT_EQ(grid->item(1, 2)->text(), platform::formatDate(c.date, platform::DateStyle::DayShortMonthYear))
            << c.key;
    }
    // The row that was not current must stay untouched.
    EXPECT_TRUE(grid->item(0, 2)->text().isEmpty());
}

// All the typing happens in one opening of the picker: four refused entries, then a valid one that
// lets it close. Each refusal must leave the picker open and must not turn the entry into a nearby
// date, such as 31 February into early March.
TEST_F(UserEditorTest, ATypedDateThatIsNoDateIsRefusedByNameAndNeverMoved)
{
    addEvent(QStringLiteral("Birthday"));
    form.show();
    auto* grid = child<QTableWidget>(form, "cpEvent");
    const QString format = platform::typedDateFormat();
    // Written in the same format the picker reads, so the test holds whatever the order of day and
    // month is on this machine.
    const QString valid = QDate(1990, 2, 28).toString(format);
    QStringList shown;
    bool stayedOpen = true;
    // Capturing by reference works here because the signal emitted below returns after this has
    // run, while the locals still exist.
    QTimer::singleShot(0, &picker, [&] {
        auto* field = child<QLineEdit>(picker, "DatePicker");
        // The first two cover both orders of day and month. Read either way, each one is 31
        // February or has a month 31, so neither can be a date.
        for (const QString& typed : {QStringLiteral("31/02/1990"), QStringLiteral("02/31/1990"),
                                     QStringLiteral("soon"), QString()}) {
            // setText does not go through a validator, so even text that typing might not allow
            // reaches the check behind the OK button.
            field->setText(typed);
            click(picker, "bnOk");
            shown << lastBox();
            stayedOpen = stayedOpen && picker.isVisible();
        }
        // The valid date is typed key by key, as an operator would enter it. This last click has
        // to close the picker, or the signal below would not return.
        field->clear();
        QTest::keyClicks(field, valid);
        click(picker, "bnOk");
    });
    emit grid->cellDoubleClicked(0, 1);
    EXPECT_TRUE(stayedOpen);
    ASSERT_EQ(shown.size(), 4);
    EXPECT_TRUE(shown[0].startsWith(QStringLiteral("\"31/02/1990\" is not a date."))) << shown[0].toStdString();
    EXPECT_TRUE(shown[1].startsWith(QStringLiteral("\"02/31/1990\" is not a date.")));
    EXPECT_TRUE(shown[2].startsWith(QStringLiteral("\"soon\"")));
    // The hint shows an example date in the format the field accepts, so it is built from that
    // format here too.
    EXPECT_TRUE(shown[0].endsWith(QStringLiteral("Type a date like %1.").arg(QDate(2004, 3, 5).toString(format))));
    EXPECT_EQ(grid->item(0, 2)->text(), platform::formatDate(QDate(1990, 2, 28), platform::DateStyle::DayShortMonthYear));
}

// Follows a new user from the preset group to the stored rows, then shows the form again to see
// that nothing is left over.
TEST_F(UserEditorTest, AddsAUserWithAPresetGroupAndADatePickedTwice)
{
    addGroup(QStringLiteral("Staff"));
    const auto friends = addGroup(QStringLiteral("Friends"));
    const auto birthday = addEvent(QStringLiteral("Birthday"));
    addEvent(QStringLiteral("Renewal"));
    form.setGroupID(friends);
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Add User"));
    // The list holds Staff and then Friends, so the second tick is the preset group.
    EXPECT_EQ(ticks(), (std::vector<bool>{false, true}));
    auto* grid = child<QTableWidget>(form, "cpEvent");
    ASSERT_EQ(grid->rowCount(), 2);
    EXPECT_EQ(grid->horizontalHeaderItem(1)->text(), QStringLiteral("Event"));
    EXPECT_EQ(grid->horizontalHeaderItem(2)->text(), QStringLiteral("Date"));

    fillIn();
    pickDate(0, QDate(2004, 3, 1));
    // The second pick replaces the first. One row with the 5th is expected in the database, and
    // none with the 1st.
    pickDate(0, QDate(2004, 3, 5));
    pickDate(1, QDate(2010, 1, 1), false);  // cancelled: nothing for that event
    EXPECT_EQ(grid->item(0, 2)->text(), platform::formatDate(QDate(2004, 3, 5), platform::DateStyle::DayShortMonthYear));
    EXPECT_TRUE(grid->item(1, 2)->text().isEmpty());
    // No answer was set for the question, and the result below shows that it then counts as Yes.
    click(form, "bnOk");

    EXPECT_EQ(form.result(), QMessageBox::Yes);
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(lastBox(), QStringLiteral("Do you want to save the changes?"));
    const auto users = db->query(QStringLiteral("SELECT USERID, LASTNAME, SMSNUMBER FROM USER_TBL"));
    ASSERT_EQ(users.size(), 1u);
    // The apostrophe must reach the table unchanged, which it would not if the name were pasted
    // into the SQL text.
    EXPECT_EQ(users[0].toString(1), QStringLiteral("O'Neil"));
    EXPECT_EQ(users[0].toString(2), QStringLiteral("+447700900123"));
    const auto id = users[0].toInt64(0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM GROUPMEMBERS WHERE USERID=%1 AND GROUPID=%2").arg(id).arg(friends)), 1);
    const auto dates = db->query(QStringLiteral("SELECT FIELDID, DATEVALUE FROM USERDATEVALUE WHERE USERID=?"), {id});
    ASSERT_EQ(dates.size(), 1u);
    EXPECT_EQ(dates[0].toInt64(0), birthday);
    EXPECT_EQ(dates[0].toDate(1), QDate(2004, 3, 5));

    // Closed, the editor is back to adding with no preset group.
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Add User"));
    EXPECT_EQ(ticks(), (std::vector<bool>{false, false}));
    EXPECT_TRUE(child<QLineEdit>(form, "cpFirstName")->text().isEmpty());
}

// The form is reused, and each round gives it a new preset. An id that matches no group is not an
// error: the form opens with the one group unticked.
TEST_F(UserEditorTest, APresetGroupNoGroupHasTicksNothing)
{
    addGroup(QStringLiteral("Staff"));
    for (std::int64_t preset : {0, -1, 999}) {
        form.setGroupID(preset);
        form.show();
        EXPECT_EQ(ticks(), (std::vector<bool>{false})) << preset;
        click(form, "bnCancel");
        EXPECT_EQ(form.result(), QMessageBox::Cancel);
    }
}

// The question after OK has two ways not to save. Cancel goes back to the open editor with the
// entries and picked dates in place; No closes the editor and drops them.
TEST_F(UserEditorTest, CancelKeepsEveryEntryAndNoWritesNothing)
{
    addGroup(QStringLiteral("Staff"));
    addEvent(QStringLiteral("Birthday"));
    form.show();
    fillIn();
    pickDate(0, QDate(2001, 1, 1));
    boxes.setNextAnswer(QMessageBox::Cancel);
    click(form, "bnOk");
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(child<QLineEdit>(form, "cpLastName")->text(), QStringLiteral("O'Neil"));
    EXPECT_FALSE(child<QTableWidget>(form, "cpEvent")->item(0, 2)->text().isEmpty());
    // The earlier answer was used up by the first question, so the second one needs its own.
    boxes.setNextAnswer(QMessageBox::No);
    click(form, "bnOk");
    EXPECT_FALSE(form.isVisible());
    EXPECT_EQ(form.result(), QMessageBox::No);
    // Neither answer may leave a part of the entry behind, so both the user and the date table are
    // checked.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USERDATEVALUE")), 0);
}

// Each case spoils one field, and both the box and the focus must point to it. The number "12" is
// not empty but still refused, and the box quotes it.
TEST_F(UserEditorTest, AnEmptyRequiredFieldOrARefusedNumberIsNamedAndFocused)
{
    form.show();
    // focusWidget() gives null while no window of the application is active, so the focus checks
    // below depend on this.
    QApplication::setActiveWindow(&form);
    struct Case {
        const char* first;
        const char* number;
        const char* focus;
        const char* named;
    };
    for (const Case& c : {Case{"", "0123456", "cpFirstName", "first name"}, Case{"Ann", "", "cpNumber", "SMS number"},
                          Case{"Ann", "12", "cpNumber", "12"}}) {
        // All three fields are set in each round, because the refused entries of the round before
        // are still in the open form.
        child<QLineEdit>(form, "cpFirstName")->setText(QString::fromLatin1(c.first));
        child<QLineEdit>(form, "cpLastName")->setText(QStringLiteral("Lee"));
        child<QLineEdit>(form, "cpNumber")->setText(QString::fromLatin1(c.number));
        click(form, "bnOk");
        EXPECT_TRUE(form.isVisible());
        EXPECT_TRUE(lastBox().contains(QString::fromLatin1(c.named))) << lastBox().toStdString();
        EXPECT_EQ(QApplication::focusWidget(), child<QWidget>(form, c.focus)) << c.focus;
    }
    // Letters cannot be typed into the number.
    auto* number = child<QLineEdit>(form, "cpNumber");
    number->clear();
    // The letter is dropped as it is typed, while the digits, brackets and dash stay: 07a7(0)-1
    // becomes 077(0)-1.
    QTest::keyClicks(number, QStringLiteral("07a7(0)-1"));
    EXPECT_EQ(number->text(), QStringLiteral("077(0)-1"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")), 0);
}

// The table holds "Mrs" without the full stop that the list shows. Opening and saving the user
// without a change must write back the stored spelling, not the list's.
TEST_F(UserEditorTest, AStoredCutTitleIsShownAndKept)
{
    const auto id = addUser(QStringLiteral("Ann"), QStringLiteral("Mrs"));
    form.setUserID(id);
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Edit User"));
    EXPECT_EQ(child<QComboBox>(form, "cpTitle")->currentText(), QStringLiteral("Mrs."));
    click(form, "bnOk");
    EXPECT_EQ(form.result(), QMessageBox::Yes);
    EXPECT_EQ(db->query(QStringLiteral("SELECT TITLE FROM USER_TBL")).front().toString(0), QStringLiteral("Mrs"));
}

// Two users with the same two dates give four rows. One date of one user is changed, and the other
// three rows act as the control.
TEST_F(UserEditorTest, ChangingOneDateUpdatesOnlyThatDate)
{
    const auto birthday = addEvent(QStringLiteral("Birthday"));
    const auto renewal = addEvent(QStringLiteral("Renewal"));
    const auto id = addUser(QStringLiteral("Ann"));
    const auto other = addUser(QStringLiteral("Bob"));
    for (auto user : {id, other})
        for (auto event : {birthday, renewal})
            db->execute(QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) VALUES (?, ?, ?)"),
                        {event, user, QDate(2000, 1, 1)});
    form.setUserID(id);
    form.show();
    auto* grid = child<QTableWidget>(form, "cpEvent");
    // A date read from the database is shown in the short style, while one just picked has the
    // month by name, as the other tests expect.
    EXPECT_EQ(grid->item(1, 2)->text(), platform::formatDate(QDate(2000, 1, 1), platform::DateStyle::Short));
    // Picking the stored date again is no change, by the rule that DatePicks is tested for.
    pickDate(1, QDate(2000, 1, 1));  // the same date: nothing to write
    pickDate(0, QDate(2020, 6, 6));
    click(form, "bnOk");
    // This order puts Ann's two rows first, birthday before renewal, so rows[0] is the changed one
    // and the last two are Bob's.
    const auto rows = db->query(QStringLiteral("SELECT USERID, FIELDID, DATEVALUE FROM USERDATEVALUE ORDER BY USERID, FIELDID"));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].toDate(2), QDate(2020, 6, 6));
    EXPECT_EQ(rows[1].toDate(2), QDate(2000, 1, 1));
    EXPECT_EQ(rows[2].toDate(2), QDate(2000, 1, 1));
    EXPECT_EQ(rows[3].toDate(2), QDate(2000, 1, 1));
}

// Picks in the first, a middle and the last row show that the grid's rows match their events over
// the whole length. With days added by row, the dates are 1 January, 26 January and 19 February
// 2000.
TEST_F(UserEditorTest, FiftyEventsEachGetARowAndAreAllSaved)
{
    for (int i = 0; i < 50; ++i)
        addEvent(QStringLiteral("Event %1").arg(i));
    form.show();
    fillIn();
    auto* grid = child<QTableWidget>(form, "cpEvent");
    ASSERT_EQ(grid->rowCount(), 50);
    for (int row : {0, 25, 49}) {
        grid->scrollToItem(grid->item(row, 1));
        pickDate(row, QDate(2000, 1, 1).addDays(row));
    }
    click(form, "bnOk");
    // Rows without a pick write nothing, so 50 events give 3 values.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USERDATEVALUE")), 3);
}

// Two ways for a save to fail after the question is answered. In both, the form stays open with
// what was entered and a box gives the reason.
TEST_F(UserEditorTest, AUserDeletedMeanwhileOrAFailedSaveSaysSoAndKeepsTheEntries)
{
    const auto id = addUser(QStringLiteral("Ann"));
    form.setUserID(id);
    form.show();
    // Done behind the open form's back, so the form still holds the id of a row that is gone.
    db->execute(QStringLiteral("DELETE FROM USER_TBL"));
    click(form, "bnOk");
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(lastBox().contains(QStringLiteral("no longer exists")));
    // Drops the id of the deleted user, so the next show adds a new one.
    click(form, "bnCancel");

    addEvent(QStringLiteral("Birthday"));
    db->execute(QStringLiteral("CREATE EXCEPTION NO_DATES 'no dates today'"));
    // Refuses the date and not the user, so the save fails part of the way through.
    db->execute(QStringLiteral("CREATE TRIGGER REFUSE_DATES FOR USERDATEVALUE BEFORE INSERT AS BEGIN EXCEPTION NO_DATES; END"));
    form.show();
    fillIn();
    pickDate(0, QDate(2001, 1, 1));
    click(form, "bnOk");
    EXPECT_TRUE(form.isVisible());
    EXPECT_TRUE(lastBox().contains(QStringLiteral("no dates today"))) << lastBox().toStdString();
    EXPECT_EQ(child<QLineEdit>(form, "cpFirstName")->text(), QStringLiteral("Ann"));
    // The table was emptied above, so 0 means that the user's row was undone together with the
    // refused date: both belong to one transaction.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")), 0);
}

// ---- group editor ----------------------------------------------------------------

TEST_F(UserEditorTest, DeleteOrBackspaceOnADateClearsItWhenSaved)
{
    const auto birthday = addEvent(QStringLiteral("Birthday"));
    const auto renewal = addEvent(QStringLiteral("Renewal"));
    const auto id = addUser(QStringLiteral("Ann"));
    for (auto event : {birthday, renewal})
        db->execute(QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) VALUES (?, ?, ?)"),
                    {event, id, QDate(2000, 1, 1)});
    form.setUserID(id);
    form.show();
    auto* grid = child<QTableWidget>(form, "cpEvent");
    grid->setFocus();
    // Each key clears a row of its own. The date vanishes from the grid at once but stays in the
    // table until the form is saved.
    for (const auto& [row, key] : {std::pair{0, Qt::Key_Delete}, std::pair{1, Qt::Key_Backspace}}) {
        grid->setCurrentCell(row, 1);
        QTest::keyClick(grid, key);
        EXPECT_TRUE(grid->item(row, 2)->text().isEmpty()) << row;
    }
    click(form, "bnOk");
    // A cleared date is stored by removing its row, not by keeping one with an empty value.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USERDATEVALUE")), 0);
}

// The mark and the button act on the phone, not on one spelling of its number. Clearing takes
// effect as soon as the question is answered Yes, without saving the form.
TEST_F(UserEditorTest, AnOptedOutNumberIsMarkedAndClearedOnlyAfterTheQuestion)
{
    const auto id = addUser(QStringLiteral("Ann"));
    // The user has the national form, while the Stop message came from the +44 form of the same
    // number.
    db->execute(QStringLiteral("UPDATE USER_TBL SET SMSNUMBER = '07700900123' WHERE USERID = ?"), {id});
    const QDateTime since(QDate(2026, 11, 2), QTime(8, 15));
    const auto inbox = db->query(QStringLiteral("INSERT INTO SMSINBOX (INBOXID, SMSNUMBER, SMSTEXT, RECEIVEDAT, PARTS, "
                                                "OPTCHANGE) VALUES (-1, '+447700900123', 'Stop', ?, 1, 'opt-out') "
                                                "RETURNING INBOXID"),
                                 {since}).front().toInt64(0);
    // The same phone written two ways, and somebody else's number.
    for (const auto& [key, inboxId] : {std::pair<QString, db::Value>{QStringLiteral("+447700900123"), inbox},
                                       {QStringLiteral("07700900123"), db::Null}, {QStringLiteral("+447700900999"), db::Null}})
        db->execute(QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT, INBOXID) VALUES (?, ?, ?)"),
                    {key, since, inboxId});
    const QString date = platform::formatDate(since.date(), platform::DateStyle::Short);
    // The box names the date of the opt-out and the number as it is stored for the user, not as
    // the message had it.
    const QString question = QStringLiteral("This person texted Stop on %1 and asked to receive no more messages. Take "
                                            "07700900123 off the opt-out list anyway?").arg(date);

    form.setUserID(id);
    form.show();
    auto* mark = child<QLabel>(form, "cpOptedOut");
    ASSERT_TRUE(mark->isVisible());
    EXPECT_EQ(mark->text(), QStringLiteral("Opted out on ") + date);

    boxes.setNextAnswer(QMessageBox::No);
    click(form, "bnClearOptOut");
    EXPECT_EQ(lastBox(), question);
    // Enter on the question keeps the person's wish.
    EXPECT_EQ(boxes.shown().back().defaultButton, QMessageBox::No);
    // After No, all three rows must still be there.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM OPTOUT")), 3);
    EXPECT_TRUE(mark->isVisible());

    boxes.setNextAnswer(QMessageBox::Yes);
    click(form, "bnClearOptOut");
    // One Yes removes both spellings of the user's number, 3 rows down to 1, and leaves the other
    // person's row.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM OPTOUT")), 1);
    EXPECT_EQ(db->query(QStringLiteral("SELECT NUMBERKEY FROM OPTOUT")).front().toString(0), QStringLiteral("+447700900999"));
    EXPECT_FALSE(mark->isVisible());
    // Closes without saving. The opt-out must stay cleared all the same, as it was already
    // written.
    form.reject();

    // Opened again, the user is no longer marked.
    form.setUserID(id);
    form.show();
    EXPECT_FALSE(child<QLabel>(form, "cpOptedOut")->isVisible());
    form.reject();
}

// Ann's messages are numbered by day from 0 to 59, with even days delivered and odd days failed,
// so the expected cells follow from the row: row 0 is day 59 and failed, row 49 is day 59 - 49 =
// 10 and delivered.
TEST_F(UserEditorTest, ListsTheUsersLastFiftyMessagesNewestFirstWithTheirStatus)
{
    const auto ann = addUser(QStringLiteral("Ann"));
    const auto bob = addUser(QStringLiteral("Bob"));
    // 60 for Ann, one a day, and one for Bob that must not show.
    db->execute(QStringLiteral("EXECUTE BLOCK (U INTEGER = ?) AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 60) DO BEGIN "
                               "INSERT INTO SMSHISTORY (QUEUEID, USERID, SMSNUMBER, SMSTEXT, PARTS, FINISHEDAT, STATUS) "
                               "VALUES (:I + 1, :U, '0123456', 'Day ' || :I, 1, DATEADD(:I DAY TO TIMESTAMP '2026-01-01 "
                               "09:00'), IIF(MOD(:I, 2) = 0, 'delivered', 'failed')); I = I + 1; END END"),
                {ann});
    // June is later than all of Ann's messages, the last of which is from 1 March, so without a
    // filter on the user this one would be the top row.
    db->execute(QStringLiteral("INSERT INTO SMSHISTORY (QUEUEID, USERID, SMSNUMBER, SMSTEXT, PARTS, FINISHEDAT, STATUS) "
                               "VALUES (100, ?, '0123456', 'For Bob', 1, TIMESTAMP '2026-06-01 09:00', 'sent')"),
                {bob});
    form.setUserID(ann);
    form.show();
    auto* sent = child<QTableWidget>(form, "cpSentMessages");
    ASSERT_EQ(sent->rowCount(), 50);
    EXPECT_EQ(sent->item(0, 2)->text(), QStringLiteral("Day 59"));
    EXPECT_EQ(sent->item(0, 1)->text(), QStringLiteral("failed"));
    EXPECT_EQ(sent->item(49, 2)->text(), QStringLiteral("Day 10"));
    EXPECT_EQ(sent->item(49, 1)->text(), QStringLiteral("delivered"));
    // The text is cut off in the narrow editor; pointing at the row shows it whole.
    EXPECT_EQ(sent->item(0, 0)->toolTip(), QStringLiteral("Day 59"));
    EXPECT_EQ(sent->item(0, 1)->toolTip(), QStringLiteral("Day 59"));
    EXPECT_FALSE(child<QLabel>(form, "cpOptedOut")->isVisible());
    form.reject();
}

class GroupEditorTest : public halvex::testing::DialogsTest {
protected:
    TgroupForm form{context};
};

// Takes one group through a refused save, adding, an edit answered with No and a saved edit. At
// the end the form must be back to adding.
TEST_F(GroupEditorTest, AddsRenamesAndRefusesAnEmptyName)
{
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Add Group"));
    click(form, "bnOk");  // nothing typed
    EXPECT_TRUE(form.isVisible());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM GROUP_TBL")), 0);
    // 45 characters are typed and the field stops at 40.
    type(form, "cpGroupName", QString(45, QLatin1Char('g')));
    EXPECT_EQ(child<QLineEdit>(form, "cpGroupName")->text().size(), 40);
    click(form, "bnOk");
    EXPECT_EQ(form.result(), QMessageBox::Yes);
    const auto id = db->query(QStringLiteral("SELECT GROUPID FROM GROUP_TBL")).front().toInt64(0);

    form.setGroupID(id);
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Edit Group"));
    // The per cent sign and the quotes would break a name that was formatted into the SQL text.
    child<QLineEdit>(form, "cpGroupName")->setText(QStringLiteral("50% 'off'"));
    boxes.setNextAnswer(QMessageBox::No);
    click(form, "bnOk");
    EXPECT_EQ(form.result(), QMessageBox::No);
    // After No, the table still has the 40 letters from the first save.
    EXPECT_EQ(db->query(QStringLiteral("SELECT GROUPNAME FROM GROUP_TBL")).front().toString(0), QString(40, QLatin1Char('g')));

    // Needed again, as closing with No dropped the id. Without it the form would add a second
    // group.
    form.setGroupID(id);
    form.show();
    child<QLineEdit>(form, "cpGroupName")->setText(QStringLiteral("50% 'off'"));
    click(form, "bnOk");
    EXPECT_EQ(db->query(QStringLiteral("SELECT GROUPNAME FROM GROUP_TBL")).front().toString(0), QStringLiteral("50% 'off'"));
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Add Group"));
}

// ---- event editor ----------------------------------------------------------------

class EventEditorTest : public halvex::testing::DialogsTest {
protected:
    TEventForm form{context};
};

// getLastEventID tells the caller which event to select afterwards: the new id after a saved add,
// -1 after an add answered with No, and the edited event's id even when the edit is cancelled.
TEST_F(EventEditorTest, LastEventIdAfterSaveNoAndEdit)
{
    const auto old = addEvent(QStringLiteral("Birthday"));
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Add Event"));
    type(form, "cpEventName", QStringLiteral("Renewal"));
    click(form, "bnOk");
    EXPECT_EQ(form.result(), QMessageBox::Yes);
    const auto created = form.getLastEventID();
    EXPECT_GT(created, old);
    const auto row = db->query(QStringLiteral("SELECT FIELDNAME, FIELDTYPE FROM DATEFIELDS WHERE FIELDID=?"), {created});
    ASSERT_EQ(row.size(), 1u);
    // An event may be saved without a type, and the column is then null rather than 0.
    EXPECT_TRUE(row[0].isNull(1));  // no type chosen

    form.show();
    type(form, "cpEventName", QStringLiteral("Other"));
    boxes.setNextAnswer(QMessageBox::No);
    click(form, "bnOk");
    EXPECT_EQ(form.getLastEventID(), -1);

    form.setEventID(old);
    form.show();
    EXPECT_EQ(form.windowTitle(), QStringLiteral("Edit Event"));
    auto* typeBox = child<QComboBox>(form, "DBLookupComboBox1");
    EXPECT_EQ(typeBox->currentData().toLongLong(), 70);
    // The entry is found by its data and not by its position, so the order of the list does not
    // matter.
    typeBox->setCurrentIndex(typeBox->findData(30));
    click(form, "bnCancel");
    EXPECT_EQ(form.getLastEventID(), old);
    // The changed type was never saved, so the table must still have the old one.
    EXPECT_EQ(db->query(QStringLiteral("SELECT FIELDTYPE FROM DATEFIELDS WHERE FIELDID=?"), {old}).front().toInt(0), 70);
}

// An event's name must differ, whatever its case, from the other events and from the captions of
// the user's own columns. A refused name leaves the form open, which is why the loop can use it
// again.
TEST_F(EventEditorTest, AClashingNameIsRefusedWithTheFocusOnIt)
{
    addEvent(QStringLiteral("Birthday"));
    form.show();
    QApplication::setActiveWindow(&form);
    for (const char* name : {"BIRTHDAY", "SMS Number", "Group"}) {
        auto* edit = child<QLineEdit>(form, "cpEventName");
        edit->setText(QString::fromLatin1(name));
        click(form, "bnOk");
        EXPECT_TRUE(form.isVisible()) << name;
        EXPECT_TRUE(lastBox().contains(QString::fromLatin1(name).trimmed(), Qt::CaseInsensitive)) << name;
        EXPECT_EQ(QApplication::focusWidget(), edit);
    }
    // The field may still hold the last refused name when this is typed, so the check is an upper
    // limit and not an exact length.
    type(form, "cpEventName", QString(60, QLatin1Char('e')));
    EXPECT_LE(child<QLineEdit>(form, "cpEventName")->text().size(), 50);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM DATEFIELDS")), 1);
}

}  // namespace

namespace {

class PlacementTest : public halvex::testing::DialogsTest {};

// The form reads its stored place when it is built and writes it when it closes. Of the three
// stored values just the left edge counts: the width cannot resize a fixed dialog, and the top has
// the wrong type.
TEST_F(PlacementTest, AFixedDialogTakesItsStoredPlaceButKeepsItsSizeAndRemembersItOnClosing)
{
    // Opens the same file as the fixture's placement, so what is written here reaches the form and
    // what the form writes can be read back.
    const platform::Registry store(registryDir.filePath(QStringLiteral("registry.json")));
    auto key = store.createKey(QString::fromLatin1(console::kPlacementKey));
    ASSERT_TRUE(key);
    key->writeDword(QStringLiteral("window.group.left"), 300);
    key->writeDword(QStringLiteral("window.group.width"), 100);
    key->writeString(QStringLiteral("window.group.top"), QStringLiteral("text is ignored"));
    // Built after the values are written, as the checks below expect the stored place before the
    // form is ever shown.
    TgroupForm form(context);
    EXPECT_EQ(form.geometry().left(), 300);
    // With no usable number stored for the top, the form falls back to its own 108.
    EXPECT_EQ(form.geometry().top(), 108);
    EXPECT_EQ(form.size(), QSize(255, 158));
    form.show();
    form.move(320, 140);  // where the operator drags its frame
    click(form, "bnCancel");
    EXPECT_EQ(key->readDword(QStringLiteral("window.group.left")), 320u);
    EXPECT_EQ(key->readDword(QStringLiteral("window.group.top")), 140u);
    // Closing writes the real width over the stored 100.
    EXPECT_EQ(key->readDword(QStringLiteral("window.group.width")), 255u);
}

}  // namespace

namespace {

class LostConnectionTest : public halvex::testing::DialogsTest {};

// The first save fails on the dead connection and must leave the form and the typed name as they
// are. The second click connects again and saves that same name without anything being typed anew.
TEST_F(LostConnectionTest, ASaveWithoutTheServerShowsItsTextAndTheNextTryWorks)
{
    TgroupForm form(context);
    form.show();
    type(form, "cpGroupName", QStringLiteral("Staff"));
    // Another attachment ends the dialogs' one, as a server restart would.
    auto admin = database.connect();
    // Sparing the current connection keeps admin alive for the checks that follow.
    admin->execute(QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION"));
    click(form, "bnOk");
    EXPECT_TRUE(form.isVisible());
    ASSERT_FALSE(boxes.shown().empty());
    EXPECT_EQ(boxes.shown().back().icon, QMessageBox::Critical);
    EXPECT_FALSE(lastBox().isEmpty());
    // Asked through admin, as the dialogs' own connection has just been ended.
    EXPECT_EQ(admin->query(QStringLiteral("SELECT COUNT(*) FROM GROUP_TBL")).front().toInt(0), 0);
    click(form, "bnOk");
    EXPECT_EQ(form.result(), QMessageBox::Yes);
    EXPECT_EQ(admin->query(QStringLiteral("SELECT COUNT(*) FROM GROUP_TBL")).front().toInt(0), 1);
}

}  // namespace
