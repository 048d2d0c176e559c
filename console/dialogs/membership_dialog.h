#pragma once

#include "console/dialogs/dialog_base.h"
#include "console/dialogs/stores.h"

#include <QAbstractListModel>

class QLabel;
class QListView;

namespace halvex::console::dialogs {

// Every user with a tick box; a model, since a database may hold a great many users.
class MemberListModel : public QAbstractListModel {
public:
    using QAbstractListModel::QAbstractListModel;
    void reset(std::vector<MemberEntry> entries);
    void clear() { reset({}); }
    std::vector<MembershipEntry> ticks() const;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    std::vector<MemberEntry> entries_;
    std::vector<char> ticked_;
};

// Decides for one group which users belong to it.
class TassignMemberToGroup : public ConsoleDialog {
public:
    TassignMemberToGroup(const DialogContext& context, QWidget* parent = nullptr);
    void setGroupID(std::int64_t id) { groupId_ = id; }

protected:
    void load() override;
    void closed() override { model_->clear(); }

private:
    void save();

    MembershipStore store_;
    std::int64_t groupId_ = 0;
    QLabel* groupName_;
    QListView* members_;
    MemberListModel* model_;
};

}  // namespace halvex::console::dialogs
