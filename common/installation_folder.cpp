#include "common/installation_folder.h"

#include "common/settings.h"

#include <QCoreApplication>
#include <QFileInfo>

namespace halvex {

QDir installationFolder(const QDir& workingFolder, const QString& programPath) {
    if (QFileInfo::exists(workingFolder.filePath(kSettingsFileName))) return workingFolder;
    if (programPath.isEmpty()) return workingFolder;
    const QDir own = QFileInfo(programPath).absoluteDir();
    if (QFileInfo::exists(own.filePath(kSettingsFileName))) return own;
    const QDir user(own.filePath(kUserFolderName));
    if (QFileInfo::exists(user.filePath(kSettingsFileName))) return user;
    return workingFolder;
}

QString installationFilePath(const QDir& workingFolder, const QString& name) {
    const QString own = workingFolder.absoluteFilePath(name);
    if (QFileInfo::exists(own) || workingFolder.dirName() != kUserFolderName) return own;
    const QString above = QFileInfo(workingFolder.absolutePath()).dir().absoluteFilePath(name);
    return QFileInfo::exists(above) ? above : own;
}

QDir enterInstallationFolder() {
    const QDir folder = installationFolder(QDir::current(), QCoreApplication::applicationFilePath());
    QDir::setCurrent(folder.absolutePath());
    return QDir(folder.absolutePath());
}

} // namespace halvex
