#pragma once

#include "common/settings.h"
#include "engine/engine_log.h"
#include "engine/engine_store.h"
#include "engine/evaluation_lease.h"
#include "engine/gateway/gateway_run.h"
#include "engine/gateway/report_endpoint.h"
#include "engine/schedule_run.h"
#include "engine/modem/send_run.h"

#include <QObject>

#include <optional>
#include <thread>

namespace halvex::engine {

// What the engine needs from whoever shows it: a message for the operator, and the
// end of the program. The window implements it; tests record the calls.
class EngineUi {
public:
    virtual ~EngineUi() = default;
    virtual void showError(const QString& text) = 0;
    virtual void requestExit() = 0;
    // Who made the modem and its signal, as the last send run found them.
    virtual void showModem(const modem::ModemIdentity& /*identity*/) {}
};

struct EngineSettings {
    ScheduleRunSettings schedule;
    modem::ModemSettings modem;
    int giveUpHours = 24;
    int historyDays = 400;
    // Send runs on a thread of their own, so that a modem timing out on every
    // message never holds up the schedule runs or the window. The outcome comes
    // back through the event loop of the thread that made the Engine.
    bool sendOnOwnThread = false;
    // Where the engine keeps what the modem took while the database could not
    // hear of it; empty: in memory only.
    QString sentJournalPath;
    // The ports of the modems, all worked at once by every send run.
    QStringList modems{QStringLiteral("COM3")};
    // A sender engine shares the database with the one engine without a role: it
    // sends, and evaluates the schedules only while that engine is gone.
    bool sender = false;
    // This engine's name among those sharing the database (see SendRunSettings):
    // the installation's own, made once (see engineIdentity).
    QString engineName = QStringLiteral("halvex");
    // The clock the engine's own is checked against before every evaluation; not
    // set: the database server's, read over the engine's attachment.
    const platform::Clock* serverClock = nullptr;
    int leaseSeconds = 180;
    bool readReceived = true;
    InboxSettings inbox;
    // [Transport] Kind = kannel: texts go to Kannel instead of the modem, and its
    // delivery reports come back to the engine's own endpoint.
    std::optional<gateway::KannelSettings> kannel;
    QString reportSecret;   // never logged
};

// The engine's settings from halvex.conf: [Engine] CatchUpMinutes (60),
// ModemReplySeconds (30), GiveUpHours (24), HistoryDays (400), Modems (COM3; a
// list such as "COM3, COM4"), Role (none, or sender) and LeaseSeconds (180);
// the engine's name is the machine's and the installation folder's; [Modem] Pin,
// ServiceCentre, DeliveryReports (yes) and ReadReceived (yes); [Engine] OptOutWords and
// OptInWords (comma-separated), OptOutReply (none); the port names of [SerialPorts]. The
// sent-messages record is "logs/halvex.sent" beside halvex.conf, in the folder the
// engine's user writes its logs to. With [Transport] Kind = kannel, the [Kannel]
// section and the delivery reports' secret ("logs/halvex.dlr-secret", made at the
// first start). The key of the refused PIN's mark is "logs/halvex.pin-key" beside the
// journal, made by the send run when a PIN is first compared. A value that is not a
// positive number (or yes or no) is a SettingsError naming it, and so is a
// LeaseSeconds that would let a takeover of the evaluation come later than
// CatchUpMinutes reaches back.
EngineSettings engineSettings(const InstallationSettings& settings);

// Where the installation keeps its engine's name (see engineIdentity):
// "logs/halvex.engine-id" beside halvex.conf.
QString engineIdentityFile(const InstallationSettings& settings);

// What a send run takes of the engine's settings.
SendRunSettings sendRunSettings(const EngineSettings& settings);

// The name engines give their database attachments, so that each can see another:
// "halvex-dispatcher" and the moment this process started (milliseconds since the
// epoch, 15 digits), so that of two engines the older can be told even after one
// has attached afresh; then the engine's name (see attachmentName). Every
// attachment of one engine carries the same name.
inline const QString kEngineProcessPrefix = QStringLiteral("halvex-dispatcher");
// Sender engines name their attachments apart, so that the one-engine check of
// the engine without a role does not count them.
inline const QString kSenderProcessPrefix = QStringLiteral("halvex-sender");
QString engineProcessName(qint64 startedMsecs);
inline const QString kEngineProcessName = engineProcessName(QDateTime::currentMSecsSinceEpoch());
// What this process shows the server: the role's prefix, its start and its name.
QString attachmentName(bool sender, const QString& engineName);
// Why an engine ends that finds another of its own name on the database.
QString sameNameRefusal(const QString& database, const QString& engineName);

// The engine's two runs, driven by the window's timers. Each thread works on an
// attachment of its own (the window's is the one passed in; a send run on its own
// thread gets another, and each modem of several one more), so that a statement
// waiting for a row another thread's transaction holds never holds up that thread.
// The schedules are evaluated only while the engine's clock agrees with the
// database server's; otherwise the engine only sends, and says so once. Two runs of a kind never
// overlap: a tick that arrives while one is busy (a timer firing inside a message
// box's event loop, a send run still talking to the modem) is dropped, and the next
// tick catches up. With sendOnOwnThread a send run goes on beside the schedule runs.
// A failure is shown once and logged once until a run succeeds again; every run
// after a database failure first reconnects, once no run uses the attachment.
class Engine {
public:
    Engine(db::Connection& connection, const platform::Clock& clock, EngineLog& log, EngineUi& ui,
           EngineSettings settings);
    // Asks a send run on its own thread to stop after its current message, and waits.
    ~Engine();

    void processScheduleTimer();
    void sendMsgTimer();

    bool busy() const { return busy_; }
    bool sendRunning() const { return sendThread_.joinable(); }
    // Waits for a send run on its own thread and takes its outcome (which otherwise
    // arrives through the event loop).
    void waitForSendRun();

private:
    template <typename Run>
    void guarded(Run&& run);
    void reportFailure(const QString& text);
    void evaluateIfHeld();
    // False, said once, while this engine's clock is too far from the server's.
    bool clockAgrees();
    // False (and the program asked to end) when an older engine uses the database.
    bool stillTheEngine();
    // False while the Kannel transport's endpoint cannot listen.
    bool reportsHeard();

    db::Connection& connection_;
    // The send thread's own attachment; none when the send runs share the window's thread.
    std::unique_ptr<db::Connection> sendConnection_;
    EngineLog& log_;
    EngineUi& ui_;
    EngineStore store_;
    EngineStore sendStore_;
    std::unique_ptr<ServerClock> ownServerClock_;
    const platform::Clock& clock_;
    const platform::Clock& serverClock_;
    bool clockOff_ = false;   // as last logged
    ScheduleRun scheduleRun_;
    SendRun sendRun_;
    EvaluationLease lease_;
    bool sender_;
    std::optional<bool> evaluating_;   // as last logged, for a sender
    std::unique_ptr<gateway::GatewayRun> gatewayRun_;
    std::unique_ptr<gateway::ReportEndpoint> reportEndpoint_;
    bool listenProblemLogged_ = false;
    bool busy_ = false;
    bool exiting_ = false;
    bool reconnectFirst_ = false;
    bool reconnectSendFirst_ = false;   // the send thread's attachment, by that thread
    bool failureReported_ = false;

    struct SendOutcome {
        std::optional<QString> portFailure;
        std::optional<modem::ModemIdentity> modem;
        std::optional<QString> failure;
        bool databaseFailed = false;
    };
    void runSend(SendOutcome& outcome);
    // The run of whichever transport the installation uses.
    SendOutcome sendOnce();
    void settleJournal();
    void takeSendOutcome(SendOutcome outcome);
    bool sendOnOwnThread_;
    std::thread sendThread_;
    SendOutcome threadOutcome_;
    QObject context_;   // delivers a send run's end to the thread that made the Engine
};

} // namespace halvex::engine
