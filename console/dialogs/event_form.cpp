/*
 * Fills a reused dialog anew at each showing and writes its entries back through EventStore. An id
 * above 0 edits that event, otherwise a new one is added. The id must be set before the dialog is
 * shown, because load() reads it then and closed() resets it.
 */
#include "console/dialogs/event_form.h"

#include "common/db/database.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace halvex::console::dialogs {

TEventForm::TEventForm(const DialogContext& context, QWidget* parent)
    : ConsoleDialog(context, QStringLiteral("event"), QPoint(186, 117), QSize(270, 197), true, parent),
      store_(context.db)
{
    setObjectName(QStringLiteral("TEventForm"));
    setWindowTitle(QStringLiteral("Add Event"));
    auto* frame = new QGroupBox(QStringLiteral("Events"), this);
    type_ = new QComboBox(frame);
    type_->setObjectName(QStringLiteral("DBLookupComboBox1"));
    name_ = new QLineEdit(frame);
    name_->setObjectName(QStringLiteral("cpEventName"));
    name_->setMaxLength(kEventNameLength);
    auto* form = new QFormLayout(frame);
    auto* typeLabel = new QLabel(QStringLiteral("Type:"), frame);
    typeLabel->setBuddy(type_);
    auto* nameLabel = new QLabel(QStringLiteral("Name:"), frame);
    nameLabel->setBuddy(name_);
    form->addRow(typeLabel, type_);
    form->addRow(nameLabel, name_);

    auto* buttons = okCancelRow(*this, [this] { save(); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addStretch();
    layout->addLayout(buttons);
}

void TEventForm::load()
{
    setWindowTitle(eventId_ <= 0 ? QStringLiteral("Add Event") : QStringLiteral("Edit Event"));
    type_->clear();
    for (const auto& t : store_.types())
        type_->addItem(t.name, QVariant::fromValue<qlonglong>(t.id));
    // Filling an empty combo box selects its first item; without this a new event would get the
    // first type unasked.
    type_->setCurrentIndex(-1);
    name_->clear();
    if (eventId_ > 0) {
        auto event = store_.load(eventId_);
        if (!event)
            throw SaveRefused(QStringLiteral("This event no longer exists: another console has deleted it."));
        name_->setText(event->name);
        // The search uses the same qlonglong the items were stored with; a type not in the list
        // gives -1, which leaves none selected.
        if (event->type)
            type_->setCurrentIndex(type_->findData(QVariant::fromValue<qlonglong>(*event->type)));
    }
    name_->setFocus();
}

void TEventForm::save()
{
    if (!askToSave())
        return;
    EventRecord event;
    event.name = name_->text();
    if (type_->currentIndex() >= 0)
        event.type = type_->currentData().toLongLong();
    commitSave([&] {
        // The id is set before commitSave() closes the dialog, so closed() can hand it on: an add
        // goes from -1 to, say, 12, and getLastEventID() then gives 12. If the save throws, the id
        // stays and the next Ok tries the same add or edit.
        eventId_ = store_.save(eventId_ > 0 ? std::optional<std::int64_t>(eventId_) : std::nullopt, event);
    });
}

void TEventForm::closed()
{
    lastEventId_ = eventId_;
    eventId_ = -1;
}

}  // namespace halvex::console::dialogs
