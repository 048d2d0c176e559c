// The engine's window driven as a user would: hidden start, close box, start/stop,
// resizing, the icon's menu.
#include "engine/engine_window.h"
#include "tests/support/database_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/simulated_modem.h"
#include "tests/support/wait_until.h"

#include <QAction>
#include <QLabel>
#include <QFile>
#include <QMenu>
#include <QMessageBox>
#include <QTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace halvex::engine {
namespace {

// Gives each test a window on a real database with a clock it can move. The window is declared
// last and so destroyed first, while the clock its settings point to and its folder still exist.
class EngineWindowTest : public testing::DatabaseTest {
protected:
    QTemporaryDir folder;
    platform::FixedClock clock{QDateTime(QDate(2026, 12, 14), QTime(8, 30))};
    std::unique_ptr<TEngine> window;

    void SetUp() override {
        // Made before FormCreate, which already writes the first time line; without the folder
        // that line would not reach the file.
        QDir(folder.path()).mkdir(QStringLiteral("logs"));
        EngineSettings settings;
        settings.serverClock = &clock;   // the test moves both
        // No device has this path, so a send run that tries COM3 fails to open it. Tests that need
        // a working modem cannot use this fixture's window.
        settings.modem.portMap.insert(QStringLiteral("COM3"), QStringLiteral("/nonexistent/tty"));
        window = std::make_unique<TEngine>(*db, clock, QDir(folder.path()), settings);
        window->FormCreate();
    }
    QStringList memo() const {
        // Lets pending events run first, so the text read is what a user would see by now.
        QApplication::processEvents();
        return window->findChild<QPlainTextEdit*>(QStringLiteral("Memo1"))->toPlainText().split(u'\n');
    }
    QString logFile() const {
        QFile file(folder.filePath(QStringLiteral("logs/202612.log")));
        // The month is fixed by the clock above. A file that cannot be opened reads as empty, so a
        // check that a text is absent needs another that finds something.
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    QPushButton* startStop() const { return window->findChild<QPushButton*>(QStringLiteral("bnStartStop")); }
};

// The send timer is running, but its first tick is a full minute away, which is why no send run
// shows yet. Hours are written without a leading zero: 8:30.
TEST_F(EngineWindowTest, StartsHiddenWithTheCurrentMinuteEvaluatedAndNoSendRunYet) {
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(memo().first(), QStringLiteral("14/12/2026 8:30"));
    EXPECT_FALSE(memo().contains(QStringLiteral("process send queue")));
    EXPECT_TRUE(window->ProcessSchedule().isActive());
    EXPECT_TRUE(window->SendMsg().isActive());
    EXPECT_EQ(window->ProcessSchedule().interval(), 60000);
    EXPECT_EQ(window->SendMsg().interval(), 60000);
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Engine"));
}

// The modem the last send run found, and its signal, under the button; the name
// in full as its tool tip.
TEST(EngineWindowModem, ShowsTheModemTheSendRunFound) {
    // Built by hand instead of with the fixture, because COM3 has to lead to the simulated modem
    // here.
    testing::TempDatabase database;
    auto db = database.connect();
    testing::SimulatedModem modem;
    modem.setIdentity("Simulated Modems Ltd", "SM-900");
    // Modems report signal on a scale where dBm is -113 plus twice the value, so 21 gives -113 +
    // 42 = -71.
    modem.setSignal(21);
    testing::EngineRows(*db).queued(QStringLiteral("5551"), QStringLiteral("hello"));
    QTemporaryDir folder;
    QDir(folder.path()).mkdir(QStringLiteral("logs"));
    platform::FixedClock clock{QDateTime(QDate(2026, 12, 14), QTime(8, 30))};
    EngineSettings settings;
    settings.serverClock = &clock;   // the test moves both
    settings.modem.portMap.insert(QStringLiteral("COM3"), modem.slavePath());
    TEngine window(*db, clock, QDir(folder.path()), settings);
    window.FormCreate();
    // Restarts the timer with no delay, so the send run comes with the next events handled and not
    // after a minute.
    window.SendMsg().start(0);
    auto* label = window.findChild<QLabel*>(QStringLiteral("lbModem"));
    ASSERT_NE(label, nullptr);
    EXPECT_TRUE(halvex::testing::waitUntil([&] {
        // No event loop is running in this test, so the timer can only fire from here.
        QApplication::processEvents();
        return !label->text().isEmpty();
    }));
    // The interval is still the zero given above unless the run changed it; stopping keeps further
    // runs out of the checks below.
    window.SendMsg().stop();
    EXPECT_EQ(label->text(), QStringLiteral("Signal -71 dBm, SM-900"));
    EXPECT_EQ(label->toolTip(), QStringLiteral("Simulated Modems Ltd SM-900, signal 21 (-71 dBm)"));
    EXPECT_EQ(modem.messages().size(), 1u);
}

// Closing must not end the engine's work: the schedule timer goes on behind the hidden window.
TEST_F(EngineWindowTest, CloseBoxOnlyHides) {
    window->ShowEngineWindow();
    EXPECT_TRUE(window->isVisible());
    window->close();
    EXPECT_FALSE(window->isVisible());
    EXPECT_TRUE(window->ProcessSchedule().isActive());
}

TEST_F(EngineWindowTest, StartStopButtonWritesItsLinesToTheWindowOnly) {
    QTest::mouseClick(startStop(), Qt::LeftButton);
    EXPECT_EQ(startStop()->text(), QStringLiteral("&Start"));
    EXPECT_FALSE(window->ProcessSchedule().isActive());
    EXPECT_FALSE(window->SendMsg().isActive());

    // Moved on by a minute so that the line written at the restart, 8:31, differs from the 8:30
    // line of FormCreate.
    clock.set(QDateTime(QDate(2026, 12, 14), QTime(8, 31)));
    QTest::mouseClick(startStop(), Qt::LeftButton);
    EXPECT_EQ(startStop()->text(), QStringLiteral("&Stop"));
    EXPECT_TRUE(window->ProcessSchedule().isActive());

    const QStringList lines = memo();
    const QStringList expected = {"stopping timer", "Timer stopped", "starting timer", "Timer started",
                                  "14/12/2026 8:31"};
    ASSERT_GE(lines.size(), 5);
    // Counted from "stopping timer", since the lines written at the start come before it. The time
    // line directly after "Timer started" shows that starting evaluates the minute at once.
    EXPECT_EQ(lines.mid(lines.indexOf(QStringLiteral("stopping timer")), 5), expected);
    for (const char* windowOnly : {"stopping timer", "Timer stopped", "starting timer", "Timer started"})
        EXPECT_FALSE(logFile().contains(QString::fromLatin1(windowOnly))) << windowOnly;
    // Also proves that the log file was there to be searched, which gives the absence checks above
    // their meaning.
    EXPECT_TRUE(logFile().contains(QStringLiteral("14/12/2026 8:31\r\n")));
}

TEST_F(EngineWindowTest, ResizingKeepsTheListFillingTheWindow) {
    window->ShowEngineWindow();
    window->resize(400, 500);
    QApplication::processEvents();
    auto* list = window->findChild<QPlainTextEdit*>(QStringLiteral("Memo1"));
    // At 400 by 500 the list leaves 25 pixels of the width and 86 of the height.
    EXPECT_EQ(list->size(), QSize(375, 414));
    EXPECT_EQ(startStop()->pos(), QPoint(112, 240));
}

TEST_F(EngineWindowTest, IconMenuShowsTheWindow) {
    QMenu* menu = window->PopupMenu1();
    ASSERT_NE(menu, nullptr);
    QStringList captions;
    for (QAction* a : menu->actions()) captions << a->text();
    EXPECT_EQ(captions, (QStringList{"&Show", "E&xit"}));
    // Found by object name, not by caption, and triggered directly, so the menu need not be open.
    menu->findChild<QAction*>(QStringLiteral("Show1"))->trigger();
    EXPECT_TRUE(window->isVisible());
}

TEST_F(EngineWindowTest, PortThatCannotOpenEndsTheProgramAfterTheRun) {
    db->execute(QStringLiteral("INSERT INTO SMSQUEUE (QUEUEID, SMSNUMBER, SMSMESSAGE1) VALUES (-1, '5551', 'kept')"));
    window->SendMsg().start(0);   // the next send tick, now
    // Ends the loop with code 1 after 30 seconds, so an engine that does not quit fails the test
    // instead of hanging it. Code 0 has to come from the program ending itself.
    QTimer::singleShot(30000, qApp, [] { QApplication::exit(1); });
    EXPECT_EQ(QApplication::exec(), 0) << "the program did not end";

    EXPECT_TRUE(memo().contains(QStringLiteral("send fail: Unable to open COM3")));
    EXPECT_FALSE(window->ProcessSchedule().isActive());
    EXPECT_FALSE(window->SendMsg().isActive());
    // The message was not sent, so its row must still be in the queue for a later run.
    EXPECT_EQ(db->query(QStringLiteral("SELECT COUNT(*) FROM SMSQUEUE")).at(0).toInt(0), 1);
}

} // namespace
} // namespace halvex::engine
