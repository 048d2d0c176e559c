#pragma once

#include <optional>
#include <string>

namespace halvex::platform {

// Restarts the program with glibc's malloc told to back the heap with transparent huge
// pages, when the kernel gives them only to memory that asks for them and the program
// was not started that way already. Returns when there is nothing to do or the restart
// failed; the program then goes on as it is.
//
// Why: the console holds every user in memory, some 100 MB for 100,000 of them, and in
// a virtual machine the first touch of each 4 KB page costs around 15 µs: a third of the
// console's start went to the kernel. With 2 MB pages the same memory costs a few
// hundred faults. Call it first thing in main, before any thread exists.
void restartWithLargePages(char** argv);

// The GLIBC_TUNABLES value to restart with, given its value now (null when unset) and
// the kernel's choice as /sys/kernel/mm/transparent_hugepage/enabled words it, such as
// "always [madvise] never"; nullopt when no restart is called for.
std::optional<std::string> largePageTunables(const char* current, const std::string& kernelSetting);

} // namespace halvex::platform
