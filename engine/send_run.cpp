#include "engine/send_run.h"

#include "common/modem/modem_protocol.h"

namespace halvex::engine {

SendRun::SendRun(EngineStore& store, EngineLog& log, modem::ModemSettings modemSettings, QString journalPath)
    : store_(store), log_(log), modemSettings_(std::move(modemSettings)), journal_(std::move(journalPath)) {
    if (journal_.loadProblem()) log_.writeLog(QStringLiteral("sent messages record: ") + *journal_.loadProblem());
}

void SendRun::settleJournal() {
    if (journal_.empty()) return;
    for (const QString& refusal : journal_.settle(store_))
        log_.writeLog(QStringLiteral("sent message still queued, the database refused its removal: ") + refusal);
}

// Notes at once what the modem took: in the database if it will have it, else in
// the journal, so that it is never sent again.
void SendRun::recordSent(std::int64_t queueId, int parts, bool whole) {
    try {
        if (whole)
            store_.dequeue(queueId);
        else
            store_.setPartsSent(queueId, parts);
        return;
    } catch (const db::DbError& e) {
        if (const auto problem = journal_.record(queueId, whole ? SentJournal::kWhole : parts))
            log_.writeLog(QStringLiteral("cannot keep the record of sent messages: ") + *problem);
        if (e.connectionLost()) throw;
        log_.writeLog(QStringLiteral("the database refused to record the sent message: ") + e.text());
    }
}

SendRunResult SendRun::run() {
    SendRunResult result;
    log_.writeLog(QStringLiteral("process send queue"));
    settleJournal();
    const std::vector<QueuedMessage> queue = store_.queue();
    if (!queue.empty()) {
        modem::TSMS sms(modemSettings_);
        try {
            sms.OpenDefaultPort();
        } catch (const modem::ModemError& e) {
            result.portFailure = e.text();
        }
        log_.writeLog(QStringLiteral("start sending"));
        bool noPduModeLogged = false;
        for (const QueuedMessage& message : queue) {
            if (stopRequested_) break;
            const int journalled = journal_.sentOf(message.queueId);
            if (journalled == SentJournal::kWhole) continue;   // sent; only its removal is outstanding
            const QString text = modem::sanitiseSmsText(message.text);
            log_.writeLog(QStringLiteral("to: ") + message.number);
            log_.writeLog(QStringLiteral("  ") + text);

            std::optional<db::DbError> lost;
            auto partAccepted = [&](int parts) {
                if (lost) return;
                try {
                    recordSent(message.queueId, parts, false);
                } catch (const db::DbError& e) {
                    lost = e;   // kept in the journal; the run ends after this message
                }
            };
            // The reference of a long text's parts comes from its row, so a text
            // resumed in a later run carries the same one.
            const modem::SendReport report = sms.SendMessage(message.number, text, std::max(message.partsSent, journalled),
                                                             int(message.queueId & 0xFF), partAccepted);
            switch (report.outcome) {
            case modem::SendOutcome::Accepted:
                log_.writeLog(QStringLiteral("send ok"));
                ++result.sent;
                try {
                    recordSent(message.queueId, report.parts, true);
                } catch (const db::DbError&) {
                    sms.ClosePort();
                    throw;
                }
                break;
            case modem::SendOutcome::Unknown:
                log_.writeLog(QStringLiteral("send unknown"));
                ++result.unknown;
                break;
            case modem::SendOutcome::NoPduMode:
                log_.writeLog(QStringLiteral("send fail"));
                if (!noPduModeLogged)
                    log_.writeLog(QStringLiteral("  the modem offers text mode only; texts that need PDU mode stay "
                                                 "queued"));
                noPduModeLogged = true;
                break;
            case modem::SendOutcome::Refused:
            case modem::SendOutcome::LineLost:
                log_.writeLog(QStringLiteral("send fail"));
                break;
            }
            if (report.outcome != modem::SendOutcome::Accepted && report.partsAccepted > 0)
                log_.writeLog(QStringLiteral("  %1 of %2 parts sent; the rest follows").arg(report.partsAccepted)
                                  .arg(report.parts));
            if (lost) {
                sms.ClosePort();
                throw *lost;
            }
        }
        sms.ClosePort();
    }
    log_.writeLog(QStringLiteral("Send queue cleared, ") + QString::number(result.sent) +
                  QStringLiteral(" messages sent"));
    log_.writeLog(QString());
    return result;
}

} // namespace halvex::engine
