#include "engine/sent_journal.h"

#include "engine/own_record.h"

#include "platform/posix_io.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::engine {

namespace {

QString systemError(const QString& path)
{
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

// "<queue id> <part> <parts> <reference> <number> <sent at> <modem>", one accepted part a
// line; lines written before there were several modems lack the modem, which was COM3.
QByteArray lineOf(const Acceptance& a)
{
    return QByteArray::number(qint64(a.queueId)) + ' ' + QByteArray::number(a.part) + ' ' +
           QByteArray::number(a.parts) + ' ' + QByteArray::number(a.reference) + ' ' + a.number.toLatin1() + ' ' +
           a.sentAt.toString(Qt::ISODateWithMs).toLatin1() + ' ' + a.modem.toLatin1() + '\n';
}

std::optional<Acceptance> parseLine(const QByteArray& line)
{
    const QList<QByteArray> f = line.trimmed().split(' ');
    if (f.size() != 6 && f.size() != 7)
        return std::nullopt;
    bool ok[4] = {};
    Acceptance a;
    a.queueId = f[0].toLongLong(&ok[0]);
    a.part = f[1].toInt(&ok[1]);
    a.parts = f[2].toInt(&ok[2]);
    a.reference = f[3].toInt(&ok[3]);
    a.number = QString::fromLatin1(f[4]);
    a.sentAt = QDateTime::fromString(QString::fromLatin1(f[5]), Qt::ISODateWithMs);
    if (f.size() == 7)
        a.modem = QString::fromLatin1(f[6]);
    if (!ok[0] || !ok[1] || !ok[2] || !ok[3] || a.part < 1 || a.part > a.parts || !a.sentAt.isValid())
        return std::nullopt;
    return a;
}

} // namespace

SentJournal::SentJournal(QString path) : path_(std::move(path))
{
    if (!path_.isEmpty())
        load();
}

void SentJournal::load()
{
    OwnRecord record = readOwnRecord(path_);
    loadProblem_ = record.problem;
    const QByteArray content = std::move(record.content);
    for (const QByteArray& line : content.split('\n')) {
        if (const std::optional<Acceptance> a = parseLine(line)) {
            entries_[{a->queueId, a->part}] = *a;
            ++fileLines_;
        }
    }
}

std::optional<QString> SentJournal::record(const Acceptance& acceptance)
{
    std::lock_guard lock(mutex_);
    entries_[{acceptance.queueId, acceptance.part}] = acceptance;
    return append({acceptance});
}

std::optional<QString> SentJournal::recordAll(const std::vector<Acceptance>& acceptances)
{
    if (acceptances.empty())
        return std::nullopt;
    std::lock_guard lock(mutex_);
    for (const Acceptance& a : acceptances)
        entries_[{a.queueId, a.part}] = a;
    return append(acceptances);
}

// Appended and synced before the caller goes on: a crash a moment later still
// leaves the line. A torn last line is skipped when read back.
std::optional<QString> SentJournal::append(const std::vector<Acceptance>& acceptances)
{
    if (path_.isEmpty())
        return std::nullopt;
    const QByteArray name = QFile::encodeName(path_);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return systemError(path_);
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        ::close(fd);
        return path_ + QStringLiteral(" is not a file of this user");
    }
    // The leading newline ends a line torn by an earlier crash, so it spoils
    // nothing after it.
    QByteArray line(1, '\n');
    for (const Acceptance& a : acceptances)
        line += lineOf(a);
    const bool written = platform::writeAll(fd, line.constData(), line.size()) && ::fdatasync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    fileLines_ += acceptances.size();
    if (!written) {
        errno = savedErrno;
        return systemError(path_);
    }
    return std::nullopt;
}

// The file holds every line ever appended until the last record is settled; a
// record the database keeps refusing would let it grow without end. Once most of
// its lines are settled it is written afresh with the rest, next to it and then
// renamed over it, so that a crash leaves one whole file or the other.
void SentJournal::compactWhenMostlySettled()
{
    constexpr std::size_t kSlack = 64;
    if (path_.isEmpty() || fileLines_ <= 2 * entries_.size() + kSlack)
        return;
    QByteArray content;
    for (const auto& [key, a] : entries_)
        content += lineOf(a);
    const QByteArray name = QFile::encodeName(path_);
    const QByteArray fresh = name + ".new";
    ::unlink(fresh.constData());
    const int fd = ::open(fresh.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return;   // tried again at the next settling; the file stays whole meanwhile
    const bool written = platform::writeAll(fd, content.constData(), content.size()) && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(fresh.constData(), name.constData()) != 0) {
        ::unlink(fresh.constData());
        return;
    }
    const QByteArray folder = QFile::encodeName(QFileInfo(path_).absolutePath());
    if (const int dir = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    fileLines_ = entries_.size();
}

void SentJournal::settled(std::int64_t queueId, int part)
{
    std::lock_guard lock(mutex_);
    entries_.erase({queueId, part});
    removeFileWhenEmpty();
}

void SentJournal::settledAll(const std::vector<Acceptance>& acceptances)
{
    std::lock_guard lock(mutex_);
    for (const Acceptance& a : acceptances)
        entries_.erase({a.queueId, a.part});
    removeFileWhenEmpty();
}

void SentJournal::removeFileWhenEmpty()
{
    if (path_.isEmpty())
        return;
    if (!entries_.empty()) {
        compactWhenMostlySettled();
        return;
    }
    // Left behind, the lines would only be replayed to no effect; gone, the next
    // start has nothing to read.
    ::unlink(QFile::encodeName(path_).constData());
    fileLines_ = 0;
}

QStringList SentJournal::settle(MessageHistory& history, ReportsAsked reports)
{
    QStringList refusals;
    for (const Acceptance& a : entries()) {
        try {
            history.recordAcceptance(a, reports);
        } catch (const db::DbError& e) {
            if (e.connectionLost())
                throw;
            // Kept: the send run skips what it holds, so the refusal costs a row
            // left in the queue, never a message sent twice.
            refusals << e.text();
            continue;
        }
        settled(a.queueId, a.part);
    }
    return refusals;
}

int SentJournal::partsTaken(std::int64_t queueId) const
{
    std::lock_guard lock(mutex_);
    int taken = 0;
    for (auto it = entries_.lower_bound({queueId, 0}); it != entries_.end() && it->first.first == queueId; ++it)
        taken = std::max(taken, it->second.part);
    return taken;
}

bool SentJournal::wholeTaken(std::int64_t queueId) const
{
    std::lock_guard lock(mutex_);
    for (auto it = entries_.lower_bound({queueId, 0}); it != entries_.end() && it->first.first == queueId; ++it) {
        if (it->second.part == it->second.parts)
            return true;
    }
    return false;
}

bool SentJournal::empty() const
{
    std::lock_guard lock(mutex_);
    return entries_.empty();
}

std::vector<Acceptance> SentJournal::entries() const
{
    std::lock_guard lock(mutex_);
    std::vector<Acceptance> all;
    all.reserve(entries_.size());
    for (const auto& [key, a] : entries_)
        all.push_back(a);
    return all;
}

} // namespace halvex::engine
