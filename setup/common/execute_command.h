#pragma once

#include "setup/common/root_folder.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>

namespace halvex::setup {

// The whole environment of every helper command. Nothing of the caller's goes along:
// sudo may carry the user's own (BASH_ENV, the tools' overrides, the server's port),
// and the commands run as root.
QStringList fixedEnvironment();

// Starts the set-up programs' helper commands. A command is a program and its
// arguments, never a line for a shell, so a folder name with blanks, quotes or ";"
// stays one argument. While a command runs the windows stay responsive; a request to
// end the program stops every wait at once (the command itself goes on).
// The program at `file` (an absolute path), opened without following a link, once the
// open file has passed the checks every program root starts must pass: a plain
// program that is root's and writable by no one else, in folders that are root's
// alone all the way up, on a file system root mounted. Throws SetupError.
FileHandle openRootProgram(const QString& file);

// A text for the person at the window (a command that could not be started); root's
// part hands it to its window, tests collect it.
using Notice = std::function<void(const QString& text)>;

class CommandRunner {
public:
    explicit CommandRunner(Notice notice = {}, QStringList environment = fixedEnvironment())
        : notice_(std::move(notice)), environment_(std::move(environment)) {}

    // Starts `file` (an absolute path) with `parameters` in `workingFolder` (the
    // runner's own when empty) and waits for it to end. The program is opened without
    // following a link and checked on that open file: a plain program that is root's
    // and writable by no one else, in folders that are root's alone all the way up.
    // That same open file is what runs, so nothing put in its place after the check
    // is ever started. A program that is missing, fails the check or cannot be
    // started is not run: `failureMessage` is the notice (when not empty) and
    // lastRefusal() says why. The exit code is not examined; it is returned for tests
    // and logs, -1 when the command did not start or was not waited for. With
    // `output`, what the command writes to its standard output is put there.
    int executeCommand(const QString& file, const QStringList& parameters, const QString& workingFolder = {},
                       const QString& failureMessage = {}, QByteArray* output = nullptr);

    // Why the last command was not started; empty when it was.
    const QString& lastRefusal() const { return lastRefusal_; }

    void requestEnd() { ending_ = true; }
    bool ending() const { return ending_; }

private:
    Notice notice_;
    QStringList environment_;
    QString lastRefusal_;
    bool ending_ = false;
};

} // namespace halvex::setup
