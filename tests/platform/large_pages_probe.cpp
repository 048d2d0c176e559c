// Started by the large-page tests: notes every start of main in the file named by its
// first argument, restarts itself the way the console does, then prints what it runs
// with: the tunables, the name the process goes by, and its arguments.
#include "platform/large_pages.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (FILE* starts = std::fopen(argv[1], "a")) {
        std::fputs("start\n", starts);
        std::fclose(starts);
    }
    halvex::platform::restartWithLargePages(argv);
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    std::printf("%s\n", tunables ? tunables : "");
    char name[32] = {};
    if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
        if (!std::fgets(name, sizeof name, comm)) name[0] = '\0';
        std::fclose(comm);
    }
    std::printf("%s", name);   // ends with its own newline
    for (int i = 2; i < argc; ++i) std::printf("%s\n", argv[i]);
    return 0;
}
