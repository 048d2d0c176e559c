#pragma once

#include "platform/registry.h"
#include "setup/common/database_account.h"
#include "setup/common/desktop_user.h"
#include "setup/common/execute_command.h"
#include "setup/common/system_places.h"

#include <QDir>
#include <QLocale>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace halvex::setup {

// The folders an installation puts things in, worked out when "Install" is pressed
// and kept for the finishing steps.
struct InstallFolders {
    QString destinationFolder; // the installation folder, <prefix>/<name>, absolute and clean
    QString tempFolder;
    QString profileFolder;
    QString startMenu;
    QString menuGroupFolder;   // the maker's group in the start menu
    QString menuFolder;        // the product's folder inside that group
    QString desktopFolder;
    QString autostartFolder;   // the desktop's autostart, where the engine starts with the session
    QString keepFolder;        // root's own folder beside the settings store: the uninstaller lives there
    DesktopUser user;          // whose installation it is
    int destinationFd = -1;    // the installation folder, opened once; every step works relative to it
    QString actionsFolder;     // polkit's actions, where the "Uninstall" entry's action goes; empty: none
    QString region;            // [Engine] Region of the settings written; empty: none written
};

// The region national phone numbers are read in: the locale's territory as the two
// capital letters of ISO 3166, or empty when the locale names none (the C locale).
QString regionOf(const QLocale& locale);

InstallFolders installFolders(const SystemPlaces& places, const QString& destinationFolder,
                              const DesktopUser& user = findDesktopUser(),
                              const QString& storeFile = platform::Registry::defaultFilePath(),
                              const QString& actionsFolder = {});


// `name` inside `folder`, with one "/" between them however the folder was typed.
QString inFolder(const QString& folder, const QString& name);

// The removal program, root's part and its window (uninstaller, uninstaller-window;
// what of them the set holds), goes to root's own folder beside the settings store,
// where the "Uninstall" entry points: only root can change what runs there as root,
// and it does not run from inside the folder it deletes.
void copyUninstaller(CommandRunner& runner, const QDir& installSet, const QString& keepFolder);

// The polkit action that lets the "Uninstall" entry start the removal wizard through
// pkexec, written by root into the actions folder (root's alone); false when it could
// not be written.
bool writeUninstallAction(const InstallFolders& folders);

// The start-menu entries (planner, dispatcher, Uninstall through pkexec, Help File),
// planner on the desktop and the engine in the desktop's autostart, all written as
// the desktop user into that user's folders; the programs' working folder is the
// installation's user/ subfolder. Failures are not reported: the installation works
// without them.
void createShortcuts(const InstallFolders& folders);

// The name of the engine's entry in the autostart folder.
inline const QString kAutostartEntry = QStringLiteral("Halvex dispatcher.desktop");

struct ToolCommand {
    QString program;
    QStringList parameters;
    QString failureMessage; // shown when the program cannot be started
};

// The database server's tools from the install set's data/database/bin, in the order
// they run: registration, service, start, client library.
std::vector<ToolCommand> databaseToolCommands(const QDir& installSet);

// The working folder of every database tool the installer runs.
inline const QString kToolFolder = QStringLiteral("/");

// Creates the installation's own database account on the installed database, as the
// server's administrator, and returns it.
using AccountMaker = std::function<DatabaseAccount(const QString& databaseFile, const DatabaseAccount& administrator)>;
DatabaseAccount makeInstallationAccount(const QString& databaseFile, const DatabaseAccount& administrator);

// Drops an account an earlier installation made.
using AccountDropper = std::function<void(const DatabaseAccount& administrator, const QString& user)>;

// Where the database server keeps its administrator's password, the system user the
// server runs as (it opens the database file), how the installation's account is
// made and an earlier one dropped, and the environment the database tools get.
struct ServerAccess {
    QString passwordFile = QStringLiteral("/etc/firebird/3.0/SYSDBA.password");
    QString serverUser = QStringLiteral("firebird");
    AccountMaker makeAccount = makeInstallationAccount;
    AccountDropper dropAccount = dropInstallationAccount;
    QStringList toolEnvironment = fixedEnvironment();
};

using InstallError = SetupError;

// The database file of every installation: always this name in the installation folder.
inline const QString kDatabaseFileName = QStringLiteral("Quillbase.DB");

// What preparing the installed database did.
struct PreparedDatabase {
    QString databaseUser; // the installation's account
    QString movedAside;   // the name an earlier database was kept under; empty when it was used
    QString movedReason;  // why it was not used
};

// What the installed programs need before they can open their database, all of it
// relative to the open installation folder `destinationFd` (`destinationFolder` in
// messages): the database file Quillbase.DB, checked (a plain file with one name,
// root's or the server's) and given to the server's user. One that fails the checks
// is moved aside, kept under its name with the date, and a fresh one from the install
// set takes its place. Then the folder open for the server to pass through, an
// account of the installation's own with the rights the programs need (and then the
// account an earlier installation recorded, `previousAccount`, dropped), and the
// user's subfolder user/ (kUserFolderName), the desktop user's, mode 0700, holding
// halvex.conf (from the install set's user/halvex.conf with this installation's
// database values, the database named by its full path, and [Engine] Region =
// `region` when the set names none; never read back from the destination; mode 0600)
// and logs/ (0700), both written as the user. The administrator's password stays
// with the server. Throws InstallError.
PreparedDatabase prepareInstalledDatabase(int destinationFd, const QString& destinationFolder, const QDir& installSet,
                                          const ServerAccess& server, const DesktopUser& user,
                                          const QString& previousAccount = {}, const QString& region = {});

// Whether the installation turned the database service on, so that the removal
// leaves a service it found running as it was.
struct ServiceChanges {
    bool enabled = false; // it was not set to start with the system before
    bool started = false; // it was not running before
};

// What "instsvc status" says, or nullopt when it cannot be told (then the
// installation claims nothing).
struct ServiceState {
    bool enabled = false;
    bool running = false;
};
std::optional<ServiceState> queryServiceState(CommandRunner& runner, const QString& instsvc,
                                              const QString& workingFolder);

// Why the install set must not be copied by root, as the text to show, or nullopt
// when it may: its folder and every folder above it are root's alone.
std::optional<QString> installSetProblem(const QDir& installSet);

// Why the settings store must not be used by the wizards, as the text to show, or
// nullopt when it may. A missing folder whose parent is root's is made first.
std::optional<QString> storeProblem(const QString& storeFile);

// What the finishing steps did, for the uninstall sub-key and the finish text.
struct FinishingOutcome {
    ServiceChanges service;
    QString databaseUser;      // the installation's account; empty when none was made
    QString toolsNotRunReason; // why a database tool was not run; empty when they all ran
    QString movedAside;        // where an earlier database that failed the checks was kept
    QString movedReason;
    QString storeRefusal;      // why the uninstall sub-key was not written
};

// The uninstall sub-key the removal wizard reads. A store that cannot be written is
// passed over in silence.
void writeUninstallKey(const platform::Registry& registry, const InstallFolders& folders,
                       const FinishingOutcome& outcome = {});

// The steps after the copy: the database tools, the database's access (an account
// recorded for this same folder replaced), the uninstall sub-key. Each command is
// waited for unless the program is ending. When the copy did not finish (`copied`
// false) only the sub-key is written, so that the removal can take away what was made.
// What the person must be told goes to `notice`.
FinishingOutcome runFinishingSteps(CommandRunner& runner, const Notice& notice,
                                   const InstallFolders& folders, const QDir& installSet, const ServerAccess& server,
                                   const platform::Registry& registry, bool copied = true);

// Where root's part finds the install set and puts the installation.
struct InstallSources {
    QDir installSet;              // holds the installer and the product's data/ tree
    SystemPlaces places;
    platform::Registry registry;
    ServerAccess server;
    DesktopUser user = findDesktopUser(); // whose installation it is
    QString actionsFolder{};              // polkit's actions (kPolkitActions); empty: no action is written
    QString region = regionOf(QLocale::system()); // [Engine] Region of the installation's settings
};

} // namespace halvex::setup
