/*
 * Edits the name of one group. load() fills the field through the store, by the key set
 * beforehand, and OK leads to save(), which hands the text back to the same store. A key of -1
 * means a group still to be added, so no name is looked up for it.
 */
#include "console/dialogs/group_form.h"

#include "common/db/database.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvex::console::dialogs {

TgroupForm::TgroupForm(const DialogContext& context, QWidget* parent)
    : ConsoleDialog(context, QStringLiteral("group"), QPoint(192, 108), QSize(255, 158), true, parent),
      store_(context.db)
{
    setObjectName(QStringLiteral("TgroupForm"));
    setWindowTitle(QStringLiteral("Add Group"));
    auto* frame = new QGroupBox(QStringLiteral("Group"), this);
    name_ = new QLineEdit(frame);
    name_->setObjectName(QStringLiteral("cpGroupName"));
    name_->setMaxLength(kNameLength);
    auto* label = new QLabel(QStringLiteral("Name:"), frame);
    label->setBuddy(name_);
    auto* form = new QFormLayout(frame);
    form->addRow(label, name_);

    auto* buttons = okCancelRow(*this, [this] { save(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addStretch();
    layout->addLayout(buttons);
}

void TgroupForm::load()
{
    name_->clear();
    if (groupId_ == -1) {
        setWindowTitle(QStringLiteral("Add Group"));
    } else {
        setWindowTitle(QStringLiteral("Edit Group"));
        // The name is read afresh at each showing; an empty result means the row is gone, and the
        // throw leaves the field empty.
        auto name = store_.name(groupId_);
        if (!name)
            throw SaveRefused(QStringLiteral("This group no longer exists: another console has deleted it."));
        name_->setText(*name);
    }
    name_->setFocus();
}

void TgroupForm::save()
{
    if (!askToSave())
        return;
    commitSave([&] {
        // The store gets nullopt for the key -1, but 7 for the key 7.
        store_.save(groupId_ < 0 ? std::nullopt : std::optional<std::int64_t>(groupId_), name_->text());
    });
}

}  // namespace halvex::console::dialogs
