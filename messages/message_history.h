#pragma once

#include "common/db/database.h"
#include "messages/message_states.h"
#include "messages/opt_out.h"
#include "common/sms/status_report.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

namespace halvex::engine {

// A part of a queued message the modem has taken, with what its status report
// will be matched by.
// Whether a report was asked for a message, and where it will come from: a modem's
// status report, matched by reference and number (and kept until its part is
// written), or a gateway's, which names the message itself.
enum class ReportsAsked { No, FromModem, ByKey };

struct Acceptance {
    std::int64_t queueId = 0;
    int part = 1;        // from 1
    int parts = 1;
    int reference = 0;   // the modem's TP-MR
    QString number;
    QDateTime sentAt;
    QString modem = QStringLiteral("COM3");   // the port whose modem took it
};

// What a status report did, for the log.
struct ReportOutcome {
    enum class Kind {
        Matched,      // it belongs to a part sent
        Unmatched,    // nothing sent fits it: kept in SMSREPORTS
        Undecodable,  // the modem's lines could not be read as a report: kept as they came
    };
    Kind kind = Kind::Unmatched;
    std::int64_t queueId = 0;
    QString number;
    // The message's new status when the report changed it ("delivered",
    // "delivery failed"), else empty; with the reason of a failure.
    QString status;
    QString detail;
};

struct IncomingReport {
    std::optional<sms::StatusReport> report;
    QByteArray raw;
};

// A message's life after it has been queued: the parts the modem took, the
// history row it leaves behind (written in the same transaction that takes it
// off the queue), its retries, and the status reports of the network.
// The log's line for a message that waits until `nextTry`.
QString triedAgainLine(const QDateTime& nextTry);

class MessageHistory {
public:
    // How far back a report may reach for the part it belongs to.
    static constexpr int kReportWindowDays = 7;

    explicit MessageHistory(db::Connection& connection) : db_(connection) {}

    // Records one part, in one transaction; the last part takes the message off
    // the queue into the history ("delivery pending" when a report was asked
    // for, else "sent"). Safe to repeat: a part recorded already, or a message
    // that has left the queue, stays as it is; the count of parts sent never goes
    // down.
    void recordAcceptance(const Acceptance& acceptance, ReportsAsked reports);
    // The same for several, in one transaction: all are recorded or none is.
    void recordAcceptances(const std::vector<Acceptance>& acceptances, ReportsAsked reports);

    // Takes a message off the queue into the history with a final status.
    void finish(std::int64_t queueId, const QString& status, const QString& detail, const QDateTime& now);

    // The opt-out list as it stands the moment a text is handed over, the one check
    // every transport makes just before a modem or a gateway gets a text: when the
    // number is on it, the message leaves the queue into the history as "opted out"
    // (never sent, never retried) and true is returned. A STOP read a moment ago, by
    // this engine or another, counts. Safe from any thread.
    bool takeIfOptedOut(std::int64_t queueId, const QString& number, const QDateTime& now);
    // Reads the list afresh, so that every way of writing a number on it is known
    // (a run calls it at its start).
    void loadOptOuts();
    // An opt-out or opt-in this engine has just committed.
    void noteOptChange(const QString& number, OptChange change, const QDateTime& at);

    // A modem-wide refusal, or the line lost, right after this message was handed
    // over: counted like a temporary refusal (the message waits, and what is queued
    // behind it goes first), and the third time in a row, on any modem, the message
    // fails with `detail` as its reason, so that it can never hold up the queue.
    struct Stall {
        bool failed = false;
        QDateTime nextTry;   // when it did not fail
    };
    static constexpr int kStallsBeforeFailing = 3;
    Stall stalled(std::int64_t queueId, const QString& detail, const QDateTime& now);

    // Notes a temporary refusal of a message refused `attemptsBefore` times until
    // now: the attempt count, why, and when to try next. The pause doubles with every
    // refusal (1, 2, 4 ... minutes, at most an hour), from the start of the current
    // minute, so that the run of the minute it names takes it. Returns that minute.
    QDateTime retryLater(std::int64_t queueId, int attemptsBefore, const QString& detail, const QDateTime& now);

    struct Expired {
        std::int64_t queueId;
        QString number;
        QString lastError;
    };
    // Messages tried and refused since before `queuedBefore`: given up, into the
    // history as expired. A row an engine holds (a claim not lapsed, or a text a
    // modem had) is left to it; a row another engine is expiring at the same moment
    // is left to that one.
    std::vector<Expired> expire(const QDateTime& queuedBefore, const QDateTime& now);

    // Deletes up to `limit` history rows finished before `before`, with their
    // parts. Returns how many went.
    int prune(const QDateTime& before, int limit);

    // What a send run does first, whatever it sends through: messages refused for
    // longer than `giveUpHours` expire, and history older than `historyDays` goes, a
    // small step at a time so that no run waits on a large delete. Returns the
    // lines the log gives the expired.
    QStringList tidy(int giveUpHours, int historyDays, const QDateTime& now);

    // Matches every report to the part it speaks of and settles each message's
    // status, all in one transaction: the caller removes the reports from the
    // modem only after this has returned. References count per modem, so a
    // report only matches parts the modem on port `modem` sent.
    std::vector<ReportOutcome> applyReports(const std::vector<IncomingReport>& reports, const QDateTime& now,
                                            const QString& modem = QStringLiteral("COM3"));

    // Whether a message sent since `since` still waits for its report.
    bool awaitingReports(const QDateTime& since);
    // Whether the modem on `modem` has ever had a part's status report taken, and
    // when it first sent a part that asked for one (invalid when never).
    struct ReportRecord {
        bool reported = false;
        QDateTime firstAsked;
    };
    ReportRecord reportRecord(const QString& modem);

    // The digest of the PIN the SIM refused, if one did.
    std::optional<QString> refusedPin();
    void setRefusedPin(const std::optional<QString>& digest);

    // The row's status now, for tests and the log: empty when no history row.
    QString statusOf(std::int64_t queueId);

private:
    void writeAcceptance(db::Transaction& tx, const Acceptance& acceptance, ReportsAsked reports);
    void finishIn(db::Transaction& tx, std::int64_t queueId, const QString& status, const QString& detail,
                  const QDateTime& now);
    // Reports kept as matching nothing that may speak of the part just written.
    void matchKeptReports(db::Transaction& tx, const Acceptance& acceptance);
    // Finds the part a report speaks of and settles it; nullopt when none fits.
    std::optional<ReportOutcome> matchReport(db::Transaction& tx, const sms::StatusReport& report,
                                             const QDateTime& now, const QString& modem);
    // Derives a finished message's status from its parts' reports. Returns the
    // new status and its detail when it changed.
    std::optional<std::pair<QString, QString>> settleStatus(db::Transaction& tx, std::int64_t queueId);
    ReportOutcome applyReport(db::Transaction& tx, const IncomingReport& incoming, const QDateTime& now,
                              const QString& modem);

    db::Connection& db_;
    std::mutex optOutsMutex_;
    OptOutList optOuts_;
};

} // namespace halvex::engine
