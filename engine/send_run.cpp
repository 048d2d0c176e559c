#include "engine/send_run.h"

#include "common/modem/modem_protocol.h"

namespace halvex::engine {

SendRun::SendRun(EngineStore& store, EngineLog& log, modem::ModemSettings modemSettings)
    : store_(store), log_(log), modemSettings_(std::move(modemSettings)) {}

SendRunResult SendRun::run() {
    SendRunResult result;
    log_.writeLog(QStringLiteral("process send queue"));
    while (!sentNotDequeued_.empty()) {
        store_.dequeue(*sentNotDequeued_.begin());
        sentNotDequeued_.erase(sentNotDequeued_.begin());
    }
    const std::vector<QueuedMessage> queue = store_.queue();
    if (!queue.empty()) {
        modem::TSMS sms(modemSettings_);
        try {
            sms.OpenDefaultPort();
        } catch (const modem::ModemError& e) {
            result.portFailure = e.text();
        }
        log_.writeLog(QStringLiteral("start sending"));
        for (const QueuedMessage& message : queue) {
            const QString text = modem::sanitiseSmsText(message.text);
            log_.writeLog(QStringLiteral("to: ") + message.number);
            log_.writeLog(QStringLiteral("  ") + text);
            if (!sms.SendSms(message.number, text)) {
                log_.writeLog(QStringLiteral("send fail"));
                continue;
            }
            log_.writeLog(QStringLiteral("send ok"));
            ++result.sent;
            try {
                store_.dequeue(message.queueId);
            } catch (const db::DbError& e) {
                // A row the database refuses to delete stays and is sent again next
                // run; a lost attachment ends the run before anything else is sent.
                if (e.connectionLost()) {
                    sentNotDequeued_.insert(message.queueId);
                    sms.ClosePort();
                    throw;
                }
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
