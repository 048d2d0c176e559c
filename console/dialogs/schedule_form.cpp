/*
 * Edits one schedule and shows, while the message is typed, how it will read and how many SMS
 * parts it takes. load() fills the widgets with loading_ set, then calls targetChanged() once to
 * fetch a sample user and everyone addressed. Later changes of target fetch these again, while
 * changes of text reuse them and redraw only the preview, the counts and the marks.
 * acceptedMessage_ keeps the last text that fitted, for an overlong edit to fall back on. save()
 * checks the input before it builds a record and commits it.
 */
#include "console/dialogs/schedule_form.h"

#include "common/db/database.h"
#include "common/message_composer.h"
#include "common/sms/sms_parts.h"
#include "common/sms/text_cost.h"
#include "platform/clock.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardItemModel>
#include <QTextCursor>
#include <QVBoxLayout>

namespace halvex::console::dialogs {

namespace {

// Takes row 0 of the event box, so events_[i] sits at row i + 1; eventChanged() and save() take
// the 1 off again.
const QString kNoEvent = QStringLiteral(" -- None --");

// Fills rows 00 to count - 1, padded to two digits, so row 7 reads 07. Row and value are the same
// number, which load() and save() rely on when they use the index as hour or minute.
QComboBox* twoDigitBox(const char* name, int count, QWidget* parent)
{
    auto* box = new QComboBox(parent);
    box->setObjectName(QString::fromLatin1(name));
    for (int i = 0; i < count; ++i)
        box->addItem(QStringLiteral("%1").arg(i, 2, 10, QLatin1Char('0')), i);
    return box;
}

// Many users: filled as one model rather than item by item.
void fill(QComboBox* box, const std::vector<NamedId>& rows)
{
    auto* model = new QStandardItemModel(box);
    QList<QStandardItem*> items;
    items.reserve(qsizetype(rows.size()));
    for (const auto& r : rows) {
        auto* item = new QStandardItem(r.name);
        // Stored as qlonglong because choose() searches with that type and chosen() reads it back
        // with toLongLong().
        item->setData(QVariant::fromValue<qlonglong>(r.id), Qt::UserRole);
        items << item;
    }
    // The rows go in before the box knows the model, so it isn't notified about them; the root
    // item takes ownership of the items.
    model->invisibleRootItem()->appendRows(items);
    box->setModel(model);  // the combo box deletes the model it owned before
}

// No id clears the selection, and so does an id that isn't in the list, as findData() then answers
// -1.
void choose(QComboBox* box, std::optional<std::int64_t> id)
{
    box->setCurrentIndex(id ? box->findData(QVariant::fromValue<qlonglong>(*id), Qt::UserRole) : -1);
}

// The values are passed by position, so their order must stay that of UserFields: the first name
// leads here, while the UserRecord built in updatePreview() begins with the title.
UserFields fieldsOf(const UserRecord& u)
{
    return {u.firstName, u.lastName, u.title, u.company, u.smsNumber, u.remarks1, u.remarks2, u.remarks3};
}

}  // namespace

TscheduleForm::TscheduleForm(const DialogContext& context, QWidget* parent)
    : ConsoleDialog(context, QStringLiteral("schedule"), QPoint(250, 94), QSize(286, 459), true, parent),
      store_(context.db)
{
    setObjectName(QStringLiteral("TscheduleForm"));
    setWindowTitle(QStringLiteral("Add Schedule"));
    auto* frame = new QGroupBox(QStringLiteral("Schedules"), this);
    auto* form = new QFormLayout;
    form->setVerticalSpacing(4);
    // `field` is a layout for rows of several widgets and null for a single one. The cast of a
    // null pointer gives null, so the buddy itself is then added. Either way the buddy gets the
    // focus from the label's shortcut.
    auto addRow = [&](const QString& label, QWidget* buddy, QLayoutItem* field) {
        auto* l = new QLabel(label, frame);
        l->setBuddy(buddy);
        if (auto* layout = dynamic_cast<QLayout*>(field))
            form->addRow(l, layout);
        else
            form->addRow(l, buddy);
    };

    name_ = new QLineEdit(frame);
    name_->setObjectName(QStringLiteral("cpName"));
    name_->setMaxLength(kScheduleNameLength);
    addRow(QStringLiteral("&Name:"), name_, nullptr);
    event_ = new QComboBox(frame);
    event_->setObjectName(QStringLiteral("cpEvent"));
    addRow(QStringLiteral("E&vent:"), event_, nullptr);
    startDate_ = new QDateEdit(frame);
    startDate_->setObjectName(QStringLiteral("cpStartDate"));
    startDate_->setCalendarPopup(true);
    addRow(QStringLiteral("&Start Date:"), startDate_, nullptr);
    freq_ = new QComboBox(frame);
    freq_->setObjectName(QStringLiteral("cpFreq"));
    addRow(QStringLiteral("&Frequency:"), freq_, nullptr);
    endDate_ = new QDateEdit(frame);
    endDate_->setObjectName(QStringLiteral("cpEndDate"));
    endDate_->setCalendarPopup(true);
    addRow(QStringLiteral("&End Date:"), endDate_, nullptr);
    hour_ = twoDigitBox("cpHr", 24, frame);
    minute_ = twoDigitBox("cpMin", 60, frame);
    auto* time = new QHBoxLayout;
    time->addWidget(hour_);
    time->addWidget(new QLabel(QStringLiteral(":"), frame));
    time->addWidget(minute_);
    time->addStretch();
    addRow(QStringLiteral("Send &Time:"), hour_, time);

    targetGroup_ = new QRadioButton(QStringLiteral("Group"), frame);
    targetGroup_->setObjectName(QStringLiteral("cprGroup"));
    targetUser_ = new QRadioButton(QStringLiteral("User"), frame);
    targetUser_->setObjectName(QStringLiteral("cprUser"));
    auto* radios = new QHBoxLayout;
    radios->addWidget(targetGroup_);
    radios->addWidget(targetUser_);
    radios->addStretch();
    addRow(QStringLiteral("T&arget:"), targetGroup_, radios);
    group_ = new QComboBox(frame);
    group_->setObjectName(QStringLiteral("cpGroup"));
    group_->installEventFilter(this);
    user_ = new QComboBox(frame);
    user_->setObjectName(QStringLiteral("cpUser"));
    // Otherwise the box would take its width from its items: a long name could widen the dialog,
    // and a long list would have to be measured.
    user_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    group_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    auto* targets = new QVBoxLayout;
    targets->setContentsMargins(0, 0, 0, 0);
    // Both boxes share one form row; targetChanged() shows one and hides the other.
    targets->addWidget(group_);
    targets->addWidget(user_);
    form->addRow(QString(), targets);

    message_ = new QPlainTextEdit(frame);
    message_->setObjectName(QStringLiteral("cpMsg"));
    // The dialog keeps its size: when a note about the text's cost appears, the text
    // box gives up the room, never the fields above it.
    message_->setMinimumHeight(40);
    insert_ = new QPushButton(QStringLiteral("&Insert"), frame);
    insert_->setObjectName(QStringLiteral("bnInsert"));
    auto* msgLabel = new QLabel(QStringLiteral("&Message:"), frame);
    msgLabel->setBuddy(message_);
    auto* msgHead = new QHBoxLayout;
    msgHead->addWidget(msgLabel);
    msgHead->addStretch();
    msgHead->addWidget(insert_);
    count_ = new QLabel(frame);
    count_->setObjectName(QStringLiteral("lbCount"));
    preview_ = new QLabel(frame);
    preview_->setObjectName(QStringLiteral("lbPreview"));
    preview_->setWordWrap(true);
    // Plain text, so that angle brackets in a message or in a user's remarks appear as typed
    // instead of being rendered as markup.
    preview_->setTextFormat(Qt::PlainText);
    preview_->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    preview_->setStyleSheet(QStringLiteral("color: palette(dark);"));
    partsAll_ = new QLabel(frame);
    partsAll_->setObjectName(QStringLiteral("lbPartsAll"));
    costNote_ = new QLabel(frame);
    costNote_->setObjectName(QStringLiteral("lbCostNote"));
    costNote_->setWordWrap(true);
    costNote_->setTextFormat(Qt::PlainText);
    plain_ = new QPushButton(QStringLiteral("&Plain characters"), frame);
    plain_->setObjectName(QStringLiteral("bnPlainText"));
    plain_->hide();
    connect(plain_, &QPushButton::clicked, this, &TscheduleForm::usePlainCharacters);
    auto* status = new QHBoxLayout;
    status->addWidget(count_, 0, Qt::AlignTop);
    status->addWidget(preview_, 1);
    auto* cost = new QHBoxLayout;
    cost->addWidget(costNote_, 1);
    cost->addWidget(plain_, 0, Qt::AlignTop);

    auto* frameLayout = new QVBoxLayout(frame);
    frameLayout->setSpacing(4);
    frameLayout->addLayout(form);
    frameLayout->addLayout(msgHead);
    frameLayout->addWidget(message_, 1);
    frameLayout->addLayout(status);
    frameLayout->addWidget(partsAll_);
    frameLayout->addLayout(cost);

    insertPopup_ = new QMenu(this);
    insertPopup_->setObjectName(QStringLiteral("InsertPopup"));
    const std::pair<const char*, const char*> entries[] = {
        {"mnTitle", "&Title"},           {"mnFirstName", "&First Name"}, {"mnLastName", "&Last Name"},
        {"mnCompany", "&Company"},       {"mnSMSNumber", "&SMS Number"}, {"mnRemarks1", "Remarks &1"},
        {"mnRemarks2", "Remarks &2"},    {"mnRemarks3", "Remarks &3"},   {"mnDate1", "&Date (DD Mon YYYY)"},
        {"mnDate2", "Date (DD Month YYYY)"}, {"mnDate3", "Date (DD/MM/YYYY)"}, {"mnDate4", "Date (MM/DD/YYYY)"}};
    // codes[i] belongs to entries[i], so both lists need the same order and length: entry 0,
    // mnTitle, inserts {TT}, and entry 8, mnDate1, inserts {D1}.
    const char* codes[] = {"{TT}", "{FN}", "{LN}", "{CO}", "{NO}", "{R1}", "{R2}", "{R3}", "{D1}", "{D2}", "{D3}", "{D4}"};
    for (std::size_t i = 0; i < std::size(entries); ++i) {
        auto* action = insertPopup_->addAction(QString::fromLatin1(entries[i].second));
        action->setObjectName(QString::fromLatin1(entries[i].first));
        // The lambda keeps its own copy, since it runs long after the loop has ended.
        const QString code = QString::fromLatin1(codes[i]);
        connect(action, &QAction::triggered, this, [this, code] { insertPlaceholder(code); });
    }
    connect(insert_, &QPushButton::clicked, this, [this] { showInsertMenu(QPoint(15, 15)); });
    insert_->installEventFilter(this);
    // A right click opens the menu at the pointer; a left click or a key opens it at a fixed
    // offset within the button.
    insert_->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(insert_, &QPushButton::customContextMenuRequested, this, [this](QPoint at) { showInsertMenu(at); });

    auto* buttons = okCancelRow(*this, [this] { save(); }, QStringLiteral("bnOK"));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(frame);
    layout->addLayout(buttons);

    // Connected last, so that building the widgets triggers none of these. The radio button isn't
    // guarded by loading_ because the visible box must follow it during load() too;
    // targetChanged() tests the flag itself before it queries. One radio button is enough, as the
    // two exclude each other and each switch toggles both.
    connect(event_, &QComboBox::currentIndexChanged, this, [this] { if (!loading_) eventChanged(); });
    connect(targetGroup_, &QRadioButton::toggled, this, [this] { targetChanged(); });
    connect(group_, &QComboBox::currentIndexChanged, this, [this] { if (!loading_) targetChanged(); });
    connect(user_, &QComboBox::currentIndexChanged, this, [this] { if (!loading_) targetChanged(); });
    connect(message_, &QPlainTextEdit::textChanged, this, &TscheduleForm::messageChanged);
}

// No selection gives nullopt, so it can't be mistaken for an id of 0.
std::optional<std::int64_t> TscheduleForm::chosen(QComboBox* box) const
{
    if (box->currentIndex() < 0)
        return std::nullopt;
    return box->currentData(Qt::UserRole).toLongLong();
}

void TscheduleForm::load()
{
    // While this is set, filling the boxes doesn't run eventChanged(), which would replace the
    // stored start date and frequency, nor a query for each box that changes.
    loading_ = true;
    const auto lists = store_.lists();
    ScheduleRecord s;
    // A negative id means a new schedule: s then keeps its defaults, and the code below turns
    // these into empty fields and default dates.
    const bool adding = scheduleId_ < 0;
    if (!adding) {
        auto stored = store_.load(scheduleId_);
        if (!stored) {
            // Put back before the throw, or the change handlers would stay muted afterwards.
            loading_ = false;
            throw SaveRefused(QStringLiteral("This schedule no longer exists: another console has deleted it."));
        }
        s = *stored;
    }
    setWindowTitle(adding ? QStringLiteral("Add Schedule") : QStringLiteral("Edit Schedule"));
    fill(group_, lists.groups);
    fill(user_, lists.users);
    fill(freq_, lists.frequencies);
    name_->setText(s.name);
    const QDate today = context_.clock.now().date();
    // Without a valid stored date the range runs from today to 120 months later, ten years.
    startDate_->setDate(s.startDate.isValid() ? s.startDate : today);
    endDate_->setDate(s.endDate.isValid() ? s.endDate : today.addMonths(120));
    events_ = lists.events;
    event_->clear();
    event_->addItem(kNoEvent);
    for (const auto& e : events_)
        event_->addItem(e.name);
    // Row 0 is the "none" entry, so a stored event found at events_[2] selects row 3. An event id
    // missing from the list leaves the box without a selection.
    int eventIndex = 0;
    if (s.eventId && *s.eventId > 0) {
        eventIndex = -1;
        for (std::size_t i = 0; i < events_.size(); ++i)
            if (events_[i].id == *s.eventId)
                eventIndex = int(i) + 1;
    }
    event_->setCurrentIndex(eventIndex);
    // Frequency and start date can be edited only while "none" is selected. eventChanged() has the
    // same rule but is muted here, so it is applied by hand.
    freq_->setEnabled(eventIndex == 0);
    startDate_->setEnabled(eventIndex == 0);
    choose(freq_, s.recurrence);
    hour_->setCurrentIndex(s.hour ? *s.hour : -1);
    minute_->setCurrentIndex(s.minute ? *s.minute : -1);
    choose(group_, s.groupId);
    choose(user_, s.userId);
    // A record with neither user nor group, such as a new one, opens on Group.
    if (s.userId)
        targetUser_->setChecked(true);
    else
        targetGroup_->setChecked(true);
    // Cut to the limit first: setPlainText() runs messageChanged() even while loading, and a
    // longer text would be refused there.
    acceptedMessage_ = s.message.left(kMessageLength);
    message_->setPlainText(acceptedMessage_);
    loading_ = false;
    // Called directly because the box handlers were muted and the radio button may not have
    // changed; with the flag cleared, it now runs the queries.
    targetChanged();
    name_->setFocus();
}

bool TscheduleForm::eventFilter(QObject* watched, QEvent* event)
{
    // Delete clears the group selection; answering true keeps the key from reaching the box
    // itself.
    if (watched == group_ && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Delete) {
        group_->setCurrentIndex(-1);
        return true;
    }
    // A key on the Insert button opens its menu, as a click does; Tab still moves on.
    if (watched == insert_ && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // The text test lets keys such as Shift and the arrows pass. Tab and Escape can carry a
        // text of their own, so they are excluded by name and keep moving the focus or closing the
        // dialog.
        if (key != Qt::Key_Tab && key != Qt::Key_Backtab && key != Qt::Key_Escape && !static_cast<QKeyEvent*>(event)->text().isEmpty()) {
            showInsertMenu(QPoint(15, 15));
            return true;
        }
    }
    return ConsoleDialog::eventFilter(watched, event);
}

void TscheduleForm::eventChanged()
{
    const int index = event_->currentIndex();
    freq_->setEnabled(index == 0);
    startDate_->setEnabled(index == 0);
    if (index <= 0)
        return;
    // An event fixes the start date to today and, if it has a type, uses that as the frequency id.
    // Row 3 reads events_[2]; row 0 and "no selection" have returned above, as they have no entry.
    startDate_->setDate(context_.clock.now().date());
    if (const auto& type = events_[std::size_t(index - 1)].type)
        choose(freq_, *type);
}

void TscheduleForm::targetChanged()
{
    const bool toGroup = targetGroup_->isChecked();
    group_->setVisible(toGroup);
    user_->setVisible(!toGroup);
    if (loading_)
        return;
    // Only the visible side is filled in, so a choice left in the hidden box has no effect.
    ScheduleRecord target;
    if (toGroup)
        target.groupId = chosen(group_);
    else
        target.userId = chosen(user_);
    // Both results are kept for updatePreview(), which then needs no query per keystroke. If
    // either call fails, both are dropped, so the preview doesn't mix an old target with a new
    // one.
    try {
        sample_ = store_.sampleUser(target);
        addressed_ = store_.addressed(target);
    } catch (const db::DbError&) {
        sample_.reset();  // only the preview suffers
        addressed_.clear();
    }
    updatePreview();
}

void TscheduleForm::messageChanged()
{
    const QString text = message_->toPlainText();
    // The caret moves back by the surplus over the accepted text: 5 characters pasted at position
    // 20 leave it at 25, and 25 - 5 = 20. The clamps keep it inside the restored text.
    if (text.size() > kMessageLength) {
        // Longer than the column: the keystroke or paste is refused, not cut when stored.
        const int caret = std::max(0, message_->textCursor().position() - int(text.size() - acceptedMessage_.size()));
        // Without the blocker, restoring the text would call this method again from within itself.
        const QSignalBlocker block(message_);
        message_->setPlainText(acceptedMessage_);
        auto cursor = message_->textCursor();
        cursor.setPosition(std::min(caret, int(acceptedMessage_.size())));
        message_->setTextCursor(cursor);
    } else {
        acceptedMessage_ = text;
    }
    updatePreview();
}

void TscheduleForm::updatePreview()
{
    const QString text = message_->toPlainText();
    // With no sample user, an invented one fills the placeholders, and the preview is then
    // prefixed with "(sample)".
    UserRecord user = sample_.value_or(UserRecord{QStringLiteral("Mr"), QStringLiteral("John"), QStringLiteral("Smith"),
                                                  QStringLiteral("Example Ltd"), QStringLiteral("+447700900123"),
                                                  QStringLiteral("Remark 1"), QStringLiteral("Remark 2"),
                                                  QStringLiteral("Remark 3")});
    // Parts are counted on the composed text, because a placeholder such as {FN} and the name that
    // replaces it differ in length. The count before the slash is that of the raw text, which is
    // what gets stored and limited.
    const QString composed = composeMessage(text, fieldsOf(user), context_.clock.now().date(), QLocale::system());
    const int parts = sms::planParts(composed).parts;
    count_->setText(QStringLiteral("%1/%2\n%3 SMS").arg(text.size()).arg(kMessageLength).arg(parts));
    preview_->setText((sample_ ? QString() : QStringLiteral("(sample) ")) + composed);
    const QDate today = context_.clock.now().date();
    const dialogs::PartsForAll all = dialogs::partsForAll(text, addressed_, today, QLocale::system());
    partsAll_->setText(dialogs::partsForAllText(all));
    const sms::TextCost cost = sms::textCost(text);
    // The plain version is counted over everyone addressed only if it differs from the text;
    // otherwise the first result is reused, which spares a second pass on each keystroke.
    const dialogs::PartsForAll plain =
        cost.plain == text ? all : dialogs::partsForAll(cost.plain, addressed_, today, QLocale::system());
    costNote_->setText(dialogs::costNote(text, all, plain));
    costNote_->setVisible(!costNote_->text().isEmpty());
    plain_->setVisible(cost.plain != text);
    markCostly();
}

void TscheduleForm::markCostly()
{
    // Extra selections are painted over the document without altering it. Formatting the text
    // itself would fire textChanged() and so lead back here through messageChanged().
    QList<QTextEdit::ExtraSelection> marks;
    QTextCharFormat costly;
    costly.setBackground(QColor(0xff, 0xd8, 0x80));
    costly.setUnderlineStyle(QTextCharFormat::WaveUnderline);
    costly.setUnderlineColor(QColor(0xc0, 0x40, 0x20));
    for (const sms::CostlyCharacter& c : sms::textCost(message_->toPlainText()).characters) {
        QTextEdit::ExtraSelection mark;
        mark.cursor = QTextCursor(message_->document());
        mark.cursor.setPosition(c.position);
        // The length comes from the character because one outside the basic plane takes two UTF-16
        // units: at position 4 it spans 4 to 6.
        mark.cursor.setPosition(c.position + int(c.character.size()), QTextCursor::KeepAnchor);
        mark.format = costly;
        mark.format.setToolTip(c.replaceable ? QStringLiteral("plain: \u201c%1\u201d").arg(c.replacement)
                                             : QStringLiteral("needs Unicode"));
        marks << mark;
    }
    // Replaces the earlier marks as a whole, so an empty list removes them.
    message_->setExtraSelections(marks);
}

void TscheduleForm::usePlainCharacters()
{
    const QString plain = sms::textCost(message_->toPlainText()).plain;
    // As one edit, so that Ctrl+Z takes it back.
    QTextCursor all(message_->document());
    all.select(QTextCursor::Document);
    // The insertion fires textChanged() as typing does, so messageChanged() applies the length
    // limit and refreshes the preview, the notes and the button.
    all.insertText(plain);
    message_->setFocus();
}

void TscheduleForm::insertPlaceholder(const QString& placeholder)
{
    auto cursor = message_->textCursor();
    // Uses the bounds of the selection, since the caret may be at either end of it; without a
    // selection the length is 0 and nothing is replaced.
    const int start = cursor.selectionStart();
    const int length = cursor.selectionEnd() - start;
    // The dialogs:: prefix picks the free function; the bare name would find this method. An empty
    // result means the text would grow too long, and the message is left as it was.
    auto result = dialogs::insertPlaceholder(message_->toPlainText(), start, length, placeholder);
    if (!result) {
        refuse(QStringLiteral("The message cannot be longer than %1 characters.").arg(kMessageLength),
               QStringLiteral("cpMsg"));
        return;
    }
    message_->setPlainText(result->text);
    // setPlainText() has moved the caret to the start, so it is set again from the result.
    cursor = message_->textCursor();
    cursor.setPosition(result->caret);
    message_->setTextCursor(cursor);
    message_->setFocus();
}

void TscheduleForm::showInsertMenu(QPoint offset)
{
    // popup() returns at once and the chosen action fires later; the offset counts from the
    // button's top left corner.
    insertPopup_->popup(insert_->mapToGlobal(offset));
}

void TscheduleForm::save()
{
    if (!askToSave())
        return;
    // Hour and minute start empty and are filled only from a selected row, so checkSchedule() can
    // tell "not chosen" from 00.
    ScheduleInput input{name_->text(), std::nullopt, std::nullopt, targetGroup_->isChecked(), chosen(group_),
                        chosen(user_)};
    if (hour_->currentIndex() >= 0)
        input.hour = hour_->currentIndex();
    if (minute_->currentIndex() >= 0)
        input.minute = minute_->currentIndex();
    if (auto problem = checkSchedule(input)) {
        // Indexed by problem->field, so the names must keep the order of that enum: value 2 leads
        // to cpMin.
        static const char* focus[] = {"cpName", "cpHr", "cpMin", "cpGroup", "cpUser"};
        refuse(problem->message, QString::fromLatin1(focus[int(problem->field)]));
        return;
    }
    ScheduleRecord s;
    s.name = input.name;
    s.hour = input.hour;
    s.minute = input.minute;
    // Only the chosen side is stored and the other stays empty; load() later picks the radio
    // button by whether a user is set.
    if (input.targetIsGroup)
        s.groupId = input.groupId;
    else
        s.userId = input.userId;
    const int eventIndex = event_->currentIndex();
    if (eventIndex > 0)
        s.eventId = events_[std::size_t(eventIndex - 1)].id;
    s.recurrence = chosen(freq_);
    s.startDate = startDate_->date();
    s.endDate = endDate_->date();
    s.message = message_->toPlainText();
    commitSave([&] {
        // A negative id is passed as nullopt, matching the test for a new schedule in load().
        store_.save(scheduleId_ < 0 ? std::nullopt : std::optional<std::int64_t>(scheduleId_), s);
    });
}

}  // namespace halvex::console::dialogs
