#pragma once

#include "common/modem/tsms.h"
#include "engine/engine_log.h"
#include "engine/engine_store.h"

#include <optional>
#include <set>

namespace halvex::engine {

struct SendRunResult {
    int sent = 0;
    // The modem's port could not be opened: the failure text to show. Every message
    // of the run was then logged "send fail" and stays queued.
    std::optional<QString> portFailure;
};

// Hands every queued message to the modem once. A message leaves the queue the moment
// the modem has accepted it, so an interrupted run leaves exactly the messages the
// modem has not taken.
class SendRun {
public:
    SendRun(EngineStore& store, EngineLog& log, modem::ModemSettings modemSettings);

    // Database errors propagate. When the attachment is lost in the middle of a run,
    // sending stops at once: a message whose removal from the queue cannot be
    // recorded must not be sent again and again in the same run.
    SendRunResult run();

private:
    EngineStore& store_;
    EngineLog& log_;
    modem::ModemSettings modemSettings_;
    // Messages the modem accepted but whose removal from the queue could not be
    // written (the database went away): removed first thing next run, never resent.
    std::set<std::int64_t> sentNotDequeued_;
};

} // namespace halvex::engine
