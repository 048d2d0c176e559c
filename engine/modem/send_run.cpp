#include "engine/modem/send_run.h"

#include "common/modem/modem_protocol.h"
#include "common/sms/sms_text.h"
#include "engine/report_secret.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>

#include <condition_variable>
#include <deque>
#include <thread>

namespace halvex::engine {

namespace {

// Several messages in a row the modem never asked the text of: it has stopped
// listening, and going on would cost a time-out per message.
constexpr int kSilentInARow = 3;

// A PIN has at most eight digits: a plain digest of it is undone by trying them all.
// Keyed with the installation's own key, the mark tells only whether the PIN is the
// one refused, and only to whoever holds the key.
QString pinMark(const QByteArray& key, const QString& pin)
{
    return QString::fromLatin1(QMessageAuthenticationCode::hash("halvex-refused-pin:" + pin.toUtf8(), key,
                                                                QCryptographicHash::Sha256)
                                   .toHex());
}

// The unkeyed mark of earlier versions: still honoured (the PIN is not tried again),
// and replaced by the keyed one when met.
QString unkeyedPinMark(const QString& pin)
{
    return QString::fromLatin1(
        QCryptographicHash::hash("halvex-refused-pin:" + pin.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Without a key the mark says only that a PIN was refused; every PIN then counts as
// that one until the key can be had again.
const QString kRefusedWithoutKey = QStringLiteral("refused");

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

// The lines of one modem's sending. With one modem they go to the log as they
// come, as they always have. With several, every line names its modem, and the
// lines of one message are written together once its outcome is known, so that
// the modems' lines never interleave within a message.
class SendRun::Lines {
public:
    Lines(EngineLog& log, QString prefix) : log_(log), prefix_(std::move(prefix)) {}
    ~Lines() { flush(); }
    Lines(const Lines&) = delete;
    Lines& operator=(const Lines&) = delete;

    void say(const QString& line)
    {
        if (prefix_.isEmpty())
            log_.writeLog(line);
        else
            pending_ << prefix_ + line;
    }
    void flush()
    {
        if (pending_.isEmpty())
            return;
        log_.writeLines(pending_);
        pending_.clear();
    }

private:
    EngineLog& log_;
    QString prefix_;
    QStringList pending_;
};

// What one modem's thread writes through: with several modems each has an
// attachment of its own, so that a statement waiting for a row another modem's
// transaction holds never holds up that modem (on one shared attachment the two
// would stall each other until the server broke the deadlock).
struct SendRun::Attachment {
    Attachment(const db::ConnectionParams& params, const SendRunSettings& settings)
        : db(params), history(db), inbox(db, settings.inbox), claims(db, settings.engineName, settings.leaseSeconds)
    {
    }
    db::Connection db;
    MessageHistory history;
    Inbox inbox;
    QueueClaims claims;
};

struct SendRun::Modem {
    Modem(EngineLog& log, QString name, bool several, const modem::ModemSettings& settings, MessageHistory& history,
          Inbox& inbox, QueueClaims& claims)
        : port(std::move(name)), lines(log, several ? port + QStringLiteral(": ") : QString()), several(several),
          sms(settings), history(history), inbox(inbox), claims(claims)
    {
    }
    QString port;
    Lines lines;
    bool several;
    modem::TSMS sms;
    SendRunResult result;
    MessageHistory& history;
    Inbox& inbox;
    QueueClaims& claims;
};

// The messages of one run, shared by its modems: each takes the next when it is
// free, so a fast modem sends more and a slow one holds up nobody. Rows are
// claimed a few at a time, just before they are needed, so that another engine
// sending from the same queue finds the rest free. A message a modem gives back
// (nothing of it went out) goes to another modem; while any modem still holds one,
// the others wait for what it may give back before they leave.
class SendRun::WorkList {
public:
    WorkList(QueueClaims& claims, const std::vector<QueuedMessage>& queue, QDateTime now)
        : claims_(claims), queue_(queue), now_(std::move(now))
    {
    }

    std::optional<QueuedMessage> next(const QString& port)
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (stopped_)
                return std::nullopt;
            for (auto it = givenBack_.begin(); it != givenBack_.end(); ++it) {
                if (it->second.count(port) == 0) {
                    QueuedMessage message = std::move(it->first);
                    triedBy_[message.queueId] = std::move(it->second);
                    givenBack_.erase(it);
                    ++held_;
                    return message;
                }
            }
            while (ready_.empty() && position_ < queue_.size()) {
                const std::size_t count = std::min(QueueClaims::kRowsPerClaim, queue_.size() - position_);
                const std::vector<QueuedMessage> block(queue_.begin() + std::ptrdiff_t(position_),
                                                       queue_.begin() + std::ptrdiff_t(position_ + count));
                position_ += count;
                for (QueuedMessage& m : claims_.claim(block, now_))
                    ready_.push_back(std::move(m));
            }
            if (!ready_.empty()) {
                QueuedMessage message = std::move(ready_.front());
                ready_.pop_front();
                ++held_;
                return message;
            }
            if (held_ == 0)
                return std::nullopt;
            changed_.wait(lock);
        }
    }

    // The modem is done with the message it was given.
    void finished()
    {
        std::lock_guard lock(mutex_);
        --held_;
        changed_.notify_all();
    }

    // Nothing of the message went out through `port`: another modem may send it.
    void giveBack(const QueuedMessage& message, const QString& port)
    {
        std::lock_guard lock(mutex_);
        std::set<QString> tried = std::move(triedBy_[message.queueId]);
        triedBy_.erase(message.queueId);
        tried.insert(port);
        givenBack_.emplace_back(message, std::move(tried));
        --held_;
        changed_.notify_all();
    }

    void stop()
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

private:
    QueueClaims& claims_;
    const std::vector<QueuedMessage>& queue_;
    QDateTime now_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t position_ = 0;
    std::deque<QueuedMessage> ready_;
    std::deque<std::pair<QueuedMessage, std::set<QString>>> givenBack_;
    std::map<std::int64_t, std::set<QString>> triedBy_;
    int held_ = 0;
    bool stopped_ = false;
};

SendRun::SendRun(EngineStore& store, EngineLog& log, const platform::Clock& clock, SendRunSettings settings)
    : store_(store),
      log_(log),
      clock_(clock),
      settings_(std::move(settings)),
      history_(store.connection()),
      inbox_(store.connection(), settings_.inbox),
      journal_(settings_.journalPath),
      claims_(store.connection(), settings_.engineName, settings_.leaseSeconds)
{
    if (settings_.modems.isEmpty())
        settings_.modems = QStringList{QStringLiteral("COM3")};
    for (const QString& port : settings_.modems)
        lastModemProblem_[port];
    if (journal_.loadProblem())
        log_.writeLog(QStringLiteral("sent messages record: ") + *journal_.loadProblem());
}

void SendRun::settleJournal()
{
    if (journal_.empty())
        return;
    for (const QString& refusal : journal_.settle(history_, modemReports()))
        log_.writeLog(QStringLiteral("sent message still queued, the database refused its removal: ") + refusal);
}

// Rows the journal holds went out through this engine's modems; nobody else may
// send them, even after this engine's claim would have lapsed.
std::set<std::int64_t> SendRun::journalHeld() const
{
    std::set<std::int64_t> held;
    for (const Acceptance& a : journal_.entries())
        held.insert(a.queueId);
    return held;
}

// A modem had the text when its engine stopped: whether it went out only that
// engine's journal knows. It is treated as a text the modem never answered for,
// never sent again at once.
void SendRun::takeOverAbandoned()
{
    for (const QueueClaims::Abandoned& a : claims_.abandoned()) {
        if (!claims_.dropAbandoned(a))
            continue;   // another engine deals with it
        const auto rows = store_.connection().query(
            QStringLiteral("SELECT SMSNUMBER, ATTEMPTS FROM SMSQUEUE WHERE QUEUEID = ?"), {a.queueId});
        if (!rows.empty()) {
            Lines lines(log_, QString());
            QueuedMessage message;
            message.queueId = a.queueId;
            message.number = rows.front().toString(0);
            message.attempts = rows.front().toInt(1);
            lines.say(QStringLiteral("send unknown: ") + message.number + QStringLiteral(", given to ") +
                      (a.modem.isEmpty() ? QStringLiteral("a modem") : a.modem) + QStringLiteral(" by the engine ") +
                      a.token + QStringLiteral(", which stopped before its outcome was recorded"));
            retryLater(history_, lines, message,
                       QStringLiteral("its engine stopped before the modem's answer was recorded"));
        }
    }
}

SendRunResult SendRun::run()
{
    SendRunResult result;
    log_.writeLog(QStringLiteral("process send queue"));
    settleJournal();
    // Claims left by an earlier life of this engine: its journal has been settled,
    // so the rest went nowhere.
    claims_.releaseAll(journalHeld());
    takeOverAbandoned();
    const QDateTime now = clock_.now();
    for (const QString& line : history_.tidy(settings_.giveUpHours, settings_.historyDays, now))
        log_.writeLog(line);
    // The run's tidy-up is done once, here, not by every modem: long texts given up
    // on after a day, old messages received, the SIM's PIN as the last run left it.
    if (settings_.readReceived && settings_.modems.size() > 1)
        for (const ReceivedMessage& m : inbox_.take({}, now).messages)
            log_.writeLog(receivedLine(m));
    runRefusedPin_ = history_.refusedPin();
    pinChange_.reset();

    const std::vector<QueuedMessage> queue = store_.queue(now);
    if (!queue.empty())
        history_.loadOptOuts();
    const bool reportsAwaited =
        settings_.modem.deliveryReports &&
        history_.awaitingReports(now.addDays(-MessageHistory::kReportWindowDays)) && someModemReports(now);
    sending_ = !queue.empty();
    if (!queue.empty() || reportsAwaited || settings_.readReceived) {
        WorkList work(claims_, queue, now);
        try {
            if (settings_.modems.size() == 1) {
                Modem modem(log_, settings_.modems.front(), false, settings_.modem, history_, inbox_, claims_);
                sendThrough(modem, work, queue);
                result = modem.result;
            } else {
                if (!queue.empty())
                    log_.writeLog(QStringLiteral("start sending"));
                sendSeveral(work, result);
            }
        } catch (...) {
            // What this engine claimed goes back to the queue; a lost attachment
            // leaves it to lapse, or to this engine's next run.
            try {
                keepPinChange();
                claims_.releaseAll(journalHeld());
            } catch (const db::DbError&) {
            }
            throw;
        }
        keepPinChange();
        claims_.releaseAll(journalHeld());
        // With nothing to send, a modem that is away only means nothing is read
        // this minute (said once by the modem's own lines); the engine goes on.
        if (queue.empty())
            result.portFailure.reset();
    }
    log_.writeLog(QStringLiteral("Send queue cleared, ") + QString::number(result.sent) +
                  QStringLiteral(" messages sent"));
    log_.writeLog(QString());
    return result;
}

// Every modem on a thread of its own. The run fails as a whole when the database
// does; a modem that fails leaves the rest to the others.
void SendRun::sendSeveral(WorkList& work, SendRunResult& result)
{
    std::vector<std::unique_ptr<Attachment>> attachments;
    std::vector<std::unique_ptr<Modem>> modems;
    for (const QString& port : settings_.modems) {
        attachments.push_back(std::make_unique<Attachment>(store_.connection().params(), settings_));
        Attachment& a = *attachments.back();
        a.history.loadOptOuts();
        modems.push_back(std::make_unique<Modem>(log_, port, true, settings_.modem, a.history, a.inbox, a.claims));
    }
    std::mutex errorMutex;
    std::exception_ptr error;
    std::vector<std::thread> threads;
    const std::vector<QueuedMessage> none;
    for (auto& modem : modems) {
        threads.emplace_back([&, m = modem.get()] {
            try {
                sendThrough(*m, work, none);
            } catch (...) {
                std::lock_guard lock(errorMutex);
                if (!error)
                    error = std::current_exception();
                work.stop();
            }
            m->lines.flush();
        });
    }
    for (std::thread& t : threads)
        t.join();
    if (error)
        std::rethrow_exception(error);
    QStringList openFailures;
    for (const auto& modem : modems) {
        result.sent += modem->result.sent;
        result.unknown += modem->result.unknown;
        result.failed += modem->result.failed;
        if (!result.modem && modem->result.modem)
            result.modem = modem->result.modem;
        if (modem->result.portFailure)
            openFailures << *modem->result.portFailure;
    }
    if (openFailures.size() == int(modems.size()))
        result.portFailure = openFailures.join(QStringLiteral("; "));
}

// One modem's part of the run. `queue` is what a single modem logs as not sent
// when its port does not open; with several, the others carry on instead.
void SendRun::sendThrough(Modem& modem, WorkList& work, const std::vector<QueuedMessage>& queue)
{
    try {
        modem.sms.OpenPort(modem.port);
    } catch (const modem::ModemError& e) {
        modem.result.portFailure = e.text();
    }
    if (!modem.several && !queue.empty())
        log_.writeLog(QStringLiteral("start sending"));
    if (modem.result.portFailure) {
        if (modem.several || queue.empty()) {
            logModemProblem(modem, *modem.result.portFailure);
            return;
        }
        for (const QueuedMessage& message : queue) {
            log_.writeLog(QStringLiteral("to: ") + message.number);
            log_.writeLog(QStringLiteral("  ") + sms::sanitiseSmsText(message.text));
            log_.writeLog(QStringLiteral("send fail: ") + *modem.result.portFailure);
        }
        return;
    }
    try {
        if (prepared(modem)) {
            takeStored(modem, true);
            sendAll(modem, work);
            takeStored(modem, modem.sms.StoredMessagesWaiting());
        }
    } catch (const modem::ModemError& e) {
        logModemProblem(modem, QStringLiteral("the line to the modem is lost: ") + e.text());
    } catch (...) {
        modem.sms.ClosePort();
        throw;
    }
    modem.sms.ClosePort();
}

// The modem brought to a known state; whatever keeps it from sending is logged
// once (not every minute) and everything stays queued.
bool SendRun::prepared(Modem& modem)
{
    const QString pin = settings_.modem.pin;
    std::optional<QString> refused;
    {
        // A PIN one modem's SIM refused in this run is not given to the next.
        std::lock_guard lock(pinMutex_);
        refused = pinChange_ ? *pinChange_ : runRefusedPin_;
    }
    const std::optional<QByteArray> key = pin.isEmpty() ? std::nullopt : pinKey();
    const QString mark = key ? pinMark(*key, pin) : kRefusedWithoutKey;
    bool sameAsRefused = false;
    if (refused && !pin.isEmpty()) {
        sameAsRefused = *refused == mark || *refused == kRefusedWithoutKey;
        if (!sameAsRefused && *refused == unkeyedPinMark(pin)) {
            // A mark of an older kind: kept, in the keyed form.
            sameAsRefused = true;
            std::lock_guard lock(pinMutex_);
            pinChange_ = std::optional<QString>(mark);
        }
    }
    const bool mayGivePin = !pin.isEmpty() && !sameAsRefused;
    const modem::Preparation preparation = modem.sms.Prepare(mayGivePin);
    if (preparation.readiness == modem::Readiness::PinRefused) {
        std::lock_guard lock(pinMutex_);
        pinChange_ = std::optional<QString>(mark);
    } else if (preparation.readiness == modem::Readiness::Ready && refused && mayGivePin) {
        std::lock_guard lock(pinMutex_);
        if (!pinChange_)
            pinChange_ = std::optional<QString>();
    }
    if (preparation.readiness != modem::Readiness::Ready) {
        QString problem = readinessProblem(preparation);
        if (preparation.readiness == modem::Readiness::PinNeeded && refused && !pin.isEmpty() && !mayGivePin)
            problem = readinessProblem({modem::Readiness::PinRefused, {}, {}});
        logModemProblem(modem, problem);
        return false;
    }
    {
        std::lock_guard lock(problemsMutex_);
        lastModemProblem_[modem.port].clear();
    }
    modem.result.modem = preparation.identity;
    if (sending_) {
        modem.lines.say(QStringLiteral("modem: ") + modemDescription(preparation.identity));
        modem.lines.flush();
    }
    return true;
}

std::optional<QByteArray> SendRun::pinKey()
{
    static const QByteArray processKey = [] {
        QByteArray bytes(32, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), bytes.size() / 4);
        return bytes;
    }();
    std::lock_guard lock(pinKeyMutex_);
    if (!pinKey_.isEmpty())
        return pinKey_;
    if (settings_.pinKeyPath.isEmpty())
        return pinKey_ = processKey;
    try {
        // Made and kept the way the delivery reports' secret is: once, in a file of the
        // engine's user that nobody else may read.
        pinKey_ = QByteArray::fromHex(reportSecret(settings_.pinKeyPath).toLatin1());
        return pinKey_;
    } catch (const SecretError& e) {
        if (!pinKeyProblemSaid_)
            log_.writeLog(QStringLiteral("error: the key for the refused PIN's mark: ") + e.text());
        pinKeyProblemSaid_ = true;
        return std::nullopt;
    }
}

// A modem that has never handed over a single status report in a whole report
// window will not: the port is not opened every minute for its reports. Said once;
// a report from it later makes it count again.
bool SendRun::someModemReports(const QDateTime& now)
{
    bool some = false;
    for (const QString& port : settings_.modems) {
        ReportWatch* watch = nullptr;
        {
            std::lock_guard lock(problemsMutex_);
            watch = &reportWatch_[port];
        }
        if (!watch->known) {
            const MessageHistory::ReportRecord record = history_.reportRecord(port);
            std::lock_guard lock(problemsMutex_);
            watch->known = true;
            watch->reported = watch->reported || record.reported;
            watch->firstAsked = record.firstAsked;
        }
        std::lock_guard lock(problemsMutex_);
        const bool mute = !watch->reported && watch->firstAsked.isValid() &&
                          watch->firstAsked < now.addDays(-MessageHistory::kReportWindowDays);
        if (!mute) {
            some = true;
            continue;
        }
        if (!watch->said) {
            watch->said = true;
            const QString prefix = settings_.modems.size() > 1 ? port + QStringLiteral(": ") : QString();
            log_.writeLog(prefix + QStringLiteral("no status report has come from the modem in %1 days; its reports "
                                                  "are no longer waited for")
                                       .arg(MessageHistory::kReportWindowDays));
        }
    }
    return some;
}

void SendRun::logModemProblem(Modem& modem, const QString& problem)
{
    {
        std::lock_guard lock(problemsMutex_);
        QString& last = lastModemProblem_[modem.port];
        if (problem == last)
            return;
        last = problem;
    }
    modem.lines.say(QStringLiteral("modem not ready: ") + problem);
    modem.lines.say(modem.several ? QStringLiteral("  it sends nothing in this run; the other modems go on")
                                  : QStringLiteral("  nothing is sent; every message stays queued"));
    modem.lines.flush();
}

void SendRun::sendAll(Modem& modem, WorkList& work)
{
    Lines& lines = modem.lines;
    bool noPduModeLogged = false;
    int silentInARow = 0;
    auto lastRead = std::chrono::steady_clock::now();
    while (!stopRequested_) {
        const std::optional<QueuedMessage> next = work.next(modem.port);
        if (!next)
            break;
        const QueuedMessage& message = *next;
        // Sent, only its removal outstanding; or no longer this engine's to send.
        if (journal_.wholeTaken(message.queueId) || !modem.claims.hand(message.queueId, modem.port)) {
            work.finished();
            continue;
        }
        // A STOP read since the text was queued, even a moment ago, holds.
        if (modem.history.takeIfOptedOut(message.queueId, message.number, clock_.now())) {
            lines.say(QStringLiteral("not sent, opted out: ") + message.number);
            lines.flush();
            work.finished();
            continue;
        }
        const QString text = sms::sanitiseSmsText(message.text);
        lines.say(QStringLiteral("to: ") + message.number);
        lines.say(QStringLiteral("  ") + text);

        std::optional<db::DbError> lost;
        auto partAccepted = [&](const modem::PartAccepted& part) {
            recordAccepted(modem,
                           {message.queueId, part.part, part.parts, part.reference, message.number, clock_.now(),
                            modem.port},
                           lost);
        };
        // The reference of a long text's parts comes from its row, so a text
        // resumed in a later run carries the same one.
        const int taken = std::max(message.partsSent, journal_.partsTaken(message.queueId));
        const modem::SendReport report =
            modem.sms.SendMessage(message.number, text, taken, int(message.queueId & 0xFF), partAccepted);
        // Nothing of the text went out: with several modems another may send it.
        const bool nothingSent = report.partsAccepted == taken;
        bool stop = false;
        bool givenBack = false;
        auto giveBack = [&] {
            if (!modem.several || !nothingSent)
                return false;
            work.giveBack(message, modem.port);
            givenBack = true;
            return true;
        };
        switch (report.outcome) {
        case modem::SendOutcome::Accepted:
            lines.say(QStringLiteral("send ok"));
            ++modem.result.sent;
            silentInARow = 0;
            break;
        case modem::SendOutcome::Refused:
            silentInARow = 0;
            if (report.refusal && report.refusal->kind == modem::RefusalKind::Modem && modem.several) {
                lines.say(QStringLiteral("send fail: ") + report.refusal->text());
                // Given to another modem at once, unless this was its last chance.
                if (stalled(modem, message, report.refusal->text(), false))
                    lines.say(QStringLiteral("  the modem cannot send now; it leaves this run"));
                else if (giveBack())
                    lines.say(QStringLiteral("  the modem cannot send now; it leaves this run, another modem "
                                             "sends the message"));
                else
                    lines.say(QStringLiteral("  the modem cannot send now; it leaves this run"));
                stop = true;
            } else {
                stop = !refused(modem, message, report.refusal.value_or(modem::Refusal{}));
            }
            break;
        case modem::SendOutcome::Unknown:
            lines.say(QStringLiteral("send unknown"));
            ++modem.result.unknown;
            retryLater(modem.history, lines, message, QStringLiteral("no answer from the modem"));
            break;
        case modem::SendOutcome::NoPrompt:
            lines.say(QStringLiteral("send fail: the modem did not ask for the text"));
            if (giveBack())
                lines.say(QStringLiteral("  another modem sends it"));
            else
                retryLater(modem.history, lines, message, QStringLiteral("the modem did not ask for the text"));
            if (++silentInARow >= kSilentInARow) {
                lines.say(modem.several ? QStringLiteral("the modem stopped answering; it leaves this run")
                                        : QStringLiteral("the modem stopped answering; the run ends and every "
                                                         "message not sent stays queued"));
                stop = true;
            }
            break;
        case modem::SendOutcome::NoPduMode:
            lines.say(QStringLiteral("send fail"));
            if (!noPduModeLogged)
                lines.say(QStringLiteral("  the modem offers text mode only; texts that need PDU mode stay "
                                         "queued"));
            noPduModeLogged = true;
            giveBack();
            break;
        case modem::SendOutcome::LineLost:
            lines.say(QStringLiteral("send fail: the line to the modem is lost"));
            // Whether the text went out before the line went is not known: it is
            // not handed to another modem, and stays queued for the next run.
            lines.say(modem.several ? QStringLiteral("  the modem leaves this run; the message stays queued")
                                    : QStringLiteral("  the run ends; every message not sent stays queued"));
            stalled(modem, message, QStringLiteral("the line to the modem was lost"));
            stop = true;
            break;
        }
        if (report.outcome != modem::SendOutcome::Accepted && report.partsAccepted > 0)
            lines.say(QStringLiteral("  %1 of %2 parts sent; the rest follows").arg(report.partsAccepted)
                          .arg(report.parts));
        lines.flush();
        if (!givenBack)
            work.finished();
        if (lost)
            throw *lost;
        if (stop)
            break;
        // What people send is read while a long run goes on, not only at its ends:
        // a STOP among it holds for the rest of this run.
        const bool due = std::chrono::steady_clock::now() - lastRead >= settings_.readEvery;
        if (due)
            lastRead = std::chrono::steady_clock::now();
        takeStored(modem, modem.sms.StoredMessagesWaiting() || due);
    }
}

// Returns true when the message failed for good. `sayNextTry`: whether it waits
// (another modem may take it at once instead).
bool SendRun::stalled(Modem& modem, const QueuedMessage& message, const QString& reason, bool sayNextTry)
{
    const MessageHistory::Stall stall = modem.history.stalled(message.queueId, reason, clock_.now());
    if (!stall.failed) {
        if (sayNextTry)
            modem.lines.say(triedAgainLine(stall.nextTry));
        return false;
    }
    ++modem.result.failed;
    modem.lines.say(QStringLiteral("  the modem stopped after this message %1 times in a row: failed for good; taken "
                                   "off the queue")
                        .arg(MessageHistory::kStallsBeforeFailing));
    return true;
}

// Durable at once, in order: the journal, then the database; the journal's line
// is settled once the database has it.
void SendRun::recordAccepted(Modem& modem, const Acceptance& acceptance, std::optional<db::DbError>& lost)
{
    if (const auto problem = journal_.record(acceptance))
        modem.lines.say(QStringLiteral("cannot keep the record of sent messages: ") + *problem);
    if (lost)
        return;   // the journal keeps it until the database is back
    try {
        modem.history.recordAcceptance(acceptance, modemReports());
        journal_.settled(acceptance.queueId, acceptance.part);
    } catch (const db::DbError& e) {
        if (e.connectionLost())
            lost = e;   // the run ends after this message
        else
            modem.lines.say(QStringLiteral("the database refused to record the sent message: ") + e.text());
    }
}

bool SendRun::refused(Modem& modem, const QueuedMessage& message, const modem::Refusal& refusal)
{
    const QString reason = refusal.text();
    modem.lines.say(QStringLiteral("send fail: ") + reason);
    switch (refusal.kind) {
    case modem::RefusalKind::Message:
        modem.history.finish(message.queueId, kStatusFailed, reason, clock_.now());
        ++modem.result.failed;
        modem.lines.say(QStringLiteral("  failed for good; taken off the queue"));
        return true;
    case modem::RefusalKind::Modem:
        modem.lines.say(QStringLiteral("  the modem cannot send now; the run stops and every message stays queued"));
        stalled(modem, message, reason);
        return false;
    case modem::RefusalKind::Temporary:
        retryLater(modem.history, modem.lines, message, reason);
        return true;
    }
    return true;
}

void SendRun::retryLater(MessageHistory& history, Lines& lines, const QueuedMessage& message, const QString& reason)
{
    lines.say(triedAgainLine(history.retryLater(message.queueId, message.attempts, reason, clock_.now())));
}

// Written once the modems are done: two modems changing the engine's state row at
// once would conflict with each other and with the schedule run's minute.
void SendRun::keepPinChange()
{
    std::optional<std::optional<QString>> change;
    {
        std::lock_guard lock(pinMutex_);
        change = std::exchange(pinChange_, std::nullopt);
    }
    if (!change)
        return;
    // The schedule run's minute holds the same row for as long as it queues; its end
    // makes the first try fail with a conflict, and the next one goes through.
    for (int attempt = 1;; ++attempt) {
        try {
            history_.setRefusedPin(*change);
            return;
        } catch (const db::DbError& e) {
            if (e.connectionLost() || !e.lockConflict() || attempt == 3)
                throw;
        }
    }
}

void SendRun::takeStored(Modem& modem, bool readStored)
{
    std::vector<modem::ModemReport> reports = modem.sms.TakePushedReports();
    modem::StoredMessages stored;
    if (readStored)
        stored = modem.sms.ReadStored();
    reports.insert(reports.end(), std::make_move_iterator(stored.reports.begin()),
                   std::make_move_iterator(stored.reports.end()));
    takeReports(modem, std::move(reports));
    // Also with nothing new: a long text whose last parts never came is given up on.
    if (settings_.readReceived && readStored)
        takeReceived(modem, stored.received);
}

// What the modem holds is taken into the database first and only then removed from
// the modem (or acknowledged), so nothing is lost to a crash in between.
void SendRun::takeReceived(Modem& modem, const std::vector<modem::ListedPdu>& received)
{
    // With several modems the run gives up on old long texts once, not each modem.
    const QDateTime now = clock_.now();
    const InboxTake take = modem.inbox.take(received, now, !modem.several);
    for (const ReceivedMessage& m : take.messages) {
        modem.history.noteOptChange(m.number, m.change, now);
        modem.lines.say(receivedLine(m));
    }
    modem.lines.flush();
    modem.sms.DeleteStored(take.stored);
}

void SendRun::takeReports(Modem& modem, std::vector<modem::ModemReport> reports)
{
    modem::TSMS& sms = modem.sms;
    Lines& lines = modem.lines;
    if (reports.empty())
        return;
    {
        std::lock_guard lock(problemsMutex_);
        ReportWatch& watch = reportWatch_[modem.port];
        watch.reported = true;
        watch.said = false;
    }
    std::vector<IncomingReport> incoming;
    incoming.reserve(reports.size());
    for (const modem::ModemReport& r : reports)
        incoming.push_back({r.report, r.raw});
    const std::vector<ReportOutcome> outcomes = modem.history.applyReports(incoming, clock_.now(), modem.port);
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        const ReportOutcome& o = outcomes[i];
        switch (o.kind) {
        case ReportOutcome::Kind::Matched:
            if (o.status == kStatusDelivered)
                lines.say(QStringLiteral("delivered: ") + o.number);
            else if (o.status == kStatusDeliveryFailed)
                lines.say(QStringLiteral("delivery failed: ") + o.number + QStringLiteral(", ") + o.detail);
            break;
        case ReportOutcome::Kind::Unmatched: {
            const sms::StatusReport& r = *incoming[i].report;
            lines.say(QStringLiteral("delivery report for nothing sent: reference %1, %2, %3")
                              .arg(r.reference)
                              .arg(r.recipient, sms::deliveryStatusText(r.status)));
            break;
        }
        case ReportOutcome::Kind::Undecodable:
            lines.say(QStringLiteral("delivery report that cannot be read: ") +
                          QString::fromLatin1(incoming[i].raw.left(200)).replace(u'\n', u' '));
            break;
        }
    }
    lines.flush();
    std::vector<modem::StoredPlace> stored;
    for (const modem::ModemReport& r : reports) {
        if (r.storedIndex >= 0)
            stored.push_back({r.storage, r.storedIndex});
        else
            sms.AcknowledgeReport();
    }
    sms.DeleteStored(stored);
}

} // namespace halvex::engine
