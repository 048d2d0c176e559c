#include "console/dialogs/date_pick_form.h"

#include "console/dialogs/dialog_base.h"

#include <QDateEdit>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvex::console::dialogs {

TDatePickForm::TDatePickForm(QWidget* parent) : QDialog(parent)
{
    setObjectName(QStringLiteral("TDatePickForm"));
    setWindowTitle(QStringLiteral("Date Pick"));
    setModal(true);
    setFixedSize(228, 138);

    auto* frame = new QGroupBox(QStringLiteral("Date"), this);
    picker_ = new QDateEdit(frame);
    picker_->setObjectName(QStringLiteral("DatePicker"));
    picker_->setCalendarPopup(true);
    picker_->setDisplayFormat(QStringLiteral("dd MMM yyyy"));
    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->addWidget(picker_);

    auto* buttons = okCancelRow(*this, [this] { accept(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addLayout(buttons);
}

void TDatePickForm::setDate(QDate date)
{
    picker_->setDate(date);
}

QDate TDatePickForm::date() const
{
    return picker_->date();
}

}  // namespace halvex::console::dialogs
