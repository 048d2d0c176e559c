#pragma once

#include "console/tab_kit.h"

#include <QMainWindow>

#include <memory>

class QPushButton;
class QTabWidget;

namespace halvex::console {

class ScheduleTab;
class GroupTab;
class UserTab;
class EventTab;
class LogTab;
class SentTab;
class InboxTab;
class UpcomingTab;
class BackgroundRead;

// The console's main window: a frame around its tabs, each a class of its own, with
// the main menu, the Exit button and the refreshes that read several tabs' lists
// together.
class Tmain : public QMainWindow {
public:
    explicit Tmain(MainWindowContext context, QWidget* parent = nullptr);
    ~Tmain() override;

    // False when the lists could not be read at creation (the error was shown).
    bool listsOpen() const { return listsOpen_; }

    // The dialogs are created after the main window, so they are handed in later.
    void setEditors(Editors* editors) { session_.setEditors(editors); }
    void setAboutBox(QDialog* about) { about_ = about; }

    void refreshLists();
    void reloadSchedules();
    // The tab captions' counts have been asked for and have not come yet.
    bool countsPending() const;

    ScheduleTab& scheduleTab() const { return *scheduleTab_; }
    GroupTab& groupTab() const { return *groupTab_; }
    UserTab& userTab() const { return *userTab_; }
    EventTab& eventTab() const { return *eventTab_; }
    LogTab& logTab() const { return *logTab_; }
    SentTab& sentTab() const { return *sentTab_; }
    InboxTab& inboxTab() const { return *inboxTab_; }
    UpcomingTab& upcomingTab() const { return *upcomingTab_; }

    void showHelp();
    void showSupport();
    void showAbout();
    void exitAtOnce();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildTabs();
    void buildMenus();
    void applyLayout();
    bool openLists();
    // The tab captions show how many rows each list has in all. Counting scans every
    // row, so the counts are read beside the window and filled in when they come.
    void requestCounts();
    void showCounts(const ListCounts& counts);

    WindowSession session_;
    bool listsOpen_ = false;
    bool aboutShown_ = false;
    bool exiting_ = false;
    QDialog* about_ = nullptr;

    QTabWidget* tabs_ = nullptr;
    ScheduleTab* scheduleTab_ = nullptr;
    GroupTab* groupTab_ = nullptr;
    UserTab* userTab_ = nullptr;
    EventTab* eventTab_ = nullptr;
    LogTab* logTab_ = nullptr;
    SentTab* sentTab_ = nullptr;
    InboxTab* inboxTab_ = nullptr;
    UpcomingTab* upcomingTab_ = nullptr;
    QPushButton* bnExit_ = nullptr;
    std::unique_ptr<BackgroundRead> counts_;
};

} // namespace halvex::console
