#pragma once

// What the installer's window may choose, and the one rule both sides judge it by:
// the window to tell the person at once, root's part again because the window runs as
// the desktop user and its requests are a stranger's.
#include "platform/registry.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace halvex::setup {

// Every installation is a folder of its own below this one, made by root for this
// product; the person only names it.
inline const QString kInstallationPrefix = QStringLiteral("/opt/Halvex");
inline const QString kDefaultInstallationName = QStringLiteral("Mirelon");
inline constexpr int kMaxInstallationName = 64;

// The file root leaves in every installation folder it made: an existing folder below
// the prefix is installed into again only when it holds this mark, root's own.
inline const QString kInstallationMark = QStringLiteral(".halvex-folder");

// Why `name` cannot name an installation folder, or nullopt when it can: one plain
// name of letters, digits, blanks, ".", "_" and "-", at most kMaxInstallationName
// characters, not "." or "..".
std::optional<QString> installationNameRefusal(const QString& name);

// The installation name in `folder` as typed on the folder page: `prefix`, "/" and a
// name that passes installationNameRefusal() (one trailing "/" allowed); nullopt for
// anything else.
std::optional<QString> installationNameIn(const QString& folder, const QString& prefix);

// What the folder page says when the folder typed is not `prefix`/<name>.
QString outsidePrefixText(const QString& prefix);

// The ports tried for a modem, in this order.
const QStringList& scanPortNames();

// Notes the port the window's scan found a modem on as CommPort in the settings key;
// false for a port that is not one of scanPortNames() (nothing is written then).
bool noteModemPort(const platform::Registry& registry, const QString& port);

} // namespace halvex::setup
