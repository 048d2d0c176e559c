// Stands in for the removal window where the end-to-end test needs to know how root's
// part started it: prints who it runs as, its environment and its open descriptors,
// one fact a line, then ends (which ends the conversation).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <unistd.h>

int main() {
    uid_t ruid = 0, euid = 0, suid = 0;
    gid_t rgid = 0, egid = 0, sgid = 0;
    ::getresuid(&ruid, &euid, &suid);
    ::getresgid(&rgid, &egid, &sgid);
    std::printf("uid %u %u %u\n", ruid, euid, suid);
    std::printf("gid %u %u %u\n", rgid, egid, sgid);
    std::vector<gid_t> groups(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    ::getgroups(static_cast<int>(groups.size()), groups.data());
    std::sort(groups.begin(), groups.end());
    std::printf("groups");
    for (gid_t group : groups) std::printf(" %u", group);
    std::printf("\n");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    std::sort(environment.begin(), environment.end());
    for (const std::string& entry : environment) std::printf("env %s\n", entry.c_str());
    // The descriptors as the program found them, without the one that lists them.
    std::vector<int> open;
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(fds)) {
            if (entry->d_name[0] == '.') continue;
            const int fd = std::atoi(entry->d_name);
            if (fd != ::dirfd(fds)) open.push_back(fd);
        }
        ::closedir(fds);
    }
    std::sort(open.begin(), open.end());
    std::printf("fds");
    for (int fd : open) std::printf(" %d", fd);
    std::printf("\n");
    return 0;
}
