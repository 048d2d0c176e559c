#pragma once

#include "common/modem/tsms.h"
#include "engine/engine_log.h"
#include "engine/engine_store.h"
#include "engine/inbox.h"
#include "messages/message_history.h"
#include "engine/queue_claims.h"
#include "engine/sent_journal.h"
#include "platform/clock.h"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>

namespace halvex::engine {

struct SendRunSettings {
    modem::ModemSettings modem;
    int giveUpHours = 24;     // a message refused again and again expires this long after it was queued
    int historyDays = 400;    // how long the history keeps a message
    // Where to keep what the modem took before the database has it; empty keeps it
    // in memory only.
    QString journalPath;
    // The installation's key for the mark of a PIN the SIM refused, kept in a file of
    // the engine's user (made at first need); empty keeps one in memory for the life
    // of the process.
    QString pinKeyPath;
    // The ports of the modems a run works: with several, each on a thread of its
    // own, all taking from one queue.
    QStringList modems{QStringLiteral("COM3")};
    // This engine's name on the queue rows it claims, unique among the engines
    // that share the database and the same across restarts (at most 64 characters).
    QString engineName = QStringLiteral("halvex");
    // How long a claim (and the evaluation duty) holds without renewal.
    int leaseSeconds = 180;
    // Reads what people sent to the modem every run, even with nothing to send.
    bool readReceived = true;
    // While a run sends, what the modem holds is read at least this often (and
    // whenever it announces something stored).
    std::chrono::milliseconds readEvery{60000};
    InboxSettings inbox;
};

struct SendRunResult {
    int sent = 0;
    int unknown = 0;   // went out, but the modem's answer never came
    int failed = 0;    // refused for good, taken off the queue
    // The modem's port could not be opened (with several: no modem's port could):
    // the failure text to show. Every message of the run stays queued.
    std::optional<QString> portFailure;
    // Who made the modem and its signal, when it was opened and answered.
    std::optional<modem::ModemIdentity> modem;
};

// "Simulated Modems Ltd SIM-900, signal 21 (-71 dBm)".
QString modemDescription(const modem::ModemIdentity& identity);

// Hands every queued message that is due to the modem once; with several modems,
// to whichever is free next, each message to one modem only. A modem that fails
// or falls silent leaves the run to the others, which also send the message it
// was given where nothing of it went out. Each row is claimed first (see
// QueueClaims), so that engines sharing the database never send the same one. A message leaves the
// queue the moment the modem has accepted all of it, into the history; of a long
// text, the parts it took are kept and not sent again. A refusal is sorted by its
// reason: for good (the message leaves the queue as failed), the modem's as a
// whole (the run stops, all stays queued), or temporary (tried again after a
// growing pause, until it expires). Status reports the modem holds or pushes are
// matched to the parts they speak of.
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

    QueueClaims& claims() { return claims_; }

private:
    // Modems match their status reports by reference, when reports are asked for.
    ReportsAsked modemReports() const {
        return settings_.modem.deliveryReports ? ReportsAsked::FromModem : ReportsAsked::No;
    }
    class WorkList;
    class Lines;
    struct Attachment;
    struct Modem;

    void sendThrough(Modem& modem, WorkList& work, const std::vector<QueuedMessage>& queue);
    void sendSeveral(WorkList& work, SendRunResult& result);
    bool prepared(Modem& modem);   // describes the modem in the log only when there is something to send
    void sendAll(Modem& modem, WorkList& work);
    void recordAccepted(Modem& modem, const Acceptance& acceptance, std::optional<db::DbError>& lost);
    // False when the modem must stop.
    bool refused(Modem& modem, const QueuedMessage& message, const modem::Refusal& refusal);
    void retryLater(MessageHistory& history, Lines& lines, const QueuedMessage& message, const QString& reason);
    void keepPinChange();
    bool stalled(Modem& modem, const QueuedMessage& message, const QString& reason, bool sayNextTry = true);
    // Takes the reports the modem pushed and, with `readStored`, what its storage
    // holds: status reports and messages received.
    void takeStored(Modem& modem, bool readStored);
    void takeReports(Modem& modem, std::vector<modem::ModemReport> reports);
    void takeReceived(Modem& modem, const std::vector<modem::ListedPdu>& received);
    void logModemProblem(Modem& modem, const QString& problem);
    bool someModemReports(const QDateTime& now);
    void takeOverAbandoned();
    std::set<std::int64_t> journalHeld() const;

    EngineStore& store_;
    EngineLog& log_;
    const platform::Clock& clock_;
    SendRunSettings settings_;
    MessageHistory history_;
    Inbox inbox_;
    SentJournal journal_;
    QueueClaims claims_;
    std::atomic<bool> stopRequested_ = false;
    bool sending_ = false;   // this run has messages to send, not only the modem to read
    std::mutex problemsMutex_;
    std::map<QString, QString> lastModemProblem_;   // per port: logged once, until it changes or goes
    // The key for the refused PIN's mark; nullopt when it cannot be had.
    std::optional<QByteArray> pinKey();
    std::mutex pinKeyMutex_;
    QByteArray pinKey_;
    bool pinKeyProblemSaid_ = false;
    struct ReportWatch {
        bool known = false;      // read from the history once
        bool reported = false;   // a status report has come from it
        QDateTime firstAsked;    // its first part that asked for one
        bool said = false;       // that it is not waited for any more
    };
    std::map<QString, ReportWatch> reportWatch_;   // per port, under problemsMutex_
    // The refused PIN's digest as the run found it, and what its modems changed.
    std::optional<QString> runRefusedPin_;
    std::mutex pinMutex_;
    std::optional<std::optional<QString>> pinChange_;
};

} // namespace halvex::engine
