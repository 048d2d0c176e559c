/*
 * Holds the form for a group's name, which works on one key set before showing.
 */
#pragma once

#include "console/dialogs/dialog_base.h"
#include "console/dialogs/stores.h"

class QLineEdit;

namespace halvex::console::dialogs {

// Adds a group or renames one.
class TgroupForm : public ConsoleDialog {
public:
    TgroupForm(const DialogContext& context, QWidget* parent = nullptr);
    void setGroupID(std::int64_t id) { groupId_ = id; }

protected:
    void load() override;
    // The key is dropped on closing, so a later showing without setGroupID() adds a group.
    void closed() override { groupId_ = -1; }

private:
    void save();

    GroupStore store_;
    std::int64_t groupId_ = -1;
    QLineEdit* name_;
};

}  // namespace halvex::console::dialogs
