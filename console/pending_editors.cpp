// Stands in for the dialogs until they are built: every call says so in a box.
#include "console/editors.h"

#include "gui/message_boxes.h"

namespace halvex::console {

namespace {

// Implements the Editors interface without changing any data, so callers can use it as they would
// real dialogs. lastEventID alone answers without showing a box.
class PendingEditors final : public Editors {
public:
    explicit PendingEditors(const EditorsContext& context) : boxes_(context.boxes), parent_(context.mainWindow) {}

    QMessageBox::StandardButton editSchedule(std::optional<std::int64_t>) override { return notYet(); }
    QMessageBox::StandardButton editGroup(std::optional<std::int64_t>) override { return notYet(); }
    QMessageBox::StandardButton editUser(std::optional<std::int64_t>) override { return notYet(); }
    QMessageBox::StandardButton addMember(std::int64_t) override { return notYet(); }
    QMessageBox::StandardButton editEvent(std::optional<std::int64_t>) override { return notYet(); }
    std::int64_t lastEventID() const override { return -1; }
    void assignMembers(std::int64_t) override { notYet(); }
    void importUsers() override { notYet(); }

private:
    // Cancel is the answer to each edit call, so a caller that looks at the result sees that
    // nothing was accepted.
    QMessageBox::StandardButton notYet() {
        boxes_.plain(parent_, QStringLiteral("This editor is not available yet."));
        return QMessageBox::Cancel;
    }

    // Held by reference and not owned: the message boxes must outlive this object, and so must the
    // parent window, kept as a plain pointer.
    gui::MessageBoxes& boxes_;
    QWidget* parent_;
};

} // namespace

std::unique_ptr<Editors> createEditors(const EditorsContext& context) {
    return std::make_unique<PendingEditors>(context);
}

} // namespace halvex::console
