#pragma once

// Root's part of the removal as the uninstaller program runs it, on a thread of its own
// in the test process: the service answering over one end of a real socket pair, with
// the removal and its command runner behind it. The other end is the window's.
#include "platform/registry.h"
#include "setup/common/root_channel.h"
#include "setup/uninstaller/removal_service.h"

#include <QThread>

#include <memory>

namespace halvex::uninstaller::test {

// How long a test waits for something that happens at once on an idle machine.
inline constexpr int kCeiling = 120000;

class ServedRemoval {
public:
    // The store is the one HALVEX_REGISTRY names, as for the program itself.
    ServedRemoval(setup::FileHandle rootEnd, RemovalOptions options)
        : channel_(std::move(rootEnd)), runner_(noticeTo(channel_)),
          removal_(platform::Registry(platform::Registry::defaultFilePath()), runner_, std::move(options)),
          service_(removal_, channel_) {
        // A QThread, for the event dispatcher the work's waits run through.
        thread_.reset(QThread::create([this] { service_.serve(); }));
        thread_->start();
    }
    ~ServedRemoval() { thread_->wait(); }
    ServedRemoval(const ServedRemoval&) = delete;
    ServedRemoval& operator=(const ServedRemoval&) = delete;

    // Waits for the service to end (the window hung up or broke the rules); false
    // when it has not after the ceiling.
    bool ended() { return thread_->wait(QDeadlineTimer(kCeiling)); }

private:
    setup::Channel channel_;
    setup::CommandRunner runner_;
    Removal removal_;
    RemovalService service_;
    std::unique_ptr<QThread> thread_;
};

} // namespace halvex::uninstaller::test
