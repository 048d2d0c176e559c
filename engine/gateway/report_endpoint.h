#pragma once

#include "engine/engine_log.h"
#include "engine/gateway/gateway_reports.h"
#include "platform/clock.h"

#include <QObject>
#include <QTimer>
#include <QUrl>

#include <memory>
#include <optional>
#include <vector>

class QHttpServer;
class QHttpServerRequest;
class QHttpServerResponse;
class QHttpServerResponder;

namespace halvex::engine::gateway {

// The engine's own small HTTP endpoint for Kannel's delivery reports. It listens
// exactly where DeliveryReportUrl points (its host, port and path), so one setting
// says both where Kannel calls and where the engine listens. A report must carry the
// installation's secret and the key of a message: one without the right secret, or
// for a key never queued, is refused with an HTTP error and logged, and nothing
// changes. Reports that arrive together are written in one transaction, and each is
// answered only once that transaction is committed, so Kannel keeps (and sends
// again) what we never stored. A report that comes while its message's acceptance is
// still being recorded is held, unanswered, and written as soon as the history has
// the message.
// Lives in the thread that made it (the engine's window thread).
class ReportEndpoint : public QObject {
public:
    ReportEndpoint(db::Connection& connection, EngineLog& log, const platform::Clock& clock, QUrl url,
                   QString secret);
    ~ReportEndpoint() override;

    // Starts listening. Returns why it cannot, when it cannot.
    std::optional<QString> listen();
    quint16 port() const { return port_; }
    // Reports held for messages still in the queue.
    std::size_t held() const { return held_.size(); }

private:
    struct Report;
    void handle(const QHttpServerRequest& request, QHttpServerResponder&& responder);
    std::vector<GatewayReports::Applied> apply(const std::vector<std::unique_ptr<Report>>& group);
    void applyArrived();
    void finish(Report& report, const GatewayReportOutcome& outcome);
    void retryHeld();

    GatewayReports reports_;
    EngineLog& log_;
    const platform::Clock& clock_;
    QUrl url_;
    QByteArray secret_;
    std::unique_ptr<QHttpServer> server_;
    quint16 port_ = 0;

    // Read but not yet written, each with the request it must answer.
    std::vector<std::unique_ptr<Report>> arrived_;
    QTimer arrivedTimer_;
    // For messages still in the queue, unanswered until written.
    std::vector<std::unique_ptr<Report>> held_;
    QTimer retry_;
};

} // namespace halvex::engine::gateway
