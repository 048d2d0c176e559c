#pragma once

#include "engine/engine_log.h"
#include "engine/engine_store.h"
#include "engine/gateway/handed_journal.h"
#include "engine/gateway/kannel_settings.h"
#include "messages/message_history.h"
#include "engine/queue_claims.h"
#include "engine/sent_journal.h"
#include "platform/clock.h"

#include <atomic>
#include <optional>
#include <set>

namespace halvex::engine::gateway {

struct GatewayRunSettings {
    KannelSettings kannel;
    QString secret;            // carried by every dlr-url; never logged
    int giveUpHours = 24;
    int historyDays = 400;
    // Where to keep what Kannel accepted before the database has it; empty keeps it
    // in memory only.
    QString journalPath;
    // This engine's name on the queue rows it claims (see QueueClaims), and how long
    // a claim holds unless renewed.
    QString engineName = QStringLiteral("halvex");
    int leaseSeconds = 180;
    // Where to keep the requests handed to Kannel whose outcome is not recorded yet
    // (see HandedJournal); empty keeps them in memory only.
    QString handedPath;
};

// The name a claim's hand-over carries for texts handed to Kannel, in place of a
// modem's port; also the acceptance's.
inline const QString kKannelHandOver = QStringLiteral("kannel");

struct GatewayRunResult {
    int sent = 0;
    int unknown = 0;   // the request went out, but Kannel's answer never came
    int failed = 0;    // refused for good, taken off the queue
    int retried = 0;   // refused for now, tried again later
    // Why Kannel took nothing (it cannot be reached, it refuses our user): every
    // message not yet handed over stays queued.
    std::optional<QString> gatewayProblem;
};

// Hands every due queued message to Kannel's sendsms interface, several requests at
// a time. Kannel's "Accepted for delivery" is the acceptance: it goes to the sent
// journal (synced) before anything else, then the message leaves the queue into the
// history as sent. A refusal is sorted like a modem's: for good (failed), for now
// (tried again after a growing pause, until it expires), or Kannel's as a whole (the
// run stops, everything stays queued). A request whose answer never came may have
// been sent; Kannel has no way to ask, so it is never sent again: the message leaves
// the queue as "unknown", and a delivery report may settle it later. Every row is
// claimed first, and its claim checked just before its request goes, as the modem
// runs do, so that engines sharing the database never hand the same row over twice.
class GatewayRun {
public:
    GatewayRun(EngineStore& store, EngineLog& log, const platform::Clock& clock, GatewayRunSettings settings);

    // Database errors propagate; a lost attachment stops the run at once.
    GatewayRunResult run();
    void settleJournal();
    // From any thread: no further request is started; those out are waited for.
    void requestStop() { stopRequested_ = true; }

    const SentJournal& journal() const { return journal_; }

    QueueClaims& claims() { return claims_; }

private:
    void logProblem(const QString& problem);
    // Requests an earlier run handed over without their outcome being recorded.
    void settleHanded();
    void takeOverAbandoned();
    std::set<std::int64_t> journalHeld() const;

    EngineStore& store_;
    EngineLog& log_;
    const platform::Clock& clock_;
    GatewayRunSettings settings_;
    MessageHistory history_;
    SentJournal journal_;
    HandedJournal handed_;
    QueueClaims claims_;
    std::atomic<bool> stopRequested_ = false;
    QString lastProblem_;   // logged once, until it changes or goes
};

} // namespace halvex::engine::gateway
