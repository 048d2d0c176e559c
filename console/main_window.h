#pragma once

#include "common/db/database.h"
#include "console/console_store.h"

#include <QDir>
#include <QMainWindow>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QAbstractItemModel;
class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QListView;
class QMenu;
class QPushButton;
class QTabWidget;
class QTableView;

namespace halvex::gui { class MessageBoxes; class FileDialogs; }

namespace halvex::console {

class Editors;
class Placement;
class ScheduleModel;
class GroupModel;
class UserModel;
class EventModel;
class LogLinesModel;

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
};

// The console's main window: the five tabs with their lists, the deletions, the
// search, the export, the log viewer and the way to every dialog.
class Tmain : public QMainWindow {
public:
    explicit Tmain(MainWindowContext context, QWidget* parent = nullptr);
    ~Tmain() override;

    // False when the lists could not be read at creation (the error was shown).
    bool listsOpen() const { return listsOpen_; }

    // The dialogs are created after the main window, so they are handed in later.
    void setEditors(Editors* editors) { editors_ = editors; }
    void setAboutBox(QDialog* about) { about_ = about; }

    void refreshLists();
    void reloadSchedules();

    // The operations, as the buttons, menus and keys reach them.
    void addSchedule();
    void editSchedule();
    void deleteSchedules();
    void addGroup();
    void editGroup();
    void deleteGroups();
    void assignMembers();
    void addNewMember();
    void viewMembers();
    void addUser();
    void editUser();
    void deleteUsers();
    void addEvent();
    void editEvent();
    void deleteEvents();
    void importUsers();
    void exportUsers();
    void runSearch();
    void showGroupTotals();
    void fillLogList();
    void showLog(int entry);
    void showHelp();
    void showSupport();
    void showAbout();
    void exitAtOnce();
    void popupMemberMenu(QPoint offset);

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildMenus();
    void buildTabs();
    QTableView* makeGrid(QWidget* page, const QString& name, QAbstractItemModel* model, QMenu* popup);
    QPushButton* makeButton(QWidget* page, const QString& name, const QString& caption);
    QAction* makeAction(QMenu* menu, const QString& name, const QString& caption, void (Tmain::*slot)());
    void keepSelection(QTableView* grid);
    void applyLayout();
    void placeButtons();
    void applyColumns();
    void updateScheduleButtons();
    void updateGroupButtons();
    void updateUserButtons();
    void updateEventButtons();

    bool openLists();
    db::Connection& connection();
    // A second attachment for the large lists read alongside the first.
    db::Connection& sideConnection();
    // Runs a database operation: an error is shown once, with the driver's text, and
    // the next operation reconnects first.
    bool attempt(const std::function<void(ConsoleStore&)>& operation);
    void showError(const QString& text);
    bool confirmDelete();
    void reportFailures(const std::vector<DeletionFailure>& failures, const std::function<QString(Id)>& name);

    std::vector<Id> selectedIds(QTableView* grid, const std::function<Id(int)>& idAt) const;
    std::optional<Id> currentId(QTableView* grid, const std::function<Id(int)>& idAt) const;
    int selectedCount(QTableView* grid) const;

    // An attachment opened on first use and attached afresh after a failure.
    struct Attachment {
        std::unique_ptr<db::Connection> connection;
        bool reconnectFirst = false;
        db::Connection& get(const db::ConnectionParams& params);
    };

    MainWindowContext context_;
    Attachment main_;
    Attachment side_;
    bool listsOpen_ = false;
    bool aboutShown_ = false;
    bool exiting_ = false;
    Editors* editors_ = nullptr;
    QDialog* about_ = nullptr;

    ScheduleModel* schedules_;
    GroupModel* groups_;
    UserModel* users_;
    EventModel* events_;
    LogLinesModel* logLines_;

    QTabWidget* tabs_ = nullptr;
    QWidget* tbSchedule_ = nullptr;
    QWidget* tbGroup_ = nullptr;
    QWidget* tbUser_ = nullptr;
    QWidget* tbEvent_ = nullptr;
    QWidget* tbLogs_ = nullptr;
    QTableView* scheduleGrid_ = nullptr;
    QTableView* groupGrid_ = nullptr;
    QTableView* userGrid_ = nullptr;
    QTableView* eventGrid_ = nullptr;
    QListView* logContent_ = nullptr;
    QComboBox* fileList_ = nullptr;
    QComboBox* searchCol_ = nullptr;
    QLineEdit* searchValue_ = nullptr;
    QLabel* totalUsers_ = nullptr;
    QLabel* unassigned_ = nullptr;
    QPushButton* bnExit_ = nullptr;

    QPushButton *bnAddSchedule_, *bnEditSchedule_, *bnDeleteSchedule_;
    QPushButton *bnAddMembers_, *bnAddGroup_, *bnEditGroup_, *bnDeleteGroup_;
    QPushButton *bnAddUser_, *bnEditUser_, *bnDeleteUser_;
    QPushButton *bnAddEvent_, *bnEditEvent_, *bnDeleteEvent_;

    QMenu *schedulePopup_, *groupPopup_, *userPopup_, *eventPopup_, *addMemberPopup_, *mnAddMembers_;
    QAction *popEditSchedule_, *popDeleteSchedule_;
    QAction *popEditGroup_, *popDeleteGroup_, *mnViewMembers_;
    QAction *popEditUser_, *popDeleteUser_;
    QAction *popAddEvent_, *popEditEvent_, *popDeleteEvent_;
};

} // namespace halvex::console
