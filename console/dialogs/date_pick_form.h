#pragma once

#include <QDate>
#include <QDialog>

class QLineEdit;
class QToolButton;

namespace halvex::gui { class MessageBoxes; }

namespace halvex::console::dialogs {

// The small dialog in which one date is picked, typed in the regional layout or chosen
// from the calendar. The caller sets the date, shows it and reads the date back after
// Accepted (Ok). A typed text that is no date keeps the dialog open with a message
// naming it: it is never taken as some other date.
class TDatePickForm : public QDialog {
public:
    explicit TDatePickForm(QWidget* parent = nullptr);

    // Where the refusal of a typed text is shown; without, Ok simply stays.
    void setBoxes(gui::MessageBoxes* boxes) { boxes_ = boxes; }

    void setDate(QDate date);
    QDate date() const { return date_; }

private:
    void accept() override;
    void showCalendar();

    QLineEdit* picker_;
    QToolButton* calendar_;
    QDate date_;
    gui::MessageBoxes* boxes_ = nullptr;
};

}  // namespace halvex::console::dialogs
