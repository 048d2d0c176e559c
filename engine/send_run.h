#pragma once

#include "common/modem/tsms.h"
#include "engine/engine_log.h"
#include "engine/engine_store.h"
#include "engine/sent_journal.h"

#include <atomic>
#include <optional>

namespace halvex::engine {

struct SendRunResult {
    int sent = 0;
    int unknown = 0;   // went out, but the modem's answer never came
    // The modem's port could not be opened: the failure text to show. Every message
    // of the run was then logged "send fail" and stays queued.
    std::optional<QString> portFailure;
};

// Hands every queued message to the modem once. A message leaves the queue the moment
// the modem has accepted all of it, so an interrupted run leaves exactly the messages
// the modem has not taken; of a long text, the parts it took are kept with the row
// and not sent again.
class SendRun {
public:
    // `journalPath`: where to keep what the modem took when the database cannot
    // hear of it; empty keeps it in memory only.
    SendRun(EngineStore& store, EngineLog& log, modem::ModemSettings modemSettings, QString journalPath = {});

    // Database errors propagate. When the attachment is lost in the middle of a run,
    // sending stops at once: a message whose removal from the queue cannot be
    // recorded must not be sent again and again in the same run.
    SendRunResult run();

    // Brings the database up to date with what the modem took and the queue does
    // not know yet. Runs first in every run (of either kind); a lost connection
    // propagates.
    void settleJournal();

    const SentJournal& journal() const { return journal_; }

    // From any thread: the run ends after the message it is sending; the rest stays
    // queued.
    void requestStop() { stopRequested_ = true; }

private:
    void recordSent(std::int64_t queueId, int parts, bool whole);

    EngineStore& store_;
    EngineLog& log_;
    modem::ModemSettings modemSettings_;
    SentJournal journal_;
    std::atomic<bool> stopRequested_ = false;
};

} // namespace halvex::engine
