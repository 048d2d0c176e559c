/*
 * Shows received messages in a grid with a search field, and lets the operator open, mark and
 * answer them. A change of the search resets the model with a new page loader; the model's signals
 * and the selection then decide which buttons are enabled. Database work goes through the
 * session's attemptWith, except the unread count, which is a background read that ends in
 * onUnread. Marking writes to the database first and then updates the model and the count.
 */
#include "console/inbox_tab.h"

#include "console/column_width.h"
#include "console/inbox_store.h"
#include "console/message_models.h"
#include "console/reply_dialog.h"
#include "gui/message_boxes.h"
#include "platform/clock.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTableView>
#include <QVBoxLayout>

#include <algorithm>

namespace halvex::console {

InboxTab::InboxTab(WindowSession& session)
    : ConsoleTab(session, QStringLiteral("tbInbox")),
      inbox_(new InboxModel(this)),
      unread_(std::make_unique<BackgroundRead>(session.context().database, this)) {
    search_ = new QLineEdit(this);
    search_->setObjectName(QStringLiteral("inboxSearch"));
    search_->setPlaceholderText(QStringLiteral("name or number"));
    search_->setFixedWidth(200);
    auto* searchLabel = new QLabel(QStringLiteral("Sea&rch"), this);
    searchLabel->setBuddy(search_);

    grid_ = makeGrid(this, QStringLiteral("inboxGrid"), inbox_, nullptr);
    grid_->verticalHeader()->hide();
    // One width per model column, in the model's order: the loop below reads an entry for each
    // column up to ColumnCount, so a new column needs its own entry here.
    const int widths[] = {columnWidthFor(*grid_, QStringLiteral("30 Sep 2026 23:59")),
                          columnWidthFor(*grid_, kLongestNumber),
                          // the number stands here too when no user has it
                          std::max(110, columnWidthFor(*grid_, kLongestNumber)), 200,
                          columnWidthFor(*grid_, QStringLiteral("opted out"))};
    for (int c = 0; c < InboxModel::ColumnCount; ++c) grid_->setColumnWidth(c, widths[c]);
    // Moving a section changes only where it is drawn: the model's column numbers, and the widths
    // set above, stay with their columns. The stretch then goes to the message text, as the last
    // one drawn.
    grid_->horizontalHeader()->moveSection(InboxModel::OptChange, InboxModel::Text);   // the long text last
    grid_->horizontalHeader()->setStretchLastSection(true);

    bnMarkRead_ = makeButton(this, QStringLiteral("bnMarkRead"), QStringLiteral("&Mark as Read"));
    bnMarkRead_->setEnabled(false);
    bnReply_ = makeButton(this, QStringLiteral("bnReply"), QStringLiteral("Repl&y..."));
    bnReply_->setEnabled(false);
    addEmptyNote(grid_, QStringLiteral("inboxEmpty"), QStringLiteral("No received message matches the search."));
    bindRowKeys(grid_, [this] { showMessage(grid_->currentIndex().row()); }, nullptr);

    auto* top = new QVBoxLayout;
    top->setSpacing(1);
    top->addWidget(searchLabel);
    top->addWidget(search_);
    auto* bottom = new QHBoxLayout;
    bottom->addStretch(1);
    bottom->addWidget(bnReply_);
    bottom->addWidget(bnMarkRead_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 8, 16, 6);
    layout->setSpacing(6);
    layout->addLayout(top);
    layout->addWidget(grid_, 1);
    layout->addLayout(bottom);

    connect(search_, &QLineEdit::textChanged, this, [this] { reload(); });
    connect(bnMarkRead_, &QPushButton::clicked, this, qOverload<>(&InboxTab::markRead));
    connect(bnReply_, &QPushButton::clicked, this, [this] {
        if (selectedCount(grid_) == 1) reply(grid_->selectionModel()->selectedRows().front().row());
    });
    connect(grid_, &QAbstractItemView::doubleClicked, this, [this](const QModelIndex& i) { showMessage(i.row()); });
    // Connected after the grid has its model, since a view gets a new selection model whenever a
    // model is set on it.
    connect(grid_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &InboxTab::updateButtons);
    // Marking messages read changes the rows but not the selection, and a model reset clears the
    // selection without a selectionChanged signal, so both need their own connection to keep the
    // buttons right.
    connect(inbox_, &QAbstractItemModel::dataChanged, this, &InboxTab::updateButtons);
    connect(inbox_, &QAbstractItemModel::modelReset, this, &InboxTab::updateButtons);
}

void InboxTab::reload() {
    const QString text = search_->text().trimmed();
    // The loader holds its own copy of the trimmed search, so every page it reads belongs to the
    // same search whatever the field says by then. A null `last` asks for the newest rows;
    // otherwise that row's time and id become the key to continue from. If the read fails, the
    // page comes back empty.
    inbox_->reset([this, text](const InboxRow* last, int limit) {
        std::vector<InboxRow> rows;
        const auto after = last ? std::optional<InboxPageKey>(InboxPageKey{last->receivedAt, last->inboxId}) : std::nullopt;
        session_.attemptWith([&](db::Connection& connection) { rows = InboxStore(connection).page(text, after, limit); });
        return rows;
    });
    countUnread();
}

void InboxTab::countUnread() {
    // The count is made on the connection the background read supplies. What is returned is a
    // second function, carrying the number by value, which passes it to onUnread.
    unread_->request([this](db::Connection& connection) -> BackgroundRead::Delivery {
        const int unread = InboxStore(connection).unreadCount();
        return [this, unread] { onUnread(unread); };
    });
}

void InboxTab::updateButtons() {
    bool unread = false;
    // One unread message in the selection is enough for Mark as Read, while Reply needs exactly
    // one row: with three selected, one of them unread, the first is enabled and the second is
    // not.
    for (const QModelIndex& index : grid_->selectionModel()->selectedRows())
        if (index.row() < inbox_->rowCount() && !inbox_->rowAt(index.row()).read) unread = true;
    bnMarkRead_->setEnabled(unread);
    bnReply_->setEnabled(selectedCount(grid_) == 1);
}

void InboxTab::markRead() { markRead(selectedIds(grid_, [this](int r) { return inbox_->rowAt(r).inboxId; })); }

void InboxTab::markRead(const std::vector<Id>& ids) {
    if (ids.empty()) return;
    // The model is changed only once the database has taken the update, so a failed write leaves
    // the rows shown as unread.
    if (session_.attemptWith([&](db::Connection& connection) { InboxStore(connection).markRead(ids); })) {
        inbox_->markedRead(ids);
        countUnread();
    }
}

void InboxTab::reply(int row) {
    if (row < 0 || row >= inbox_->rowCount()) return;
    // A copy, not a reference: the dialog's callback uses the message after this method has
    // returned, when the model may have been reset.
    const InboxRow m = inbox_->rowAt(row);
    std::optional<QString> problem;
    // Asked before the dialog opens, so that nobody types a reply that is bound to be refused. The
    // check is repeated when the text is queued.
    if (!session_.attemptWith([&](db::Connection& connection) { problem = InboxStore(connection).replyProblem(m.number); }))
        return;
    if (problem) {
        session_.boxes().show(session_.window(), {QStringLiteral("Reply"), *problem, QMessageBox::Warning, QMessageBox::Ok});
        return;
    }
    const QString to = m.userName.isEmpty() ? m.number : QStringLiteral("%1 (%2)").arg(m.userName, m.number);
    const platform::Clock* clock = session_.context().clock;
    // The dialog's callback returns nothing when the reply was queued, or else the words that say
    // why not.
    auto* dialog = new TReplyForm(to, [this, m, clock](const QString& text) -> std::optional<QString> {
        std::optional<QString> refused;
        // Read when the text is submitted, not when the dialog opens, so QUEUEDAT is the time of
        // sending. Without a session clock the system time serves.
        const QDateTime now = clock ? clock->now() : QDateTime::currentDateTime();
        const bool done = session_.attemptWith([&](db::Connection& connection) {
            // A refusal is caught inside the attempt, so it does not count as a failed database
            // call: `done` stays true and the reason travels in `refused`.
            try {
                InboxStore(connection).queueReply(m.number, m.userId, text, now);
            } catch (const ReplyRefused& e) {
                refused = e.text();
            }
        });
        if (!done) return QStringLiteral("The reply was not queued.");
        return refused;
    }, session_.window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Not exec(): the window goes on drawing, and a test drives the dialog as it stands.
    dialog->setWindowModality(Qt::ApplicationModal);
    // open() returns at once, so the dialog outlives this method and deletes itself when closed.
    dialog->open();
}

void InboxTab::showMessage(int row) {
    // The key binding passes the current index's row, which is -1 when the grid has no current
    // row.
    if (row < 0 || row >= inbox_->rowCount()) return;
    const InboxRow& m = inbox_->rowAt(row);
    // Both values go into one arg call, which fills the marks in a single pass: a "%2" inside a
    // sender's name is not taken for a mark.
    QString text = QStringLiteral("From: %1\nReceived: %2\n").arg(inbox_->text(m, InboxModel::User), shortDateTime(m.receivedAt));
    if (m.userId) text += QStringLiteral("Number: %1\n").arg(m.number);
    if (!m.optChange.isEmpty()) text += QStringLiteral("Opt-out list: %1\n").arg(inbox_->text(m, InboxModel::OptChange));
    if (!m.note.isEmpty()) text += QStringLiteral("Note: %1\n").arg(m.note);
    text += u'\n' + m.text;
    const Id id = m.inboxId;
    // The text is complete by now, and `m` is not used after this call, which changes the model's
    // rows. The message is shown even if marking it fails.
    if (!m.read) markRead({id});
    session_.boxes().show(session_.window(),
                          {QStringLiteral("Received message"), text, QMessageBox::Information, QMessageBox::Ok});
}

} // namespace halvex::console
