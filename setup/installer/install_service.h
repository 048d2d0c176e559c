#pragma once

// Root's part of the installer: it shows nothing and answers the window's requests.
// The window runs as the desktop user, so every request is read as a stranger's: it
// may choose among what root allows (a name below the prefix, a modem port), never
// name a path for root to follow.
//
// Requests (window -> root) and what root answers:
//   hello              -> welcome {prefix, defaultName, problem?}   (problem: nothing else is served)
//   check {name}       -> checked {refusal?}
//   modem {port}       -> noted {}
//   install {name}     -> started {maximum}, progress {step, file}, notice {text} ..., then
//                         finished {failurePath?, failureReason?, keptDatabase, movedAside?,
//                                   movedReason?, toolsNotRun?, storeRefusal?, cancelled?}
//   cancel             (during install) the copy stops; finished {cancelled: true}
// A request that is unknown, lacks a value, has one of the wrong type or comes in the
// wrong state is answered with refused {request, reason}; a broken frame ends the
// conversation, as does the window closing its end, which also stops a copy.
#include "setup/common/root_channel.h"
#include "setup/installer/install_actions.h"
#include "setup/installer/install_choices.h"

#include <QJsonObject>
#include <QString>

#include <optional>

namespace halvex::setup {

// Everything root's part of the installer takes from its surroundings.
struct InstallerConfig {
    InstallSources sources;
    QString prefix = kInstallationPrefix; // root's own; every installation is a folder below it
};

// Why the installation folder `name` (already a plain name) below the prefix cannot be
// used, or nullopt when it can: it is missing (root will make it), or it is a real
// folder of root's alone on the prefix's file system holding root's installation mark.
std::optional<QString> installationFolderRefusal(const QString& prefix, const QString& name);

// The installation folder `name` in the open prefix `prefixFd` (`prefix` in messages),
// made when missing (mode 0755, with the installation mark and an empty user/ folder,
// both root's), or opened as installationFolderRefusal() accepts it. Never through a
// link. Throws SetupError with the reason.
struct OpenedInstallation {
    FileHandle folder;
    bool existed = false;
};
OpenedInstallation openInstallationFolder(int prefixFd, const QString& prefix, const QString& name);

class InstallService {
public:
    explicit InstallService(InstallerConfig config);

    // Answers the window at the other end of `channel` until it closes its end or
    // breaks the channel's rules.
    void serve(Channel& channel);

private:
    void handle(const QJsonObject& request);
    void install(const QString& name);
    void send(const QJsonObject& message); // quiet: a window that went away ends the conversation
    void refuse(const QString& request, const QString& reason);
    // During a copy: whether to stop it (the window cancelled, went away or broke the
    // rules); other requests meanwhile are refused.
    bool stopRequested();

    InstallerConfig config_;
    Channel* channel_ = nullptr;
    bool greeted_ = false;
    std::optional<QString> problem_;
    bool installed_ = false;
    bool gone_ = false;
};

} // namespace halvex::setup
