#include "engine/gateway/gateway_run.h"

#include "common/sms/sms_text.h"
#include "engine/gateway/gateway_reports.h"
#include "engine/gateway/sendsms.h"
#include "engine/gateway/sendsms_client.h"

#include <QEventLoop>
#include <QTimer>

#include <deque>
#include <unordered_map>

namespace halvex::engine::gateway {

GatewayRun::GatewayRun(EngineStore& store, EngineLog& log, const platform::Clock& clock, GatewayRunSettings settings)
    : store_(store),
      log_(log),
      clock_(clock),
      settings_(std::move(settings)),
      history_(store.connection()),
      journal_(settings_.journalPath),
      handed_(settings_.handedPath),
      claims_(store.connection(), settings_.engineName, settings_.leaseSeconds)
{
    if (journal_.loadProblem())
        log_.writeLog(QStringLiteral("sent messages record: ") + *journal_.loadProblem());
    if (handed_.loadProblem())
        log_.writeLog(QStringLiteral("record of requests handed to Kannel: ") + *handed_.loadProblem());
}

void GatewayRun::settleHanded()
{
    std::vector<std::int64_t> settled;
    for (const std::int64_t id : handed_.open()) {
        // Its acceptance is in the sent journal, which has just been settled.
        if (journal_.wholeTaken(id)) {
            settled.push_back(id);
            continue;
        }
        const auto row = store_.connection().query(QStringLiteral("SELECT SMSNUMBER FROM SMSQUEUE WHERE QUEUEID = ?"),
                                                   {id});
        if (!row.empty()) {
            try {
                history_.finish(id, kStatusUnknown, QStringLiteral("Kannel's answer was never recorded"),
                                clock_.now());
            } catch (const db::DbError& e) {
                if (e.connectionLost())
                    throw;
                log_.writeLog(QStringLiteral("the database refused to record it: ") + e.text());
                continue;
            }
            log_.writeLines({QStringLiteral("to: ") + row.front().toString(0), QStringLiteral("send unknown"),
                             QStringLiteral("  handed to Kannel, whose answer was never recorded; it is not sent "
                                            "again")});
        }
        settled.push_back(id);
    }
    handed_.done(settled);
}

// Rows whose outcome only this engine knows (taken, or handed without an answer
// recorded): nobody else may send them, even once this engine's claim has lapsed.
std::set<std::int64_t> GatewayRun::journalHeld() const
{
    std::set<std::int64_t> held = handed_.open();
    for (const Acceptance& a : journal_.entries())
        held.insert(a.queueId);
    return held;
}

// A text handed over by an engine that stopped before its outcome was recorded may
// have gone out; Kannel cannot be asked, so it is not sent again but recorded as
// unknown, as a request whose answer was lost.
void GatewayRun::takeOverAbandoned()
{
    for (const QueueClaims::Abandoned& a : claims_.abandoned()) {
        if (!claims_.dropAbandoned(a))
            continue;   // another engine deals with it
        const auto rows = store_.connection().query(
            QStringLiteral("SELECT SMSNUMBER FROM SMSQUEUE WHERE QUEUEID = ?"), {a.queueId});
        if (rows.empty())
            continue;
        const QString number = rows.front().toString(0);
        const QString to = a.modem.isEmpty() ? QStringLiteral("a modem") : a.modem;
        history_.finish(a.queueId, kStatusUnknown,
                        QStringLiteral("given to %1 by the engine %2, which stopped before its outcome was recorded")
                            .arg(to, a.token),
                        clock_.now());
        log_.writeLog(QStringLiteral("send unknown: ") + number + QStringLiteral(", given to ") + to +
                      QStringLiteral(" by the engine ") + a.token +
                      QStringLiteral(", which stopped before its outcome was recorded"));
    }
}

void GatewayRun::settleJournal()
{
    if (journal_.empty())
        return;
    for (const QString& refusal : journal_.settle(history_, ReportsAsked::ByKey))
        log_.writeLog(QStringLiteral("sent message still queued, the database refused its removal: ") + refusal);
}

void GatewayRun::logProblem(const QString& problem)
{
    if (problem == lastProblem_)
        return;
    lastProblem_ = problem;
    log_.writeLines({QStringLiteral("gateway not ready: ") + problem,
                     QStringLiteral("  nothing is sent; every message stays queued")});
}

GatewayRunResult GatewayRun::run()
{
    GatewayRunResult result;
    log_.writeLog(QStringLiteral("process send queue"));
    settleJournal();
    settleHanded();
    // Claims left by an earlier life of this engine: what it knows of them is
    // settled, so the rest went nowhere.
    claims_.releaseAll(journalHeld());
    takeOverAbandoned();
    const QDateTime now = clock_.now();
    for (const QString& line : history_.tidy(settings_.giveUpHours, settings_.historyDays, now))
        log_.writeLog(line);
    history_.loadOptOuts();

    const std::vector<QueuedMessage> queue = store_.queue(now);
    if (!queue.empty()) {
        log_.writeLog(QStringLiteral("start sending"));
        std::unordered_map<std::int64_t, QueuedMessage> out;
        bool stop = false;
        std::optional<db::DbError> lost;
        QEventLoop loop;

        // Rows are claimed a few at a time, as requests are about to go, so that
        // another engine sending from the same queue finds the rest free.
        std::size_t position = 0;
        std::deque<QueuedMessage> claimed;
        auto nextClaimed = [&]() -> std::optional<QueuedMessage> {
            while (claimed.empty() && position < queue.size()) {
                const std::size_t count = std::min(QueueClaims::kRowsPerClaim, queue.size() - position);
                const std::vector<QueuedMessage> block(queue.begin() + std::ptrdiff_t(position),
                                                       queue.begin() + std::ptrdiff_t(position + count));
                position += count;
                for (QueuedMessage& m : claims_.claim(block, now)) {
                    // Accepted already; only its removal is outstanding.
                    if (!journal_.wholeTaken(m.queueId))
                        claimed.push_back(std::move(m));
                }
            }
            if (claimed.empty())
                return std::nullopt;
            QueuedMessage m = std::move(claimed.front());
            claimed.pop_front();
            return m;
        };

        std::unique_ptr<SendsmsClient> client;
        // Acceptances read since the last group went to the journal: they go
        // together, so a burst of answers costs one sync and one transaction.
        std::vector<std::pair<QueuedMessage, Acceptance>> arrived;
        QTimer groupTimer;
        groupTimer.setSingleShot(true);
        groupTimer.setInterval(0);

        auto startMore = [&] {
            std::vector<QueuedMessage> going;
            try {
                while (!stop && !stopRequested_ && !lost && client->freeConnections() > int(going.size())) {
                    std::optional<QueuedMessage> m = nextClaimed();
                    if (!m)
                        break;
                    // No longer this engine's to send: another has taken the row over.
                    if (!claims_.hand(m->queueId, kKannelHandOver))
                        continue;
                    // A STOP read since the text was queued, even a moment ago, holds.
                    if (history_.takeIfOptedOut(m->queueId, m->number, clock_.now())) {
                        log_.writeLog(QStringLiteral("not sent, opted out: ") + m->number);
                        continue;
                    }
                    going.push_back(std::move(*m));
                }
            } catch (const db::DbError& err) {
                // Nothing more is started; what is out is waited for, and the
                // error ends the run.
                lost = err;
            }
            if (!going.empty()) {
                std::vector<std::int64_t> ids;
                ids.reserve(going.size());
                for (const QueuedMessage& m : going)
                    ids.push_back(m.queueId);
                // Durable before the requests go: should their answers be lost,
                // they are never sent again.
                if (const auto problem = handed_.handing(ids))
                    log_.writeLog(QStringLiteral("cannot keep the record of requests handed to Kannel: ") + *problem);
                for (QueuedMessage& m : going) {
                    const QByteArray target =
                        sendsmsTarget(settings_.kannel, m.queueId, m.number, m.text, settings_.secret);
                    const std::int64_t id = m.queueId;
                    out.emplace(id, std::move(m));
                    client->send(id, target);
                }
            }
            if (client->inFlight() == 0 && arrived.empty())
                loop.quit();
        };
        auto linesOf = [](const QueuedMessage& m) {
            return QStringList{QStringLiteral("to: ") + m.number, QStringLiteral("  ") + sms::sanitiseSmsText(m.text)};
        };
        auto recordGroup = [&] {
            if (arrived.empty()) {
                startMore();
                return;
            }
            const auto group = std::move(arrived);
            arrived.clear();
            std::vector<Acceptance> acceptances;
            acceptances.reserve(group.size());
            for (const auto& [m, a] : group)
                acceptances.push_back(a);
            if (const auto problem = journal_.recordAll(acceptances))
                log_.writeLog(QStringLiteral("cannot keep the record of sent messages: ") + *problem);
            std::vector<std::int64_t> ids;
            for (const Acceptance& a : acceptances)
                ids.push_back(a.queueId);
            handed_.done(ids);
            // Durable now: Kannel may take the next ones while the database takes
            // these. With the attachment lost, the journal is all that can keep them.
            startMore();
            if (lost)
                return;
            QStringList lines;
            auto recorded = [&](const QueuedMessage& m) {
                lines << linesOf(m) << QStringLiteral("send ok");
                ++result.sent;
            };
            try {
                history_.recordAcceptances(acceptances, ReportsAsked::ByKey);
                journal_.settledAll(acceptances);
                for (const auto& [m, a] : group)
                    recorded(m);
                lastProblem_.clear();
            } catch (const db::DbError& err) {
                if (err.connectionLost()) {
                    lost = err;
                } else {
                    // One of them was refused, and took the others' transaction
                    // with it: alone, only the refused stays in the journal.
                    for (const auto& [m, a] : group) {
                        try {
                            history_.recordAcceptance(a, ReportsAsked::ByKey);
                            journal_.settled(a.queueId, a.part);
                            recorded(m);
                            lastProblem_.clear();
                        } catch (const db::DbError& single) {
                            if (single.connectionLost()) {
                                lost = single;
                                break;
                            }
                            lines << linesOf(m)
                                  << QStringLiteral("the database refused to record it: ") + single.text();
                        }
                    }
                }
            }
            log_.writeLines(lines);
            startMore();
        };
        QObject::connect(&groupTimer, &QTimer::timeout, recordGroup);

        auto outcome = [&](Exchange e) {
            const QueuedMessage m = out.at(e.tag);
            out.erase(e.tag);
            if (e.outcome == Exchange::Outcome::Answered && judgeAnswer(e.status, e.body).kind == AnswerKind::Accepted) {
                // Whatever else happens, an acceptance goes to the journal, which
                // outlives the attachment.
                arrived.emplace_back(m, Acceptance{m.queueId, 1, 1, 0, m.number, clock_.now(), kKannelHandOver});
                groupTimer.start();
                return;
            }
            // Kannel's answer says it did not take the text: whatever the database
            // records of it, it was not sent.
            if (e.outcome != Exchange::Outcome::NoAnswer)
                handed_.done({m.queueId});
            QStringList lines = linesOf(m);
            try {
                if (lost) {
                    // Nothing more can be recorded in the database.
                    startMore();
                    return;
                }
                if (e.outcome == Exchange::Outcome::NotSent) {
                    // Kannel never saw it: it stays queued as it was.
                    stop = true;
                    result.gatewayProblem = QStringLiteral("Kannel cannot be reached at ") +
                                            loggableUrl(settings_.kannel.sendUrl) + QStringLiteral(": ") + e.error;
                } else if (e.outcome == Exchange::Outcome::NoAnswer) {
                    lines << QStringLiteral("send unknown");
                    lines << QStringLiteral("  no answer from Kannel (%1); it is not sent again").arg(e.error);
                    history_.finish(m.queueId, kStatusUnknown, QStringLiteral("no answer from Kannel: ") + e.error,
                                    clock_.now());
                    handed_.done({m.queueId});
                    ++result.unknown;
                } else {
                    const Answer answer = judgeAnswer(e.status, e.body);
                    switch (answer.kind) {
                    case AnswerKind::Accepted:
                        break;   // gone to the group above
                    case AnswerKind::Refused:
                        lines << QStringLiteral("send fail: ") + answer.reason
                              << QStringLiteral("  failed for good; taken off the queue");
                        history_.finish(m.queueId, kStatusFailed, answer.reason, clock_.now());
                        ++result.failed;
                        break;
                    case AnswerKind::Temporary:
                        lines << QStringLiteral("send fail: ") + answer.reason
                              << triedAgainLine(history_.retryLater(m.queueId, m.attempts, answer.reason, clock_.now()));
                        ++result.retried;
                        break;
                    case AnswerKind::Gateway:
                        lines << QStringLiteral("send fail: ") + answer.reason;
                        stop = true;
                        result.gatewayProblem = answer.reason;
                        break;
                    }
                }
            } catch (const db::DbError& err) {
                if (err.connectionLost()) {
                    lost = err;
                } else {
                    lines << QStringLiteral("the database refused to record it: ") + err.text();
                }
            }
            if (e.outcome != Exchange::Outcome::NotSent)
                log_.writeLines(lines);
            startMore();
        };

        const QUrl& url = settings_.kannel.sendUrl;
        client = std::make_unique<SendsmsClient>(url.host(), quint16(url.port(80)), settings_.kannel.inFlight,
                                                 settings_.kannel.answerTimeout, outcome);
        startMore();
        if (client->inFlight() > 0)
            loop.exec();
        if (!arrived.empty())
            recordGroup();
        client.reset();
        if (result.gatewayProblem)
            logProblem(*result.gatewayProblem);
        // What this engine claimed and did not hand over goes back to the queue; a
        // lost attachment leaves it to lapse, or to this engine's next run.
        try {
            claims_.releaseAll(journalHeld());
        } catch (const db::DbError&) {
            if (!lost)
                throw;
        }
        if (lost)
            throw *lost;
    }
    log_.writeLog(QStringLiteral("Send queue cleared, ") + QString::number(result.sent) +
                  QStringLiteral(" messages sent"));
    log_.writeLog(QString());
    return result;
}

} // namespace halvex::engine::gateway
