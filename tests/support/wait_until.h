#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace halvex::testing {

// Polls `condition` until it holds or `ceiling` has passed; true when it held. The
// ceiling is generous on purpose: it only keeps a broken test from hanging, and a busy
// machine may take long to get there.
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds ceiling = std::chrono::seconds(30))
{
    const auto giveUp = std::chrono::steady_clock::now() + ceiling;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace halvex::testing
