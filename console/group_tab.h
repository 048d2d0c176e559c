#pragma once

#include "console/background_read.h"
#include "console/tab_kit.h"

#include <functional>
#include <memory>

namespace halvex::console {

class GroupModel;

// The Groups tab: the groups with their member counts, the totals above them, the
// member menu, the group editor and the membership dialog.
class GroupTab final : public ConsoleTab {
public:
    // `users` gives the total; `showMembers` shows a group's members on the Users tab.
    GroupTab(WindowSession& session, std::function<void(const QString&)> showMembers);

    GroupModel& model() const { return *groups_; }

    void addGroup();
    void editGroup();
    void deleteGroups();
    void assignMembers();
    void addNewMember();
    void viewMembers();
    // The totals above the list count every user and membership, so they are read
    // beside the window and shown when they come.
    void showTotals();
    bool countingTotals() const { return totals_->busy(); }
    // Reads the list again a page at a time, keeping as many rows as were shown; the
    // members are counted only where they show, and beside the window (counting walks
    // every membership of the groups read), filled in when they come.
    void reload(bool memberCounts);
    bool countingMembers() const { return memberCounts_->busy(); }
    void popupMemberMenu(QPoint offset);

    void fitWindow(int windowWidth, int windowHeight) override;
    // The member counts and the totals are read as the tab is shown: they walk every
    // membership.
    void shown() override;

protected:
    void placeButtons() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void applyColumns();
    void updateButtons();

    std::function<void(const QString&)> showMembers_;
    GroupModel* groups_;
    QMenu *popup_, *addMemberPopup_, *mnAddMembers_;
    QAction *popEdit_, *popDelete_, *mnViewMembers_;
    QLabel *totalUsers_, *unassigned_;
    QTableView* grid_;
    QPushButton *bnAddMembers_, *bnAdd_, *bnEdit_, *bnDelete_;
    std::unique_ptr<BackgroundRead> totals_;
    std::unique_ptr<BackgroundRead> memberCounts_;
    bool countMembers_ = false;

    void countMembers();
};

} // namespace halvex::console
