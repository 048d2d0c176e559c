#pragma once

#include <QDate>
#include <QDialog>

class QDateEdit;

namespace halvex::console::dialogs {

// The small dialog in which one date is picked. The caller sets the date, shows it
// and reads the date back after Accepted (Ok).
class TDatePickForm : public QDialog {
public:
    explicit TDatePickForm(QWidget* parent = nullptr);

    void setDate(QDate date);
    QDate date() const;

private:
    QDateEdit* picker_;
};

}  // namespace halvex::console::dialogs
