#pragma once

#include "setup/common/system_places.h"

#include <QProcessEnvironment>
#include <QString>

#include <functional>
#include <optional>

#include <sys/types.h>

namespace halvex::setup {

// The person whose installation it is. Run through sudo or pkexec, the set-up programs
// are root but the menu entries, the settings file and the logs belong to the desktop
// user who asked for them; run by root directly, that is root.
struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    QString name;
    QString home; // from the account, not from HOME (sudo leaves root's there)
    bool operator==(const DesktopUser&) const = default;
};

// SUDO_UID (else SUDO_USER), else PKEXEC_UID, when this process runs as root; the
// process's own user otherwise, and when the variables name no account.
DesktopUser findDesktopUser(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

// Runs `work` with the desktop user's file-system identity (user, group and groups),
// on a thread of its own so that nothing else of the program is affected: what it
// creates belongs to the user, and it can reach and change only what the user could.
// Runs `work` directly when the user is the process's own. False when the identity
// could not be taken; `work` is then not run.
bool runAsUser(const DesktopUser& user, const std::function<bool()>& work);

// Where the desktop user's things go. For the process's own user, the environment
// decides (HOME, XDG_*); for another user only the account's home folder does, as the
// environment is root's; the user's own user-dirs.dirs is read as that user.
SystemPlaces placesFor(const DesktopUser& user,
                       const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

} // namespace halvex::setup
