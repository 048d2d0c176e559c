#include "common/settings.h"

#include "common/inifile.h"

#include <QFileInfo>

#include <sys/stat.h>

namespace halvex {

namespace {

bool readableByOthers(const QString& path) {
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0) return false;
    return (info.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

const QString kDatabase = QStringLiteral("Database");

QString setting(const IniFile& ini, const char* key, const QString& fallback) {
    const QString v = ini.value(kDatabase, QString::fromLatin1(key));
    return v.isEmpty() ? fallback : v;
}

} // namespace

InstallationSettings loadSettings(const QDir& folder, const QProcessEnvironment& environment) {
    InstallationSettings result;
    result.filePath = folder.absoluteFilePath(kSettingsFileName);
    const QFileInfo file(result.filePath);
    if (!file.exists())
        throw SettingsError(QStringLiteral("The settings file %1 does not exist. Create it with a [Database] "
                                           "section that names the database and its password.")
                                .arg(result.filePath));
    const std::optional<IniFile> ini = IniFile::read(result.filePath);
    if (!ini) throw SettingsError(QStringLiteral("The settings file %1 cannot be read.").arg(result.filePath));

    DatabaseSettings& db = result.database;
    db.database = setting(*ini, "Database", db.database);
    db.server = setting(*ini, "Server", db.server);
    db.userName = setting(*ini, "User_Name", db.userName);
    db.roleName = setting(*ini, "RoleName", db.roleName);
    db.charSet = setting(*ini, "ServerCharSet", db.charSet);
    const QString dialect = setting(*ini, "SQLDialect", QStringLiteral("3"));
    const bool filePassword = ini->contains(kDatabase, QStringLiteral("Password"));
    db.password = ini->value(kDatabase, QStringLiteral("Password"));

    if (dialect != QStringLiteral("3"))
        throw SettingsError(QStringLiteral("SQLDialect in [Database] of %1 is %2; the database uses dialect 3.")
                                .arg(result.filePath, dialect));
    if (filePassword && readableByOthers(result.filePath))
        throw SettingsError(QStringLiteral("The settings file %1 holds the database password but other users can "
                                           "read it. Make it readable by its owner only: chmod 600 %1")
                                .arg(result.filePath));
    if (db.password.isEmpty()) db.password = environment.value(QStringLiteral("ISC_PASSWORD"));
    if (db.password.isEmpty())
        throw SettingsError(QStringLiteral("No database password: set Password in the [Database] section of %1 "
                                           "(or ISC_PASSWORD in the environment).")
                                .arg(result.filePath));

    result.file = *ini;
    result.console.supportUrl = ini->value(QStringLiteral("Console"), QStringLiteral("SupportUrl")).trimmed();
    const QString serial = QStringLiteral("SerialPorts");
    for (const QString& port : ini->keys(serial)) result.serialPorts.insert(port.toUpper(), ini->value(serial, port));
    return result;
}

db::ConnectionParams connectionParams(const DatabaseSettings& settings, const QDir& folder) {
    db::ConnectionParams params;
    const QString path = QDir::cleanPath(folder.absoluteFilePath(settings.database));
    params.database = settings.server.isEmpty() ? path : settings.server + u':' + path;
    params.user = settings.userName;
    params.password = settings.password;
    params.role = settings.roleName;
    params.charset = settings.charSet;
    return params;
}

std::unique_ptr<db::Connection> openDatabase(const InstallationSettings& settings, const QDir& folder) {
    const db::ConnectionParams params = connectionParams(settings.database, folder);
    try {
        return std::make_unique<db::Connection>(params);
    } catch (const db::DbError& e) {
        throw SettingsError(QStringLiteral("Cannot open the database %1 (settings in %2): %3")
                                .arg(params.database, settings.filePath, e.text()));
    }
}

} // namespace halvex
