#include "setup/installer/installation_record.h"

#include "platform/posix_io.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

const QByteArray kHeader = "halvex-installation 1";
const QByteArray kFolderPrefix = "folder: ";
const QByteArray kEntryPrefix = "created: ";
const QByteArray kPlacePrefix = "place: ";
const QByteArray kCreated = "created";
const QByteArray kExisted = "existed";

// A record is a few lines; anything far larger is not one, and is not read whole.
constexpr qint64 kMaximumSize = 1024 * 1024;

QString joined(const QString& folder, const QString& name) {
    return folder.endsWith(u'/') ? folder + name : folder + u'/' + name;
}

std::optional<struct stat> lstatOf(const QString& path) {
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0) return std::nullopt;
    return info;
}

bool isFolder(const QString& path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The names in `folder`, hidden ones included; empty when it cannot be read.
QStringList namesIn(const QString& folder) {
    QStringList names;
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) return names;
    while (const dirent* d = ::readdir(dir)) {
        const QString name = QFile::decodeName(d->d_name);
        if (name != u"." && name != u"..") names << name;
    }
    ::closedir(dir);
    names.sort();
    return names;
}

} // namespace

bool isEntryName(const QString& name) {
    return !name.isEmpty() && name != u"." && name != u".." && !name.contains(u'/') && !name.contains(u'\n') &&
           !name.contains(QChar(u'\0'));
}

QByteArray formatRecord(const InstallationRecord& record) {
    QByteArray text = kHeader + '\n';
    text += kFolderPrefix + (record.folderCreated ? kCreated : kExisted) + '\n';
    if (!record.place.isEmpty() && !record.place.contains(u'\n')) text += kPlacePrefix + QFile::encodeName(record.place) + '\n';
    for (const QString& name : record.entries)
        if (isEntryName(name)) text += kEntryPrefix + QFile::encodeName(name) + '\n';
    return text;
}

std::optional<InstallationRecord> parseRecord(const QByteArray& text) {
    // Only a complete record counts: one cut short may lack the entries that matter.
    if (!text.endsWith('\n')) return std::nullopt;
    QList<QByteArray> lines = text.split('\n');
    lines.removeLast();
    if (lines.isEmpty() || lines.front() != kHeader) return std::nullopt;
    InstallationRecord record;
    bool folderSeen = false;
    bool placeSeen = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray& line = lines[i];
        if (line.startsWith(kEntryPrefix)) {
            record.entries << QFile::decodeName(line.mid(kEntryPrefix.size()));
        } else if (line.startsWith(kPlacePrefix) && !placeSeen) {
            record.place = QFile::decodeName(line.mid(kPlacePrefix.size()));
            placeSeen = true;
        } else if (line.startsWith(kFolderPrefix) && !folderSeen) {
            const QByteArray value = line.mid(kFolderPrefix.size());
            if (value != kCreated && value != kExisted) return std::nullopt;
            record.folderCreated = value == kCreated;
            folderSeen = true;
        } else {
            return std::nullopt;
        }
    }
    if (!folderSeen) return std::nullopt;
    return record;
}

bool writeInstallationRecord(const QString& folder, const InstallationRecord& record) {
    const QByteArray path = QFile::encodeName(joined(folder, kInstallationRecordName));
    // Root writes it into a folder others may write to: a link planted in its place
    // must not carry the text elsewhere.
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    struct stat info {};
    const QByteArray text = formatRecord(record);
    // A strict umask would hide the record from the uninstaller run by another user.
    bool written = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(fd, 0644) == 0 &&
                   platform::writeAll(fd, text.constData(), text.size());
    if (::close(fd) != 0) written = false;
    return written;
}

RecordReading readInstallationRecord(const QString& folder) {
    RecordReading reading;
    const QByteArray path = QFile::encodeName(joined(folder, kInstallationRecordName));
    // Not blocking on a fifo planted in its place, not following a link.
    const int fd = ::open(path.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reading.state = errno == ENOENT ? RecordReading::State::Missing : RecordReading::State::Damaged;
        return reading;
    }
    reading.state = RecordReading::State::Damaged;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size <= kMaximumSize) {
        QByteArray text;
        char block[4096];
        ssize_t n = 0;
        for (;;) {
            n = ::read(fd, block, sizeof block);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            text.append(block, n);
            if (text.size() > kMaximumSize) break;
        }
        if (n == 0) {
            if (auto record = parseRecord(text)) {
                reading.state = RecordReading::State::Read;
                reading.record = std::move(*record);
            }
        }
    }
    ::close(fd);
    return reading;
}

DestinationSurvey::DestinationSurvey(QString folder, QString recordFolder, std::optional<bool> existedBefore)
    : folder_(std::move(folder)), recordFolder_(recordFolder.isEmpty() ? folder_ : std::move(recordFolder)) {
    existed_ = existedBefore.value_or(lstatOf(folder_).has_value());
    if (!isFolder(folder_)) return;
    entriesBefore_ = namesIn(folder_);
    const RecordReading earlier = readInstallationRecord(recordFolder_);
    // Only a record of an installation into this same folder says what was created here.
    if (earlier.state == RecordReading::State::Read && earlier.record.place == folder_) earlier_ = earlier.record;
}

InstallationRecord DestinationSurvey::recordAfterCopy(const QString& source, const QStringList& ownNames) const {
    InstallationRecord record;
    record.place = folder_;
    // A reinstallation over an earlier one keeps what that one created, the folder too.
    record.folderCreated = earlier_ ? earlier_->folderCreated : !existed_;
    const QStringList now = namesIn(folder_);
    const QStringList copied = namesIn(source);
    for (const QString& name : now) {
        if (name == kInstallationRecordName || !isEntryName(name)) continue;
        // Only names the copy itself brings: anything else appearing meanwhile is another's.
        const bool createdNow = copied.contains(name) && !entriesBefore_.contains(name);
        const bool createdEarlier = earlier_ && earlier_->entries.contains(name);
        if (createdNow || createdEarlier || ownNames.contains(name)) record.entries << name;
    }
    return record;
}

bool DestinationSurvey::writeRecord(const QString& source, const QStringList& ownNames) const {
    if (!isFolder(folder_)) return false;
    return writeInstallationRecord(recordFolder_, recordAfterCopy(source, ownNames));
}

} // namespace halvex::setup
