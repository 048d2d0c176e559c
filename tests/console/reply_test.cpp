// Answering a received message from the Inbox: the text composed in the reply dialog,
// queued as a one-off message, and sent by the engine's next send run through the
// simulated modem; a number on the opt-out list is never answered.
#include "console/inbox_tab.h"
#include "console/reply_dialog.h"
#include "engine/engine_log.h"
#include "engine/engine_store.h"
#include "engine/modem/send_run.h"
#include "tests/console/window_fixture.h"
#include "tests/support/simulated_modem.h"
#include "tests/support/wait_until.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace halvex::testing {
namespace {

class InboxReply : public MainWindowTest {
protected:
    // Ann is stored under the national form 07700900123, while the message in the first test comes
    // from +447700900123. The tests seed their own messages before they call open().
    void SetUp() override {
        ann = seed.user(QStringLiteral("Ann"), QStringLiteral("Smith"), {}, QStringLiteral("07700900123"));
        QDir(folder.path()).mkdir(QStringLiteral("logs"));
    }
    void showInbox() {
        auto* tabs = find<QTabWidget>("PageControl1");
        tabs->setCurrentWidget(find<QWidget>("tbInbox"));
    }
    // Selects the message on `row` and presses Reply: the dialog it opened, if any.
    console::TReplyForm* pressReply(int row) {
        auto* grid = find<QTableView>("inboxGrid");
        select(grid, {row});
        auto* reply = find<QPushButton>("bnReply");
        // The button is enabled even for a sender that will be refused: the refusal comes after
        // the click, as a message box.
        EXPECT_TRUE(reply->isEnabled());
        reply->click();
        // This finds any reply dialog that is still a child of the window, so one closed earlier
        // must be truly deleted before the next call, or it would be returned in place of a new
        // one.
        return window->findChild<console::TReplyForm*>();
    }
    // Runs the engine once, in this process, on the same database as the window. COM3 is mapped to
    // the simulated modem's path, so what is sent ends up in modem.messages().
    engine::SendRunResult sendRun() {
        engine::EngineLog log(QDir(folder.path()), clock);
        engine::EngineStore store(*db);
        engine::SendRunSettings settings;
        settings.modem.portMap.insert(QStringLiteral("COM3"), modem.slavePath());
        return engine::SendRun(store, log, clock, settings).run();
    }

    SimulatedModem modem;
    std::int64_t ann = 0;
};

TEST_F(InboxReply, AReplyIsQueuedToTheSenderAndSentByTheEnginesNextRunWithNoSchedule) {
    // The message is tied to Ann by her id, which is where the name in the dialog and the USERID
    // of the queued reply can be traced to.
    seed.received(QStringLiteral("+447700900123"), QStringLiteral("Can I come on the 24th?"),
                  clock.now().addSecs(-3600), ann);
    open();
    window->show();
    showInbox();
    console::TReplyForm* dialog = pressReply(0);
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->findChild<QLabel*>(QStringLiteral("replyTo"))->text(),
              QStringLiteral("To: Ann Smith (+447700900123)"));

    auto* text = dialog->findChild<QPlainTextEdit*>(QStringLiteral("cpReplyText"));
    auto* count = dialog->findChild<QLabel*>(QStringLiteral("replyCount"));
    auto* send = dialog->findChild<QPushButton*>(QStringLiteral("bnSend"));
    EXPECT_FALSE(send->isEnabled());   // nothing to send yet
    // Typed key by key, so the counter and the Send button are exercised as a user would. The text
    // has 11 characters, all of them in the GSM alphabet.
    QTest::keyClicks(text, QStringLiteral("Yes, from 9"));
    EXPECT_EQ(count->text(), QStringLiteral("11/510, 1 SMS, GSM 7-bit"));
    const QString reply = QStringLiteral("Yes, from 9 – 11, Ann");   // the en dash needs UCS-2
    text->setPlainText(reply);
    // The text is now 21 characters long. One UCS-2 message holds 70, so it still fits in one SMS,
    // and the limit of 510 stays the same in both encodings.
    EXPECT_EQ(count->text(), QStringLiteral("21/510, 1 SMS, UCS-2"));
    send->click();
    EXPECT_FALSE(dialog->isVisible());

    const auto queued = db->query(QStringLiteral("SELECT SMSNUMBER, SMSMESSAGE1, SCHEDULEID, USERID FROM SMSQUEUE"));
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].toString(0), QStringLiteral("+447700900123"));
    EXPECT_EQ(queued[0].toString(1), reply);
    // SCHEDULEID must be null, not zero: the reply belongs to no schedule, and the send run has to
    // take it all the same.
    EXPECT_FALSE(queued[0].optInt64(2).has_value());
    EXPECT_EQ(queued[0].optInt64(3), std::optional<std::int64_t>(ann));

    // The engine's next run sends it like any other.
    const engine::SendRunResult result = sendRun();
    EXPECT_EQ(result.sent, 1);
    const auto messages = modem.messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].number, QByteArray("+447700900123"));
    // Comparing the whole text shows that the en dash survived the trip through the queue and the
    // UCS-2 encoding to the modem.
    EXPECT_EQ(QString::fromUtf8(messages[0].text), reply);
    // The run removes the row it has sent. If it stayed, a later run could send the reply twice.
    EXPECT_EQ(seed.count(QStringLiteral("SMSQUEUE")), 0);

    // The history shows it, to Ann, with no schedule.
    find<QTabWidget>("PageControl1")->setCurrentWidget(find<QWidget>("tbSent"));
    auto* sent = find<QTableView>("sentGrid");
    // The window was opened before the message was sent, so this row can only come from a read
    // made since then.
    ASSERT_EQ(sent->model()->rowCount(), 1);
    EXPECT_EQ(cell(sent, 0, "User"), QStringLiteral("Ann Smith"));
    EXPECT_EQ(cell(sent, 0, "Schedule"), QString());
    EXPECT_EQ(cell(sent, 0, "Text"), reply);
}

TEST_F(InboxReply, ANumberOnTheOptOutListOrANameIsNeverAnswered) {
    struct Case {
        const char* what;
        QString sender;
        QString optedOutAs;   // empty: not on the list
        bool refused;
    };
    const std::vector<Case> cases = {
        {"opted out as the network gave it", QStringLiteral("+447700900456"), QStringLiteral("+447700900456"), true},
        {"opted out as typed nationally", QStringLiteral("+447700900789"), QStringLiteral("07700900789"), true},
        {"a name, not a number", QStringLiteral("BANK"), {}, true},
        {"a number never opted out", QStringLiteral("+447700900321"), {}, false},
    };
    // All four messages and the opt-outs are stored before open(), so the grid can show every case
    // from the start.
    for (const Case& c : cases) {
        seed.received(c.sender, QStringLiteral("Stop"), clock.now().addSecs(-60));
        if (!c.optedOutAs.isEmpty()) seed.optOut(c.optedOutAs, clock.now().addSecs(-60));
    }
    open();
    window->show();
    showInbox();
    auto* grid = find<QTableView>("inboxGrid");
    for (const Case& c : cases) {
        int row = 0;
        while (row < grid->model()->rowCount() && cell(grid, row, "Number") != c.sender) ++row;
        // The row is looked up by its number, so the test does not depend on the grid's order. A
        // sender that is not listed ends the search at rowCount and fails here, before a wrong row
        // is pressed.
        ASSERT_LT(row, grid->model()->rowCount()) << c.what;
        // The recorded boxes pile up over the cases, so each refusal is measured as one more than
        // before.
        const auto boxesBefore = boxes.shown().size();
        console::TReplyForm* dialog = pressReply(row);
        if (c.refused) {
            EXPECT_EQ(dialog, nullptr) << c.what;
            // An assertion that stops the test, because back() on the next line needs at least one
            // box.
            ASSERT_EQ(boxes.shown().size(), boxesBefore + 1) << c.what;
            EXPECT_TRUE(boxes.shown().back().text.startsWith(c.sender)) << c.what;
        } else {
            ASSERT_NE(dialog, nullptr) << c.what;
            dialog->findChild<QPushButton*>(QStringLiteral("bnCancel"))->click();
            EXPECT_TRUE(waitUntil([&] {
                // A deferred delete is normally carried out only on return to an outer event loop,
                // which a test body does not have, so it is delivered by hand. The same number is
                // answered again below, and a leftover dialog would be found instead of the new
                // one.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                return window->findChild<console::TReplyForm*>() == nullptr;
            })) << c.what;
        }
    }
    // Three refusals and one cancelled reply have gone by, and none of them may leave a row in the
    // queue.
    EXPECT_EQ(seed.count(QStringLiteral("SMSQUEUE")), 0);

    // The number opts out while the reply is being written: Send checks again, says
    // why in the dialog and queues nothing.
    int row = 0;
    while (cell(grid, row, "Number") != QStringLiteral("+447700900321")) ++row;
    console::TReplyForm* dialog = pressReply(row);
    ASSERT_NE(dialog, nullptr);
    dialog->findChild<QPlainTextEdit*>(QStringLiteral("cpReplyText"))->setPlainText(QStringLiteral("Sorry to see you go"));
    // The number is added only after the dialog has opened, so the check made on pressing Reply
    // has already passed and just the one made by Send can catch it.
    seed.optOut(QStringLiteral("+447700900321"), clock.now());
    dialog->findChild<QPushButton*>(QStringLiteral("bnSend"))->click();
    // The dialog stays open so that the reason can be read in it; no message box is involved here.
    EXPECT_TRUE(dialog->isVisible());
    auto* problem = dialog->findChild<QLabel*>(QStringLiteral("replyProblem"));
    EXPECT_TRUE(problem->isVisible());
    EXPECT_TRUE(problem->text().contains(QStringLiteral("opt-out list"))) << qPrintable(problem->text());
    EXPECT_EQ(seed.count(QStringLiteral("SMSQUEUE")), 0);
}

} // namespace
} // namespace halvex::testing
