#pragma once

#include "gui/message_boxes.h"

#include <QString>
#include <QStringList>

namespace halvex::setup {

// Starts the set-up programs' helper commands. A command is a program and its
// arguments, never a line for a shell, so a folder name with blanks, quotes or ";"
// stays one argument. While a command runs the windows stay responsive; a request to
// end the program stops every wait at once (the command itself goes on).
class CommandRunner {
public:
    CommandRunner(gui::MessageBoxes& boxes, QWidget* owner = nullptr) : boxes_(boxes), owner_(owner) {}

    // Starts `file` with `parameters` in `workingFolder` (the runner's own when empty)
    // and waits for it to end. If it cannot be started, `failureMessage` is shown
    // (when not empty). The exit code is not examined; it is returned for tests and
    // logs, -1 when the command did not start or was not waited for.
    int executeCommand(const QString& file, const QStringList& parameters, const QString& workingFolder = {},
                       const QString& failureMessage = {});

    void requestEnd() { ending_ = true; }
    bool ending() const { return ending_; }

private:
    gui::MessageBoxes& boxes_;
    QWidget* owner_;
    bool ending_ = false;
};

} // namespace halvex::setup
