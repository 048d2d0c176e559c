#pragma once

#include <QDir>
#include <QString>

namespace halvex {

// An installation is root's folder with the programs and the database in it; what is
// the desktop user's (halvex.conf and logs/) lies in its subfolder of this name, the
// user's own.
inline const QString kUserFolderName = QStringLiteral("user");

// The folder an installed program works in: the one holding its settings file
// (halvex.conf) and its logs. Started from its menu entry the working folder is that
// folder; started some other way (a file manager, a terminal elsewhere, the desktop's
// autostart) it may not be, and then the folder the program itself lies in is taken
// when it holds the settings file, else that folder's kUserFolderName subfolder when
// that one holds it. Otherwise the working folder stays, and the settings file's
// absence is reported there as before.
//
// `programPath` is the program's own file (QCoreApplication::applicationFilePath()).
QDir installationFolder(const QDir& workingFolder, const QString& programPath);

// `name` (a file of the installation's own, such as help.html) for a program working
// in `workingFolder`: there, or, when that is an installation's user/ folder without
// it, in the installation folder above when that holds it.
QString installationFilePath(const QDir& workingFolder, const QString& name);

// installationFolder() for the running program, made its working folder too, so that
// relative names (logs/, the journals) mean the same to every part of it. Call after
// the QCoreApplication exists.
QDir enterInstallationFolder();

} // namespace halvex
