/*
 * Runs one pass over the send queue through a modem. run() settles what the journal still holds,
 * expires and prunes the history, reads the queue, and opens the port only if there is something
 * to send or to receive. prepared() must find the modem ready before takeStored() and sendAll()
 * use it. Each accepted part goes to the journal and then to the database, and both are consulted
 * before a row is sent, so that parts already taken are not sent again. A message that fails stays
 * queued unless the refusal is for good.
 */
#include "engine/send_run.h"

#include "common/modem/modem_protocol.h"

#include <QCryptographicHash>

namespace halvex::engine {

namespace {

// Several messages in a row the modem never asked the text of: it has stopped
// listening, and going on would cost a time-out per message.
constexpr int kSilentInARow = 3;
// History rows pruned per run: small steps, so that no run waits on a large delete.
constexpr int kPruneStep = 500;
constexpr int kLongestPauseMinutes = 60;

// The history keeps this digest in place of the PIN, and comparing digests shows whether the
// setting has changed since the refusal.
QString pinDigest(const QString& pin)
{
    return QString::fromLatin1(
        QCryptographicHash::hash("halvex-refused-pin:" + pin.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString clockTime(const QDateTime& at)
{
    return at.toString(QStringLiteral("d/M/yyyy H:mm"));
}

QString readinessProblem(const modem::Preparation& p)
{
    const QString detail = p.detail.isEmpty() ? QString() : QStringLiteral(" (") + p.detail + QStringLiteral(")");
    switch (p.readiness) {
    case modem::Readiness::Ready: return {};
    case modem::Readiness::Silent: return QStringLiteral("the modem does not answer");
    case modem::Readiness::NoSim: return QStringLiteral("there is no SIM in the modem") + detail;
    case modem::Readiness::PinNeeded:
        return QStringLiteral("the SIM needs its PIN: set [Modem] Pin in halvex.conf") + detail;
    case modem::Readiness::PinRefused:
        // The same words whether the SIM refused it just now or in an earlier run.
        return QStringLiteral("the SIM refused the PIN of [Modem] Pin; it is not tried again until the setting "
                              "changes");
    case modem::Readiness::PukNeeded:
        return QStringLiteral("the SIM is locked and needs its PUK") + detail;
    case modem::Readiness::NotRegistered:
        return QStringLiteral("the modem is not registered on a network") + detail;
    case modem::Readiness::NoServiceCentre:
        return QStringLiteral("the SIM has no service centre number: set [Modem] ServiceCentre in halvex.conf") +
               detail;
    }
    return {};
}

} // namespace

// A signal of 20 reads "20 (-73 dBm)": -113 plus twice 20. Outside 0 to 31 it reads "unknown",
// which covers 99.
QString modemDescription(const modem::ModemIdentity& identity)
{
    QString name = (identity.maker + u' ' + identity.model).trimmed();
    if (name.isEmpty())
        name = QStringLiteral("unnamed");
    // AT+CSQ's <rssi>: -113 dBm at 0, two dBm a step, 99 when unknown.
    const QString signal = identity.signal >= 0 && identity.signal <= 31
                               ? QStringLiteral("%1 (%2 dBm)").arg(identity.signal).arg(-113 + 2 * identity.signal)
                               : QStringLiteral("unknown");
    return name + QStringLiteral(", signal ") + signal;
}

// The inbox and the journal are built from settings_, not from the parameter, which has been moved
// from by then. Members are initialised in the order the class declares them, so settings_ must
// stay declared ahead of both.
SendRun::SendRun(EngineStore& store, EngineLog& log, const platform::Clock& clock, SendRunSettings settings)
    : store_(store),
      log_(log),
      clock_(clock),
      settings_(std::move(settings)),
      history_(store.connection()),
      inbox_(store.connection(), settings_.inbox),
      journal_(settings_.journalPath)
{
    if (journal_.loadProblem())
        log_.writeLog(QStringLiteral("sent messages record: ") + *journal_.loadProblem());
}

// Brings the acceptances the journal still holds into the database. It runs before the queue is
// read, so that a row accepted whole in an earlier run can leave the queue first; a refused
// removal is only logged, and wholeTaken() then keeps sendAll() from sending the row again.
void SendRun::settleJournal()
{
    if (journal_.empty())
        return;
    for (const QString& refusal : journal_.settle(history_, settings_.modem.deliveryReports))
        log_.writeLog(QStringLiteral("sent message still queued, the database refused its removal: ") + refusal);
}

SendRunResult SendRun::run()
{
    SendRunResult result;
    log_.writeLog(QStringLiteral("process send queue"));
    settleJournal();
    const QDateTime now = clock_.now();
    for (const MessageHistory::Expired& e : history_.expire(now.addSecs(-3600LL * settings_.giveUpHours), now))
        log_.writeLog(QStringLiteral("expired: ") + e.number +
                      (e.lastError.isEmpty() ? QString() : QStringLiteral(", last refusal: ") + e.lastError));
    history_.prune(now.addDays(-settings_.historyDays), kPruneStep);

    const std::vector<QueuedMessage> queue = store_.queue(now);
    const bool reportsAwaited =
        settings_.modem.deliveryReports &&
        history_.awaitingReports(now.addDays(-MessageHistory::kReportWindowDays));
    if (!queue.empty() || reportsAwaited || settings_.readReceived) {
        modem::TSMS sms(settings_.modem);
        try {
            sms.OpenDefaultPort();
        } catch (const modem::ModemError& e) {
            // With nothing to send, a modem that is away only means nothing is read
            // this minute; it is said once, and the engine goes on.
            if (queue.empty())
                logModemProblem(e.text());
            else
                result.portFailure = e.text();
        }
        if (!queue.empty())
            log_.writeLog(QStringLiteral("start sending"));
        // No text was offered to the modem, so the messages are logged as failed without a retry
        // being noted; their attempts and next try stay as they were.
        if (result.portFailure) {
            for (const QueuedMessage& message : queue) {
                log_.writeLog(QStringLiteral("to: ") + message.number);
                log_.writeLog(QStringLiteral("  ") + modem::sanitiseSmsText(message.text));
                log_.writeLog(QStringLiteral("send fail: ") + *result.portFailure);
            }
        } else if (sms.IsOpen()) {
            // A lost line ends the sending but not the run: the port is closed below and the
            // summary still counts what was sent. Any other exception, such as the lost database
            // connection thrown by sendAll(), closes the port here and goes on to the caller.
            try {
                if (prepared(sms, result, !queue.empty())) {
                    takeStored(sms, true);
                    sendAll(sms, queue, result);
                    // After sending, the modem's storage is read again only if messages are
                    // waiting there; pushed reports are taken either way.
                    takeStored(sms, sms.StoredMessagesWaiting());
                }
            } catch (const modem::ModemError& e) {
                logModemProblem(QStringLiteral("the line to the modem is lost: ") + e.text());
            } catch (...) {
                sms.ClosePort();
                throw;
            }
            sms.ClosePort();
        }
    }
    log_.writeLog(QStringLiteral("Send queue cleared, ") + QString::number(result.sent) +
                  QStringLiteral(" messages sent"));
    log_.writeLog(QString());
    return result;
}

// The modem brought to a known state; whatever keeps it from sending is logged
// once (not every minute) and everything stays queued.
bool SendRun::prepared(modem::TSMS& sms, SendRunResult& result, bool sending)
{
    const QString pin = settings_.modem.pin;
    const std::optional<QString> refused = history_.refusedPin();
    // A SIM locks after a few wrong PINs, so one that was refused is not given again; without this
    // check repeated runs would use up the tries. A changed setting has another digest and may be
    // tried.
    const bool mayGivePin = !pin.isEmpty() && (!refused || *refused != pinDigest(pin));
    const modem::Preparation preparation = sms.Prepare(mayGivePin);
    // The refusal goes into the history, so it also holds after a restart. It is cleared once the
    // modem is ready under a PIN that differs from the refused one.
    if (preparation.readiness == modem::Readiness::PinRefused)
        history_.setRefusedPin(pinDigest(pin));
    else if (preparation.readiness == modem::Readiness::Ready && refused && mayGivePin)
        history_.setRefusedPin(std::nullopt);
    if (preparation.readiness != modem::Readiness::Ready) {
        QString problem = readinessProblem(preparation);
        // The PIN was withheld, so the modem still asks for it; telling the user to set a PIN
        // would mislead, as one is set already.
        if (preparation.readiness == modem::Readiness::PinNeeded && refused && !pin.isEmpty() && !mayGivePin)
            problem = readinessProblem({modem::Readiness::PinRefused, {}, {}});
        logModemProblem(problem);
        return false;
    }
    // Cleared so that the same problem is logged again if it comes back after a good run.
    lastModemProblem_.clear();
    result.modem = preparation.identity;
    if (sending)
        log_.writeLog(QStringLiteral("modem: ") + modemDescription(preparation.identity));
    return true;
}

void SendRun::logModemProblem(const QString& problem)
{
    if (problem == lastModemProblem_)
        return;
    lastModemProblem_ = problem;
    log_.writeLog(QStringLiteral("modem not ready: ") + problem);
    log_.writeLog(QStringLiteral("  nothing is sent; every message stays queued"));
}

void SendRun::sendAll(modem::TSMS& sms, const std::vector<QueuedMessage>& queue, SendRunResult& result)
{
    bool noPduModeLogged = false;
    int silentInARow = 0;
    for (const QueuedMessage& message : queue) {
        // Tested only between messages, so a text being sent is finished first.
        if (stopRequested_)
            break;
        if (journal_.wholeTaken(message.queueId))
            continue;   // sent; only its removal is outstanding
        const QString text = modem::sanitiseSmsText(message.text);
        log_.writeLog(QStringLiteral("to: ") + message.number);
        log_.writeLog(QStringLiteral("  ") + text);

        // Carries a lost connection out of the callback, so that the message's remaining parts can
        // still go out, each offered to the journal, and the outcome is logged before the error is
        // thrown.
        std::optional<db::DbError> lost;
        auto partAccepted = [&](const modem::PartAccepted& part) {
            recordAccepted({message.queueId, part.part, part.parts, part.reference, message.number, clock_.now()},
                           lost);
        };
        // The reference of a long text's parts comes from its row, so a text
        // resumed in a later run carries the same one.
        const int taken = std::max(message.partsSent, journal_.partsTaken(message.queueId));
        // The reference is the low byte of the row's id: row 300 gives 44.
        const modem::SendReport report =
            sms.SendMessage(message.number, text, taken, int(message.queueId & 0xFF), partAccepted);
        bool stop = false;
        switch (report.outcome) {
        case modem::SendOutcome::Accepted:
            log_.writeLog(QStringLiteral("send ok"));
            ++result.sent;
            silentInARow = 0;
            break;
        case modem::SendOutcome::Refused:
            silentInARow = 0;
            stop = !refused(message, report.refusal.value_or(modem::Refusal{}), result);
            break;
        // Leaves silentInARow as it is, since only an accepted or refused text resets the count:
        // NoPrompt, Unknown, NoPrompt, NoPrompt ends the run at the last one.
        case modem::SendOutcome::Unknown:
            log_.writeLog(QStringLiteral("send unknown"));
            ++result.unknown;
            retryLater(message, QStringLiteral("no answer from the modem"));
            break;
        case modem::SendOutcome::NoPrompt:
            log_.writeLog(QStringLiteral("send fail: the modem did not ask for the text"));
            retryLater(message, QStringLiteral("the modem did not ask for the text"));
            if (++silentInARow >= kSilentInARow) {
                log_.writeLog(QStringLiteral("the modem stopped answering; the run ends and every message not sent "
                                             "stays queued"));
                stop = true;
            }
            break;
        // No retry is noted, so the row keeps its attempts and next try; the loop goes on because
        // other texts may still be sent.
        case modem::SendOutcome::NoPduMode:
            log_.writeLog(QStringLiteral("send fail"));
            if (!noPduModeLogged)
                log_.writeLog(QStringLiteral("  the modem offers text mode only; texts that need PDU mode stay "
                                             "queued"));
            noPduModeLogged = true;
            break;
        case modem::SendOutcome::LineLost:
            log_.writeLog(QStringLiteral("send fail: the line to the modem is lost"));
            log_.writeLog(QStringLiteral("  the run ends; every message not sent stays queued"));
            stop = true;
            break;
        }
        if (report.outcome != modem::SendOutcome::Accepted && report.partsAccepted > 0)
            log_.writeLog(QStringLiteral("  %1 of %2 parts sent; the rest follows").arg(report.partsAccepted)
                              .arg(report.parts));
        if (lost)
            throw *lost;
        if (stop)
            break;
        // Only pushed reports are taken between messages; reading the modem's storage is left to
        // the start and end of the run.
        takeStored(sms, false);
    }
}

// Durable at once, in order: the journal, then the database; the journal's line
// is settled once the database has it.
void SendRun::recordAccepted(const Acceptance& acceptance, std::optional<db::DbError>& lost)
{
    if (const auto problem = journal_.record(acceptance))
        log_.writeLog(QStringLiteral("cannot keep the record of sent messages: ") + *problem);
    if (lost)
        return;   // the journal keeps it until the database is back
    try {
        history_.recordAcceptance(acceptance, settings_.modem.deliveryReports);
        // Reached only when the database has taken the acceptance; after an error the line stays
        // in the journal for settleJournal() in a later run.
        journal_.settled(acceptance.queueId, acceptance.part);
    } catch (const db::DbError& e) {
        if (e.connectionLost())
            lost = e;   // the run ends after this message
        else
            log_.writeLog(QStringLiteral("the database refused to record the sent message: ") + e.text());
    }
}

// Returns whether the run may go on. Only a Message refusal takes the row off the queue; a Modem
// refusal concerns no single text, so it ends the run without counting an attempt against this
// one.
bool SendRun::refused(const QueuedMessage& message, const modem::Refusal& refusal, SendRunResult& result)
{
    const QString reason = refusal.text();
    log_.writeLog(QStringLiteral("send fail: ") + reason);
    switch (refusal.kind) {
    case modem::RefusalKind::Message:
        history_.finish(message.queueId, kStatusFailed, reason, clock_.now());
        ++result.failed;
        log_.writeLog(QStringLiteral("  failed for good; taken off the queue"));
        return true;
    case modem::RefusalKind::Modem:
        log_.writeLog(QStringLiteral("  the modem cannot send now; the run stops and every message stays queued"));
        return false;
    case modem::RefusalKind::Temporary:
        retryLater(message, reason);
        return true;
    }
    return true;
}

// The pause doubles with every refusal (1, 2, 4 ... minutes, at most an hour), from
// the start of the current minute, so that the run of the minute it names takes it.
void SendRun::retryLater(const QueuedMessage& message, const QString& reason)
{
    const int attempts = message.attempts + 1;
    // The inner limit keeps the shift at 1024 or less however high the attempts. The seventh
    // refusal would give 64 minutes and gets 60. A third one at 10:15:40 pauses 4 minutes from
    // 10:15, so the next try is at 10:19.
    const int pause = std::min(1 << std::min(attempts - 1, 10), kLongestPauseMinutes);
    const QDateTime now = clock_.now();
    const QDateTime nextTry = QDateTime(now.date(), QTime(now.time().hour(), now.time().minute()), now.timeSpec())
                                  .addSecs(60LL * pause);
    history_.noteRetry(message.queueId, attempts, nextTry, reason, now);
    log_.writeLog(QStringLiteral("  tried again from ") + clockTime(nextTry));
}

void SendRun::takeStored(modem::TSMS& sms, bool readStored)
{
    std::vector<modem::ModemReport> reports = sms.TakePushedReports();
    modem::StoredMessages stored;
    if (readStored)
        stored = sms.ReadStored();
    reports.insert(reports.end(), std::make_move_iterator(stored.reports.begin()),
                   std::make_move_iterator(stored.reports.end()));
    takeReports(sms, std::move(reports));
    // Also with nothing new: a long text whose last parts never came is given up on.
    if (settings_.readReceived && readStored)
        takeReceived(sms, stored.received);
}

// What the modem holds is taken into the database first and only then removed from
// the modem (or acknowledged), so nothing is lost to a crash in between.
void SendRun::takeReceived(modem::TSMS& sms, const std::vector<modem::ListedPdu>& received)
{
    const InboxTake take = inbox_.take(received, clock_.now());
    for (const ReceivedMessage& m : take.messages) {
        QString line = QStringLiteral("received from ") + m.number;
        if (m.change == OptChange::OptOut)
            line += QStringLiteral(": opted out");
        else if (m.change == OptChange::OptIn)
            line += QStringLiteral(": opted in again");
        if (!m.note.isEmpty())
            line += QStringLiteral(": ") + m.note;
        log_.writeLog(line);
    }
    // Only the places the inbox names are cleared; if take() throws, this is not reached and
    // nothing is deleted.
    for (const int index : take.storedIndexes)
        sms.DeleteStored(index);
}

void SendRun::takeReports(modem::TSMS& sms, std::vector<modem::ModemReport> reports)
{
    if (reports.empty())
        return;
    std::vector<IncomingReport> incoming;
    incoming.reserve(reports.size());
    for (const modem::ModemReport& r : reports)
        incoming.push_back({r.report, r.raw});
    // Outcomes are matched to their reports by index below, so applyReports() must answer in the
    // order given.
    const std::vector<ReportOutcome> outcomes = history_.applyReports(incoming, clock_.now());
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const ReportOutcome& o = outcomes[i];
        switch (o.kind) {
        case ReportOutcome::Kind::Matched:
            if (o.status == kStatusDelivered)
                log_.writeLog(QStringLiteral("delivered: ") + o.number);
            else if (o.status == kStatusDeliveryFailed)
                log_.writeLog(QStringLiteral("delivery failed: ") + o.number + QStringLiteral(", ") + o.detail);
            break;
        case ReportOutcome::Kind::Unmatched: {
            // Dereferenced without a test: Unmatched must only be given for a report that could be
            // decoded.
            const sms::StatusReport& r = *incoming[i].report;
            log_.writeLog(QStringLiteral("delivery report for nothing sent: reference %1, %2, %3")
                              .arg(r.reference)
                              .arg(r.recipient, sms::deliveryStatusText(r.status)));
            break;
        }
        case ReportOutcome::Kind::Undecodable:
            log_.writeLog(QStringLiteral("delivery report that cannot be read: ") +
                          QString::fromLatin1(incoming[i].raw.left(200)).replace(u'\n', u' '));
            break;
        }
    }
    // Reached only after applyReports() has returned, so an exception there leaves the reports
    // uncleared. A negative index marks a pushed report, which is acknowledged instead of deleted,
    // one acknowledgement for each.
    for (const modem::ModemReport& r : reports) {
        if (r.storedIndex >= 0)
            sms.DeleteStored(r.storedIndex);
        else
            sms.AcknowledgeReport();
    }
}

} // namespace halvex::engine
