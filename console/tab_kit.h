#pragma once

#include "common/db/database.h"
#include "console/console_store.h"

#include <QDir>
#include <QSaveFile>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractItemModel;
class QAction;
class QLabel;
class QMenu;
class QPushButton;
class QTableView;
class QUrl;

namespace halvex::gui { class MessageBoxes; class FileDialogs; }
namespace halvex::platform { class Clock; }

namespace halvex::console {

class Editors;
class Placement;

// What the main window is made with.
struct MainWindowContext {
    db::ConnectionParams database;   // the window's own connection, opened by its first list
    gui::MessageBoxes& boxes;
    gui::FileDialogs& files;
    const Placement& placement;
    QDir workingFolder;              // where logs/ and help.html are
    QString supportUrl;              // empty: none configured
    std::function<void(const QUrl&)> openUrl;   // the desktop's "open"
    std::function<void()> quit;                 // ends the program at once
    const platform::Clock* clock = nullptr;     // "today" for the Sent tab; none: the system's
};

// What every tab of the main window shares: the window's two attachments, the boxes
// it asks through, the dialogs, and the frame's own refreshes.
class WindowSession {
public:
    WindowSession(MainWindowContext context, QWidget* window) : context_(std::move(context)), window_(window) {}

    const MainWindowContext& context() const { return context_; }
    gui::MessageBoxes& boxes() const { return context_.boxes; }
    gui::FileDialogs& files() const { return context_.files; }
    QWidget* window() const { return window_; }

    Editors* editors() const { return editors_; }
    void setEditors(Editors* editors) { editors_ = editors; }

    db::Connection& connection() { return main_.get(context_.database); }
    // A second attachment for the large lists read alongside the first.
    db::Connection& sideConnection() { return side_.get(context_.database); }

    // Runs a database operation: an error is shown once, with the driver's text, and
    // the next operation reconnects first.
    bool attempt(const std::function<void(ConsoleStore&)>& operation);
    bool attemptWith(const std::function<void(db::Connection&)>& operation);

    void showError(const QString& text) const;
    // Asks where to export and opens that file for writing beside its target, so a
    // failed export never leaves half a file nor destroys the previous one; nullptr
    // when the operator cancels or the file cannot be made (said in a box).
    std::unique_ptr<QSaveFile> createExportFile() const;
    bool confirmDelete() const;
    void reportFailures(const std::vector<DeletionFailure>& failures, const std::function<QString(Id)>& name) const;

    // The frame's refreshes, which read the lists of several tabs together.
    std::function<void()> refreshLists = [] {};
    std::function<void()> reloadSchedules = [] {};

private:
    // An attachment opened on first use and attached afresh after a failure.
    struct Attachment {
        std::unique_ptr<db::Connection> connection;
        bool reconnectFirst = false;
        db::Connection& get(const db::ConnectionParams& params);
    };

    MainWindowContext context_;
    QWidget* window_;
    Editors* editors_ = nullptr;
    Attachment main_;
    Attachment side_;
};

// One page of the main window: its grid, buttons, menus and refresh.
class ConsoleTab : public QWidget {
public:
    ConsoleTab(WindowSession& session, const QString& name) : session_(session) {
        setObjectName(name);
        // Made before it joins the window, but its grids measure their rows and
        // columns by the window's small font as they are made.
        if (session.window()) setFont(session.window()->font());
    }

    // The window's outer size changed: the tab's own controls follow the layout rules.
    virtual void fitWindow(int windowWidth, int windowHeight) = 0;
    // The tab became the visible one.
    virtual void shown() {}

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Buttons follow the page's height.
    virtual void placeButtons() {}

    WindowSession& session_;
};

// The pieces every grid tab is built from.
QTableView* makeGrid(QWidget* page, const QString& name, QAbstractItemModel* model, QMenu* popup);
QPushButton* makeButton(QWidget* page, const QString& name, const QString& caption);
QLabel* makeLabel(QWidget* page, const QString& name, const QString& text, int left, int top);
template <typename Slot>
QAction* makeAction(QMenu* menu, const QString& name, const QString& caption, QObject* receiver, Slot slot);
// A re-read list keeps the rows the operator had selected, found again by their key.
void keepSelection(QTableView* grid);
// Enter on a row edits it; the Delete key deletes the selected rows, asking first as
// the button does (no `remove`: the key is left alone).
void bindRowKeys(QTableView* grid, std::function<void()> edit, std::function<void()> remove);
// A line over `grid` while its list is empty, saying why (a filter that found nothing).
QLabel* addEmptyNote(QTableView* grid, const QString& name, const QString& text);
// Runs an add (no `edited`) or an edit that re-reads the list, then selects the saved
// row and scrolls to it: the row edited, or the row whose key was not there before.
void selectSaved(QTableView* grid, const std::function<Id(int)>& idAt, std::optional<Id> edited,
                 const std::function<void()>& save);

int selectedCount(const QTableView* grid);
// The keys of the selected rows, in the order of the list, not the order of picking.
std::vector<Id> selectedIds(const QTableView* grid, const std::function<Id(int)>& idAt);
std::optional<Id> currentId(const QTableView* grid, const std::function<Id(int)>& idAt);

// "Schedule \"Morning\"", or the key when the row is gone.
template <typename Rows, typename Name>
QString nameIn(const Rows& rows, Id id, const QString& kind, Name name) {
    for (const auto& row : rows)
        if (row.id == id) return QStringLiteral("%1 \"%2\"").arg(kind, name(row));
    return QStringLiteral("%1 %2").arg(kind).arg(id);
}

} // namespace halvex::console

#include <QAction>
#include <QMenu>

template <typename Slot>
QAction* halvex::console::makeAction(QMenu* menu, const QString& name, const QString& caption, QObject* receiver,
                                     Slot slot) {
    QAction* action = menu->addAction(caption);
    action->setObjectName(name);
    QObject::connect(action, &QAction::triggered, receiver, [slot] { slot(); });
    return action;
}
