#pragma once

#include "console/dialogs/dialog_base.h"
#include "console/dialogs/stores.h"

class QComboBox;
class QDateEdit;
class QLabel;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;

namespace halvex::console::dialogs {

// Adds or edits a schedule: what is sent, to whom and when.
class TscheduleForm : public ConsoleDialog {
public:
    TscheduleForm(const DialogContext& context, QWidget* parent = nullptr);
    void setScheduleID(std::int64_t id) { scheduleId_ = id; }

    // Puts a placeholder at the caret of the message, or over its selection.
    void insertPlaceholder(const QString& placeholder);
    // Replaces the typography that makes the message dearer with plain characters.
    void usePlainCharacters();
    QMenu* insertMenu() const { return insertPopup_; }

protected:
    void load() override;
    void closed() override { scheduleId_ = -1; }
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void save();
    void eventChanged();
    void targetChanged();
    void messageChanged();
    void updatePreview();
    // Marks in the message the characters that make it dearer.
    void markCostly();
    void showInsertMenu(QPoint offset);
    std::optional<std::int64_t> chosen(QComboBox* box) const;

    ScheduleStore store_;
    std::int64_t scheduleId_ = -1;
    std::vector<EventChoice> events_;
    std::optional<UserRecord> sample_;
    std::vector<UserFields> addressed_;   // for the part counts over everyone
    QString acceptedMessage_;
    bool loading_ = false;

    QLineEdit* name_;
    QComboBox* event_;
    QDateEdit* startDate_;
    QComboBox* freq_;
    QDateEdit* endDate_;
    QComboBox* hour_;
    QComboBox* minute_;
    QPlainTextEdit* message_;
    QLabel* count_;
    QLabel* preview_;
    QLabel* partsAll_;
    QLabel* costNote_;
    QPushButton* plain_;
    QPushButton* insert_;
    QMenu* insertPopup_;
    QRadioButton* targetGroup_;
    QRadioButton* targetUser_;
    QComboBox* group_;
    QComboBox* user_;
};

}  // namespace halvex::console::dialogs
