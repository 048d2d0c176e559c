/*
 * Builds and runs the dialog in which an operator adds or edits one user, with the user's groups,
 * event dates, opt-out and latest messages. A userId_ of -1 means a new user, and that decides
 * what load() reads and whether save() inserts or updates. Edits stay in the widgets and in picks_
 * until save() hands them to the store together; clearing an opt-out is the exception and is
 * written at once. groupIds_ and eventIds_ run parallel to the rows of the group list and the date
 * table, so both must be filled in row order. The form can be opened repeatedly, with closed()
 * putting it back to a new user.
 */
#include "console/dialogs/user_form.h"

#include "common/db/database.h"
#include "console/column_width.h"
#include "gui/message_boxes.h"
#include "console/dialogs/date_pick_form.h"
#include "platform/clock.h"
#include "platform/dateformat.h"

#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QTableWidget>
#include <QVBoxLayout>

namespace halvex::console::dialogs {

TuserForm::TuserForm(const DialogContext& context, QWidget* parent)
    : ConsoleDialog(context, QStringLiteral("user"), QPoint(208, 77), QSize(319, 610), true, parent),
      store_(context.db)
{
    setObjectName(QStringLiteral("TuserForm"));
    setWindowTitle(QStringLiteral("Add User"));

    auto* frame = new QGroupBox(QStringLiteral("User"), this);
    auto* form = new QFormLayout;
    // The buddy is what makes the letter after "&" in a label move the focus to its field.
    auto addRow = [&](const QString& label, QWidget* field) {
        auto* l = new QLabel(label, frame);
        l->setBuddy(field);
        form->addRow(l, field);
    };

    // SaveRefused names the control to go back to by object name, and checkUser uses cpFirstName,
    // cpLastName and cpNumber. Renaming one of these has to be done in both places.
    title_ = new QComboBox(frame);
    title_->setObjectName(QStringLiteral("cpTitle"));
    title_->addItems(titleChoices());
    addRow(QStringLiteral("&Title:"), title_);
    firstName_ = addText("cpFirstName", kNameLength);
    addRow(QStringLiteral("&First Name:"), firstName_);
    lastName_ = addText("cpLastName", kNameLength);
    addRow(QStringLiteral("&Last Name:"), lastName_);
    company_ = addText("cpCompany", kCompanyLength);
    addRow(QStringLiteral("Compan&y:"), company_);
    // Limits what is typed, blanks and brackets included, not the number as it is stored.
    number_ = addText("cpNumber", 30);
    // What people write around a number: the digits, a leading plus, blanks, dashes,
    // dots and brackets. Whether it is a number we can send to is decided on saving.
    number_->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9+ ().\\-]*")), number_));
    addRow(QStringLiteral("&SMS Number:"), number_);
    // Shown only while the number is on the opt-out list.
    optOutRow_ = new QWidget(frame);
    optedOut_ = new QLabel(optOutRow_);
    optedOut_->setObjectName(QStringLiteral("cpOptedOut"));
    optedOut_->setStyleSheet(QStringLiteral("color: #b00000; font-weight: bold;"));
    auto* clear = new QPushButton(QStringLiteral("Clea&r Opt-out"), optOutRow_);
    clear->setObjectName(QStringLiteral("bnClearOptOut"));
    connect(clear, &QPushButton::clicked, this, &TuserForm::clearOptOut);
    auto* optOutLayout = new QHBoxLayout(optOutRow_);
    optOutLayout->setContentsMargins(0, 0, 0, 0);
    optOutLayout->addWidget(optedOut_, 1);
    optOutLayout->addWidget(clear);
    // Label and button sit in one widget, so that showOptOut() can show or hide the whole row with
    // one call.
    form->addRow(optOutRow_);
    optOutRow_->hide();
    for (int i = 0; i < 3; ++i) {
        // The Latin-1 bytes are a temporary that lives until the end of this statement. That is
        // long enough, since addText copies the name into a QString. For i = 0 this gives
        // cpRemarks1, reached with the key 1.
        remarks_[i] = addText(QStringLiteral("cpRemarks%1").arg(i + 1).toLatin1().constData(), kRemarksLength);
        addRow(QStringLiteral("Remarks &%1:").arg(i + 1), remarks_[i]);
    }

    dates_ = new QTableWidget(0, 3, frame);
    dates_->setObjectName(QStringLiteral("cpEvent"));
    dates_->setHorizontalHeaderLabels({QString(), QStringLiteral("Event"), QStringLiteral("Date")});
    // Must come before the widths: the header does not make a section narrower than its minimum,
    // so the key column could not shrink to 2 pixels.
    dates_->horizontalHeader()->setMinimumSectionSize(0);
    dates_->setColumnWidth(0, 2);  // the event's key: kept with the row, not for reading
    dates_->setColumnWidth(1, 100);
    dates_->setColumnWidth(2, 64);
    dates_->horizontalHeader()->setStretchLastSection(true);
    dates_->verticalHeader()->setVisible(false);
    dates_->verticalHeader()->setDefaultSectionSize(17);
    dates_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    dates_->setSelectionBehavior(QAbstractItemView::SelectRows);
    dates_->setSelectionMode(QAbstractItemView::SingleSelection);
    connect(dates_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { pickDate(row); });
    // Sends the table's key presses through eventFilter() first, which makes the dates usable
    // without a mouse.
    dates_->installEventFilter(this);
    auto* datesLabel = new QLabel(QStringLiteral("&Dates"), frame);
    datesLabel->setBuddy(dates_);

    groups_ = new QListWidget(frame);
    groups_->setObjectName(QStringLiteral("cpGroups"));
    auto* groupsLabel = new QLabel(QStringLiteral("&Group:"), frame);
    groupsLabel->setBuddy(groups_);

    sent_ = new QTableWidget(0, 3, frame);
    sent_->setObjectName(QStringLiteral("cpSentMessages"));
    sent_->setHorizontalHeaderLabels({QStringLiteral("Time"), QStringLiteral("Status"), QStringLiteral("Text")});
    sent_->setColumnWidth(0, columnWidthFor(*sent_, QStringLiteral("30 Sep 2026 23:59")));
    sent_->setColumnWidth(1, columnWidthFor(*sent_, QStringLiteral("delivery pending")));
    sent_->horizontalHeader()->setStretchLastSection(true);
    sent_->verticalHeader()->setVisible(false);
    sent_->verticalHeader()->setDefaultSectionSize(17);
    sent_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    sent_->setSelectionBehavior(QAbstractItemView::SelectRows);
    // Keeps a long message on one line of its low row; showRecentMessages() puts the full text in
    // the tool tip.
    sent_->setWordWrap(false);
    auto* sentLabel = new QLabel(QStringLiteral("&Messages sent (last 50)"), frame);
    sentLabel->setBuddy(sent_);

    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->addLayout(form);
    frameLayout->addWidget(datesLabel);
    // The stretch factors share out the spare height: three parts of seven for the dates, two each
    // for the groups and the messages.
    frameLayout->addWidget(dates_, 3);
    frameLayout->addWidget(groupsLabel);
    frameLayout->addWidget(groups_, 2);
    frameLayout->addWidget(sentLabel);
    frameLayout->addWidget(sent_, 2);

    auto* buttons = okCancelRow(*this, [this] { save(); });

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addLayout(buttons);
}

QLineEdit* TuserForm::addText(const char* name, int maxLength)
{
    // The form is the parent only at first. Once the form layout has been added to the frame's
    // layout, Qt makes the frame the parent, and the edit is deleted along with it.
    auto* edit = new QLineEdit(this);
    edit->setObjectName(QString::fromLatin1(name));
    edit->setMaxLength(maxLength);
    return edit;
}

void TuserForm::load()
{
    // The form may still hold the rows of the user shown before, so the list and its keys are
    // emptied together.
    groups_->clear();
    groupIds_.clear();
    for (const auto& g : store_.groups()) {
        auto* item = new QListWidgetItem(g.name, groups_);
        item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
        item->setCheckState(Qt::Unchecked);
        // One key per list row, in the same order: the item at row i stands for groupIds_[i], both
        // here and in save().
        groupIds_.push_back(g.id);
    }

    // For a new user this record stays empty, and the lines that fill the fields below then clear
    // whatever the last user left in them.
    UserRecord user;
    std::vector<std::int64_t> memberOf;
    const bool adding = userId_ == -1;
    if (adding) {
        setWindowTitle(QStringLiteral("Add User"));
        // Ticks the group that the form was opened for, if there is one. A preset of 0 or less
        // means none, and a group that has been deleted since is simply not found.
        for (std::size_t i = 0; i < groupIds_.size(); ++i)
            if (presetGroupId_ > 0 && groupIds_[i] == presetGroupId_) {
                groups_->item(int(i))->setCheckState(Qt::Checked);
                break;
            }
    } else {
        setWindowTitle(QStringLiteral("Edit User"));
        // A user deleted in the meantime ends the load here, before any of the fields are filled.
        auto stored = store_.load(userId_, &memberOf);
        if (!stored)
            throw SaveRefused(QStringLiteral("This user no longer exists: another console has deleted it."));
        user = *stored;
        for (std::size_t i = 0; i < groupIds_.size(); ++i)
            if (std::find(memberOf.begin(), memberOf.end(), groupIds_[i]) != memberOf.end())
                groups_->item(int(i))->setCheckState(Qt::Checked);
    }
    // Both are kept as stored, apart from what the operator types: save() needs the title, and
    // clearOptOut() works on this number even while another one stands in the field.
    storedTitle_ = user.title;
    storedNumber_ = user.smsNumber;
    optOut_ = adding ? std::nullopt : store_.optOut(user.smsNumber);
    showOptOut();
    showRecentMessages();
    title_->setCurrentIndex(titleChoiceFor(user.title));
    firstName_->setText(user.firstName);
    lastName_->setText(user.lastName);
    company_->setText(user.company);
    number_->setText(user.smsNumber);
    remarks_[0]->setText(user.remarks1);
    remarks_[1]->setText(user.remarks2);
    remarks_[2]->setText(user.remarks3);

    const auto dates = store_.dates(adding ? std::nullopt : std::optional<std::int64_t>(userId_));
    std::map<std::int64_t, QDate> stored;
    eventIds_.clear();
    dates_->setRowCount(int(dates.size()));
    for (int row = 0; row < int(dates.size()); ++row) {
        const auto& d = dates[std::size_t(row)];
        eventIds_.push_back(d.eventId);
        // Events without a date go in as well, with an invalid date, so the map has an entry for
        // every row of the table.
        stored[d.eventId] = d.date;
        dates_->setItem(row, 0, new QTableWidgetItem(QString::number(d.eventId)));
        dates_->setItem(row, 1, new QTableWidgetItem(d.eventName));
        dates_->setItem(row, 2, new QTableWidgetItem(platform::formatDate(d.date, platform::DateStyle::Short)));
    }
    // Gives picks_ the stored dates as its starting point, and so has to come after the loop that
    // collects them. save() later asks it for the changes.
    picks_.reset(stored);
    firstName_->setFocus();
}

void TuserForm::setDatePicker(TDatePickForm* picker)
{
    // May be null, in which case pickDate() does nothing. The picker gets this form's message
    // boxes.
    picker_ = picker;
    if (picker_)
        picker_->setBoxes(&context_.boxes);
}

bool TuserForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == dates_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Enter on the number pad arrives with the keypad modifier, which is masked out so that it
        // counts as a plain key. Ctrl, Shift or Alt make the key not plain, and it goes on to the
        // table as usual.
        const bool plain = (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        if (plain && (key->key() == Qt::Key_F2 || key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter ||
                      key->key() == Qt::Key_Space)) {
            if (dates_->currentRow() >= 0) {
                // Returning true ends the key here. Left unhandled, Return could travel on to the
                // dialog and press its default button, closing the form instead of opening the
                // picker.
                pickDate(dates_->currentRow());
                return true;
            }
        }
        if (plain && (key->key() == Qt::Key_Delete || key->key() == Qt::Key_Backspace)) {
            // The row is -1 when none is current; clearDate() checks for that, and the key is used
            // up either way.
            clearDate(dates_->currentRow());
            return true;
        }
    }
    return ConsoleDialog::eventFilter(watched, event);
}

void TuserForm::pickDate(int row)
{
    // Besides a missing picker, this catches a row that has no event behind it, before it is used
    // as an index.
    if (!picker_ || row < 0 || row >= int(eventIds_.size()))
        return;
    const auto eventId = eventIds_[std::size_t(row)];
    // Opens on the date shown now, which may be one picked earlier and not saved yet. Without a
    // date it opens on today, taken from the context's clock.
    const QDate shown = picks_.shown(eventId);
    picker_->setDate(shown.isValid() ? shown : context_.clock.now().date());
    // On Cancel both the pick and the cell stay as they were.
    if (picker_->exec() != QDialog::Accepted)
        return;
    const QDate picked = picker_->date();
    picks_.pick(eventId, picked);
    dates_->item(row, 2)->setText(platform::formatDate(picked, platform::DateStyle::DayShortMonthYear));
}

void TuserForm::clearDate(int row)
{
    if (row < 0 || row >= int(eventIds_.size()))
        return;
    // An invalid date is the pick for "no date"; the store deletes the user's row when such a
    // change is saved. Until then only the form has changed.
    picks_.pick(eventIds_[std::size_t(row)], QDate());
    dates_->item(row, 2)->setText(QString());
}

void TuserForm::showOptOut()
{
    // When there is no opt-out the label keeps its old text, which is hidden with the row.
    optOutRow_->setVisible(optOut_.has_value());
    if (optOut_)
        optedOut_->setText(QStringLiteral("Opted out on %1")
                               .arg(platform::formatDate(optOut_->since.date(), platform::DateStyle::Short)));
}

void TuserForm::showRecentMessages()
{
    // A new user has no history, so the store is not asked, and the row count of 0 removes the
    // rows of the user shown before. Otherwise the store's default limit applies, the 50 that the
    // label speaks of.
    const auto messages = userId_ == -1 ? std::vector<UserStore::SentMessage>() : store_.recentMessages(userId_);
    sent_->setRowCount(int(messages.size()));
    for (int row = 0; row < int(messages.size()); ++row) {
        const auto& m = messages[std::size_t(row)];
        // In the order of the column headers: time, status, text.
        const QString cells[] = {platform::formatDate(m.time.date(), platform::DateStyle::Short) + u' ' +
                                     m.time.time().toString(u"HH:mm"),
                                 m.status, m.text};
        for (int column = 0; column < 3; ++column) {
            auto* item = new QTableWidgetItem(cells[column]);
            // The editor is narrow: the whole text shows wherever the row is pointed at.
            item->setToolTip(m.text);
            sent_->setItem(row, column, item);
        }
    }
}

void TuserForm::clearOptOut()
{
    // The button is hidden without an opt-out, but the code below reads optOut_ and so must not
    // run without one.
    if (!optOut_)
        return;
    // The person asked for this; the operator takes it back only knowingly.
    const QString words = optOut_->words.isEmpty() || optOut_->words.size() > 20 ? QStringLiteral("STOP") : optOut_->words;
    // The person's own words are quoted when they are short: "Stop please" appears as sent. A
    // missing message, or one of more than 20 characters, is replaced by STOP to keep the question
    // readable.
    const QString question =
        QStringLiteral("This person texted %1 on %2 and asked to receive no more messages. Take %3 off the opt-out "
                       "list anyway?")
            .arg(words, platform::formatDate(optOut_->since.date(), platform::DateStyle::Short), storedNumber_);
    // No is the default button, so pressing Enter without reading leaves the person on the list.
    if (context_.boxes.show(this, {windowTitle(), question, QMessageBox::Warning, QMessageBox::Yes | QMessageBox::No,
                                   QMessageBox::No}) != QMessageBox::Yes)
        return;
    try {
        // Takes effect at once, in the store's own transaction; closing the form with Cancel does
        // not bring the opt-out back.
        store_.clearOptOut(storedNumber_);
        // Read again instead of assumed gone: if another opt-out for the number has come in
        // meanwhile, the row stays visible and shows it.
        optOut_ = store_.optOut(storedNumber_);
        showOptOut();
    } catch (const db::DbError& e) {
        failure(e);
    }
}

void TuserForm::save()
{
    if (!askToSave())
        return;
    UserRecord user;
    // The stored title goes along with the index, because the box offers only the titles from
    // titleChoices().
    user.title = titleToStore(title_->currentIndex(), storedTitle_);
    user.firstName = firstName_->text();
    user.lastName = lastName_->text();
    user.company = company_->text();
    // Handed over as typed. The store normalises its own copy, so after a refusal the field still
    // shows what the operator wrote.
    user.smsNumber = number_->text();
    user.remarks1 = remarks_[0]->text();
    user.remarks2 = remarks_[1]->text();
    user.remarks3 = remarks_[2]->text();
    // The complete set of ticked groups, since the store replaces all memberships with it. With
    // groupIds_ {2, 5, 9} and rows 0 and 2 ticked, this becomes {2, 9}.
    std::vector<std::int64_t> ticked;
    for (int i = 0; i < groups_->count(); ++i)
        if (groups_->item(i)->checkState() == Qt::Checked)
            ticked.push_back(groupIds_[std::size_t(i)]);
    commitSave([&] {
        // userId_ changes only when the store returns. If saving a new user throws, it stays -1,
        // and the next try is again an insert.
        userId_ = store_.save(userId_ == -1 ? std::nullopt : std::optional<std::int64_t>(userId_), user, ticked,
                              picks_.changes());
    });
}

void TuserForm::closed()
{
    // Back to "new user, no preset group", so that the next opening does not edit the last user by
    // accident. Dropping the picks keeps unsaved dates from reaching another user.
    userId_ = -1;
    presetGroupId_ = -1;
    optOut_.reset();
    picks_.reset({});
}

}  // namespace halvex::console::dialogs
