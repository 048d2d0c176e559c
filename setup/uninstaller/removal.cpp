#include "setup/uninstaller/removal.h"

#include "platform/registry_trust.h"
#include "setup/common/database_account.h"
#include "setup/common/desktop_user.h"
#include "setup/common/system_places.h"
#include "setup/common/tree_removal.h"
#include "setup/installer/installation_record.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <algorithm>

#include <pwd.h>

namespace halvex::uninstaller {

namespace {

// Every spelling under which `path` reaches a folder: the lexical one, resolved
// against the current folder as the commands resolve it, and the real one behind
// symbolic links and "..".
QStringList spellings(const QString& path) {
    QStringList forms{QDir::cleanPath(QDir::current().absoluteFilePath(path))};
    const QString real = QFileInfo(path).canonicalFilePath();
    if (!real.isEmpty()) forms << real;
    return forms;
}

bool holdsInstallation(const QString& folder) {
    return QFileInfo(folder + QStringLiteral("/database/bin")).isDir()
           && (QFileInfo::exists(folder + QStringLiteral("/planner"))
               || QFileInfo::exists(folder + QStringLiteral("/dispatcher")));
}

bool isFolder(const QString& path) { return QFileInfo(path).isDir(); }

QString inFolder(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

// The engine's entry in the desktop's autostart, as the installer names it.
const QString kAutostartEntryName = QStringLiteral("Halvex dispatcher.desktop");

QString unableLine(const QString& folder) { return QStringLiteral("unable to delete folder '%1'").arg(folder); }

} // namespace

std::optional<QString> refusalReason(const QString& folder, RecordedFolder kind, const QString& home) {
    if (folder.isEmpty()) return QStringLiteral("missing or empty");

    const QStringList forms = spellings(folder);
    const QStringList homeForms = home.isEmpty() ? QStringList() : spellings(home);
    auto any = [&forms](auto&& test) { return std::any_of(forms.begin(), forms.end(), test); };
    if (any([](const QString& f) { return f == QStringLiteral("/"); })) return QStringLiteral("the root folder");
    if (any([&](const QString& f) { return homeForms.contains(f); })) return QStringLiteral("the home folder");
    if (any([](const QString& f) { return f.lastIndexOf(u'/') == 0; }))
        return QStringLiteral("a top-level system folder");

    if (kind == RecordedFolder::Installation && !holdsInstallation(folder))
        return QStringLiteral("no installation there (database/bin with planner or dispatcher)");
    return std::nullopt;
}

QStringList knownInstallSetFiles() {
    // Files first, then the folders they were in, deepest first; a folder goes only
    // once it is empty, so whatever else was put there stays with it.
    return {QStringLiteral("planner"),         QStringLiteral("dispatcher"),
            QStringLiteral("uninstaller"),     QStringLiteral("uninstaller-window"),
            QStringLiteral("help.html"),
            QStringLiteral("Quillbase.DB"),    QStringLiteral("halvex.conf"),
            QStringLiteral("database/bin/instreg"), QStringLiteral("database/bin/instsvc"),
            QStringLiteral("database/bin/instclient"), QStringLiteral("database/bin/"),
            QStringLiteral("database/"),       QStringLiteral("logs/")};
}

RemovalOptions systemRemovalOptions(QString home, QString passwordFile) {
    RemovalOptions options;
    options.home = std::move(home);
    options.attachments = [passwordFile]() -> std::optional<int> {
        try {
            return setup::serverAttachmentCount(setup::readAdministrator(passwordFile));
        } catch (const setup::SetupError&) {
            return std::nullopt;
        }
    };
    options.dropAccount = [passwordFile](const QString& user) {
        setup::dropInstallationAccount(setup::readAdministrator(passwordFile), user);
    };
    options.removeTree = setup::removeTreeIn;
    options.actionsFolder = setup::kPolkitActions;
    return options;
}

std::optional<QString> storeProblem(const platform::Registry& registry) {
    if (const auto reason = platform::untrustedStoreReason(registry.filePath()))
        return QStringLiteral("The settings store %1 cannot be trusted: %2. Make it and its folder root's own and "
                              "writable by root only, then run the removal again. Nothing was changed.")
            .arg(registry.filePath(), *reason);
    return std::nullopt;
}

Removal::Removal(platform::Registry registry, setup::CommandRunner& runner, RemovalOptions options)
    : registry_(std::move(registry)), runner_(runner), options_(std::move(options)) {
    if (!options_.removeTree) options_.removeTree = setup::removeTreeIn;
}

bool Removal::deleteInstalled(const QString& folder, QStringList& details, bool& allGone) {
    allGone = false;
    // The record is kept in root's own folder beside the store; one about another
    // folder (a later installation elsewhere) says nothing about this one.
    const QString recordFolder = QFileInfo(registry_.filePath()).absolutePath();
    setup::RecordReading reading = setup::readInstallationRecord(recordFolder);
    if (reading.state == setup::RecordReading::State::Read && !reading.record.place.isEmpty() &&
        QDir::cleanPath(reading.record.place) != QDir::cleanPath(folder))
        reading.state = setup::RecordReading::State::Missing;
    switch (reading.state) {
    case setup::RecordReading::State::Missing: {
        // An installation made before the installer left its record: what an install
        // set holds, nothing else; the folder may have held other things before.
        for (const QString& known : knownInstallSetFiles()) {
            if (known.endsWith(u'/'))
                setup::removeEmptyFolderIn(QFileInfo(folder + u'/' + known.chopped(1)).absolutePath(),
                                           QFileInfo(known.chopped(1)).fileName());
            else
                setup::removeFileIn(QFileInfo(folder + u'/' + known).absolutePath(), QFileInfo(known).fileName());
        }
        return true;
    }
    case setup::RecordReading::State::Damaged:
        // Without knowing what the installation created, the folder may hold what was
        // there before it: nothing of it is deleted.
        details << QStringLiteral("refused schedulerDir '%1': its installation record (%2) cannot be read")
                       .arg(folder, setup::kInstallationRecordName);
        return false;
    case setup::RecordReading::State::Read:
        break;
    }
    bool whole = true;
    bool deleted = true;
    for (const QString& entry : reading.record.entries) {
        // A name that leaves the folder would delete what the installation never made.
        if (!setup::isEntryName(entry)) {
            details << QStringLiteral("skipped '%1' in the installation record of '%2': not a name inside the folder")
                           .arg(entry, folder);
            whole = false;
            continue;
        }
        deleted = options_.removeTree(folder, entry) && deleted;
    }
    if (deleted) setup::removeFileIn(recordFolder, setup::kInstallationRecordName);
    // A folder that still holds anything stays, whoever put it there.
    if (reading.record.folderCreated && !ending())
        setup::removeEmptyFolderIn(QFileInfo(folder).absolutePath(), QFileInfo(folder).fileName());
    allGone = whole && std::none_of(reading.record.entries.begin(), reading.record.entries.end(),
                                    [&](const QString& entry) { return QFileInfo::exists(inFolder(folder, entry)); });
    return whole;
}

RemovalReport Removal::run(const std::function<void(int row)>& rowDone) {
    RemovalReport report;
    if (!registry_.keyExists(kMakerKey)) {
        report.outcome = RemovalReport::Outcome::NotInstalled;
        return report;
    }
    const std::optional<platform::RegistryKey> unstl = registry_.openKey(kUninstallKey);
    if (!unstl) {
        report.outcome = RemovalReport::Outcome::NoUninstallKey;
        return report;
    }

    bool refused = false;
    // Each value is read when its step comes, as the installer may share the store.
    auto recorded = [&](const QString& name, RecordedFolder kind) -> std::optional<QString> {
        const QString value = unstl->readString(name).value_or(QString());
        const std::optional<QString> reason = refusalReason(value, kind, options_.home);
        if (!reason) return value;
        refused = true;
        const QString line = QStringLiteral("refused %1 '%2': %3").arg(name, value, *reason);
        if (!report.details.contains(line)) report.details << line;
        return std::nullopt;
    };
    auto note = [&](const QString& line) {
        if (!report.details.contains(line)) report.details << line;
    };

    std::optional<QString> schedulerDir = recorded(QStringLiteral("schedulerDir"), RecordedFolder::Installation);
    // Each tool is checked as it is run (root's alone, all the way up) and that same
    // open file is what runs; one that is missing or fails the checks is named.
    auto tool = [&](const QString& name, const QStringList& parameters) {
        if (!schedulerDir) return;
        runner_.executeCommand(*schedulerDir + QStringLiteral("/database/bin/") + name, parameters);
        if (!runner_.lastRefusal().isEmpty())
            note(QStringLiteral("the database tool %1 was not run: %2").arg(name, runner_.lastRefusal()));
    };

    // The server is shared: it is stopped or taken off the start-up only when this
    // installation turned it on and no database at all is in use at this moment.
    const bool started = unstl->readDword(QStringLiteral("serviceStarted")).value_or(0) != 0;
    const bool enabled = unstl->readDword(QStringLiteral("serviceEnabled")).value_or(0) != 0;
    bool idle = false;
    if (started || enabled) {
        const std::optional<int> attached = options_.attachments ? options_.attachments() : std::nullopt;
        idle = attached && *attached == 0;
        if (!idle) note(QStringLiteral("the database service was left running: it is in use or its use cannot be told"));
    }
    const bool stop = started && idle;
    const bool disable = enabled && idle;

    if (stop) tool(QStringLiteral("instsvc"), {QStringLiteral("stop")});
    rowDone(1);
    if (stop && disable)
        tool(QStringLiteral("instsvc"), {QStringLiteral("remove")});
    else if (disable)
        tool(QStringLiteral("instsvc"), {QStringLiteral("disable")});
    rowDone(2);
    tool(QStringLiteral("instreg"), {QStringLiteral("remove")});
    rowDone(3);
    tool(QStringLiteral("instclient"), {QStringLiteral("remove"), QStringLiteral("g")});
    // The installation's own account goes with its client side, from the server's own
    // security database: no database file is logged in to for it.
    const QString databaseUser = unstl->readString(QStringLiteral("databaseUser")).value_or(QString());
    if (schedulerDir && !databaseUser.isEmpty() && options_.dropAccount) {
        try {
            options_.dropAccount(databaseUser);
        } catch (const std::exception& e) {
            refused = true;
            note(QString::fromStdString(e.what()));
        }
    }
    rowDone(4);

    // The entries are in the desktop user's folders and are deleted as that user.
    setup::DesktopUser user = setup::findDesktopUser(QProcessEnvironment());
    if (const auto uid = unstl->readDword(QStringLiteral("desktopUser"))) {
        if (const passwd* account = ::getpwuid(*uid))
            user = {account->pw_uid, account->pw_gid, QString::fromLocal8Bit(account->pw_name),
                    QFile::decodeName(account->pw_dir)};
    }
    const QString entry = setup::shortcutFileName(QStringLiteral("planner.lnk"));
    if (const auto desktop = recorded(QStringLiteral("schedulerDesktop"), RecordedFolder::Place))
        setup::runAsUser(user, [&] { return setup::removeFileIn(*desktop, entry); });
    const QString autostart = unstl->readString(QStringLiteral("autostart")).value_or(QString());
    if (!autostart.isEmpty() && !refusalReason(autostart, RecordedFolder::Place, options_.home))
        setup::runAsUser(user, [&] { return setup::removeFileIn(autostart, kAutostartEntryName); });
    rowDone(5);

    if (const auto startMenu = recorded(QStringLiteral("startMenu"), RecordedFolder::Place)) {
        // Only the product's own folder; the maker's group goes only when nothing else is in it.
        const QString group = setup::SystemPlaces::menuGroup(*startMenu);
        setup::runAsUser(user, [&] {
            setup::removeTreeIn(group, QStringLiteral("Mirelon"));
            return setup::removeEmptyFolderIn(*startMenu, QFileInfo(group).fileName());
        });
    }
    // The "Uninstall" entry's action goes with the entry.
    if (!options_.actionsFolder.isEmpty()) setup::removeFileIn(options_.actionsFolder, setup::kUninstallActionFile);
    rowDone(6);

    bool installationGone = false;
    schedulerDir = recorded(QStringLiteral("schedulerDir"), RecordedFolder::Installation);
    if (schedulerDir && !deleteInstalled(*schedulerDir, report.details, installationGone)) refused = true;
    rowDone(7);

    // A store that cannot be written leaves the key, silently; one that is no longer
    // root's alone is not touched at all.
    if (const auto reason = platform::untrustedStoreReason(registry_.filePath())) {
        refused = true;
        note(QStringLiteral("the settings store was left as it is: %1").arg(*reason));
    } else {
        registry_.deleteKey(kMakerKey);
    }
    rowDone(8);

    if (schedulerDir && isFolder(*schedulerDir) && isFolder(*schedulerDir + QStringLiteral("/database/bin"))) {
        report.completion = RemovalReport::Completion::SomeRemain;
        report.details << unableLine(*schedulerDir) << unableLine(*schedulerDir + QStringLiteral("/database/bin"));
        if (isFolder(*schedulerDir + QStringLiteral("/database/intl")))
            report.details << unableLine(*schedulerDir + QStringLiteral("/database/intl"));
    } else if (refused) {
        report.completion = RemovalReport::Completion::SomeRemain;
    } else if (schedulerDir && (!isFolder(*schedulerDir) || installationGone)) {
        // A folder that was there before the installation stays, and that is a
        // complete removal too.
        report.completion = RemovalReport::Completion::Completed;
    }
    return report;
}

} // namespace halvex::uninstaller
