#pragma once

#include "console/dialogs/dialog_base.h"
#include "console/dialogs/stores.h"

#include <cstdint>
#include <vector>

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QTableWidget;

namespace halvex::console::dialogs {

class TDatePickForm;

// Adds or edits one user: the user's columns, groups and dates for every event.
class TuserForm : public ConsoleDialog {
public:
    TuserForm(const DialogContext& context, QWidget* parent = nullptr);

    void setUserID(std::int64_t id) { userId_ = id; }
    void setGroupID(std::int64_t id) { presetGroupId_ = id; }
    void setDatePicker(TDatePickForm* picker);

    // Opens the date picker for one row of the dates grid (a double-click, or F2,
    // Enter or Space on the focused row).
    void pickDate(int row);
    // Delete on a date: the user has none for that event once saved.
    void clearDate(int row);
    // Takes the user's number off the opt-out list, once the operator has agreed.
    void clearOptOut();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void load() override;
    void closed() override;

private:
    void save();
    QLineEdit* addText(const char* name, int maxLength);
    void showOptOut();
    void showRecentMessages();

    UserStore store_;
    TDatePickForm* picker_ = nullptr;
    std::int64_t userId_ = -1;
    std::int64_t presetGroupId_ = -1;
    QString storedTitle_;
    QString storedNumber_;
    std::optional<UserStore::OptOut> optOut_;
    std::vector<std::int64_t> groupIds_;
    std::vector<std::int64_t> eventIds_;
    DatePicks picks_;

    QComboBox* title_;
    QLineEdit* firstName_;
    QLineEdit* lastName_;
    QLineEdit* company_;
    QLineEdit* number_;
    QLineEdit* remarks_[3];
    QTableWidget* dates_;
    QListWidget* groups_;
    QWidget* optOutRow_;
    QLabel* optedOut_;
    QTableWidget* sent_;
};

}  // namespace halvex::console::dialogs
