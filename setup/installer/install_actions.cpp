#include "setup/installer/install_actions.h"

#include "common/inifile.h"
#include "common/settings.h"
#include "platform/registry_trust.h"

#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

const QString kUninstallKey = QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler\\unstl");

bool isSection(const QString& line) { return line.startsWith(u'[') && line.endsWith(u']'); }

// The settings text with the [Database] section's User_Name and Password replaced.
QString withCredentials(const QString& text, const DatabaseAccount& credentials) {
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

void writeSettings(const QString& path, const DatabaseAccount& credentials, const DesktopUser& user) {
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
    // The desktop user's programs read it; nobody else may.
    if (::fchown(file.handle(), user.uid, user.gid) != 0)
        throw InstallError(QStringLiteral("cannot give %1 to %2").arg(path, user.name));
    file.write(withCredentials(text, credentials).toUtf8());
    if (!file.commit()) throw InstallError(QStringLiteral("cannot write %1").arg(path));
}

// As root, a link planted where the file should be would hand its target to the server,
// and a second name of another file (a hard link) would hand over that file. A missing
// file counts as plain: it is created, never followed.
bool isPlainOrMissing(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return errno == ENOENT;
    return S_ISREG(info.st_mode) && info.st_nlink == 1;
}

// logs/ is where the desktop user's engine writes; the folder becomes that user's.
void giveLogsToUser(const QString& destinationFolder, const DesktopUser& user) {
    const int fd = ::open(QFile::encodeName(inFolder(destinationFolder, QStringLiteral("logs"))).constData(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) throw InstallError(QStringLiteral("%1/logs is not a folder").arg(destinationFolder));
    const bool given = ::fchown(fd, user.uid, user.gid) == 0 && ::fchmod(fd, 0755) == 0;
    ::close(fd);
    if (!given) throw InstallError(QStringLiteral("cannot give %1/logs to %2").arg(destinationFolder, user.name));
}

void giveToServer(const QString& databaseFile, const QString& serverUser) {
    const passwd* user = ::getpwnam(serverUser.toLocal8Bit().constData());
    if (!user) throw InstallError(QStringLiteral("there is no user %1 for the database server").arg(serverUser));
    const int fd = ::open(QFile::encodeName(databaseFile).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat info {};
    const bool given = fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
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
                              const QString& browsedFolder, const DesktopUser& user, const QString& storeFile) {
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
    folders.autostartFolder = places.autostart;
    folders.keepFolder = QFileInfo(storeFile).absolutePath();
    folders.user = user;
    return folders;
}

QString inFolder(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

void copyUninstaller(CommandRunner& runner, const QDir& installSet, const QString& keepFolder) {
    // An old entry there, a link above all, is replaced rather than written through,
    // and PATH has no say in which cp runs.
    runner.executeCommand(QStringLiteral("/bin/cp"),
                          {QStringLiteral("--remove-destination"), QStringLiteral("-t"), keepFolder, QStringLiteral("--"),
                           QStringLiteral("data/uninstaller")},
                          installSet.path());
}

void createShortcuts(const InstallFolders& f) {
    // As the desktop user, in that user's folders: root never writes through a path the
    // user controls.
    runAsUser(f.user, [&f] {
        // The start menu itself is the desktop's; a fresh account may not have it yet.
        QDir().mkpath(f.startMenu);
    QDir().mkdir(f.menuGroupFolder);
    QDir().mkdir(f.menuFolder);

    const QString planner = inFolder(f.destinationFolder, QStringLiteral("planner"));
    CreateShortCut(planner, inFolder(f.menuFolder, shortcutFileName(QStringLiteral("planner.lnk"))));
    CreateShortCut(inFolder(f.destinationFolder, QStringLiteral("dispatcher")),
                   inFolder(f.menuFolder, shortcutFileName(QStringLiteral("dispatcher.lnk"))));
    CreateShortCut(inFolder(f.keepFolder, QStringLiteral("uninstaller")),
                   inFolder(f.menuFolder, shortcutFileName(QStringLiteral("Uninstall.lnk"))));
    CreateShortCut(inFolder(f.destinationFolder, QStringLiteral("help.html")),
                   inFolder(f.menuFolder, shortcutFileName(QStringLiteral("Help File.lnk"))));

    QDir().mkdir(f.desktopFolder);
    CreateShortCut(planner, inFolder(f.desktopFolder, shortcutFileName(QStringLiteral("planner.lnk"))));

    // The engine is meant to run all the time: it starts with the user's session.
    QDir().mkpath(f.autostartFolder);
    CreateShortCut(inFolder(f.destinationFolder, QStringLiteral("dispatcher")), inFolder(f.autostartFolder, kAutostartEntry));
        return true;
    });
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

DatabaseAccount makeInstallationAccount(const QString& databaseFile, const DatabaseAccount& administrator) {
    const DatabaseAccount account = newInstallationAccount();
    createInstallationAccount(databaseFile, administrator, account);
    return account;
}

QString prepareInstalledDatabase(const QString& destinationFolder, const ServerAccess& server,
                                 const DesktopUser& user) {
    const DatabaseAccount administrator = readAdministrator(server.passwordFile);
    const QString settingsFile = inFolder(destinationFolder, kSettingsFileName);
    // Both files are checked before either is touched.
    if (!isPlainOrMissing(settingsFile)) throw InstallError(QStringLiteral("%1 is not a plain file").arg(settingsFile));
    const auto settings = IniFile::read(settingsFile);
    const QString database =
        settings ? settings->value(QStringLiteral("Database"), QStringLiteral("Database")) : QString();
    const QString databaseFile = QDir(destinationFolder).absoluteFilePath(
        database.isEmpty() ? DatabaseSettings().database : database);
    if (!isPlainOrMissing(databaseFile)) throw InstallError(QStringLiteral("%1 is not a plain file").arg(databaseFile));

    giveToServer(databaseFile, server.serverUser);
    openForPassage(destinationFolder);
    const DatabaseAccount account = server.makeAccount(databaseFile, administrator);
    // A line break would end the setting early and start another.
    if (account.user.contains(u'\n') || account.password.contains(u'\n') || account.user.contains(u'\r') ||
        account.password.contains(u'\r'))
        throw InstallError(QStringLiteral("unusable database account"));
    writeSettings(settingsFile, account, user);
    giveLogsToUser(destinationFolder, user);
    return account.user;
}

std::optional<ServiceState> queryServiceState(const QString& instsvc, const QString& workingFolder) {
    QProcess process;
    if (!workingFolder.isEmpty()) process.setWorkingDirectory(workingFolder);
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(instsvc, {QStringLiteral("status")});
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return std::nullopt;
    const QStringList words = QString::fromUtf8(process.readAllStandardOutput()).split(u' ', Qt::SkipEmptyParts);
    const QStringList trimmed = [&] {
        QStringList list;
        for (const QString& w : words) list << w.trimmed();
        return list;
    }();
    const bool enabled = trimmed.contains(QStringLiteral("enabled"));
    const bool disabled = trimmed.contains(QStringLiteral("disabled"));
    const bool running = trimmed.contains(QStringLiteral("running"));
    const bool stopped = trimmed.contains(QStringLiteral("stopped"));
    if (enabled == disabled || running == stopped) return std::nullopt;
    return ServiceState{enabled, running};
}

std::optional<QString> untrustedToolsReason(const QString& destinationFolder) {
    for (const ToolCommand& command : databaseToolCommands(destinationFolder)) {
        // A tool that is not there cannot be started, and says so itself.
        const QFileInfo tool(command.program);
        if (!tool.exists() && !tool.isSymLink()) continue;
        if (auto reason = platform::untrustedPathReason(command.program)) return reason;
    }
    return std::nullopt;
}

void writeUninstallKey(const platform::Registry& registry, const InstallFolders& f, const FinishingOutcome& outcome) {
    registry.createKey(kUninstallKey);
    const auto key = registry.createKey(kUninstallKey);
    if (!key) return;
    key->writeString(QStringLiteral("schedulerDir"), f.destinationFolder);
    // Nothing reads the two shortcut values; they have always held the profile folder.
    key->writeString(QStringLiteral("schedulerShortcut"), f.profileFolder);
    key->writeString(QStringLiteral("engineShortcut"), f.profileFolder);
    key->writeString(QStringLiteral("schedulerDesktop"), f.desktopFolder);
    key->writeString(QStringLiteral("startMenu"), f.startMenu);
    // What the removal needs beyond that: whose folders the entries are in, the
    // engine's autostart entry, the installation's database account, and whether the
    // database service was turned on by this installation.
    key->writeDword(QStringLiteral("desktopUser"), f.user.uid);
    key->writeString(QStringLiteral("autostart"), f.autostartFolder);
    key->writeString(QStringLiteral("databaseUser"), outcome.databaseUser);
    key->writeDword(QStringLiteral("serviceEnabled"), outcome.service.enabled ? 1 : 0);
    key->writeDword(QStringLiteral("serviceStarted"), outcome.service.started ? 1 : 0);
}

FinishingOutcome runFinishingSteps(CommandRunner& runner, gui::MessageBoxes& boxes, QWidget* owner,
                                   const InstallFolders& folders, const ServerAccess& server,
                                   const platform::Registry& registry) {
    FinishingOutcome outcome;
    // Tools in a folder another user could change would run as root with that user's
    // contents: they are not run at all then.
    if (auto reason = untrustedToolsReason(folders.destinationFolder)) {
        outcome.toolsNotRunReason = *reason;
    } else {
        const QString instsvc = inFolder(folders.destinationFolder, QStringLiteral("database/bin/instsvc"));
        const std::optional<ServiceState> before =
            runner.ending() ? std::nullopt : queryServiceState(instsvc, folders.browsedFolder);
        for (const ToolCommand& command : databaseToolCommands(folders.destinationFolder))
            runner.executeCommand(command.program, command.parameters, folders.browsedFolder, command.failureMessage);
        // Unknown counts as found running: the removal then leaves the service alone.
        if (before) outcome.service = {!before->enabled, !before->running};
    }
    try {
        outcome.databaseUser = prepareInstalledDatabase(folders.destinationFolder, server, folders.user);
    } catch (const InstallError& e) {
        // The box keeps the text the installation has always shown; the reason goes
        // to the log of whoever runs the installer.
        qWarning().noquote() << "installer: the installed database could not be prepared:" << e.text();
        boxes.plain(owner, QStringLiteral("error executing regsvr32"));
    }
    writeUninstallKey(registry, folders, outcome);
    return outcome;
}

} // namespace halvex::setup
