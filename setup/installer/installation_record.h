#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvex::setup {

// The installation may go into a folder that held other things before (/usr/local,
// ~/Documents picked with Browse). Only what the installation created may be deleted
// again, so the installer leaves this record in root's own folder beside the settings
// store (never in the destination, which may be a user's) and the uninstaller deletes
// what it names, nothing else.
//
// The file is plain lines, names relative to the destination and taken verbatim to
// the end of their line, so blanks and quotes belong to the name:
//
//   halvex-installation 1
//   folder: created            (or "folder: existed")
//   place: /opt/Halvex/Mirelon (the installation folder the record is about)
//   created: planner
//   created: database
//   ...
//
// An entry that was there before the copy and was only overwritten is not listed:
// it was not the installation's to begin with, so it stays. Only the top level is
// recorded; whatever lies below a created folder is the installation's.
inline const QString kInstallationRecordName = QStringLiteral(".halvex-installation");

struct InstallationRecord {
    bool folderCreated = false; // the destination itself did not exist before the copy
    QStringList entries;        // top-level names the installation created
    QString place{};            // the installation folder; empty in records that did not say
    bool operator==(const InstallationRecord&) const = default;
};

// A name that stays inside the folder it is joined to: one path component, not "."
// or "..", without "/" or a line break (which would end its line in the record).
bool isEntryName(const QString& name);

// The record's text; names that are not entry names are left out.
QByteArray formatRecord(const InstallationRecord& record);

// The record in `text`, verbatim (names are not judged here), or nullopt when the
// text is not a record.
std::optional<InstallationRecord> parseRecord(const QByteArray& text);

// Writes the record into `folder`, mode 0644, never through a link in its place.
bool writeInstallationRecord(const QString& folder, const InstallationRecord& record);

struct RecordReading {
    enum class State {
        Missing, // no record: an installation made before records were written
        Damaged, // something is there but it is no readable record
        Read,
    };
    State state = State::Missing;
    InstallationRecord record;
};

// Reads the record in `folder`, never through a link, never from anything but a
// plain file.
RecordReading readInstallationRecord(const QString& folder);

// What the destination held before the copy, so that afterwards the entries the copy
// created can be told from those that were there already.
class DestinationSurvey {
public:
    // `recordFolder` is where the record is kept; the destination itself when empty.
    // `existedBefore` says whether the destination was there before the installation
    // began, when it was made before the survey (opened as root's own).
    explicit DestinationSurvey(QString folder, QString recordFolder = {}, std::optional<bool> existedBefore = {});

    // The record after the copy: the entries of `source`'s top level that are in the
    // destination now and were not before, together with those an earlier record of
    // a previous installation into the same folder named and that are still there,
    // and `ownNames` (what the installation makes there besides the copy) that are there.
    InstallationRecord recordAfterCopy(const QString& source, const QStringList& ownNames = {}) const;

    // Writes recordAfterCopy() into the record's folder; false when the destination is
    // no folder or the record could not be written.
    bool writeRecord(const QString& source, const QStringList& ownNames = {}) const;

private:
    QString folder_;
    QString recordFolder_;
    bool existed_ = false;
    QStringList entriesBefore_;
    std::optional<InstallationRecord> earlier_;
};

} // namespace halvex::setup
