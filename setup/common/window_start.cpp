#include "setup/common/window_start.h"

#include "setup/common/database_account.h"
#include "setup/common/execute_command.h"
#include "setup/common/root_channel.h"

#include <QFile>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

bool startsWith(const std::string& entry, const char* prefix) { return entry.rfind(prefix, 0) == 0; }

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

// The user's supplementary groups from the group database, read before the fork.
std::vector<gid_t> groupsOf(const DesktopUser& user) {
    const QByteArray name = user.name.toLocal8Bit();
    int count = 32;
    std::vector<gid_t> groups(count);
    while (::getgrouplist(name.constData(), user.gid, groups.data(), &count) < 0) groups.resize(count + 8);
    groups.resize(count);
    return groups;
}

} // namespace

std::vector<std::string> windowEnvironment(const char* const* rootEnvironment, const DesktopUser& user) {
    std::vector<std::string> kept;
    for (const char* const* entry = rootEnvironment; entry && *entry; ++entry) {
        const std::string text(*entry);
        if (startsWith(text, "DISPLAY=") || startsWith(text, "XAUTHORITY=") || startsWith(text, "LANG=") ||
            startsWith(text, "LANGUAGE=") || startsWith(text, "LC_"))
            kept.push_back(text);
    }
    const std::string home = user.home.isEmpty() ? std::string("/") : QFile::encodeName(user.home).toStdString();
    kept.push_back("HOME=" + home);
    kept.push_back("USER=" + user.name.toStdString());
    kept.push_back("LOGNAME=" + user.name.toStdString());
    kept.push_back("PATH=/usr/local/bin:/usr/bin:/bin");
    const std::string runtime = "/run/user/" + std::to_string(user.uid);
    struct stat info {};
    if (::lstat(runtime.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == user.uid &&
        (info.st_mode & 077) == 0)
        kept.push_back("XDG_RUNTIME_DIR=" + runtime);
    kept.push_back(std::string(kChannelVariable) + "=" + std::to_string(kWindowChannelFd));
    return kept;
}

WindowProcess startWindow(const QString& file, const QStringList& arguments, const DesktopUser& user,
                          const std::vector<std::string>& environment) {
    if (user.uid == 0)
        throw SetupError(QStringLiteral("Start the setup from your desktop session through sudo or pkexec: its "
                                        "window does not run as root."));
    const FileHandle program = openRootProgram(file);
    auto [rootEnd, windowEnd] = socketPair();
    const std::vector<gid_t> groups = groupsOf(user);

    std::vector<std::string> args;
    for (const QString& argument : arguments) args.push_back(argument.toLocal8Bit().toStdString());
    std::vector<std::string> env = environment;
    std::vector<char*> argv = pointers(args);
    std::vector<char*> envp = pointers(env);
    const std::string home = QFile::encodeName(user.home).toStdString();
    const int programFd = program.get();
    const int channelFd = windowEnd.get();
    const uid_t uid = user.uid;
    const gid_t gid = user.gid;

    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only system calls from here on: the parent may have other threads.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setresgid(gid, gid, gid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        // Gone for good: a way back to root would make all of this for nothing.
        if (::setuid(0) == 0 || ::setgid(0) == 0) ::_exit(126);
        if (home.empty() || ::chdir(home.c_str()) != 0) {
            if (::chdir("/") != 0) ::_exit(126);
        }
        // The program moves above the channel's number first, so that neither takes the other's place.
        const int moved = ::fcntl(programFd, F_DUPFD_CLOEXEC, kWindowChannelFd + 8);
        if (moved < 0) ::_exit(126);
        if (channelFd == kWindowChannelFd) {
            if (::fcntl(channelFd, F_SETFD, 0) != 0) ::_exit(126);
        } else if (::dup2(channelFd, kWindowChannelFd) != kWindowChannelFd) {
            ::_exit(126);
        }
        const int program = kWindowChannelFd + 1;
        if (::dup2(moved, program) != program || ::fcntl(program, F_SETFD, FD_CLOEXEC) != 0) ::_exit(126);
        // Nothing else of root's stays open in the user's process.
        if (::close_range(program + 1, ~0U, 0) != 0) ::_exit(126);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null > 0) {
            ::dup2(null, 0);
            ::close(null);
        }
        ::syscall(SYS_execveat, program, "", argv.data(), envp.data(), AT_EMPTY_PATH);
        ::_exit(127);
    }
    if (pid < 0) throw SetupError(QStringLiteral("%1 cannot be started").arg(file));
    return WindowProcess{pid, std::move(rootEnd)};
}

int waitForWindow(pid_t pid) {
    int status = 0;
    pid_t done = -1;
    do done = ::waitpid(pid, &status, 0);
    while (done < 0 && errno == EINTR);
    if (done != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace halvex::setup
