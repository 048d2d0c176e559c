/*
 * Lets the user tick which users belong to one group and stores the difference. load() reads the
 * group through the store and hands its entries to the model; from then on the list view edits
 * only the model's ticks, so nothing reaches the database before Ok. save() asks first, then turns
 * the ticks into a change with membershipChange() and applies it. A negative group id makes load()
 * close the dialog instead of reading anything.
 */
#include "console/dialogs/membership_dialog.h"

#include "common/db/database.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace halvex::console::dialogs {

void MemberListModel::reset(std::vector<MemberEntry> entries)
{
    // Both vectors are replaced inside one reset, so a view never sees them at different lengths:
    // row i of ticked_ belongs to row i of entries_.
    beginResetModel();
    entries_ = std::move(entries);
    ticked_.assign(entries_.size(), 0);
    for (std::size_t i = 0; i < entries_.size(); ++i)
        ticked_[i] = entries_[i].wasMember;
    endResetModel();
}

std::vector<MembershipEntry> MemberListModel::ticks() const
{
    std::vector<MembershipEntry> result;
    result.reserve(entries_.size());
    // Pairs the stored state with the current one: a member who was unticked gives {id, true,
    // false}, an untouched member {id, true, true}.
    for (std::size_t i = 0; i < entries_.size(); ++i)
        result.push_back({entries_[i].userId, entries_[i].wasMember, ticked_[i] != 0});
    return result;
}

int MemberListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: only the invisible root has rows, so a real item answers 0.
    return parent.isValid() ? 0 : int(entries_.size());
}

QVariant MemberListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(entries_.size()))
        return {};
    if (role == Qt::DisplayRole)
        return entries_[std::size_t(index.row())].text;
    if (role == Qt::CheckStateRole)
        return ticked_[std::size_t(index.row())] ? Qt::Checked : Qt::Unchecked;
    return {};
}

bool MemberListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || role != Qt::CheckStateRole || index.row() >= int(entries_.size()))
        return false;
    // Anything but Qt::Checked counts as unticked, a partial check included.
    ticked_[std::size_t(index.row())] = value.toInt() == Qt::Checked;
    emit dataChanged(index, index, {Qt::CheckStateRole});
    return true;
}

Qt::ItemFlags MemberListModel::flags(const QModelIndex& index) const
{
    // The base flags lack the checkable bit; without it the view would draw the boxes but ignore
    // clicks on them.
    return QAbstractListModel::flags(index) | Qt::ItemIsUserCheckable;
}

TassignMemberToGroup::TassignMemberToGroup(const DialogContext& context, QWidget* parent)
    : ConsoleDialog(context, QStringLiteral("AssignToGrp"), QPoint(213, 128), QSize(208, 356), true, parent),
      store_(context.db)
{
    setObjectName(QStringLiteral("TassignMemberToGroup"));
    setWindowTitle(QStringLiteral("Assign Members"));
    auto* label = new QLabel(QStringLiteral("Assign members to"), this);
    groupName_ = new QLabel(this);
    groupName_->setObjectName(QStringLiteral("lbGroupName"));
    QFont bold = groupName_->font();
    bold.setBold(true);
    groupName_->setFont(bold);
    model_ = new MemberListModel(this);
    members_ = new QListView(this);
    members_->setObjectName(QStringLiteral("members"));
    members_->setModel(model_);
    members_->setUniformItemSizes(true);  // lays out 100,000 entries without measuring each

    auto* ok = new QPushButton(QStringLiteral("&Ok"), this);
    ok->setObjectName(QStringLiteral("bnOk"));
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("&Cancel"), this);
    cancel->setObjectName(QStringLiteral("bnCancel"));
    connect(ok, &QPushButton::clicked, this, &TassignMemberToGroup::save);
    connect(cancel, &QPushButton::clicked, this, &TassignMemberToGroup::reject);

    auto* head = new QHBoxLayout;
    head->addWidget(label);
    head->addWidget(groupName_, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(ok);
    buttons->addWidget(cancel);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(head);
    layout->addWidget(members_, 1);
    layout->addLayout(buttons);
}

void TassignMemberToGroup::load()
{
    // The zero timer lets load() return before the dialog is closed from the event loop.
    if (groupId_ < 0) {
        QTimer::singleShot(0, this, [this] { done(QMessageBox::Cancel); });
        return;
    }
    auto membership = store_.load(groupId_);
    groupName_->setText(membership.groupName);
    model_->reset(std::move(membership.entries));
}

void TassignMemberToGroup::save()
{
    if (!askToSave())
        return;
    try {
        // On a database error the return skips done(), so Yes is reported only for a change that
        // went through.
        store_.apply(groupId_, membershipChange(model_->ticks()));
    } catch (const db::DbError& e) {
        failure(e);
        return;
    }
    done(QMessageBox::Yes);
}

}  // namespace halvex::console::dialogs
