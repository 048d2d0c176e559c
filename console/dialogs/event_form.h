#pragma once

#include "console/dialogs/dialog_base.h"
#include "console/dialogs/stores.h"

class QComboBox;
class QLineEdit;

namespace halvex::console::dialogs {

// Adds or edits an event: its name and how often it comes round.
class TEventForm : public ConsoleDialog {
public:
    TEventForm(const DialogContext& context, QWidget* parent = nullptr);
    void setEventID(std::int64_t id) { eventId_ = id; }
    // The edited event, the new event after a saved add, -1 after an add not saved.
    std::int64_t getLastEventID() const { return lastEventId_; }

protected:
    void load() override;
    void closed() override;

private:
    void save();

    EventStore store_;
    std::int64_t eventId_ = -1;
    std::int64_t lastEventId_ = -1;
    QComboBox* type_;
    QLineEdit* name_;
};

}  // namespace halvex::console::dialogs
