/*
 * Keeps the queue keys handed to Kannel and not yet settled, as a set in memory and a text file
 * that is appended to. The constructor replays the file line by line into the set; handing() adds
 * keys and syncs them, so it must return before the requests go. done() takes them out again once
 * an outcome is known, and what stays open after a crash is what GatewayRun settles at its next
 * start.
 */
#include "engine/gateway/handed_journal.h"

#include "engine/own_record.h"

#include "platform/posix_io.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::engine::gateway {

namespace {

QString systemError(const QString& path)
{
    return path + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// "<key>" when handed, "-<key>" when done, one a line.
HandedJournal::HandedJournal(QString path) : path_(std::move(path))
{
    if (path_.isEmpty())
        return;
    OwnRecord record = readOwnRecord(path_);
    loadProblem_ = record.problem;
    const QByteArray content = std::move(record.content);
    for (const QByteArray& raw : content.split('\n')) {
        const QByteArray line = raw.trimmed();
        bool ok = false;
        const qint64 id = line.startsWith('-') ? line.mid(1).toLongLong(&ok) : line.toLongLong(&ok);
        if (!ok || id <= 0)
            continue;   // a line torn by a crash
        // Order matters, as a key may be handed again after a refusal for now: "42", "-42", "42"
        // leaves 42 open.
        if (line.startsWith('-'))
            open_.erase(id);
        else
            open_.insert(id);
    }
}

std::optional<QString> HandedJournal::handing(const std::vector<std::int64_t>& queueIds)
{
    std::optional<QString> problem;
    if (queueIds.empty())
        return problem;
    // The leading newline ends a line torn by an earlier crash.
    QByteArray lines(1, '\n');
    for (const std::int64_t id : queueIds) {
        // Open in memory even when the write below fails, so this run still holds the row.
        open_.insert(id);
        lines += QByteArray::number(qint64(id)) + '\n';
    }
    append(lines, true, problem);
    return problem;
}

void HandedJournal::done(const std::vector<std::int64_t>& queueIds)
{
    QByteArray lines(1, '\n');
    bool any = false;
    for (const std::int64_t id : queueIds) {
        // A key that is not open, or comes twice, adds no line.
        if (open_.erase(id) == 0)
            continue;
        any = true;
        lines += '-' + QByteArray::number(qint64(id)) + '\n';
    }
    if (!any || path_.isEmpty())
        return;
    if (open_.empty()) {
        // Nothing open: the whole file may go, and the next start reads nothing.
        ::unlink(QFile::encodeName(path_).constData());
        return;
    }
    // Not synced: a "-42" lost in a crash only leaves 42 open at the next start.
    std::optional<QString> ignored;
    append(lines, false, ignored);
}

void HandedJournal::append(const QByteArray& lines, bool sync, std::optional<QString>& problem)
{
    if (path_.isEmpty())
        return;
    const QByteArray name = QFile::encodeName(path_);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        problem = systemError(path_);
        return;
    }
    struct stat status {};
    // Checked on the descriptor, so it holds for the very file written to.
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
        ::close(fd);
        problem = path_ + QStringLiteral(" is not a file of this user");
        return;
    }
    const bool written =
        platform::writeAll(fd, lines.constData(), lines.size()) && (!sync || ::fdatasync(fd) == 0);
    // close() may change errno, which systemError() reads.
    const int savedErrno = errno;
    ::close(fd);
    if (!written) {
        errno = savedErrno;
        problem = systemError(path_);
    }
}

} // namespace halvex::engine::gateway
