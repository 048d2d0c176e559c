#pragma once

#include "platform/registry.h"
#include "setup/common/execute_command.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace halvex::uninstaller {

// The maker's key, deleted whole at the end, and the sub-key where the installer
// recorded what it put where.
inline const QString kMakerKey = QStringLiteral("\\SOFTWARE\\Halvex");
inline const QString kUninstallKey = QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler\\unstl");

// The removal window shows one row, with its tick, per step of the work.
inline constexpr int kRowCount = 8;

struct RemovalReport {
    enum class Outcome {
        NotInstalled,   // no maker's key: nothing was touched
        NoUninstallKey, // the maker's key without the uninstall sub-key: nothing was touched
        Finished,       // every step of the work ran
    };
    enum class Completion {
        None,       // the installation folder is still there, but not its database/bin
        SomeRemain, // something was left behind; the details say what
        Completed,  // the installation folder is gone
    };

    Outcome outcome = Outcome::Finished;
    Completion completion = Completion::None;
    QStringList details; // the lines of the details window
};

// How much a recorded folder must prove before anything below it is deleted.
enum class RecordedFolder {
    Installation, // the installation folder, deleted whole
    Place,        // the desktop or the start menu: one entry of ours is deleted in it
};

// Why a folder recorded by the installer must not be the base of a deletion, or
// nullopt when it may be. Refused are: an empty value, the root folder, the home
// folder and any folder directly under the root, in whatever spelling (relative,
// "..", symbolic links). An installation folder must also carry the marks of one:
// a database/bin folder and at least one of the programs planner and dispatcher.
std::optional<QString> refusalReason(const QString& folder, RecordedFolder kind, const QString& home);

// What the removal takes from its surroundings besides the store and the commands.
struct RemovalOptions {
    QString home; // the home folder no deletion may be based on
    // Attachments to any database of the server right now; nullopt when unknown.
    std::function<std::optional<int>()> attachments;
    // Drops the installation's database account from the server's security database;
    // no database file is opened for it.
    std::function<void(const QString& user)> dropAccount;
    // Deletes `name` in `folder` (a file, or a folder with all in it), following no
    // link; true when it is gone. Tests put a stand-in here.
    std::function<bool(const QString& folder, const QString& name)> removeTree;
    // polkit's actions, where the installation put the "Uninstall" entry's action; empty: none.
    QString actionsFolder{};
};

// The real surroundings: the server's administrator from its password file.
RemovalOptions systemRemovalOptions(QString home,
                                    QString passwordFile = QStringLiteral("/etc/firebird/3.0/SYSDBA.password"));

// Why the wizard must not work with this store, as the text to show, or nullopt. The
// removal asks again before each step that reads or writes it.
std::optional<QString> storeProblem(const platform::Registry& registry);

// Undoes an installation: stops the database service when the installation started it
// and nothing else uses it, drops the installation's database account, deletes the
// desktop user's entries as that user, what the installation created in its folder
// (as its record says; the folder only when it was created too) and the maker's
// registry key, in that order, and reports what is left. Commands go through `runner`;
// every deletion follows no link.
class Removal {
public:
    Removal(platform::Registry registry, setup::CommandRunner& runner, RemovalOptions options);

    // Runs the work list; `rowDone` is called with rows 1 to 8 as each step ends.
    RemovalReport run(const std::function<void(int row)>& rowDone);

    // Why this removal must not start at all (its store is not root's alone), or nullopt.
    std::optional<QString> storeProblem() const { return uninstaller::storeProblem(registry_); }

    // Stops every wait: the rest of the work is started without being waited for.
    void requestEnd() { runner_.requestEnd(); }
    bool ending() const { return runner_.ending(); }

private:
    // Deletes what the installation created in `folder`, as its record names it, and
    // the folder itself when the installation made it and nothing else is left in
    // it; without a record, only what an install set is known to hold. False when
    // something was passed over (an unreadable record, a name that leaves the folder);
    // `details` says what. `allGone` tells whether everything the record names has
    // gone, folder kept or not.
    bool deleteInstalled(const QString& folder, QStringList& details, bool& allGone);

    platform::Registry registry_;
    setup::CommandRunner& runner_;
    RemovalOptions options_;
};

// What an install set's data/ holds, top level first: deleted where there is no record.
QStringList knownInstallSetFiles();

} // namespace halvex::uninstaller
