/*
 * Loads the installation's settings from an INI file and opens the database they describe.
 * `loadSettings` reads the file through one checked descriptor, lays its values over the defaults
 * and insists on a password. `connectionParams` then turns the database part into connection
 * parameters, and `openDatabase` connects with them. Both the settings and the database path are
 * resolved against the folder the caller passes. Unusable settings and a failed connection alike
 * reach the caller as `SettingsError`, with a text meant for the user.
 */
#include "common/settings.h"

#include "common/inifile.h"

#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex {

namespace {

// Opens the file without following a link and checks it on the open descriptor, so
// it cannot be swapped between the check and the read: a plain file of the user
// running the program, with no access for group or others. It holds the password
// and decides which database and port the program uses.
IniFile readSettingsFile(const QString& path) {
    // O_NOFOLLOW makes the open fail with ELOOP when the last part of the path is a link, which
    // gets its own message below. O_CLOEXEC keeps the descriptor out of programs started later,
    // and O_NOCTTY stops a terminal device from becoming the controlling terminal.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT)
            throw SettingsError(QStringLiteral("The settings file %1 does not exist. Create it with a [Database] "
                                               "section that names the database and its password.")
                                    .arg(path));
        if (errno == ELOOP)
            throw SettingsError(QStringLiteral("The settings file %1 is a symbolic link; it is read only as a plain "
                                               "file. Put the file itself in its place.")
                                    .arg(path));
        throw SettingsError(QStringLiteral("The settings file %1 cannot be read: %2")
                                .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    }
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // A directory can be opened read-only without error, so it is turned away here and not by the
    // open.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw SettingsError(QStringLiteral("The settings file %1 is not a plain file.").arg(path));
    if (info.st_uid != ::geteuid())
        throw SettingsError(QStringLiteral("The settings file %1 belongs to another user; it must belong to the user "
                                           "running the program. Give it to that user: chown $(id -un) %1")
                                .arg(path));
    // Any group or other bit is enough to refuse: mode 0600 passes, 0640 does not.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        throw SettingsError(QStringLiteral("The settings file %1 can be used by other users. Make it readable by its "
                                           "owner only: chmod 600 %1")
                                .arg(path));
    QByteArray content;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            // A signal interrupted the read before any data came; nothing is lost, so it is tried
            // again.
            if (errno == EINTR) continue;
            throw SettingsError(QStringLiteral("The settings file %1 cannot be read: %2")
                                    .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
        }
        content.append(buffer, n);
        // The limit is 1 MiB, tested after each block, so memory use stays bounded even if the
        // file grows while it is read.
        if (content.size() > (1 << 20))
            throw SettingsError(QStringLiteral("The settings file %1 is too large to be a settings file.").arg(path));
    }
    return IniFile::parse(QString::fromUtf8(content));
}

const QString kDatabase = QStringLiteral("Database");

// An empty value counts as a missing one, so a line such as "Server=" keeps the fallback and
// cannot blank it.
QString setting(const IniFile& ini, const char* key, const QString& fallback) {
    const QString v = ini.value(kDatabase, QString::fromLatin1(key));
    return v.isEmpty() ? fallback : v;
}

} // namespace

// Each database field passes its present value as the fallback, so the defaults set in
// `DatabaseSettings` survive wherever the file is silent. Throws `SettingsError` if the file
// cannot be used, the dialect is not 3 or no password is found.
InstallationSettings loadSettings(const QDir& folder, const QProcessEnvironment& environment) {
    InstallationSettings result;
    result.filePath = folder.absoluteFilePath(kSettingsFileName);
    const std::optional<IniFile> ini = readSettingsFile(result.filePath);

    DatabaseSettings& db = result.database;
    db.database = setting(*ini, "Database", db.database);
    db.server = setting(*ini, "Server", db.server);
    db.userName = setting(*ini, "User_Name", db.userName);
    db.roleName = setting(*ini, "RoleName", db.roleName);
    db.charSet = setting(*ini, "ServerCharSet", db.charSet);
    const QString dialect = setting(*ini, "SQLDialect", QStringLiteral("3"));
    db.password = ini->value(kDatabase, QStringLiteral("Password"));

    // The comparison is on text, so "03" is refused too. A missing entry counts as "3".
    if (dialect != QStringLiteral("3"))
        throw SettingsError(QStringLiteral("SQLDialect in [Database] of %1 is %2; the database uses dialect 3.")
                                .arg(result.filePath, dialect));
    // The file's password wins; the environment is asked when the entry is missing or empty.
    if (db.password.isEmpty()) db.password = environment.value(QStringLiteral("ISC_PASSWORD"));
    if (db.password.isEmpty())
        throw SettingsError(QStringLiteral("No database password: set Password in the [Database] section of %1 "
                                           "(or ISC_PASSWORD in the environment).")
                                .arg(result.filePath));

    result.file = *ini;
    result.console.supportUrl = ini->value(QStringLiteral("Console"), QStringLiteral("SupportUrl")).trimmed();
    result.phoneRegion = ini->value(QStringLiteral("Engine"), QStringLiteral("Region")).trimmed().toUpper();
    const QString serial = QStringLiteral("SerialPorts");
    // Port names are entered in upper case, so "com3" in the file must be looked up as "COM3"; the
    // device keeps its spelling.
    for (const QString& port : ini->keys(serial)) result.serialPorts.insert(port.toUpper(), ini->value(serial, port));
    return result;
}

db::ConnectionParams connectionParams(const DatabaseSettings& settings, const QDir& folder) {
    db::ConnectionParams params;
    // A relative path is taken from `folder`, an absolute one stays as it is. With folder
    // "/opt/app", server "host" and database "data/../x.fdb" the result is "host:/opt/app/x.fdb";
    // without a server it is the bare path.
    const QString path = QDir::cleanPath(folder.absoluteFilePath(settings.database));
    params.database = settings.server.isEmpty() ? path : settings.server + u':' + path;
    params.user = settings.userName;
    params.password = settings.password;
    params.role = settings.roleName;
    params.charset = settings.charSet;
    return params;
}

std::unique_ptr<db::Connection> openDatabase(const InstallationSettings& settings, const QDir& folder) {
    // Built outside the try block so that the error text can name the full database path that was
    // attempted, along with the settings file it came from.
    const db::ConnectionParams params = connectionParams(settings.database, folder);
    try {
        return std::make_unique<db::Connection>(params);
    } catch (const db::DbError& e) {
        throw SettingsError(QStringLiteral("Cannot open the database %1 (settings in %2): %3")
                                .arg(params.database, settings.filePath, e.text()));
    }
}

} // namespace halvex
