#pragma once

#include "common/modem/tsms.h"
#include "engine/engine_log.h"
#include "engine/engine_store.h"
#include "engine/inbox.h"
#include "engine/message_history.h"
#include "engine/sent_journal.h"
#include "platform/clock.h"

#include <atomic>
#include <optional>

namespace halvex::engine {

struct SendRunSettings {
    modem::ModemSettings modem;
    int giveUpHours = 24;     // a message refused again and again expires this long after it was queued
    int historyDays = 400;    // how long the history keeps a message
    // Where to keep what the modem took before the database has it; empty keeps it
    // in memory only.
    QString journalPath;
    // Reads what people sent to the modem every run, even with nothing to send.
    bool readReceived = true;
    InboxSettings inbox;
};

struct SendRunResult {
    int sent = 0;
    int unknown = 0;   // went out, but the modem's answer never came
    int failed = 0;    // refused for good, taken off the queue
    // The modem's port could not be opened: the failure text to show. Every message
    // of the run was then logged "send fail" and stays queued.
    std::optional<QString> portFailure;
    // Who made the modem and its signal, when it was opened and answered.
    std::optional<modem::ModemIdentity> modem;
};

// "Simulated Modems Ltd SIM-900, signal 21 (-71 dBm)".
QString modemDescription(const modem::ModemIdentity& identity);

// Hands every queued message that is due to the modem once. A message leaves the
// queue the moment the modem has accepted all of it, into the history; of a long
// text, the parts it took are kept and not sent again. A refusal is sorted by its
// reason: for good (the message leaves the queue as failed), the modem's as a
// whole (the run stops, all stays queued), or temporary (tried again after a
// growing pause, until it expires). Status reports the modem holds or pushes are
// matched to the parts they speak of; messages people sent are kept in the inbox.
class SendRun {
public:
    SendRun(EngineStore& store, EngineLog& log, const platform::Clock& clock, SendRunSettings settings);

    // Database errors propagate. When the attachment is lost in the middle of a run,
    // sending stops at once: a message whose removal from the queue cannot be
    // recorded must not be sent again and again in the same run.
    SendRunResult run();

    // Brings the database up to date with what the modem took and the queue does
    // not know yet. Runs first in every run (of either kind); a lost connection
    // propagates.
    void settleJournal();

    const SentJournal& journal() const { return journal_; }
    MessageHistory& history() { return history_; }

    // From any thread: the run ends after the message it is sending; the rest stays
    // queued.
    void requestStop() { stopRequested_ = true; }

private:
    // `sending`: the modem is opened to send, not only to read; only then is it described in the log.
    bool prepared(modem::TSMS& sms, SendRunResult& result, bool sending);
    void sendAll(modem::TSMS& sms, const std::vector<QueuedMessage>& queue, SendRunResult& result);
    void recordAccepted(const Acceptance& acceptance, std::optional<db::DbError>& lost);
    // False when the run must stop.
    bool refused(const QueuedMessage& message, const modem::Refusal& refusal, SendRunResult& result);
    void retryLater(const QueuedMessage& message, const QString& reason);
    // Takes the reports the modem pushed and, with `readStored`, what its storage
    // holds: status reports and messages received.
    void takeStored(modem::TSMS& sms, bool readStored);
    void takeReports(modem::TSMS& sms, std::vector<modem::ModemReport> reports);
    void takeReceived(modem::TSMS& sms, const std::vector<modem::ListedPdu>& received);
    void logModemProblem(const QString& problem);

    EngineStore& store_;
    EngineLog& log_;
    const platform::Clock& clock_;
    SendRunSettings settings_;
    MessageHistory history_;
    Inbox inbox_;
    SentJournal journal_;
    std::atomic<bool> stopRequested_ = false;
    QString lastModemProblem_;   // logged once, until it changes or goes
};

} // namespace halvex::engine
