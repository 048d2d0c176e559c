#include "engine/engine_log.h"

#include "platform/dateformat.h"
#include "platform/posix_io.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace halvex::engine {

namespace {

int monthKeyOf(QDate date)
{
    return date.year() * 100 + date.month();
}

// A line break inside a logged text (a message, a name) is written as "\r" or
// "\n", so that no text can end its line early and forge the next one.
QString visible(const QString& line)
{
    if (!line.contains(u'\r') && !line.contains(u'\n'))
        return line;
    QString shown;
    shown.reserve(line.size() + 8);
    for (const QChar c : line) {
        if (c == u'\r')
            shown += QLatin1String("\\r");
        else if (c == u'\n')
            shown += QLatin1String("\\n");
        else
            shown += c;
    }
    return shown;
}

}  // namespace

EngineLog::EngineLog(QDir folder, const platform::Clock& clock, WindowSink window)
    // Fixed now, so a later change of the process's current folder cannot move the log.
    : folder_(folder.absolutePath()), clock_(clock), window_(std::move(window))
{
    startMonth(clock_.now().date());
}

EngineLog::~EngineLog()
{
    closeFile();
}

QString EngineLog::lastLogMonth() const
{
    std::lock_guard lock(mutex_);
    return lastLogMonth_;
}

// False when the line cannot go anywhere: the new month's file cannot be opened.
bool EngineLog::enterMonth()
{
    const QDate today = clock_.now().date();
    if (monthKeyOf(today) == monthKey_)
        return true;
    // Appended to, never emptied: a clock set back into an earlier month must not
    // wipe that month's record.
    startMonth(today);
    return openFile();
}

void EngineLog::writeLines(const QStringList& texts)
{
    try {
        std::lock_guard lock(mutex_);
        if (texts.isEmpty() || !enterMonth())
            return;
        QByteArray bytes;
        bytes.reserve(texts.size() * 32);
        for (const QString& text : texts) {
            const QString line = visible(text);
            if (window_)
                window_(line);
            bytes.append(line.toUtf8());
            bytes.append("\r\n");
        }
        appendToFile(bytes);
    } catch (...) {
    }
}

void EngineLog::writeLog(const QString& text)
{
    try {
        std::lock_guard lock(mutex_);
        const QString line = visible(text);
        if (!enterMonth())
            return;
        if (window_)
            window_(line);
        QByteArray bytes = line.toUtf8();
        bytes.append("\r\n");
        appendToFile(bytes);
    } catch (...) {
        // No log line is worth stopping a schedule run for, not even one the window refused.
    }
}

void EngineLog::startMonth(QDate today)
{
    closeFile();
    monthKey_ = monthKeyOf(today);
    lastLogMonth_ = platform::yearMonth(today);
    path_ = QFile::encodeName(folder_.filePath(QStringLiteral("logs/") + lastLogMonth_ + QStringLiteral(".log")));
}

bool EngineLog::openFile()
{
    closeFile();
    // O_APPEND puts each line after whatever another writer left, even in a file
    // cut short behind our back; the logs folder is deliberately not created. A
    // link is not followed (it could point the engine's lines at any file). The
    // lines hold people's numbers and texts: the file is the engine's user's alone
    // (the console runs as that user), and one an older engine left open to others
    // is closed to them.
    fd_ = ::open(path_.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
    if (fd_ < 0)
        return false;
    struct stat status;
    if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode)) {
        closeFile();
        return false;
    }
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0 && status.st_uid == ::geteuid())
        ::fchmod(fd_, status.st_mode & S_IRWXU);
    device_ = status.st_dev;
    inode_ = status.st_ino;
    return true;
}

bool EngineLog::fileStillAtPath() const
{
    // Checked on every line: a stat costs well under a microsecond, and it notices
    // at once a file deleted, renamed or replaced while the engine runs, whose
    // lines would otherwise be lost to anyone reading the log by its name.
    struct stat status;
    return ::stat(path_.constData(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_;
}

void EngineLog::closeFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

void EngineLog::appendToFile(const QByteArray& bytes)
{
    if (fd_ >= 0 && !fileStillAtPath())
        closeFile();
    // Without a file (say, no logs folder yet) every line tries again: a failed
    // open costs little, and lines reach the file as soon as it can be made.
    if (fd_ < 0 && !openFile())
        return;

    // One unbuffered write: the file holds every line as soon as writeLog
    // returns, for the console reading it while the engine runs.
    // Full disk or a failing device: start over with a fresh open next line.
    if (!platform::writeAll(fd_, bytes.constData(), bytes.size()))
        closeFile();
}

}  // namespace halvex::engine
