#include "platform/posix_io.h"

#include <cerrno>
#include <unistd.h>

namespace halvex::platform {

bool writeAll(int fd, const char* data, std::ptrdiff_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<std::size_t>(size));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

} // namespace halvex::platform
