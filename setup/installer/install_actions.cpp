#include "setup/installer/install_actions.h"

#include "common/installation_folder.h"
#include "common/settings.h"
#include "platform/posix_io.h"
#include "platform/registry_trust.h"
#include "setup/common/root_folder.h"

#include <QDateTime>
#include <QDebug>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

const QString kUninstallKey = QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler\\unstl");

bool isSection(const QString& line) { return line.startsWith(u'[') && line.endsWith(u']'); }

// The settings text with the [Database] section's values that this installation
// decides (which database, on which server, as which account) replaced.
QString withDatabaseValues(const QString& text, const DatabaseAccount& credentials, const QString& databaseFile) {
    const QStringList ownLines{QStringLiteral("Database = ") + databaseFile, QStringLiteral("Server = localhost"),
                               QStringLiteral("User_Name = ") + credentials.user,
                               QStringLiteral("Password = ") + credentials.password};
    static const QStringList ownKeys{QStringLiteral("Database"), QStringLiteral("Server"), QStringLiteral("User_Name"),
                                     QStringLiteral("Password")};
    QStringList lines;
    bool inDatabase = false;
    bool written = false;
    for (const QString& line : text.split(u'\n')) {
        const QString trimmed = line.trimmed();
        if (isSection(trimmed)) {
            inDatabase = trimmed.mid(1, trimmed.size() - 2).trimmed().compare(u"Database", Qt::CaseInsensitive) == 0;
            lines << line;
            if (inDatabase && !written) {
                lines << ownLines;
                written = true;
            }
            continue;
        }
        if (inDatabase && trimmed.contains(u'=')) {
            const QString key = trimmed.section(u'=', 0, 0).trimmed();
            if (std::any_of(ownKeys.begin(), ownKeys.end(),
                            [&](const QString& own) { return key.compare(own, Qt::CaseInsensitive) == 0; }))
                continue;
        }
        lines << line;
    }
    if (!written) {
        if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
        lines << QStringLiteral("[Database]") << ownLines << QString();
    }
    return lines.join(u'\n');
}

// The text with [Engine] Region set to `region`, unless the install set's own text
// chose one already.
QString withRegion(const QString& text, const QString& region) {
    if (region.isEmpty()) return text;
    QStringList lines = text.split(u'\n');
    qsizetype engineAt = -1;
    bool inEngine = false;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString trimmed = lines[i].trimmed();
        if (isSection(trimmed)) {
            inEngine = trimmed.mid(1, trimmed.size() - 2).trimmed().compare(u"Engine", Qt::CaseInsensitive) == 0;
            if (inEngine && engineAt < 0) engineAt = i;
            continue;
        }
        if (inEngine && trimmed.section(u'=', 0, 0).trimmed().compare(u"Region", Qt::CaseInsensitive) == 0 &&
            trimmed.contains(u'='))
            return text;
    }
    const QString line = QStringLiteral("Region = ") + region;
    if (engineAt >= 0) {
        lines.insert(engineAt + 1, line);
    } else {
        if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
        lines << QStringLiteral("[Engine]") << line << QString();
    }
    return lines.join(u'\n');
}

QByteArray readAllFrom(int fd, const QString& shownAs) {
    QByteArray text;
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw InstallError(QStringLiteral("cannot read %1").arg(shownAs));
        if (n == 0) return text;
        text.append(block, n);
    }
}

// The install set's own file `name` from its folder `part` (data/ by default), read
// through folders of root's.
FileHandle openInstallSetFile(const QDir& installSet, const QString& name, const QString& part = QStringLiteral("data")) {
    const QString data = installSet.absoluteFilePath(part);
    const FileHandle folder = openRootFolder(data);
    FileHandle file = openPlainFileAt(folder.get(), QFile::encodeName(name), inFolder(data, name), O_RDONLY);
    if (auto reason = notRootsAloneReason(file.get(), inFolder(data, name))) throw InstallError(*reason);
    return file;
}

// Copies the install set's fresh database into the folder, as a file made anew.
void installFreshDatabase(int destinationFd, const QString& destinationFolder, const QDir& installSet) {
    const FileHandle source = openInstallSetFile(installSet, kDatabaseFileName);
    const QByteArray name = QFile::encodeName(kDatabaseFileName);
    FileHandle target(::openat(destinationFd, name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    const QString shown = inFolder(destinationFolder, kDatabaseFileName);
    if (!target.valid()) throw InstallError(QStringLiteral("cannot create %1").arg(shown));
    char block[65536];
    for (;;) {
        const ssize_t n = ::read(source.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw InstallError(QStringLiteral("cannot read the install set's database"));
        if (n == 0) break;
        if (!platform::writeAll(target.get(), block, static_cast<std::size_t>(n)))
            throw InstallError(QStringLiteral("cannot write %1").arg(shown));
    }
    if (::close(target.release()) != 0) throw InstallError(QStringLiteral("cannot write %1").arg(shown));
}

// Why the database file in the folder must not be handed to the server and logged in
// to as its administrator, or nullopt when it may; a missing file is no reason.
std::optional<QString> untrustedDatabaseReason(int destinationFd, const QString& shown, uid_t serverUid) {
    struct stat info {};
    if (::fstatat(destinationFd, QFile::encodeName(kDatabaseFileName).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    try {
        const FileHandle file = openPlainFileAt(destinationFd, QFile::encodeName(kDatabaseFileName), shown, O_RDONLY);
        if (::fstat(file.get(), &info) != 0) return QStringLiteral("%1 cannot be examined").arg(shown);
    } catch (const SetupError& e) {
        return e.text();
    }
    if (info.st_uid != 0 && info.st_uid != serverUid)
        return QStringLiteral("%1 belongs to another user (uid %2)").arg(shown).arg(info.st_uid);
    return std::nullopt;
}

// Renames the database out of the way, with the date in its new name; returns that name.
QString moveAside(int destinationFd, const QString& destinationFolder) {
    const QByteArray from = QFile::encodeName(kDatabaseFileName);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd"));
    for (int n = 1; n < 1000; ++n) {
        const QString name = kDatabaseFileName + QStringLiteral(".kept-") + stamp + (n > 1 ? QStringLiteral("-%1").arg(n) : QString());
        struct stat info {};
        if (::fstatat(destinationFd, QFile::encodeName(name).constData(), &info, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (::renameat(destinationFd, from.constData(), destinationFd, QFile::encodeName(name).constData()) == 0)
            return name;
        break;
    }
    throw InstallError(QStringLiteral("cannot move %1 aside").arg(inFolder(destinationFolder, kDatabaseFileName)));
}

// The database file given to the server's user, by its descriptor.
void giveToServer(int destinationFd, const QString& shown, const passwd& server) {
    const FileHandle file = openPlainFileAt(destinationFd, QFile::encodeName(kDatabaseFileName), shown, O_RDONLY);
    if (::fchown(file.get(), server.pw_uid, server.pw_gid) != 0 || ::fchmod(file.get(), 0660) != 0)
        throw InstallError(QStringLiteral("cannot give %1 to the user %2").arg(shown, QString::fromLocal8Bit(server.pw_name)));
}

// The desktop user's subfolder of the installation, made by root and given to the
// user, closed to everyone else, before anything is put in it: root never writes into
// a folder the user owns. Only root can change the installation folder, so the name
// leads to the folder made here or to one an earlier installation gave the same user.
FileHandle userFolder(int destinationFd, const QString& destinationFolder, const DesktopUser& user) {
    const QByteArray name = QFile::encodeName(kUserFolderName);
    const QString shown = inFolder(destinationFolder, kUserFolderName);
    if (::mkdirat(destinationFd, name.constData(), 0700) != 0 && errno != EEXIST)
        throw InstallError(QStringLiteral("cannot create %1").arg(shown));
    FileHandle folder(::openat(destinationFd, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!folder.valid() || ::fstat(folder.get(), &info) != 0)
        throw InstallError(QStringLiteral("%1 is not a folder").arg(shown));
    if (info.st_uid != 0 && info.st_uid != user.uid)
        throw InstallError(QStringLiteral("%1 belongs to another user (uid %2)").arg(shown).arg(info.st_uid));
    if (::fchown(folder.get(), user.uid, user.gid) != 0 || ::fchmod(folder.get(), 0700) != 0)
        throw InstallError(QStringLiteral("cannot give %1 to %2").arg(shown, user.name));
    return folder;
}

// halvex.conf and logs/ in the user's folder, written as the user: what the user's
// programs read and write is the user's, and nothing the user put there can turn a
// write of root's elsewhere.
void writeUserFiles(int userFd, const QString& userFolderShown, const QByteArray& settings, const DesktopUser& user) {
    QString failure;
    const bool written = runAsUser(user, [&] {
        try {
            replaceFileAt(userFd, QFile::encodeName(kSettingsFileName), settings, 0600, std::nullopt,
                          inFolder(userFolderShown, kSettingsFileName));
            const QString logsShown = inFolder(userFolderShown, QStringLiteral("logs"));
            if (::mkdirat(userFd, "logs", 0700) != 0 && errno != EEXIST)
                throw InstallError(QStringLiteral("cannot create %1").arg(logsShown));
            const FileHandle logs(::openat(userFd, "logs", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!logs.valid()) throw InstallError(QStringLiteral("%1 is not a folder").arg(logsShown));
            return true;
        } catch (const SetupError& e) {
            failure = e.text();
            return false;
        }
    });
    if (!written)
        throw InstallError(failure.isEmpty() ? QStringLiteral("cannot act as %1").arg(user.name) : failure);
}

} // namespace

InstallFolders installFolders(const SystemPlaces& places, const QString& destinationFolder,
                              const DesktopUser& user, const QString& storeFile,
                              const QString& actionsFolder) {
    InstallFolders folders;
    // The tools run in another folder and the entries and the uninstaller are read from
    // anywhere: only an absolute path means the same place to all of them.
    folders.destinationFolder = QDir::cleanPath(QDir::current().absoluteFilePath(destinationFolder));
    folders.tempFolder = places.temp;
    folders.profileFolder = places.userProfile;
    folders.startMenu = places.startMenu;
    folders.menuGroupFolder = SystemPlaces::menuGroup(places.startMenu);
    folders.menuFolder = inFolder(folders.menuGroupFolder, QStringLiteral("Mirelon"));
    folders.desktopFolder = places.desktop;
    folders.autostartFolder = places.autostart;
    folders.keepFolder = QFileInfo(storeFile).absolutePath();
    folders.actionsFolder = actionsFolder;
    folders.user = user;
    return folders;
}

QString regionOf(const QLocale& locale) {
    const QString code = QLocale::territoryToCode(locale.territory());
    const bool twoLetters = code.size() == 2 && std::all_of(code.begin(), code.end(), [](QChar c) {
                                return c >= u'A' && c <= u'Z';
                            });
    return twoLetters ? code : QString();
}

QString inFolder(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

void copyUninstaller(CommandRunner& runner, const QDir& installSet, const QString& keepFolder) {
    // Root's part and its window go together; a set built without the window yet
    // brings what it has.
    QStringList programs;
    for (const QString& program : {QStringLiteral("data/uninstaller"), QStringLiteral("data/uninstaller-window")})
        if (QFileInfo(installSet.filePath(program)).isFile()) programs << program;
    if (programs.isEmpty()) programs << QStringLiteral("data/uninstaller");
    // An old entry there, a link above all, is replaced rather than written through,
    // and PATH has no say in which cp runs.
    runner.executeCommand(QStringLiteral("/usr/bin/cp"),
                          QStringList{QStringLiteral("--remove-destination"), QStringLiteral("-t"), keepFolder,
                                      QStringLiteral("--")} + programs,
                          installSet.path());
}

bool writeUninstallAction(const InstallFolders& f) {
    if (f.actionsFolder.isEmpty()) return false;
    try {
        const FileHandle folder = openRootFolder(f.actionsFolder, true);
        replaceFileAt(folder.get(), QFile::encodeName(kUninstallActionFile),
                      uninstallAction(inFolder(f.keepFolder, QStringLiteral("uninstaller"))), 0644, std::nullopt,
                      inFolder(f.actionsFolder, kUninstallActionFile));
        return true;
    } catch (const SetupError& e) {
        qWarning().noquote() << "installer: the uninstall action was not written:" << e.text();
        return false;
    }
}

void createShortcuts(const InstallFolders& f) {
    // As the desktop user, in that user's folders: root never writes through a path the
    // user controls.
    runAsUser(f.user, [&f] {
        // The start menu itself is the desktop's; a fresh account may not have it yet.
        QDir().mkpath(f.startMenu);
    QDir().mkdir(f.menuGroupFolder);
    QDir().mkdir(f.menuFolder);

    // The programs work in the user's own folder, where their settings and logs are.
    const QString working = inFolder(f.destinationFolder, kUserFolderName);
    const QString planner = inFolder(f.destinationFolder, QStringLiteral("planner"));
    CreateShortCut(planner, inFolder(f.menuFolder, shortcutFileName(QStringLiteral("planner.lnk"))), {}, working);
    CreateShortCut(inFolder(f.destinationFolder, QStringLiteral("dispatcher")),
                   inFolder(f.menuFolder, shortcutFileName(QStringLiteral("dispatcher.lnk"))), {}, working);
    // The removal needs root: pkexec asks for the administrator's password and tells
    // the wizard whose installation it is (PKEXEC_UID).
    CreateShortCut(inFolder(f.keepFolder, QStringLiteral("uninstaller")),
                   inFolder(f.menuFolder, shortcutFileName(QStringLiteral("Uninstall.lnk"))), kPkexec);
    CreateShortCut(inFolder(f.destinationFolder, QStringLiteral("help.html")),
                   inFolder(f.menuFolder, shortcutFileName(QStringLiteral("Help File.lnk"))));

    QDir().mkdir(f.desktopFolder);
    CreateShortCut(planner, inFolder(f.desktopFolder, shortcutFileName(QStringLiteral("planner.lnk"))), {}, working);

    // The engine is meant to run all the time: it starts with the user's session.
    QDir().mkpath(f.autostartFolder);
    CreateShortCut(inFolder(f.destinationFolder, QStringLiteral("dispatcher")), inFolder(f.autostartFolder, kAutostartEntry),
                   {}, working);
        return true;
    });
}

std::vector<ToolCommand> databaseToolCommands(const QDir& installSet) {
    const QString bin = installSet.absoluteFilePath(QStringLiteral("data/database/bin")) + u'/';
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

PreparedDatabase prepareInstalledDatabase(int destinationFd, const QString& destinationFolder, const QDir& installSet,
                                          const ServerAccess& server, const DesktopUser& user,
                                          const QString& previousAccount, const QString& region) {
    if (destinationFd < 0) throw InstallError(QStringLiteral("the folder %1 is not open").arg(destinationFolder));
    // The settings come from the install set, which is root's; the installed file is
    // the user's, and nothing is ever taken back from it.
    const QString settingsText =
        QString::fromUtf8(readAllFrom(openInstallSetFile(installSet, kSettingsFileName, kUserFolderName).get(),
                                      kSettingsFileName));
    const DatabaseAccount administrator = readAdministrator(server.passwordFile);
    const passwd* serverAccount = ::getpwnam(server.serverUser.toLocal8Bit().constData());
    if (!serverAccount) throw InstallError(QStringLiteral("there is no user %1 for the database server").arg(server.serverUser));
    const passwd serverUser = *serverAccount;

    PreparedDatabase prepared;
    const QString databaseFile = inFolder(destinationFolder, kDatabaseFileName);
    if (auto reason = untrustedDatabaseReason(destinationFd, databaseFile, serverUser.pw_uid)) {
        prepared.movedAside = moveAside(destinationFd, destinationFolder);
        prepared.movedReason = *reason;
    }
    struct stat info {};
    if (::fstatat(destinationFd, QFile::encodeName(kDatabaseFileName).constData(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        installFreshDatabase(destinationFd, destinationFolder, installSet);
    giveToServer(destinationFd, databaseFile, serverUser);
    // The server reaches the database file through the installation folder; others
    // may pass through it.
    if (::fstat(destinationFd, &info) != 0 ||
        ((info.st_mode & S_IXOTH) == 0 && ::fchmod(destinationFd, (info.st_mode & 07777) | S_IXOTH) != 0))
        throw InstallError(QStringLiteral("cannot open the folder %1 for the database server").arg(destinationFolder));

    const DatabaseAccount account = server.makeAccount(databaseFile, administrator);
    // A line break would end the setting early and start another.
    if (account.user.contains(u'\n') || account.password.contains(u'\n') || account.user.contains(u'\r') ||
        account.password.contains(u'\r'))
        throw InstallError(QStringLiteral("unusable database account"));
    // One account per installation: once the new one is there, the one an earlier
    // installation recorded goes, so that its password no longer opens anything.
    if (isInstallationAccountName(previousAccount) && previousAccount != account.user) {
        try {
            server.dropAccount(administrator, previousAccount);
        } catch (const SetupError& e) {
            qWarning().noquote() << "installer: the earlier database account was not dropped:" << e.text();
        }
    }
    // The desktop user's programs read it; nobody else may.
    const FileHandle own = userFolder(destinationFd, destinationFolder, user);
    writeUserFiles(own.get(), inFolder(destinationFolder, kUserFolderName),
                   withRegion(withDatabaseValues(settingsText, account, databaseFile), region).toUtf8(), user);
    prepared.databaseUser = account.user;
    return prepared;
}

std::optional<ServiceState> queryServiceState(CommandRunner& runner, const QString& instsvc,
                                              const QString& workingFolder) {
    QByteArray output;
    if (runner.executeCommand(instsvc, {QStringLiteral("status")}, workingFolder, {}, &output) != 0) return std::nullopt;
    const QStringList words = QString::fromUtf8(output).simplified().split(u' ', Qt::SkipEmptyParts);
    const bool enabled = words.contains(QStringLiteral("enabled"));
    const bool disabled = words.contains(QStringLiteral("disabled"));
    const bool running = words.contains(QStringLiteral("running"));
    const bool stopped = words.contains(QStringLiteral("stopped"));
    if (enabled == disabled || running == stopped) return std::nullopt;
    return ServiceState{enabled, running};
}

std::optional<QString> storeProblem(const QString& storeFile) {
    const QString folder = QFileInfo(storeFile).absolutePath();
    // A fresh machine has no folder yet: root makes it, its own and closed to writers,
    // where every folder above is root's alone. Otherwise the check below says why not.
    try {
        openRootFolder(folder, true);
    } catch (const SetupError&) {
    }
    if (const auto reason = platform::untrustedStoreReason(storeFile))
        return QStringLiteral("The settings store %1 cannot be trusted: %2. Make it and its folder root's own and "
                              "writable by root only, then run the setup again. Nothing was changed.")
            .arg(storeFile, *reason);
    return std::nullopt;
}

std::optional<QString> installSetProblem(const QDir& installSet) {
    if (auto reason = rootFolderRefusal(installSet.absoluteFilePath(QStringLiteral("data"))))
        return QStringLiteral("The install set in %1 cannot be trusted: %2. Root copies programs from it into a folder "
                              "of root's, so it must lie in folders that only root can change: copy it to such a "
                              "place first (for example sudo cp -a %1 /usr/local/lib/halvex-installset) and run the "
                              "installer from there, or install the Debian package halvex-scheduler and start "
                              "\"Halvex Setup\". Nothing was changed.")
            .arg(installSet.absolutePath(), *reason);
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

FinishingOutcome runFinishingSteps(CommandRunner& runner, const Notice& notice,
                                   const InstallFolders& folders, const QDir& installSet, const ServerAccess& server,
                                   const platform::Registry& registry, bool copied) {
    FinishingOutcome outcome;
    // What the record says of an earlier installation counts only for this same
    // folder: another folder's account and service belong to that installation.
    // The store is opened anew for every value: it is checked before it is used.
    std::optional<platform::RegistryKey> earlier;
    if (!platform::untrustedStoreReason(registry.filePath())) {
        if (auto key = registry.openKey(kUninstallKey);
            key && QDir::cleanPath(key->readString(QStringLiteral("schedulerDir")).value_or(QString())) ==
                       folders.destinationFolder)
            earlier = std::move(key);
    }
    const QString previousAccount =
        earlier ? earlier->readString(QStringLiteral("databaseUser")).value_or(QString()) : QString();

    if (copied) {
        // Each tool is checked as it is run; one that is missing or that another user
        // could have changed is not run, and says so.
        auto noteRefusal = [&] {
            if (outcome.toolsNotRunReason.isEmpty()) outcome.toolsNotRunReason = runner.lastRefusal();
        };
        // The tools are the install set's, which root has checked, never the copies in
        // the destination; they run in a folder nobody else controls.
        const QString instsvc = installSet.absoluteFilePath(QStringLiteral("data/database/bin/instsvc"));
        const std::optional<ServiceState> before =
            runner.ending() ? std::nullopt : queryServiceState(runner, instsvc, kToolFolder);
        noteRefusal();
        for (const ToolCommand& command : databaseToolCommands(installSet)) {
            runner.executeCommand(command.program, command.parameters, kToolFolder, command.failureMessage);
            noteRefusal();
        }
        // Unknown counts as found running: the removal then leaves the service alone.
        if (before) outcome.service = {!before->enabled, !before->running};

        try {
            const PreparedDatabase prepared = prepareInstalledDatabase(
                folders.destinationFd, folders.destinationFolder, installSet, server, folders.user, previousAccount,
                folders.region);
            outcome.databaseUser = prepared.databaseUser;
            outcome.movedAside = prepared.movedAside;
            outcome.movedReason = prepared.movedReason;
        } catch (const InstallError& e) {
            // The notice keeps the text the installation has always shown; the reason
            // goes to the log of whoever runs the installer.
            qWarning().noquote() << "installer: the installed database could not be prepared:" << e.text();
            if (notice) notice(QStringLiteral("error executing regsvr32"));
        }
    } else if (earlier) {
        // Nothing runs on a half-made copy. The record still lets the removal take
        // away what the copy made, and keeps what the earlier installation into this
        // folder left for it to undo.
        outcome.databaseUser = previousAccount;
        outcome.service = {earlier->readDword(QStringLiteral("serviceEnabled")).value_or(0) != 0,
                           earlier->readDword(QStringLiteral("serviceStarted")).value_or(0) != 0};
    }
    if (const auto refusal = platform::untrustedStoreReason(registry.filePath()))
        outcome.storeRefusal = *refusal;
    else
        writeUninstallKey(registry, folders, outcome);
    return outcome;
}

} // namespace halvex::setup
