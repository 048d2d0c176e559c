#pragma once

// Root's part of a set-up program shows nothing itself: its window is a program of
// its own, started as the desktop user, that asks root for what it needs over a
// socket pair. What the desktop user's code could reach in that window is only what
// the user could do anyway.
#include "setup/common/desktop_user.h"
#include "setup/common/root_folder.h"

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include <sys/types.h>

namespace halvex::setup {

// The descriptor number the window finds its end of the channel at.
inline constexpr int kWindowChannelFd = 3;

struct WindowProcess {
    pid_t pid = -1;
    FileHandle channel; // root's end
};

// The window's environment: of root's own (already cut down to what is safe), the
// display and the language; the user's HOME, USER and LOGNAME from the account; a
// fixed PATH; the user's runtime folder when it is theirs; and where the channel is.
std::vector<std::string> windowEnvironment(const char* const* rootEnvironment, const DesktopUser& user);

// Starts `file` (checked as every program root starts: root's alone all the way up,
// opened once without following a link and that same file run) with `arguments`
// (the first is the program's name) as `user`, for good: the user's groups, group and
// user, with no way back to root; working folder the user's home (or "/"); every
// descriptor closed but the window's end of a fresh socket pair at kWindowChannelFd.
// Refuses root (uid 0): then no window would run as anyone else. Throws SetupError.
WindowProcess startWindow(const QString& file, const QStringList& arguments, const DesktopUser& user,
                          const std::vector<std::string>& environment);

// Waits for the window to end: its exit code, or -1 when it did not exit by itself.
int waitForWindow(pid_t pid);

} // namespace halvex::setup
