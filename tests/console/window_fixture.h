#pragma once

#include "console/editors.h"
#include "console/main_window.h"
#include "console/placement.h"
#include "gui/file_dialogs.h"
#include "gui/message_boxes.h"
#include "platform/clock.h"
#include "tests/console/seed.h"
#include "tests/support/database_fixture.h"

#include <QHeaderView>
#include <QTabWidget>
#include <QTableView>
#include <QTest>
#include <QTemporaryDir>
#include <QUrl>

#include <functional>
#include <memory>

namespace halvex::testing {

// Stands in for the dialogs: records each call and answers as told.
class FakeEditors final : public console::Editors {
public:
    QStringList calls;
    std::function<QMessageBox::StandardButton()> onAddEvent;
    std::int64_t lastEvent = -1;
    // Runs as each dialog "saves", with the call as recorded ("user new", "group 4").
    std::function<void(const QString&)> onCall;

    QMessageBox::StandardButton editSchedule(std::optional<std::int64_t> id) override { return note("schedule", id); }
    QMessageBox::StandardButton editGroup(std::optional<std::int64_t> id) override { return note("group", id); }
    QMessageBox::StandardButton editUser(std::optional<std::int64_t> id) override { return note("user", id); }
    QMessageBox::StandardButton addMember(std::int64_t groupId) override { return note("member", groupId); }
    QMessageBox::StandardButton editEvent(std::optional<std::int64_t> id) override {
        note("event", id);
        return !id && onAddEvent ? onAddEvent() : QMessageBox::No;
    }
    std::int64_t lastEventID() const override { return lastEvent; }
    void assignMembers(std::int64_t groupId) override { note("assign", groupId); }
    void importUsers() override { note("import", std::nullopt); }

private:
    QMessageBox::StandardButton note(const char* what, std::optional<std::int64_t> id) {
        calls << QString::fromLatin1(what) + u' ' + (id ? QString::number(*id) : QStringLiteral("new"));
        if (onCall) onCall(calls.back());
        return QMessageBox::Yes;
    }
};

// A main window over a fresh database, a folder of its own, a settings store of its
// own, boxes and file dialogs answered in advance, and the desktop's "open" recorded.
class MainWindowTest : public DatabaseTest {
protected:
    Seed seed{*db};
    QTemporaryDir folder;
    gui::ScriptedMessageBoxes boxes;
    gui::ScriptedFileDialogs files;
    console::Placement placement{platform::Registry(folder.filePath(QStringLiteral("registry.json")))};
    std::vector<QUrl> opened;
    bool quitAsked = false;
    FakeEditors editors;
    platform::FixedClock clock{QDateTime(QDate(2026, 3, 20), QTime(15, 0))};
    std::unique_ptr<console::Tmain> window;

    static inline const QString kProcessName = QStringLiteral("planner-under-test");

    console::Tmain& open(const QString& supportUrl = {}) {
        auto params = database.params();
        params.processName = kProcessName;
        window = std::make_unique<console::Tmain>(console::MainWindowContext{
            params, boxes, files, placement, QDir(folder.path()), supportUrl,
            [this](const QUrl& url) { opened.push_back(url); }, [this] { quitAsked = true; }, &clock});
        window->setEditors(&editors);
        return *window;
    }

    template <typename T>
    T* find(const char* name) {
        T* child = window->findChild<T*>(QString::fromLatin1(name));
        if (!child) ADD_FAILURE() << "no " << name;
        return child;
    }

    // The titles of the columns a grid shows, left to right.
    static QStringList titles(QTableView* grid) {
        QStringList result;
        for (int c = 0; c < grid->model()->columnCount(); ++c)
            if (!grid->isColumnHidden(c)) result << grid->model()->headerData(c, Qt::Horizontal).toString();
        return result;
    }
    static int column(QTableView* grid, const QString& title) {
        for (int c = 0; c < grid->model()->columnCount(); ++c)
            if (grid->model()->headerData(c, Qt::Horizontal).toString() == title) return c;
        return -1;
    }
    static QString cell(QTableView* grid, int row, const QString& title) {
        return grid->model()->index(row, column(grid, title)).data().toString();
    }
    // The values of one column, top to bottom.
    static QStringList columnValues(QTableView* grid, const QString& title) {
        QStringList result;
        for (int r = 0; r < grid->model()->rowCount(); ++r) result << cell(grid, r, title);
        return result;
    }
    static void select(QTableView* grid, const std::vector<int>& rows) {
        grid->clearSelection();
        for (int r : rows) {
            grid->selectionModel()->select(grid->model()->index(r, 1),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
            grid->selectionModel()->setCurrentIndex(grid->model()->index(r, 1), QItemSelectionModel::NoUpdate);
        }
    }
    // The caption of the tab `tab` once it reads `expected`, or as it stands when it
    // never does: counts are read beside the window and filled in when they come.
    QString captionOnce(const char* tab, const QString& expected) {
        auto* tabs = find<QTabWidget>("PageControl1");
        const int index = tabs->indexOf(find<QWidget>(tab));
        (void)QTest::qWaitFor([&] { return tabs->tabText(index) == expected; }, 30'000);
        return tabs->tabText(index);
    }
    QStringList errors() const {
        QStringList result;
        for (const auto& b : boxes.shown())
            if (b.icon == QMessageBox::Critical) result << b.text;
        return result;
    }
};

} // namespace halvex::testing
