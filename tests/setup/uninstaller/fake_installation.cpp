/*
 * Builds a complete pretend installation in a temporary folder for the uninstaller's tests:
 * program tree, record, shortcuts, registry store and neighbours that must survive. The
 * constructor lays everything out in order and points HOME and HALVEX_REGISTRY at it. The database
 * tools are shell stubs that append their calls to one log, and the callbacks from options() write
 * to the same log, so calls() gives one sequence over both. Tests compare files() and
 * registryContents() before and after a removal, with without() and outsideMakersKey() working out
 * what should be left.
 */
#include "tests/setup/uninstaller/fake_installation.h"

#include "setup/common/tree_removal.h"
#include "setup/installer/installation_record.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

namespace halvex::uninstaller::test {

namespace {

// Throws, so it works in the constructor and in functions that return a value, where a fatal test
// assertion cannot be used. A half-built installation thus never reaches a test.
void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("fake installation: ") + what);
}

// The shell lines that append "name [arg] [arg]..." to the record of calls.
QString recording(const QString& name, const QString& callsFile) {
    // A call of instsvc with stop and "a b" adds the line "instsvc [stop] [a b]", so the brackets
    // show where each argument begins and ends. The %1 and %2 are filled in here, while %s is left
    // for the shell's printf. Both inserted texts stand in single quotes and so may not contain
    // one.
    return QStringLiteral("{ printf '%s' '%1'; for a in \"$@\"; do printf ' [%s]' \"$a\"; done; printf '\\n'; } >> '%2'\n")
        .arg(name, callsFile);
}

// Walks the key and everything below it. A typical line is "\SOFTWARE\Other | Keep = 1". Strings
// are put in quotes, so the text "1" and the number 1 look different. A value that reads as
// neither is listed with nothing after the equals sign, and a key that cannot be opened adds no
// line.
void listKey(const platform::Registry& registry, const QString& path, QStringList& lines) {
    const auto key = registry.openKey(path);
    if (!key) return;
    for (const QString& name : key->valueNames()) {
        QString value;
        if (const auto text = key->readString(name))
            value = QStringLiteral("\"%1\"").arg(*text);
        else if (const auto number = key->readDword(name))
            value = QString::number(*number);
        lines << QStringLiteral("%1 | %2 = %3").arg(path, name, value);
    }
    // A key without values gets a line with its path alone; otherwise an empty key left behind by
    // a removal would not show up.
    if (key->valueNames().isEmpty()) lines << path;
    for (const QString& sub : key->subKeyNames()) listKey(registry, path + u'\\' + sub, lines);
}

} // namespace

// The order matters: HOME and the places come first, then the log the stubs write to, then the
// tree and its record, then shortcuts and registry. The two environment variables are set for the
// whole process, so a later installation redirects them to itself.
FakeInstallation::FakeInstallation(InstallationOptions options) {
    require(dir_.isValid(), "no temporary folder");
    // The stubs quote paths below the root in single quotes.
    require(!root().contains(u'\''), "temporary folder with a quote");

    // Given both to the process and to the environment the places are worked out from, so that
    // code reading HOME directly ends up in the same folder.
    home_ = root() + QStringLiteral("/home");
    qputenv("HOME", QFile::encodeName(home_));
    QProcessEnvironment env;
    env.insert(QStringLiteral("HOME"), home_);
    places_ = setup::SystemPlaces::fromEnvironment(env);

    callsFile_ = root() + QStringLiteral("/calls.log");
    // Created empty, because calls() requires the file to open even when no tool has run yet.
    writeFile(callsFile_, QByteArray());

    // The installed tree, as copied from the install set's "data".
    schedulerDir_ = root() + QStringLiteral("/opt/Halvex \"Mirelon\"; touch PWNED $(touch PWNED) `touch PWNED` 'v1.0'");
    // These must be in place before the survey below is made. One of them, help.html, is also
    // among the installed files and is overwritten further down, which gives a name that belongs
    // to both sides. Projects becomes a folder with a file in it.
    if (options.intoExistingFolder) {
        for (const QString& entry : foreignEntries())
            writeFile(schedulerDir_ + u'/' + entry + (entry == u"Projects" ? QStringLiteral("/plan.txt") : QString()),
                      "theirs");
    }
    // The record is kept beside the registry store, in root's own folder.
    const QString recordFolder = root() + QStringLiteral("/var");
    require(QDir().mkpath(recordFolder), "no record folder");
    // Made while the destination holds at most the foreign entries. The record is later taken from
    // this same object, after the tree has been written, so moving this line below the loop would
    // change what it finds.
    const setup::DestinationSurvey survey(schedulerDir_, recordFolder);
    // Only names and places matter here. The folders logs and database appear because writeFile
    // creates the parents of each path.
    for (const char* file : {"planner", "dispatcher", "uninstaller", "uninstaller-window", "help.html", "Quillbase.DB",
                             "logs/202401.log", "database/lib/libfbclient.so", "database/intl/fbintl.conf",
                             "database/firebird.conf"})
        writeFile(schedulerDir_ + u'/' + QString::fromLatin1(file));
    const QString bin = schedulerDir_ + QStringLiteral("/database/bin/");
    writeFile(bin + QStringLiteral("fbguard"));
    // Only the path is fixed here; the fifo itself appears if a test calls holdServiceStop. The
    // stubs look for it each time they run, so they need not be written again.
    holdFifo_ = root() + QStringLiteral("/hold");
    for (const char* tool : {"instsvc", "instreg", "instclient"}) {
        const QString name = QString::fromLatin1(tool);
        // Recording comes first in the script, so a call is in the log even while the tool is held
        // or when it ends with an error.
        QString body = recording(name, callsFile_);
        // With the fifo present, a tool called with stop waits in read until release() sends a
        // line. Any other first argument, or no fifo, goes straight on.
        body += QStringLiteral("if [ \"$1\" = stop ] && [ -p '%1' ]; then read line < '%1'; fi\n").arg(holdFifo_);
        // The same code for all three tools, so a test makes them all fail by choosing one that is
        // not zero.
        body += QStringLiteral("exit %1\n").arg(options.toolExitCode);
        writeScript(bin + name, body);
    }

    // The tree was laid out in place, so its own names are what the copy brought.
    const setup::InstallationRecord record = survey.recordAfterCopy(schedulerDir_);
    // Stored in the folder of the registry store, outside the program tree, so it is still there
    // when the tree has been removed.
    require(setup::writeInstallationRecord(recordFolder, record), "record not written");
    installedEntries_ = record.entries;
    hasRecord_ = true;

    // The action that lets the "Uninstall" entry start the removal through pkexec.
    writeFile(actionFile(), setup::uninstallAction(recordFolder + QStringLiteral("/uninstaller")));

    // The copy of the uninstaller in the temporary folder, which the "Uninstall" shortcut starts.
    writeFile(root() + QStringLiteral("/tmp/uninstaller"));

    // The shortcuts, created as the installer creates them.
    const QString menuFolder = menuGroup() + QStringLiteral("/Mirelon/");
    require(QDir().mkpath(menuFolder) && QDir().mkpath(places_.desktop), "no shortcut folders");
    const QString target = schedulerDir_ + QStringLiteral("/planner");
    // The chain stops at the first shortcut that fails. The planner gets two, in the menu and on
    // the desktop, and "Uninstall" points to the copy in the temporary folder, not into the tree.
    require(setup::CreateShortCut(target, menuFolder + setup::shortcutFileName(QStringLiteral("planner.lnk"))) &&
                setup::CreateShortCut(schedulerDir_ + QStringLiteral("/dispatcher"),
                                      menuFolder + setup::shortcutFileName(QStringLiteral("dispatcher.lnk"))) &&
                setup::CreateShortCut(root() + QStringLiteral("/tmp/uninstaller"),
                                      menuFolder + setup::shortcutFileName(QStringLiteral("Uninstall.lnk"))) &&
                setup::CreateShortCut(schedulerDir_ + QStringLiteral("/help.html"),
                                      menuFolder + setup::shortcutFileName(QStringLiteral("Help File.lnk"))) &&
                setup::CreateShortCut(target, desktopShortcut()),
            "shortcuts not written");

    // What is not the installation's.
    sibling_ = root() + QStringLiteral("/opt/Halvex Other");
    // The neighbours have names close to the installation's own: a folder that also begins with
    // "/opt/Halvex ", a .bak beside the desktop shortcut, a HalvexOther menu folder. A removal
    // that matches by the beginning of a name would take them along.
    writeFile(sibling_ + QStringLiteral("/planner"));
    writeFile(sibling_ + QStringLiteral("/notes.txt"));
    writeFile(places_.desktop + QStringLiteral("/other.desktop"));
    writeFile(places_.desktop + QStringLiteral("/planner.desktop.bak"));
    writeFile(places_.startMenu + QStringLiteral("/other.desktop"));
    writeFile(places_.startMenu + QStringLiteral("/HalvexOther/tool.desktop"));
    writeFile(home_ + QStringLiteral("/Halvex/keep.txt"));

    // The registry: the uninstall sub-key with the five values the installer writes,
    // the other settings under the maker's key, and keys of others.
    const QString writable = root() + QStringLiteral("/var/registry.json");
    // Filled under this name first; the file is moved at the end if the options ask for another.
    const platform::Registry store(writable);
    const auto unstl = store.createKey(QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler\\unstl"));
    require(unstl && unstl->writeString(QStringLiteral("schedulerDir"), schedulerDir_) &&
                unstl->writeString(QStringLiteral("schedulerShortcut"), places_.userProfile) &&
                unstl->writeString(QStringLiteral("engineShortcut"), places_.userProfile) &&
                unstl->writeString(QStringLiteral("schedulerDesktop"), places_.desktop) &&
                unstl->writeString(QStringLiteral("startMenu"), places_.startMenu) &&
                unstl->writeString(QStringLiteral("databaseUser"), QStringLiteral("HALVEX_FAKEUSER1")) &&
                unstl->writeDword(QStringLiteral("serviceEnabled"), 1) &&
                unstl->writeDword(QStringLiteral("serviceStarted"), 1),
            "uninstall sub-key not written");
    // Opened, not created: it exists already as the parent of the sub-key made above.
    const auto settings = store.openKey(QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler"));
    require(settings && settings->writeDword(QStringLiteral("window.Tmain.left"), 10) &&
                settings->writeString(QStringLiteral("CommPort"), QStringLiteral("COM3")),
            "settings not written");
    // Three distances from the product: another product under the maker's key, a key that only
    // shares the first letters of the maker's name, and an unrelated one. The last two are what
    // outsideMakersKey keeps.
    require(store.createKey(QStringLiteral("\\SOFTWARE\\Halvex\\Other Product"))
                    ->writeString(QStringLiteral("Path"), QStringLiteral("/opt/other")) &&
                store.createKey(QStringLiteral("\\SOFTWARE\\HalvexTools"))
                    ->writeString(QStringLiteral("Keep"), QStringLiteral("yes")) &&
                store.createKey(QStringLiteral("\\SOFTWARE\\Other"))->writeDword(QStringLiteral("Keep"), 1),
            "other keys not written");
    registryPath_ = root() + QStringLiteral("/var/") + options.registryFileName;
    // Moved only after the last write, and skipped if the names are equal, since QFile::rename
    // does not replace an existing file.
    if (registryPath_ != writable) require(QFile::rename(writable, registryPath_), "registry not moved");
    qputenv("HALVEX_REGISTRY", QFile::encodeName(registryPath_));
}

// Goes through the same file name function as the constructor, so the path matches the shortcut
// that was written there.
QString FakeInstallation::desktopShortcut() const {
    return places_.desktop + u'/' + setup::shortcutFileName(QStringLiteral("planner.lnk"));
}

QString FakeInstallation::recordFile() const {
    return root() + QStringLiteral("/var/") + setup::kInstallationRecordName;
}

// Chosen to be awkward: a name with quotes, one the installation also uses, a hidden file and a
// folder.
QStringList FakeInstallation::foreignEntries() {
    return {QStringLiteral("notes \"mine\".txt"), QStringLiteral("help.html"), QStringLiteral(".hidden"),
            QStringLiteral("Projects")};
}

// The text goes in as it is, so the caller supplies the line ends. A short write counts as a
// failure.
void FakeInstallation::appendToRecord(const QByteArray& lines) const {
    QFile file(recordFile());
    require(file.open(QIODevice::Append) && file.write(lines) == lines.size(), "record not appended");
}

// With a link, the record's content stays intact but is reached through a symbolic link; without,
// the file stays an ordinary one with useless content. The record still counts as present in both
// cases, unlike after dropRecord.
void FakeInstallation::damageRecord(bool withLink) {
    if (withLink) {
        const QString elsewhere = root() + QStringLiteral("/var/record");
        require(QFile::rename(recordFile(), elsewhere) && QFile::link(elsewhere, recordFile()), "record not linked");
    } else {
        writeFile(recordFile(), "not a record\n");
    }
    recordDamaged_ = true;
}

void FakeInstallation::dropRecord() {
    require(QFile::remove(recordFile()), "record not removed");
    hasRecord_ = false;
}

QString FakeInstallation::actionFile() const { return root() + QStringLiteral("/var/actions/") + setup::kUninstallActionFile; }

QString FakeInstallation::menuGroup() const { return setup::SystemPlaces::menuGroup(places_.startMenu); }

// The callbacks keep a pointer to this installation, so the options may be used only while it
// lives. Dropping an account is merely logged. The number of attachments is handed back as given,
// including the case of no number.
RemovalOptions FakeInstallation::options(Remover mode, std::optional<int> attachments) const {
    RemovalOptions options;
    options.home = places_.userProfile;
    options.attachments = [attachments] { return attachments; };
    options.dropAccount = [this](const QString& user) { record(QStringLiteral("drop [%1]").arg(user)); };
    options.actionsFolder = QFileInfo(actionFile()).absolutePath();
    // Logged before anything is decided, so a removal that is refused or told to fail can still be
    // seen in calls().
    options.removeTree = [this, mode](const QString& folder, const QString& name) {
        // Note on the test that follows: the slash added to both sides keeps a folder such as
        // "/tmp/ab" from passing as part of "/tmp/a", while the root itself still passes.
        record(QStringLiteral("rm [%1/%2]").arg(folder, name));
        // Never anything outside the test's folder.
        if (mode == Remover::Fails || !(folder + u'/').startsWith(root() + u'/')) return false;
        return setup::removeTreeIn(folder, name);
    };
    return options;
}

void FakeInstallation::holdServiceStop() {
    // Has to happen before the tool is called with stop, since the stub checks for the fifo once
    // and goes on if it is not there.
    require(::mkfifo(QFile::encodeName(holdFifo_).constData(), 0600) == 0, "no fifo");
}

// Belongs after holdServiceStop. Without a tool that comes to read, the open below never returns.
void FakeInstallation::release() const {
    // Opening blocks until the held tool has opened its end; no timing involved.
    const int fd = ::open(QFile::encodeName(holdFifo_).constData(), O_WRONLY);
    require(fd >= 0, "fifo not opened");
    // One line end is enough: it completes the line the stub's read is waiting for, and the tool
    // then ends with its usual exit code.
    require(::write(fd, "\n", 1) == 1, "fifo not written");
    ::close(fd);
}

// Appends to the file the stubs also append to, and closes it on return, so the lines stand in the
// order in which things happened.
void FakeInstallation::record(const QString& line) const {
    QFile file(callsFile_);
    require(file.open(QIODevice::Append), "calls not appended");
    file.write((line + u'\n').toUtf8());
}

QStringList FakeInstallation::calls() const {
    QFile file(callsFile_);
    require(file.open(QIODevice::ReadOnly), "calls not read");
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
}

// Lists folders as well as files, with paths relative to the root. Hidden entries are asked for
// explicitly, or the foreign .hidden would be missed.
QStringList FakeInstallation::files() const {
    QStringList result;
    const QDir base(root());
    QDirIterator it(root(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString relative = base.relativeFilePath(it.next());
        // The test's own machinery: the record of calls, the remover, the fifo, the registry store.
        const QString top = relative.section(u'/', 0, 0);
        // Compares the first part of the path only, so database/bin inside the program tree stays
        // in the list. As "var" is left out, the record, the action file and the registry need
        // checks of their own.
        if (QStringList{"calls.log", "bin", "hold", "var"}.contains(top)) continue;
        result << relative;
    }
    // The iterator promises no order; sorting lets two listings be compared directly.
    result.sort();
    return result;
}

QStringList FakeInstallation::registryContents() const {
    QStringList lines;
    // Starting from an empty path makes every key begin with a backslash, the form
    // outsideMakersKey compares with.
    listKey(registry(), QString(), lines);
    return lines;
}

// The mode is set after writing, as a new file is not executable, and the tools have to be started
// as programs.
void FakeInstallation::writeScript(const QString& path, const QString& body) const {
    writeFile(path, (QStringLiteral("#!/bin/sh\n") + body).toUtf8());
    require(QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner), "not executable");
}

// Creates missing parent folders and replaces a file that is already there.
void FakeInstallation::writeFile(const QString& path, const QByteArray& content) const {
    require(QDir().mkpath(QFileInfo(path).absolutePath()), "no folder");
    QFile file(path);
    require(file.open(QIODevice::WriteOnly | QIODevice::Truncate), "file not written");
    file.write(content);
}

QStringList outsideMakersKey(const QStringList& registryLines) {
    QStringList result;
    const QString maker = QStringLiteral("\\SOFTWARE\\Halvex");
    for (const QString& line : registryLines) {
        const QString key = line.section(QStringLiteral(" | "), 0, 0);
        // Ignores case and asks for a backslash after the name: "\software\halvex\Scheduler" is
        // dropped, "\SOFTWARE\HalvexTools" stays. A line for a key without values has no " | ", so
        // the whole line is taken as the key.
        if (key.compare(maker, Qt::CaseInsensitive) == 0 || key.startsWith(maker + u'\\', Qt::CaseInsensitive))
            continue;
        result << line;
    }
    return result;
}

// Naming a folder removes its contents too. With "opt/A" in removed, "opt/A" and "opt/A/x" go,
// while "opt/AB" stays because of the added slash. The order of the files is kept.
QStringList without(const QStringList& files, const QStringList& removed) {
    QStringList result;
    for (const QString& file : files) {
        const bool gone = std::any_of(removed.begin(), removed.end(), [&](const QString& r) {
            return file == r || file.startsWith(r + u'/');
        });
        if (!gone) result << file;
    }
    return result;
}

} // namespace halvex::uninstaller::test
