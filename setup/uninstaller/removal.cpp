#include "setup/uninstaller/removal.h"

#include "setup/common/system_places.h"
#include "setup/installer/installation_record.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <unistd.h>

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

Removal::Removal(platform::Registry registry, setup::CommandRunner& runner, QString home, QString removeProgram)
    : registry_(std::move(registry)), runner_(runner), home_(std::move(home)),
      removeProgram_(std::move(removeProgram)) {}

void Removal::deleteFile(const QString& file) {
    runner_.executeCommand(removeProgram_, {QStringLiteral("-f"), QStringLiteral("--"), file});
}

void Removal::deleteFolder(const QString& folder) {
    runner_.executeCommand(removeProgram_, {QStringLiteral("-rf"), QStringLiteral("--"), folder});
}

bool Removal::deleteInstalled(const QString& folder, QStringList& details, bool& allGone) {
    allGone = false;
    const setup::RecordReading reading = setup::readInstallationRecord(folder);
    switch (reading.state) {
    case setup::RecordReading::State::Missing:
        // An installation made before the installer left its record: the folder goes
        // whole, as it always did, behind the refusals it has passed.
        deleteFolder(folder);
        return true;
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
    for (const QString& entry : reading.record.entries) {
        // A name that leaves the folder would have rm delete what the installation never made.
        if (!setup::isEntryName(entry)) {
            details << QStringLiteral("skipped '%1' in the installation record of '%2': not a name inside the folder")
                           .arg(entry, folder);
            whole = false;
            continue;
        }
        deleteFolder(inFolder(folder, entry));
    }
    deleteFile(inFolder(folder, setup::kInstallationRecordName));
    // rmdir leaves a folder that still holds anything, whoever put it there. When the
    // program is ending the deletions above were not waited for and may not be done
    // yet, so the folder is left as it is rather than removed or not by chance.
    if (reading.record.folderCreated && !ending()) ::rmdir(QFile::encodeName(folder).constData());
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
        const std::optional<QString> reason = refusalReason(value, kind, home_);
        if (!reason) return value;
        refused = true;
        const QString line = QStringLiteral("refused %1 '%2': %3").arg(name, value, *reason);
        if (!report.details.contains(line)) report.details << line;
        return std::nullopt;
    };

    std::optional<QString> schedulerDir = recorded(QStringLiteral("schedulerDir"), RecordedFolder::Installation);
    // A refused folder's tools are not the installation's own, so they are not started either.
    auto tool = [&](const QString& name, const QStringList& parameters) {
        if (schedulerDir) runner_.executeCommand(*schedulerDir + QStringLiteral("/database/bin/") + name, parameters);
    };

    tool(QStringLiteral("instsvc"), {QStringLiteral("stop")});
    rowDone(1);
    tool(QStringLiteral("instsvc"), {QStringLiteral("remove")});
    rowDone(2);
    tool(QStringLiteral("instreg"), {QStringLiteral("remove")});
    rowDone(3);
    tool(QStringLiteral("instclient"), {QStringLiteral("remove"), QStringLiteral("g")});
    rowDone(4);

    if (const auto desktop = recorded(QStringLiteral("schedulerDesktop"), RecordedFolder::Place))
        deleteFile(*desktop + u'/' + setup::shortcutFileName(QStringLiteral("planner.lnk")));
    rowDone(5);

    if (const auto startMenu = recorded(QStringLiteral("startMenu"), RecordedFolder::Place))
        deleteFolder(setup::SystemPlaces::menuGroup(*startMenu));
    rowDone(6);

    bool installationGone = false;
    schedulerDir = recorded(QStringLiteral("schedulerDir"), RecordedFolder::Installation);
    if (schedulerDir) {
        if (!deleteInstalled(*schedulerDir, report.details, installationGone)) refused = true;
        // Catches the server's folder when the first deletion stopped early.
        deleteFolder(*schedulerDir + QStringLiteral("/database/bin"));
    }
    rowDone(7);

    registry_.deleteKey(kMakerKey); // a store that cannot be written leaves the key, silently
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
