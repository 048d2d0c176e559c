#include "setup/installer/install_actions.h"

#include "common/inifile.h"
#include "common/settings.h"

#include <QDebug>
#include <QFile>
#include <QSaveFile>

#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

const QString kUninstallKey = QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler\\unstl");

struct Credentials {
    QString user;
    QString password;
};

QString unquoted(const QString& value) {
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

// The package's file is shell syntax: ISC_USER=... and ISC_PASSWORD="..." lines.
Credentials serverCredentials(const QString& passwordFile) {
    const auto file = IniFile::read(passwordFile);
    if (!file) throw InstallError(QStringLiteral("cannot read %1").arg(passwordFile));
    Credentials credentials;
    credentials.user = unquoted(file->value(QString(), QStringLiteral("ISC_USER"), QStringLiteral("SYSDBA")));
    credentials.password = unquoted(file->value(QString(), QStringLiteral("ISC_PASSWORD")));
    if (credentials.password.isEmpty()) throw InstallError(QStringLiteral("no ISC_PASSWORD in %1").arg(passwordFile));
    // A line break would end the setting early and start another.
    if (credentials.password.contains(u'\n') || credentials.password.contains(u'\r') ||
        credentials.user.contains(u'\n') || credentials.user.contains(u'\r'))
        throw InstallError(QStringLiteral("unusable credentials in %1").arg(passwordFile));
    return credentials;
}

bool isSection(const QString& line) { return line.startsWith(u'[') && line.endsWith(u']'); }

// The settings text with the [Database] section's User_Name and Password replaced.
QString withCredentials(const QString& text, const Credentials& credentials) {
    const QStringList credentialLines{QStringLiteral("User_Name = ") + credentials.user,
                                      QStringLiteral("Password = ") + credentials.password};
    QStringList lines;
    bool inDatabase = false;
    bool written = false;
    for (const QString& line : text.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (isSection(trimmed)) {
            inDatabase = trimmed.mid(1, trimmed.size() - 2).trimmed().compare(u"Database", Qt::CaseInsensitive) == 0;
            lines << line;
            if (inDatabase && !written) {
                lines << credentialLines;
                written = true;
            }
            continue;
        }
        if (inDatabase) {
            const QString key = trimmed.section(u'=', 0, 0).trimmed();
            if (trimmed.contains(u'=') && (key.compare(u"User_Name", Qt::CaseInsensitive) == 0 ||
                                           key.compare(u"Password", Qt::CaseInsensitive) == 0))
                continue;
        }
        lines << line;
    }
    if (!written) {
        if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
        lines << QStringLiteral("[Database]") << credentialLines << QString();
    }
    return lines.join(u'\n');
}

void writeSettings(const QString& path, const Credentials& credentials) {
    QFile current(path);
    QString text;
    if (current.exists()) {
        if (!current.open(QIODevice::ReadOnly)) throw InstallError(QStringLiteral("cannot read %1").arg(path));
        text = QString::fromUtf8(current.readAll());
        current.close();
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) throw InstallError(QStringLiteral("cannot write %1").arg(path));
    // Closed to others before the password goes in; the programs refuse the file otherwise.
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        throw InstallError(QStringLiteral("cannot protect %1").arg(path));
    file.write(withCredentials(text, credentials).toUtf8());
    if (!file.commit()) throw InstallError(QStringLiteral("cannot write %1").arg(path));
}

// As root, a link planted where the file should be would hand its target to the server.
// A missing file counts as plain: it is created, never followed.
bool isPlainOrMissing(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return errno == ENOENT;
    return S_ISREG(info.st_mode);
}

void giveToServer(const QString& databaseFile, const QString& serverUser) {
    const passwd* user = ::getpwnam(serverUser.toLocal8Bit().constData());
    if (!user) throw InstallError(QStringLiteral("there is no user %1 for the database server").arg(serverUser));
    const int fd = ::open(QFile::encodeName(databaseFile).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    const bool given = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
                       ::fchown(fd, user->pw_uid, user->pw_gid) == 0 && ::fchmod(fd, 0660) == 0;
    if (fd >= 0) ::close(fd);
    if (!given) throw InstallError(QStringLiteral("cannot give %1 to the user %2").arg(databaseFile, serverUser));
}

// The server reaches the database file through the installation folder; others may
// pass through it but not list it.
void openForPassage(const QString& folder) {
    const QByteArray path = QFile::encodeName(folder);
    struct stat info {};
    if (::stat(path.constData(), &info) != 0)
        throw InstallError(QStringLiteral("the folder %1 does not exist").arg(folder));
    if ((info.st_mode & S_IXOTH) == 0 && ::chmod(path.constData(), (info.st_mode & 07777) | S_IXOTH) != 0)
        throw InstallError(QStringLiteral("cannot open the folder %1 for the database server").arg(folder));
}

} // namespace

InstallFolders installFolders(const SystemPlaces& places, const QString& destinationFolder,
                              const QString& browsedFolder) {
    InstallFolders folders;
    // The tools run in another folder and the entries and the uninstaller are read from
    // anywhere: only an absolute path means the same place to all of them.
    folders.destinationFolder = QDir::cleanPath(QDir::current().absoluteFilePath(destinationFolder));
    folders.browsedFolder = browsedFolder;
    folders.tempFolder = places.temp;
    folders.profileFolder = places.userProfile;
    folders.startMenu = places.startMenu;
    folders.menuGroupFolder = SystemPlaces::menuGroup(places.startMenu);
    folders.menuFolder = inFolder(folders.menuGroupFolder, QStringLiteral("Mirelon"));
    folders.desktopFolder = places.desktop;
    return folders;
}

QString inFolder(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

void copyUninstaller(CommandRunner& runner, const QDir& installSet, const QString& tempFolder) {
    // Run as root into a folder others write to: an old entry there, a link above all,
    // is replaced rather than written through, and PATH has no say in which cp runs.
    runner.executeCommand(QStringLiteral("/bin/cp"),
                          {QStringLiteral("--remove-destination"), QStringLiteral("-t"), tempFolder, QStringLiteral("--"),
                           QStringLiteral("data/uninstaller")},
                          installSet.path());
}

void createShortcuts(const InstallFolders& f) {
    // The start menu itself is the desktop's; a fresh account may not have it yet.
    QDir().mkpath(f.startMenu);
    QDir().mkdir(f.menuGroupFolder);
    QDir().mkdir(f.menuFolder);

    const QString planner = inFolder(f.destinationFolder, QStringLiteral("planner"));
    CreateShortCut(planner, inFolder(f.menuFolder, shortcutFileName(QStringLiteral("planner.lnk"))));
    CreateShortCut(inFolder(f.destinationFolder, QStringLiteral("dispatcher")),
                   inFolder(f.menuFolder, shortcutFileName(QStringLiteral("dispatcher.lnk"))));
    CreateShortCut(inFolder(f.tempFolder, QStringLiteral("uninstaller")),
                   inFolder(f.menuFolder, shortcutFileName(QStringLiteral("Uninstall.lnk"))));
    CreateShortCut(inFolder(f.destinationFolder, QStringLiteral("help.html")),
                   inFolder(f.menuFolder, shortcutFileName(QStringLiteral("Help File.lnk"))));

    QDir().mkdir(f.desktopFolder);
    CreateShortCut(planner, inFolder(f.desktopFolder, shortcutFileName(QStringLiteral("planner.lnk"))));
}

std::vector<ToolCommand> databaseToolCommands(const QString& destinationFolder) {
    const QString bin = inFolder(destinationFolder, QStringLiteral("database/bin/"));
    return {
        {bin + QStringLiteral("instreg"), {QStringLiteral("install")}, QStringLiteral("Database install failed")},
        {bin + QStringLiteral("instsvc"), {QStringLiteral("install")}, QStringLiteral("Database service install failed")},
        {bin + QStringLiteral("instsvc"), {QStringLiteral("start")}, QStringLiteral("Database start failed")},
        {bin + QStringLiteral("instclient"),
         {QStringLiteral("i"), QStringLiteral("-f"), QStringLiteral("g")},
         QStringLiteral("Errors had occured, please re-install into the same directory to solve")},
    };
}

void prepareInstalledDatabase(const QString& destinationFolder, const ServerAccess& server) {
    const Credentials credentials = serverCredentials(server.passwordFile);
    const QString settingsFile = inFolder(destinationFolder, kSettingsFileName);
    // Both files are checked before either is touched.
    if (!isPlainOrMissing(settingsFile)) throw InstallError(QStringLiteral("%1 is not a plain file").arg(settingsFile));
    const auto settings = IniFile::read(settingsFile);
    const QString database =
        settings ? settings->value(QStringLiteral("Database"), QStringLiteral("Database")) : QString();
    const QString databaseFile = QDir(destinationFolder).absoluteFilePath(
        database.isEmpty() ? DatabaseSettings().database : database);
    if (!isPlainOrMissing(databaseFile)) throw InstallError(QStringLiteral("%1 is not a plain file").arg(databaseFile));

    writeSettings(settingsFile, credentials);
    giveToServer(databaseFile, server.serverUser);
    openForPassage(destinationFolder);
}

void writeUninstallKey(const platform::Registry& registry, const InstallFolders& f) {
    registry.createKey(kUninstallKey);
    const auto key = registry.createKey(kUninstallKey);
    if (!key) return;
    key->writeString(QStringLiteral("schedulerDir"), f.destinationFolder);
    // Nothing reads the two shortcut values; they have always held the profile folder.
    key->writeString(QStringLiteral("schedulerShortcut"), f.profileFolder);
    key->writeString(QStringLiteral("engineShortcut"), f.profileFolder);
    key->writeString(QStringLiteral("schedulerDesktop"), f.desktopFolder);
    key->writeString(QStringLiteral("startMenu"), f.startMenu);
}

void runFinishingSteps(CommandRunner& runner, gui::MessageBoxes& boxes, QWidget* owner,
                       const InstallFolders& folders, const ServerAccess& server,
                       const platform::Registry& registry) {
    for (const ToolCommand& command : databaseToolCommands(folders.destinationFolder))
        runner.executeCommand(command.program, command.parameters, folders.browsedFolder, command.failureMessage);
    try {
        prepareInstalledDatabase(folders.destinationFolder, server);
    } catch (const InstallError& e) {
        // The box keeps the text the installation has always shown; the reason goes
        // to the log of whoever runs the installer.
        qWarning().noquote() << "installer: the installed database could not be prepared:" << e.text();
        boxes.plain(owner, QStringLiteral("error executing regsvr32"));
    }
    writeUninstallKey(registry, folders);
}

} // namespace halvex::setup
