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
      journal_(settings_.journalPath)
{
    if (journal_.loadProblem())
        log_.writeLog(QStringLiteral("sent messages record: ") + *journal_.loadProblem());
}

void GatewayRun::settleJournal()
{
    if (journal_.empty())
        return;
    for (const QString& refusal : journal_.settle(history_, false))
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
    const QDateTime now = clock_.now();
    for (const QString& line : history_.tidy(settings_.giveUpHours, settings_.historyDays, now))
        log_.writeLog(line);

    std::deque<QueuedMessage> waiting;
    for (QueuedMessage& m : store_.queue(now)) {
        if (!journal_.wholeTaken(m.queueId))   // accepted already; only its removal is outstanding
            waiting.push_back(std::move(m));
    }
    if (!waiting.empty()) {
        log_.writeLog(QStringLiteral("start sending"));
        std::unordered_map<std::int64_t, QueuedMessage> out;
        bool stop = false;
        std::optional<db::DbError> lost;
        QEventLoop loop;

        std::unique_ptr<SendsmsClient> client;
        // Acceptances read since the last group went to the journal: they go
        // together, so a burst of answers costs one sync and one transaction.
        std::vector<std::pair<QueuedMessage, Acceptance>> arrived;
        QTimer groupTimer;
        groupTimer.setSingleShot(true);
        groupTimer.setInterval(0);

        auto startMore = [&] {
            while (!stop && !stopRequested_ && !lost && !waiting.empty() && client->hasFreeConnection()) {
                QueuedMessage m = std::move(waiting.front());
                waiting.pop_front();
                const QByteArray target =
                    sendsmsTarget(settings_.kannel, m.queueId, m.number, m.text, settings_.secret);
                const std::int64_t id = m.queueId;
                out.emplace(id, std::move(m));
                client->send(id, target);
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
                history_.recordAcceptances(acceptances, false);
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
                            history_.recordAcceptance(a, false);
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
                arrived.emplace_back(m, Acceptance{m.queueId, 1, 1, 0, m.number, clock_.now()});
                groupTimer.start();
                return;
            }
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
        if (lost)
            throw *lost;
    }
    log_.writeLog(QStringLiteral("Send queue cleared, ") + QString::number(result.sent) +
                  QStringLiteral(" messages sent"));
    log_.writeLog(QString());
    return result;
}

} // namespace halvex::engine::gateway
