// Start-up in its order with the about box over the main window; a database that
// cannot be opened; where windows remember their place.
#include "console/about_box.h"
#include "console/startup.h"
#include "platform/clock.h"
#include "tests/console/window_fixture.h"

#include <QAction>
#include <QDialog>
#include <QFile>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace halvex::testing {
namespace {

using console::Placement;

// Runs the real start-up against a temporary database, with message boxes and file dialogs
// answered by scripts. A test calls writeSettings before start; leaving it out is itself the
// missing-file case.
class Startup : public ::testing::Test {
protected:
    TempDatabase database;
    gui::ScriptedMessageBoxes boxes;
    gui::ScriptedFileDialogs files;
    // Members are built in the order they are declared, so database has to stay above this line,
    // which asks it for its folder.
    Placement placement{platform::Registry(database.folder().filePath(QStringLiteral("registry.json")))};
    platform::FixedClock clock{QDateTime(QDate(2026, 12, 15), QTime(8, 0))};
    // Both the start-up code and the dialog factory below append to this one list, which is how
    // their relative order can be checked.
    QStringList created;
    std::vector<QUrl> opened;

    void writeSettings(const QString& password) {
        QFile file(database.folder().filePath(QStringLiteral("halvex.conf")));
        // A failed ASSERT leaves only this helper, not the test that called it.
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // Both placeholders are filled by a single arg call, so a percent sign and digit inside
        // the user name is not taken for the second placeholder.
        file.write(QStringLiteral("[Database]\nDatabase=Quillbase.DB\nUser_Name=%1\nPassword=%2\n"
                                  "[Console]\nSupportUrl = https://support.example.com/\n")
                       .arg(database.params().user, password)
                       .toUtf8());
    }

    // The callbacks capture the fixture, so the console must not outlive it; the tests hold it in
    // a local variable. An empty result means that start-up gave up.
    std::optional<console::Console> start() {
        return console::startConsole({database.folder(), boxes, files, placement, clock,
                                      [this](const QUrl& url) { opened.push_back(url); }, [] {},
                                      [this](const console::EditorsContext& context) {
                                          // The dialogs may rely on the main window and the shared connection.
                                          EXPECT_NE(context.mainWindow, nullptr);
                                          // RDB$DATABASE is Firebird's own one-row table, so this
                                          // query needs nothing but a working connection.
                                          context.shared.query(QStringLiteral("SELECT 1 FROM RDB$DATABASE"));
                                          created << QStringLiteral("dialogs");
                                          return std::make_unique<FakeEditors>();
                                      },
                                      &created});
    }
};

TEST_F(Startup, WindowsAreMadeInOrderAndTheAboutBoxGreetsModally) {
    writeSettings(database.params().password);
    auto console = start();
    ASSERT_TRUE(console);
    // "dialogs" is added from inside the factory, so its place shows that the factory runs after
    // the connection is made and before "editors" is noted.
    EXPECT_EQ(created, (QStringList{"main", "Conn", "dialogs", "editors", "about"}));
    EXPECT_TRUE(boxes.shown().empty());

    console->main->show();
    // The wait keeps the event loop running until the box is up, for at most 30 seconds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return console->about->isVisible(); }, 30000));
    EXPECT_EQ(console->about->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(console->about->windowTitle(), QStringLiteral("About Halvex Mirelon"));
    EXPECT_EQ(QApplication::activeModalWidget(), console->about.get());
    console->about->findChild<QPushButton*>(QStringLiteral("bnOk"))->click();
    EXPECT_FALSE(console->about->isVisible());
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);

    // The support page is the one halvex.conf names.
    console->main->findChild<QAction*>(QStringLiteral("OnlineSupport1"))->trigger();
    // The settings file has spaces around the equals sign for this value; the address must arrive
    // without them.
    EXPECT_EQ(opened, std::vector<QUrl>{QUrl(QStringLiteral("https://support.example.com/"))});
}

TEST_F(Startup, AnUnopenableDatabaseIsShownAndTheProgramEnds) {
    writeSettings(QStringLiteral("not-the-password"));
    EXPECT_FALSE(start());
    // The main window's first list and then the connection module each say so.
    ASSERT_EQ(boxes.shown().size(), 2u);
    for (const auto& box : boxes.shown()) {
        EXPECT_EQ(box.icon, QMessageBox::Critical);
        // The message may say what failed, but must not repeat the password from the settings.
        EXPECT_FALSE(box.text.contains(QStringLiteral("not-the-password")));
    }
    // The main window is noted before the connection is tried, so it is the one entry left when
    // the connection fails.
    EXPECT_EQ(created, QStringList{"main"});
}

TEST_F(Startup, AMissingSettingsFileIsShownAndTheProgramEnds) {
    EXPECT_FALSE(start());
    ASSERT_EQ(boxes.shown().size(), 1u);
    EXPECT_TRUE(boxes.shown()[0].text.contains(QStringLiteral("halvex.conf")));
    // Without settings the start ends before even the main window is made, which is why one box
    // appears here and not two.
    EXPECT_TRUE(created.isEmpty());
}

class WindowPlacement : public MainWindowTest {
protected:
    QString storePath() const { return folder.filePath(QStringLiteral("registry.json")); }
    // Opens the store anew by its path on each call, the same path the fixture's placement uses,
    // so tests can plant values before a window loads them and read back what it saved.
    platform::RegistryKey key() {
        return *platform::Registry(storePath()).createKey(QString::fromLatin1(console::kPlacementKey));
    }
};

TEST_F(WindowPlacement, FirstStartUsesTheDesignedPlaceAndCloseStoresIt) {
    open();
    // The store is still empty, so this is the window's built-in geometry.
    EXPECT_EQ(window->geometry(), QRect(190, 67, 608, 527));
    window->close();
    EXPECT_EQ(key().valueNames(), (QStringList{"window.main.height", "window.main.left", "window.main.top",
                                               "window.main.width"}));
}

TEST_F(WindowPlacement, EachStoredValueStandsAlone) {
    key().writeDword(QStringLiteral("window.main.width"), 700);
    open();
    // Only the width was stored; left, top and height keep their designed values.
    EXPECT_EQ(window->geometry(), QRect(190, 67, 700, 527));

    // The left edge is stored as text instead of a number, so it is passed over and 190 stays,
    // while the valid top of 30 and the earlier width of 700 are still taken.
    key().writeString(QStringLiteral("window.main.left"), QStringLiteral("20"));
    key().writeDword(QStringLiteral("window.main.top"), 30);
    open();
    EXPECT_EQ(window->geometry(), QRect(190, 30, 700, 527));
}

TEST_F(WindowPlacement, AStoreThatCannotBeWrittenIsIgnoredSilently) {
    // An ordinary file takes the name that the store's path needs for a folder, so registry.json
    // cannot be created beneath it.
    QFile blocker(folder.filePath(QStringLiteral("blocked")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const Placement unwritable{platform::Registry(folder.filePath(QStringLiteral("blocked/registry.json")))};
    QWidget w;
    w.setGeometry(190, 67, 608, 527);
    unwritable.load(w, QStringLiteral("main"));
    EXPECT_EQ(w.geometry(), QRect(190, 67, 608, 527));
    // Neither load nor save reports the failure: the widget keeps its geometry and the call simply
    // returns.
    unwritable.save(w, QStringLiteral("main"));
    EXPECT_FALSE(QFile::exists(folder.filePath(QStringLiteral("blocked/registry.json"))));
}

TEST_F(WindowPlacement, AFixedSizeDialogKeepsItsSizeAndTakesThePlace) {
    key().writeDword(QStringLiteral("window.group.width"), 100);
    key().writeDword(QStringLiteral("window.group.left"), 333);
    QDialog dialog;
    dialog.setGeometry(192, 108, 255, 158);
    dialog.setFixedSize(255, 158);
    placement.load(dialog, QStringLiteral("group"));
    // The stored left of 333 is used and the stored width of 100 has no effect on the fixed 255.
    // No top was stored, so 108 remains.
    EXPECT_EQ(dialog.geometry(), QRect(333, 108, 255, 158));
}

TEST_F(WindowPlacement, TheAboutBoxOpensWhereItWasLastClosed) {
    {
        // The inner block destroys the first box before the second is built, so the position can
        // only travel through the placement store.
        console::TAboutForm about(placement);
        EXPECT_EQ(about.geometry(), QRect(274, 86, 274, 416));
        about.show();
        about.move(400, 300);
        about.close();   // the close box counts as Ok
        EXPECT_EQ(about.result(), QDialog::Accepted);
    }
    console::TAboutForm again(placement);
    EXPECT_EQ(again.pos(), QPoint(400, 300));   // the frame's place, as moved
}

} // namespace
} // namespace halvex::testing
