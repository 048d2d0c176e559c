#include "platform/large_pages.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <unistd.h>

namespace halvex::platform {

namespace {
constexpr char kHugePages[] = "glibc.malloc.hugetlb";
} // namespace

std::optional<std::string> largePageTunables(const char* current, const std::string& kernelSetting) {
    // "[always]" gives every heap large pages unasked, "[never]" gives none at all.
    if (kernelSetting.find("[madvise]") == std::string::npos) return std::nullopt;
    // Set already, by an earlier start of ours or by whoever started the program: their
    // choice stands, and the restart happens only once.
    if (current && std::strstr(current, kHugePages)) return std::nullopt;
    std::string tunables = current && *current ? std::string(current) + ':' : std::string();
    return tunables + kHugePages + "=1";
}

void restartWithLargePages(char** argv) {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string kernelSetting;
    std::getline(setting, kernelSetting);
    const auto tunables = largePageTunables(std::getenv("GLIBC_TUNABLES"), kernelSetting);
    if (!tunables) return;
    // By the program's own path rather than /proc/self/exe, so that the process keeps
    // its name (ps, top and pgrep would otherwise show "exe").
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return;
    self[length] = '\0';
    if (setenv("GLIBC_TUNABLES", tunables->c_str(), 1) != 0) return;
    execv(self, argv);
    // Not restarted: the program runs on with small pages, as it always could.
}

} // namespace halvex::platform
