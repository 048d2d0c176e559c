#pragma once

#include "gui/message_boxes.h"
#include "platform/registry.h"
#include "setup/common/execute_command.h"
#include "setup/common/system_places.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <stdexcept>
#include <vector>

namespace halvex::setup {

// The folders an installation puts things in, worked out when "Install" is pressed
// and kept for the finishing steps.
struct InstallFolders {
    QString destinationFolder; // as typed on the folder page, made absolute and clean
    QString browsedFolder;     // the last folder picked with Browse; empty if never used
    QString tempFolder;
    QString profileFolder;
    QString startMenu;
    QString menuGroupFolder;   // the maker's group in the start menu
    QString menuFolder;        // the product's folder inside that group
    QString desktopFolder;
};

InstallFolders installFolders(const SystemPlaces& places, const QString& destinationFolder,
                              const QString& browsedFolder);

// `name` inside `folder`, with one "/" between them however the folder was typed.
QString inFolder(const QString& folder, const QString& name);

// The removal program goes to the temporary folder, where the "Uninstall" entry points:
// it cannot remove the installation folder while running from inside it.
void copyUninstaller(CommandRunner& runner, const QDir& installSet, const QString& tempFolder);

// The start-menu entries (planner, dispatcher, Uninstall, Help File) and planner on
// the desktop. Failures are not reported: the installation works without them.
void createShortcuts(const InstallFolders& folders);

struct ToolCommand {
    QString program;
    QStringList parameters;
    QString failureMessage; // shown when the program cannot be started
};

// The database server's tools from the installed database/bin, in the order they run:
// registration, service, start, client library.
std::vector<ToolCommand> databaseToolCommands(const QString& destinationFolder);

// Where the database server keeps its administrator's password, and the system user
// the server runs as (it opens the database file).
struct ServerAccess {
    QString passwordFile = QStringLiteral("/etc/firebird/3.0/SYSDBA.password");
    QString serverUser = QStringLiteral("firebird");
};

class InstallError : public std::runtime_error {
public:
    explicit InstallError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

// What the installed programs need before they can open their database: the server's
// credentials in the installed halvex.conf (readable by its owner only), the database
// file given to the server's user, and the installation folder open for that user to
// pass through. The credentials are taken from the server's own password file, so
// no password is ever part of the install set. Throws InstallError.
void prepareInstalledDatabase(const QString& destinationFolder, const ServerAccess& server);

// The uninstall sub-key the removal wizard reads. A store that cannot be written is
// passed over in silence.
void writeUninstallKey(const platform::Registry& registry, const InstallFolders& folders);

// The steps after the copy: the database tools, the database's access, the uninstall
// sub-key. Each command is waited for unless the program is ending.
void runFinishingSteps(CommandRunner& runner, gui::MessageBoxes& boxes, QWidget* owner,
                       const InstallFolders& folders, const ServerAccess& server,
                       const platform::Registry& registry);

} // namespace halvex::setup
