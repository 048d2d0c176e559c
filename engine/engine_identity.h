#pragma once

#include <QByteArray>
#include <QString>
#include <QSysInfo>

namespace halvex::engine {

// This installation's engine name among the engines sharing a database: the
// machine's host name and a random part, made at the first start and kept in the
// file `path`, so that after a restart the engine knows its own claims. The file
// also holds a digest of the machine's identity: an installation that finds itself
// on another machine (copied with a cloned image) makes a name of its own, since two
// engines must never share one. A file that cannot be read or written is a
// SettingsError naming it.
QString engineIdentity(const QString& path, const QByteArray& machine = QSysInfo::machineUniqueId());

} // namespace halvex::engine
