#pragma once

#include "console/tab_kit.h"

class QComboBox;
class QLineEdit;

namespace halvex::console {

class UserModel;

// The Users tab: every user with their groups and dates, the search above them, the
// user editor, the deletion and the export of what the grid holds.
class UserTab final : public ConsoleTab {
public:
    explicit UserTab(WindowSession& session);

    UserModel& model() const { return *users_; }

    void addUser();
    void editUser();
    void deleteUsers();
    void exportUsers();
    void runSearch();
    // The members of one group: the search by group, for that name.
    void searchGroup(const QString& name);

    void fitWindow(int windowWidth, int windowHeight) override;

protected:
    void placeButtons() override;

private:
    void applyColumns();
    void updateButtons();

    UserModel* users_;
    QMenu* popup_;
    QAction *popEdit_, *popDelete_;
    QComboBox* searchCol_;
    QLineEdit* searchValue_;
    QTableView* grid_;
    QPushButton *bnAdd_, *bnEdit_, *bnDelete_;
};

} // namespace halvex::console
