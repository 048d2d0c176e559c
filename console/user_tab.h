#pragma once

#include "console/tab_kit.h"

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace halvex::console {

class UserModel;

// The Users tab: the users with their groups and dates, a page at a time, the search
// above them (by name, company, group or phone, and the opted-out alone), the user
// editor, the deletion and the export of every user.
class UserTab final : public ConsoleTab {
public:
    explicit UserTab(WindowSession& session);

    UserModel& model() const { return *users_; }

    void addUser();
    void editUser();
    void deleteUsers();
    void exportUsers();
    void runSearch();
    // Reads the list again as the search has it, keeping as many rows as were shown.
    void reload();
    // The members of one group: the search by group, for that name.
    void searchGroup(const QString& name);

    void fitWindow(int windowWidth, int windowHeight) override;

protected:
    void placeButtons() override;

private:
    void applyColumns();
    void updateButtons();
    void read(int atLeast);

    UserModel* users_;
    QMenu* popup_;
    QAction *popEdit_, *popDelete_;
    QComboBox* searchCol_;
    QLineEdit* searchValue_;
    QCheckBox* searchOptedOut_;
    UserQuery query_;
    QTableView* grid_;
    QPushButton *bnAdd_, *bnEdit_, *bnDelete_;
};

} // namespace halvex::console
