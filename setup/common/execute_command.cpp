#include "setup/common/execute_command.h"

#include "platform/mounts.h"
#include "setup/common/database_account.h"
#include "setup/common/root_folder.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvex::setup {

FileHandle openRootProgram(const QString& file) {
    if (!QFileInfo(file).isAbsolute()) throw SetupError(QStringLiteral("%1 is not an absolute path").arg(file));
    const QFileInfo info(file);
    const FileHandle folder = openRootFolder(info.absolutePath());
    FileHandle program(::openat(folder.get(), QFile::encodeName(info.fileName()).constData(),
                                O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!program.valid()) {
        if (errno == ENOENT) throw SetupError(QStringLiteral("%1 is missing").arg(file));
        if (errno == ELOOP) throw SetupError(QStringLiteral("%1 is a symbolic link").arg(file));
        throw SetupError(QStringLiteral("%1 cannot be opened").arg(file));
    }
    struct stat status {};
    if (::fstat(program.get(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & S_IXUSR) == 0)
        throw SetupError(QStringLiteral("%1 is not a program").arg(file));
    if (auto reason = notRootsAloneReason(program.get(), file)) throw SetupError(*reason);
    // A file mounted over the program's name brings a file system of its own.
    if (platform::mountIdAt(program.get(), "") != platform::mountIdAt(folder.get(), ""))
        if (auto reason = platform::mountRefusalAt(program.get(), "", file)) throw SetupError(*reason);
    return program;
}

namespace {

std::vector<char*> pointers(std::vector<QByteArray>& texts) {
    std::vector<char*> list;
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

void drain(int fd, QByteArray* output) {
    char block[4096];
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n > 0 && output) output->append(block, n);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

} // namespace

QStringList fixedEnvironment() {
    return {QStringLiteral("PATH=/usr/sbin:/usr/bin:/sbin:/bin"), QStringLiteral("LANG=C.UTF-8")};
}

int CommandRunner::executeCommand(const QString& file, const QStringList& parameters, const QString& workingFolder,
                                  const QString& failureMessage, QByteArray* output) {
    lastRefusal_.clear();
    auto refuse = [&](const QString& reason) {
        lastRefusal_ = reason;
        if (!failureMessage.isEmpty() && notice_) notice_(failureMessage);
        return -1;
    };
    FileHandle program;
    try {
        program = openRootProgram(file);
    } catch (const SetupError& e) {
        return refuse(e.text());
    }

    std::vector<QByteArray> args{QFile::encodeName(file)};
    for (const QString& p : parameters) args.push_back(p.toLocal8Bit());
    std::vector<QByteArray> env;
    for (const QString& e : environment_) env.push_back(e.toLocal8Bit());
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    const QByteArray folder = QFile::encodeName(workingFolder);
    const int programFd = program.get();

    // The child reports a failed start through this pipe; a successful exec closes it.
    int failure[2];
    int out[2] = {-1, -1};
    if (::pipe2(failure, O_CLOEXEC) != 0) return refuse(QStringLiteral("no pipe for %1").arg(file));
    if (output && ::pipe2(out, O_CLOEXEC) != 0) {
        ::close(failure[0]);
        ::close(failure[1]);
        return refuse(QStringLiteral("no pipe for %1").arg(file));
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here on: the parent has other threads.
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0 && null != 0) ::dup2(null, 0);
        if (out[1] >= 0) ::dup2(out[1], 1);
        int error = 0;
        if (!folder.isEmpty() && ::chdir(folder.constData()) != 0) error = errno;
        // A script's interpreter reads it through /dev/fd, so this one stays open.
        if (error == 0 && ::fcntl(programFd, F_SETFD, 0) != 0) error = errno;
        if (error == 0) {
            ::syscall(SYS_execveat, programFd, "", argv.data(), envp.data(), AT_EMPTY_PATH);
            error = errno;
        }
        [[maybe_unused]] const ssize_t written = ::write(failure[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(failure[1]);
    if (out[1] >= 0) ::close(out[1]);
    if (pid < 0) {
        ::close(failure[0]);
        if (out[0] >= 0) ::close(out[0]);
        return refuse(QStringLiteral("%1 cannot be started").arg(file));
    }
    int error = 0;
    ssize_t reported = -1;
    do reported = ::read(failure[0], &error, sizeof error);
    while (reported < 0 && errno == EINTR);
    ::close(failure[0]);
    if (reported > 0) {
        ::waitpid(pid, nullptr, 0);
        if (out[0] >= 0) ::close(out[0]);
        return refuse(QStringLiteral("%1 cannot be started: %2").arg(file, QString::fromLocal8Bit(::strerror(error))));
    }
    if (out[0] >= 0) ::fcntl(out[0], F_SETFL, O_NONBLOCK);

    int result = -1;
    while (!ending_) {
        if (out[0] >= 0) drain(out[0], output);
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            result = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (done < 0) break;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(10);
    }
    if (out[0] >= 0) {
        drain(out[0], output);
        ::close(out[0]);
    }
    return result;
}

} // namespace halvex::setup
