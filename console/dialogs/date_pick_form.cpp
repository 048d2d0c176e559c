/*
 * Lets the user type a date or pick one from a drop-down calendar. The line edit's text is what
 * counts: a calendar pick is written back into it through setDate, and accept parses that text
 * again before the dialog may close. Display and the refusal's example share one typed-date
 * format, so what setDate writes has the layout the user is asked for.
 */
#include "console/dialogs/date_pick_form.h"

#include "console/dialogs/dialog_base.h"
#include "gui/message_boxes.h"
#include "platform/dateformat.h"

#include <QCalendarWidget>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

namespace halvex::console::dialogs {

TDatePickForm::TDatePickForm(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TDatePickForm"));
    setWindowTitle(QStringLiteral("Date Pick"));
    setModal(true);
    setFixedSize(228, 138);

    auto* frame = new QGroupBox(QStringLiteral("Date"), this);
    picker_ = new QLineEdit(frame);
    picker_->setObjectName(QStringLiteral("DatePicker"));
    picker_->setPlaceholderText(platform::typedDateFormat());
    calendar_ = new QToolButton(frame);
    calendar_->setObjectName(QStringLiteral("bnCalendar"));
    calendar_->setArrowType(Qt::DownArrow);
    calendar_->setToolTip(QStringLiteral("Calendar"));
    connect(calendar_, &QToolButton::clicked, this, &TDatePickForm::showCalendar);
    auto* frameLayout = new QHBoxLayout(frame);
    frameLayout->setSpacing(2);
    frameLayout->addWidget(picker_, 1);
    frameLayout->addWidget(calendar_);

    auto* buttons = okCancelRow(*this, [this] { accept(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addLayout(buttons);
}

// An invalid date gives an empty string, so the field is cleared and shows its placeholder.
void TDatePickForm::setDate(QDate date)
{
    date_ = date;
    picker_->setText(date.toString(platform::typedDateFormat()));
    picker_->selectAll();
}

// Closes only on a readable date; otherwise date_ keeps its former value and the dialog stays open
// with the text selected for retyping.
void TDatePickForm::accept()
{
    const QString typed = picker_->text().trimmed();
    const QDate read = platform::readTypedDate(typed);
    if (!read.isValid()) {
        // Without boxes_ the refusal is silent, but the focus still returns to the field.
        if (boxes_) {
            gui::MessageBoxRequest request;
            request.icon = QMessageBox::Warning;
            request.title = windowTitle();
            // An example says more than a layout's letters ("dd/MM/yyyy").
            request.text = QStringLiteral("\"%1\" is not a date. Type a date like %2.")
                               .arg(typed, QDate(2004, 3, 5).toString(platform::typedDateFormat()));
            boxes_->show(this, request);
        }
        picker_->setFocus();
        picker_->selectAll();
        return;
    }
    date_ = read;
    // The qualified call reaches the base class; a plain accept() would call this method again
    // without end.
    QDialog::accept();
}

void TDatePickForm::showCalendar()
{
    QMenu popup(this);
    auto* calendar = new QCalendarWidget(&popup);
    const QDate typed = platform::readTypedDate(picker_->text());
    // Half-typed or empty text falls back to the last date stored.
    calendar->setSelectedDate(typed.isValid() ? typed : date_);
    auto* action = new QWidgetAction(&popup);
    action->setDefaultWidget(calendar);
    popup.addAction(action);
    connect(calendar, &QCalendarWidget::clicked, &popup, [this, &popup](QDate picked) {
        setDate(picked);
        popup.close();
    });
    // exec blocks until the menu closes, so the stack-allocated popup outlives the click handler
    // that refers to it.
    popup.exec(calendar_->mapToGlobal(QPoint(0, calendar_->height())));
}

}  // namespace halvex::console::dialogs
