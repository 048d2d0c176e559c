#include "setup/common/desktop_user.h"

#include <QDir>
#include <QFile>

#include <thread>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace halvex::setup {

namespace {

std::optional<DesktopUser> fromAccount(const passwd* account) {
    if (!account) return std::nullopt;
    return DesktopUser{account->pw_uid, account->pw_gid, QString::fromLocal8Bit(account->pw_name),
                       QFile::decodeName(account->pw_dir)};
}

std::optional<DesktopUser> byUid(const QString& text) {
    bool ok = false;
    const uint uid = text.toUInt(&ok);
    if (!ok) return std::nullopt;
    return fromAccount(::getpwuid(uid));
}

} // namespace

DesktopUser findDesktopUser(const QProcessEnvironment& env) {
    if (::geteuid() == 0) {
        if (auto user = byUid(env.value(QStringLiteral("SUDO_UID")))) return *user;
        const QString sudoUser = env.value(QStringLiteral("SUDO_USER"));
        if (!sudoUser.isEmpty())
            if (auto user = fromAccount(::getpwnam(sudoUser.toLocal8Bit().constData()))) return *user;
        if (auto user = byUid(env.value(QStringLiteral("PKEXEC_UID")))) return *user;
    }
    if (auto user = fromAccount(::getpwuid(::geteuid()))) return *user;
    return DesktopUser{::geteuid(), ::getegid(), QString(), env.value(QStringLiteral("HOME"))};
}

bool runAsUser(const DesktopUser& user, const std::function<bool()>& work) {
    if (user.uid == ::geteuid()) return work();
    bool result = false;
    std::thread worker([&] {
        std::vector<gid_t> groups(64);
        int count = static_cast<int>(groups.size());
        const QByteArray name = user.name.toLocal8Bit();
        if (::getgrouplist(name.constData(), user.gid, groups.data(), &count) < 0) {
            groups.resize(static_cast<std::size_t>(count));
            if (::getgrouplist(name.constData(), user.gid, groups.data(), &count) < 0) return;
        }
        // The system calls themselves, not the C library's wrappers: those change every
        // thread of the process, and the copy thread and the window stay root.
        if (::syscall(SYS_setgroups, count, groups.data()) != 0) return;
        ::setfsgid(user.gid);
        ::setfsuid(user.uid);
        // setfsuid reports the previous value, and an impossible one changes nothing:
        // this is how the change is checked.
        if (static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != user.uid ||
            static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != user.gid)
            return;
        result = work();
    });
    worker.join();
    return result;
}

SystemPlaces placesFor(const DesktopUser& user, const QProcessEnvironment& env) {
    if (user.uid == ::geteuid()) return SystemPlaces::fromEnvironment(env);
    QProcessEnvironment own;
    own.insert(QStringLiteral("HOME"), user.home);
    if (env.contains(QStringLiteral("TMPDIR"))) own.insert(QStringLiteral("TMPDIR"), env.value(QStringLiteral("TMPDIR")));
    SystemPlaces places;
    if (!runAsUser(user, [&] {
            places = SystemPlaces::fromEnvironment(own);
            return true;
        })) {
        // Without the user's identity the user's own settings are not read.
        QProcessEnvironment bare = own;
        bare.insert(QStringLiteral("XDG_CONFIG_HOME"), QStringLiteral("/nonexistent"));
        places = SystemPlaces::fromEnvironment(bare);
    }
    return places;
}

} // namespace halvex::setup
