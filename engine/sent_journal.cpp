#include "engine/sent_journal.h"

#include "engine/engine_store.h"
#include "platform/posix_io.h"

#include <QFile>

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

} // namespace

SentJournal::SentJournal(QString path) : path_(std::move(path))
{
    if (!path_.isEmpty())
        load();
}

void SentJournal::load()
{
    const QByteArray name = QFile::encodeName(path_);
    const int fd = ::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT)
            loadProblem_ = systemError(path_);
        return;
    }
    struct stat status {};
    // Only a plain file of our own, which nobody else can write, may decide that
    // queued messages are taken off the queue.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid() ||
        (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        loadProblem_ = path_ + QStringLiteral(" is not a file of this user that only it can write; it is ignored");
        return;
    }
    QByteArray content;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && content.size() < (1 << 20);)
        content.append(buffer, n);
    ::close(fd);
    for (const QByteArray& line : content.split('\n')) {
        const QList<QByteArray> fields = line.trimmed().split(' ');
        if (fields.size() != 2)
            continue;
        bool idOk = false;
        bool partsOk = false;
        const std::int64_t id = fields[0].toLongLong(&idOk);
        const int parts = fields[1] == "sent" ? kWhole : fields[1].toInt(&partsOk);
        if (idOk && (parts == kWhole || (partsOk && parts > 0)))
            entries_[id] = parts;
    }
}

std::optional<QString> SentJournal::record(std::int64_t queueId, int parts)
{
    int& entry = entries_[queueId];
    if (parts == kWhole || entry == kWhole)
        entry = kWhole;
    else
        entry = std::max(entry, parts);
    return save();
}

QStringList SentJournal::settle(EngineStore& store)
{
    QStringList refusals;
    for (auto it = entries_.begin(); it != entries_.end();) {
        try {
            if (it->second == kWhole)
                store.dequeue(it->first);
            else
                store.setPartsSent(it->first, it->second);
        } catch (const db::DbError& e) {
            if (e.connectionLost())
                throw;
            // Kept: the send run skips what it holds, so the refusal costs a row
            // left in the queue, never a message sent twice.
            refusals << e.text();
            ++it;
            continue;
        }
        it = entries_.erase(it);
        save();
    }
    return refusals;
}

// The whole record goes to a new file that then takes the old one's place, so a
// crash leaves either the old record or the new one, never half of one.
std::optional<QString> SentJournal::save()
{
    if (path_.isEmpty())
        return std::nullopt;
    const QByteArray name = QFile::encodeName(path_);
    if (entries_.empty()) {
        if (::unlink(name.constData()) != 0 && errno != ENOENT)
            return systemError(path_);
        return std::nullopt;
    }
    QByteArray content;
    for (const auto& [id, parts] : entries_)
        content += QByteArray::number(qint64(id)) + ' ' + (parts == kWhole ? QByteArray("sent") : QByteArray::number(parts)) + '\n';
    const QByteArray temporary = name + ".new";
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return systemError(path_);
    const bool written = platform::writeAll(fd, content.constData(), content.size()) && ::fsync(fd) == 0;
    const int savedErrno = errno;
    ::close(fd);
    if (!written || ::rename(temporary.constData(), name.constData()) != 0) {
        errno = written ? errno : savedErrno;
        const QString problem = systemError(path_);
        ::unlink(temporary.constData());
        return problem;
    }
    return std::nullopt;
}

} // namespace halvex::engine
