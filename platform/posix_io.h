#pragma once

#include <cstddef>

namespace halvex::platform {

// Writes all `size` bytes to `fd`, going on after short writes and interruptions.
// False when the file takes no more (a full disk, a closed pipe).
bool writeAll(int fd, const char* data, std::ptrdiff_t size);

} // namespace halvex::platform
