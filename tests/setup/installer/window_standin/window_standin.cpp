// Stands in for a set-up program's window in the end-to-end check of root's part: it
// says who it runs as, what it was given and what it inherited, then goes, closing its
// end of the channel.
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    ::getresuid(&ruid, &euid, &suid);
    ::getresgid(&rgid, &egid, &sgid);
    gid_t groups[64];
    const int count = ::getgroups(64, groups);
    std::printf("window uid=%u/%u/%u gid=%u/%u/%u groups=", ruid, euid, suid, rgid, egid, sgid);
    for (int i = 0; i < count; ++i) std::printf("%s%u", i ? "," : "", groups[i]);
    std::printf(" arguments=%d", argc);
    for (const char* name : {"LD_PRELOAD", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORM"})
        std::printf(" %s=%s", name, std::getenv(name) ? std::getenv(name) : "(unset)");
    const char* channel = std::getenv("HALVEX_ROOT_CHANNEL");
    std::printf(" channel=%s open=%d", channel ? channel : "(unset)", ::fcntl(3, F_GETFD) >= 0 ? 1 : 0);
    int others = 0;
    for (int fd = 4; fd < 256; ++fd)
        if (::fcntl(fd, F_GETFD) >= 0) ++others;
    std::printf(" others=%d\n", others);
    (void)argv;
    return 0;
}
