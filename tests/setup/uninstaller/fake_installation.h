#pragma once

#include "platform/registry.h"
#include "setup/uninstaller/removal.h"
#include "setup/common/system_places.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <ostream>

// Readable failure messages for the texts and lists compared here.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }

namespace halvex::uninstaller::test {

// What the stand-in for "rm" does with what it is asked to delete. Whatever the
// mode, it records the call and never deletes anything outside the test's folder.
enum class Remover {
    Deletes, // deletes, as the uninstaller does
    Fails,   // deletes nothing and says it failed
};

struct InstallationOptions {
    int toolExitCode = 0;
    QString registryFileName = QStringLiteral("registry.json");
    // The installation went into a folder that already held foreignEntries().
    bool intoExistingFolder = false;
};

// A finished installation in a temporary folder of its own, as the installer leaves
// it: the installed tree with the programs and the database server's tools, the
// start-menu group and the desktop shortcut, the copy of the uninstaller in the
// temporary folder, and the registry with the uninstall sub-key. Beside it lie
// things that are not the installation's and must survive. The installation
// folder holds the installer's record of what it created, written by the
// installer's own code. HOME and
// HALVEX_REGISTRY point into the folder while the object lives.
//
// The server's tools are stubs that record their name and arguments, one call a
// line, in calls(); the stand-in for "rm" (remover()) records the same way.
class FakeInstallation {
public:
    explicit FakeInstallation(InstallationOptions options = {});

    QString root() const { return dir_.path(); }
    const QString& home() const { return home_; }
    const setup::SystemPlaces& places() const { return places_; }
    // A name with blanks, quotes, ";" and shell syntax: it must stay a name.
    const QString& schedulerDir() const { return schedulerDir_; }
    const QString& sibling() const { return sibling_; }
    QString desktopShortcut() const;
    QString menuGroup() const;
    // The removal's surroundings for this installation: deletions noted as "rm [path]"
    // and done as `mode` says, the account's drop noted as "drop [database] [user]",
    // `attachments` as the server's count.
    RemovalOptions options(Remover mode, std::optional<int> attachments = 0) const;
    platform::Registry registry() const { return platform::Registry(registryPath_); }

    // The record in the installation folder, the names it lists, and what the folder
    // held before the installation (with intoExistingFolder; "help.html" among them
    // was overwritten by the installation).
    QString recordFile() const;
    // The polkit action the installer wrote for the "Uninstall" entry.
    QString actionFile() const;
    const QStringList& installedEntries() const { return installedEntries_; }
    bool hasRecord() const { return hasRecord_; }
    static QStringList foreignEntries();
    bool recordDamaged() const { return recordDamaged_; }
    // Adds raw lines to the record, as a forged one would hold them; it stays readable.
    void appendToRecord(const QByteArray& lines) const;
    // Leaves something unreadable in the record's place: text that is no record, or a
    // link to a record that lies elsewhere.
    void damageRecord(bool withLink);
    // Takes the record away, as an installation made before records were written.
    void dropRecord();
    const QString& registryPath() const { return registryPath_; }

    // Makes the tool "instsvc stop" wait until release() is called.
    void holdServiceStop();
    void release() const;

    void record(const QString& line) const;
    QStringList calls() const;

    // Every file and folder below root(), relative to it, except the test's own
    // machinery (record of calls, remover, fifo, registry store).
    QStringList files() const;
    // Every key and value of the registry, one "key | name = value" a line.
    QStringList registryContents() const;

private:
    void writeScript(const QString& path, const QString& body) const;
    void writeFile(const QString& path, const QByteArray& content = "x") const;

    QTemporaryDir dir_;
    QString home_;
    setup::SystemPlaces places_;
    QString schedulerDir_;
    QString sibling_;
    QString registryPath_;
    QString callsFile_;
    QString holdFifo_;
    QStringList installedEntries_;
    bool hasRecord_ = false;
    bool recordDamaged_ = false;
};

// `lines` without what lies under the maker's registry key.
QStringList outsideMakersKey(const QStringList& registryLines);

// `files` without those that `removed` (paths relative to the root) or lie below them.
QStringList without(const QStringList& files, const QStringList& removed);

} // namespace halvex::uninstaller::test
