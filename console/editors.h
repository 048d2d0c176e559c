#pragma once

#include <QMessageBox>

#include <cstdint>
#include <memory>
#include <optional>

class QWidget;

namespace halvex::db { class Connection; }
namespace halvex::gui { class MessageBoxes; class FileDialogs; }
namespace halvex::platform { class Clock; }

namespace halvex::console {

// What the main window asks of the editors, the membership dialog and the import.
// Each call shows its dialog modally and returns when it has closed; the main window
// then re-reads its lists. The dialogs themselves are created once at start-up, after
// the main window, and reused.
class Editors {
public:
    virtual ~Editors() = default;

    // The editors' modal results: Yes after a save, No without saving, Cancel from the
    // Cancel button or the close box. No id means a new record.
    virtual QMessageBox::StandardButton editSchedule(std::optional<std::int64_t> scheduleId) = 0;
    virtual QMessageBox::StandardButton editGroup(std::optional<std::int64_t> groupId) = 0;
    virtual QMessageBox::StandardButton editUser(std::optional<std::int64_t> userId) = 0;
    // A new user with the group already ticked ("Add New Member").
    virtual QMessageBox::StandardButton addMember(std::int64_t groupId) = 0;
    virtual QMessageBox::StandardButton editEvent(std::optional<std::int64_t> eventId) = 0;
    // FIELDID of the event the event editor saved last.
    virtual std::int64_t lastEventID() const = 0;

    virtual void assignMembers(std::int64_t groupId) = 0;
    // File > Import: picks a file, reads it into the import dialog and shows it.
    virtual void importUsers() = 0;
};

class Placement;

// What the dialogs are made with: the connection module's shared connection, the
// boxes and file dialogs they ask through, where they remember their place, the clock
// for "today", and the main window they are shown over.
struct EditorsContext {
    db::Connection& shared;
    gui::MessageBoxes& boxes;
    gui::FileDialogs& files;
    const Placement& placement;
    platform::Clock& clock;
    QWidget* mainWindow = nullptr;
};

// Creates the dialogs once, in their start-up order (user, group, membership,
// schedule, date picker, event, import), for the whole run.
std::unique_ptr<Editors> createEditors(const EditorsContext& context);

}  // namespace halvex::console
