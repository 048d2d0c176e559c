#include "engine/engine.h"

#include "engine/report_secret.h"
#include "engine/gateway/sendsms.h"

#include <QFileInfo>
#include <QRegularExpression>

#include <limits>

namespace halvex::engine {

namespace {

// `most` keeps a value from reaching past the dates the database can hold.
int positiveSetting(const InstallationSettings& settings, const char* key, int fallback,
                    int most = std::numeric_limits<int>::max()) {
    const QString section = QStringLiteral("Engine");
    const QString text = settings.file.value(section, QString::fromLatin1(key));
    if (text.isEmpty()) return fallback;
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value <= 0 || value > most)
        throw SettingsError(QStringLiteral("%1 in the [Engine] section of %2 is \"%3\"; it must be a whole number "
                                           "above 0%4.")
                                .arg(QString::fromLatin1(key), settings.filePath, text,
                                     most == std::numeric_limits<int>::max()
                                         ? QString()
                                         : QStringLiteral(" and at most %1").arg(most)));
    return value;
}

bool yesNoSetting(const InstallationSettings& settings, const char* section, const char* key, bool fallback) {
    const QString text = settings.file.value(QString::fromLatin1(section), QString::fromLatin1(key)).trimmed();
    if (text.isEmpty()) return fallback;
    if (text.compare(QStringLiteral("yes"), Qt::CaseInsensitive) == 0) return true;
    if (text.compare(QStringLiteral("no"), Qt::CaseInsensitive) == 0) return false;
    throw SettingsError(QStringLiteral("%1 in the [%2] section of %3 is \"%4\"; it must be yes or no.")
                            .arg(QString::fromLatin1(key), QString::fromLatin1(section), settings.filePath, text));
}

// A comma-separated list; left out or empty, the defaults.
QStringList wordsSetting(const InstallationSettings& settings, const char* key, const QStringList& fallback) {
    QStringList words;
    for (const QString& word : settings.file.value(QStringLiteral("Engine"), QString::fromLatin1(key)).split(u','))
        if (!word.trimmed().isEmpty()) words << word.trimmed();
    return words.isEmpty() ? fallback : words;
}

} // namespace

QString engineProcessName(qint64 startedMsecs) {
    return kEngineProcessPrefix + QStringLiteral(" %1").arg(startedMsecs, 15, 10, QChar(u'0'));
}

QString sameNameRefusal(const QString& database, const QString& engineName) {
    return QStringLiteral("Another engine named %1 is using the database %2: this installation's engine started "
                          "twice, or a copy of this installation (a machine cloned from one image?). Two engines must "
                          "not share a name; for a copy, delete logs/halvex.engine-id in one installation, and it makes "
                          "a name of its own at its next start. This one ends.")
        .arg(engineName, database);
}

QString attachmentName(bool sender, const QString& engineName) {
    return (sender ? kSenderProcessPrefix : kEngineProcessPrefix) + u' ' + kEngineProcessName.section(u' ', 1, 1) +
           u' ' + engineName;
}

EngineSettings engineSettings(const InstallationSettings& settings) {
    EngineSettings result;
    result.schedule.catchUpWindow = std::chrono::minutes(positiveSetting(settings, "CatchUpMinutes", 60));
    result.modem.resultTimeout = std::chrono::seconds(positiveSetting(settings, "ModemReplySeconds", 30));
    result.giveUpHours = positiveSetting(settings, "GiveUpHours", 24, 24 * 365);
    result.historyDays = positiveSetting(settings, "HistoryDays", 400, 36500);
    result.modem.portMap = settings.serialPorts;
    result.modem.pin = settings.file.value(QStringLiteral("Modem"), QStringLiteral("Pin")).trimmed();
    result.modem.serviceCentre = settings.file.value(QStringLiteral("Modem"), QStringLiteral("ServiceCentre")).trimmed();
    if (!result.modem.pin.isEmpty() && !QRegularExpression(QStringLiteral("^[0-9]{4,8}$")).match(result.modem.pin).hasMatch())
        throw SettingsError(QStringLiteral("Pin in the [Modem] section of %1 must be 4 to 8 digits.").arg(settings.filePath));
    if (!result.modem.serviceCentre.isEmpty() && !modem::isSendableNumber(result.modem.serviceCentre))
        throw SettingsError(QStringLiteral("ServiceCentre in the [Modem] section of %1 is \"%2\"; it must be a number, "
                                           "digits with an optional leading +.")
                                .arg(settings.filePath, result.modem.serviceCentre));
    result.modem.deliveryReports = yesNoSetting(settings, "Modem", "DeliveryReports", true);
    result.readReceived = yesNoSetting(settings, "Modem", "ReadReceived", true);
    result.inbox.historyDays = result.historyDays;
    result.inbox.optOutWords = wordsSetting(settings, "OptOutWords", kDefaultOptOutWords);
    result.inbox.optInWords = wordsSetting(settings, "OptInWords", kDefaultOptInWords);
    result.inbox.optOutReply = settings.file.value(QStringLiteral("Engine"), QStringLiteral("OptOutReply")).trimmed();
    result.leaseSeconds = positiveSetting(settings, "LeaseSeconds", 180, 24 * 3600);
    const QString modems = settings.file.value(QStringLiteral("Engine"), QStringLiteral("Modems")).trimmed();
    if (!modems.isEmpty()) {
        result.modems.clear();
        // A port name maps through [SerialPorts] (or to a serial device by its
        // number), never to a path of the setting's own.
        static const QRegularExpression portName(QStringLiteral("^COM[1-9][0-9]{0,2}$"));
        for (const QString& part : modems.split(u',')) {
            const QString port = part.trimmed().toUpper();
            if (!portName.match(port).hasMatch() || result.modems.contains(port))
                throw SettingsError(QStringLiteral("Modems in the [Engine] section of %1 is \"%2\"; it must list "
                                                   "different port names such as COM3, COM4.")
                                        .arg(settings.filePath, modems));
            result.modems << port;
        }
    }
    const QString role = settings.file.value(QStringLiteral("Engine"), QStringLiteral("Role")).trimmed();
    if (role.compare(QStringLiteral("sender"), Qt::CaseInsensitive) == 0)
        result.sender = true;
    else if (!role.isEmpty())
        throw SettingsError(QStringLiteral("Role in the [Engine] section of %1 is \"%2\"; it must be sender, or "
                                           "not set for the one engine that evaluates the schedules.")
                                .arg(settings.filePath, role));
    // A takeover of the evaluation comes up to a tick after the lease has passed;
    // the minutes since the last evaluated one must still lie within the window.
    const qint64 windowSecs = std::chrono::duration_cast<std::chrono::seconds>(result.schedule.catchUpWindow).count();
    if (result.leaseSeconds + 60 > windowSecs)
        throw SettingsError(QStringLiteral("LeaseSeconds in the [Engine] section of %1 is %2: an engine taking the "
                                           "evaluation over after that long (and up to a minute more) would skip "
                                           "the minutes older than CatchUpMinutes (%3). LeaseSeconds must be at "
                                           "most %4.")
                                .arg(settings.filePath)
                                .arg(result.leaseSeconds)
                                .arg(result.schedule.catchUpWindow.count())
                                .arg(windowSecs - 60));

    // logs/ is the folder the installation gives the engine's user to write in.
    result.sentJournalPath =
        QFileInfo(settings.filePath).dir().filePath(QStringLiteral("logs/halvex.sent"));
    if (gateway::transportKind(settings) == gateway::TransportKind::Kannel) {
        result.kannel = gateway::kannelSettings(settings);
        try {
            result.reportSecret = reportSecret(
                QFileInfo(settings.filePath).dir().filePath(QStringLiteral("logs/halvex.dlr-secret")));
            // The line Kannel's sms-service needs to hand received texts over, with
            // the installation's token, for the operator to copy.
            writePrivateFile(
                QFileInfo(settings.filePath).dir().filePath(QStringLiteral("logs/halvex.kannel-sms-service")),
                "get-url = \"" + gateway::receivedCallback(result.kannel->deliveryReportUrl, result.reportSecret).toUtf8() +
                    "\"\n");
        } catch (const SecretError& e) {
            throw SettingsError(e.text());
        }
    }
    return result;
}

QString engineIdentityFile(const InstallationSettings& settings) {
    // logs/ is the folder the installation gives the engine's user to write in.
    return QFileInfo(settings.filePath).dir().filePath(QStringLiteral("logs/halvex.engine-id"));
}

SendRunSettings sendRunSettings(const EngineSettings& settings) {
    SendRunSettings result;
    result.modem = settings.modem;
    result.giveUpHours = settings.giveUpHours;
    result.historyDays = settings.historyDays;
    // With the gateway, the modem's run keeps no journal of its own: the gateway's
    // is the one reader of that file.
    result.journalPath = settings.kannel ? QString() : settings.sentJournalPath;
    if (!settings.sentJournalPath.isEmpty())
        result.pinKeyPath = QFileInfo(settings.sentJournalPath).dir().filePath(QStringLiteral("halvex.pin-key"));
    result.modems = settings.modems;
    result.engineName = settings.engineName;
    result.leaseSeconds = settings.leaseSeconds;
    result.readReceived = settings.readReceived;
    result.inbox = settings.inbox;
    return result;
}

namespace {

ScheduleRunSettings scheduleRunSettings(const EngineSettings& settings) {
    ScheduleRunSettings result = settings.schedule;
    result.engineName = settings.engineName;
    return result;
}

} // namespace

Engine::Engine(db::Connection& connection, const platform::Clock& clock, EngineLog& log, EngineUi& ui,
               EngineSettings settings)
    : connection_(connection),
      sendConnection_(settings.sendOnOwnThread ? std::make_unique<db::Connection>(connection.params()) : nullptr),
      log_(log),
      ui_(ui),
      store_(connection),
      sendStore_(sendConnection_ ? *sendConnection_ : connection),
      ownServerClock_(settings.serverClock ? nullptr : std::make_unique<ServerClock>(connection)),
      clock_(clock),
      serverClock_(settings.serverClock ? *settings.serverClock : *ownServerClock_),
      scheduleRun_(store_, clock, log, scheduleRunSettings(settings)),
      // One journal file has one reader: with Kannel, the gateway's run keeps it.
      sendRun_(sendStore_, log, clock, sendRunSettings(settings)),
      lease_(connection, settings.engineName, settings.leaseSeconds, !settings.sender),
      sender_(settings.sender),
      sendOnOwnThread_(settings.sendOnOwnThread) {
    if (settings.kannel) {
        reportEndpoint_ = std::make_unique<gateway::ReportEndpoint>(connection, log, clock,
                                                                    settings.kannel->deliveryReportUrl,
                                                                    settings.reportSecret, settings.inbox);
        gatewayRun_ = std::make_unique<gateway::GatewayRun>(
            sendStore_, log, clock,
            gateway::GatewayRunSettings{*settings.kannel, settings.reportSecret, settings.giveUpHours,
                                        settings.historyDays, settings.sentJournalPath, settings.engineName,
                                        settings.leaseSeconds,
                                        settings.sentJournalPath.isEmpty()
                                            ? QString()
                                            : QFileInfo(settings.sentJournalPath).dir().filePath(
                                                  QStringLiteral("halvex.handed"))});
        reportsHeard();
    }
    try {
        store_.addMissingTables();
    } catch (const db::DbError& e) {
        // The send run will say what is wrong; the schedule runs need nothing of it.
        log_.writeLog(QStringLiteral("error: ") + e.text());
    }
}

Engine::~Engine() {
    if (sendThread_.joinable()) {
        sendRun_.requestStop();
        if (gatewayRun_) gatewayRun_->requestStop();
        sendThread_.join();
    }
}

template <typename Run>
void Engine::guarded(Run&& run) {
    if (busy_ || exiting_) return;
    // An attachment the send runs share is made afresh only while none uses it;
    // until then the minutes wait, and are caught up.
    if (reconnectFirst_ && !sendConnection_ && sendRunning()) return;
    busy_ = true;
    std::optional<QString> failure;
    try {
        if (reconnectFirst_) {
            connection_.reconnect();
            reconnectFirst_ = false;
            // Another engine may have started while this one was cut off.
            if (!stillTheEngine()) {
                busy_ = false;
                return;
            }
        }
        // What the modem took before the database went away leaves the queue
        // before anything else can look at it; a send run in progress is still
        // recording what it took, and settles the rest itself when it starts.
        if (!sendRunning()) settleJournal();
        run();
        failureReported_ = false;
    } catch (const db::DbError& e) {
        // Any failure may have left the attachment unusable; attaching afresh is
        // cheap next to sending nothing until the program is restarted.
        reconnectFirst_ = true;
        failure = e.text();
    } catch (const std::exception& e) {
        // Anything else that goes wrong in a run is shown too; the timers go on and
        // the next tick tries again.
        failure = QString::fromLocal8Bit(e.what());
    }
    busy_ = false;
    if (failure) reportFailure(*failure);
}

void Engine::reportFailure(const QString& text) {
    if (failureReported_) return;
    failureReported_ = true;
    log_.writeLog(QStringLiteral("error: ") + text);
    ui_.showError(text);
}

void Engine::processScheduleTimer() {
    guarded([this] { evaluateIfHeld(); });
}

// The engine without a role always evaluates; a sender only while it holds the
// lease, and says so when that changes. Either only while its clock agrees with the
// database server's: it then gives the lease up, so that an engine whose clock does
// may take the minutes over at once.
void Engine::evaluateIfHeld() {
    if (!clockAgrees()) {
        lease_.release();
        if (sender_) evaluating_ = false;
        return;
    }
    const bool held = lease_.take();
    if (sender_ && held != evaluating_) {
        log_.writeLog(held ? QStringLiteral("this engine evaluates the schedules now")
                           : QStringLiteral("another engine evaluates the schedules"));
        evaluating_ = held;
    }
    if (held) scheduleRun_.run();
}

bool Engine::clockAgrees() {
    const std::optional<QString> disagreement = clockDisagreement(clock_, serverClock_);
    if (disagreement && !clockOff_)
        log_.writeLog(*disagreement);
    else if (!disagreement && clockOff_)
        log_.writeLog(QStringLiteral("this engine's clock agrees with the database server's again"));
    clockOff_ = disagreement.has_value();
    return !clockOff_;
}

bool Engine::stillTheEngine() {
    const QString name = connection_.params().processName;
    QString text;
    if (!sender_ && name.startsWith(kEngineProcessPrefix) && store_.anotherEngineAttached(name))
        // Senders share the database by design.
        text = QStringLiteral("Another engine, started earlier, is using the database %1. Only one engine "
                              "may send from a database; this one ends.")
                   .arg(connection_.params().database);
    else if (store_.olderEngineOfTheSameName(name))
        text = sameNameRefusal(connection_.params().database, name.section(u' ', 2));
    if (text.isEmpty()) return true;
    exiting_ = true;
    log_.writeLog(text);
    ui_.showError(text);
    ui_.requestExit();
    return false;
}

// Kannel calls back where the engine listens: until the endpoint listens, nothing
// goes through Kannel, so that whoever holds the port hears of no message. The
// endpoint is tried again every minute; the problem is said once.
bool Engine::reportsHeard() {
    if (!reportEndpoint_ || reportEndpoint_->listening()) return true;
    const std::optional<QString> problem = reportEndpoint_->listen();
    if (!problem) {
        if (listenProblemLogged_) log_.writeLog(QStringLiteral("the engine listens for delivery reports again"));
        listenProblemLogged_ = false;
        return true;
    }
    if (!listenProblemLogged_)
        log_.writeLines({QStringLiteral("gateway not ready: ") + *problem,
                         QStringLiteral("  nothing is sent; every message stays queued")});
    listenProblemLogged_ = true;
    return false;
}

void Engine::sendMsgTimer() {
    if (sendRunning() || exiting_ || busy_) return;
    if (!reportsHeard()) return;
    if (!sendOnOwnThread_) {
        SendOutcome outcome;
        bool ran = false;
        guarded([&] {
            // Checked before every send run, so that two engines never send the same queue.
            if (!stillTheEngine()) return;
            outcome = sendOnce();
            ran = true;
        });
        if (ran) takeSendOutcome(std::move(outcome));
        return;
    }
    // What needs the window's thread happens here; the modem's time goes elsewhere.
    bool start = false;
    guarded([&] { start = stillTheEngine(); });
    if (!start) return;
    threadOutcome_ = {};
    sendThread_ = std::thread([this] {
        runSend(threadOutcome_);
        QMetaObject::invokeMethod(&context_, [this] { waitForSendRun(); }, Qt::QueuedConnection);
    });
}

void Engine::settleJournal() {
    if (gatewayRun_)
        gatewayRun_->settleJournal();
    else
        sendRun_.settleJournal();
}

Engine::SendOutcome Engine::sendOnce() {
    SendOutcome outcome;
    if (gatewayRun_) {
        // Kannel unreachable is logged by the run and tried again next minute; it
        // is no reason to end the program as a missing modem port is.
        gatewayRun_->run();
        return outcome;
    }
    const SendRunResult result = sendRun_.run();
    outcome.portFailure = result.portFailure;
    outcome.modem = result.modem;
    return outcome;
}

void Engine::runSend(SendOutcome& outcome) {
    try {
        if (reconnectSendFirst_ && sendConnection_) {
            sendConnection_->reconnect();
            reconnectSendFirst_ = false;
        }
        outcome = sendOnce();
    } catch (const db::DbError& e) {
        outcome.failure = e.text();
        outcome.databaseFailed = true;
    } catch (const std::exception& e) {
        outcome.failure = QString::fromLocal8Bit(e.what());
    }
}

void Engine::waitForSendRun() {
    if (!sendThread_.joinable()) return;
    sendThread_.join();
    takeSendOutcome(std::exchange(threadOutcome_, {}));
}

void Engine::takeSendOutcome(SendOutcome outcome) {
    if (outcome.modem) ui_.showModem(*outcome.modem);
    if (outcome.failure) {
        if (outcome.databaseFailed) (sendConnection_ ? reconnectSendFirst_ : reconnectFirst_) = true;
        reportFailure(*outcome.failure);
    } else if (!outcome.portFailure) {
        failureReported_ = false;
    }
    if (outcome.portFailure) {
        // The queue stays in the database, so ending here loses nothing; the
        // operator sees why before the program goes.
        exiting_ = true;
        ui_.showError(*outcome.portFailure);
        ui_.requestExit();
    }
}

} // namespace halvex::engine
