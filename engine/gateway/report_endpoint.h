#pragma once

#include "engine/engine_log.h"
#include "engine/gateway/gateway_reports.h"
#include "engine/inbox.h"
#include "platform/clock.h"

#include <QObject>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

struct MHD_Daemon;
struct MHD_Connection;

namespace halvex::engine::gateway {

// What one caller may cost the endpoint, checked before anything more is read.
struct EndpointLimits {
    std::size_t headerBytes = 16 * 1024;   // the request line and headers
    std::size_t bodyBytes = 64 * 1024;
    unsigned connections = 64;             // open at once; more are refused until some close
    std::chrono::seconds idle{10};         // a connection silent this long is closed
    // Refusals for a wrong token are logged at most once in this time, with a count.
    std::chrono::milliseconds refusalLogEvery = std::chrono::minutes(1);
};

// The engine's own small HTTP endpoint for Kannel: delivery reports at the path of
// DeliveryReportUrl, and the texts people send at that path + "/received" (Kannel's
// sms-service). It listens exactly at the URL's host and port, so one setting says
// both where Kannel calls and where the engine listens. It runs on GNU
// libmicrohttpd, which caps every caller (EndpointLimits) before it reads further.
//
// A report must carry its message's token (reportToken: an HMAC of the key under the
// installation's secret, so that no dlr-url gives away anything that works for
// another message), a received text the installation's token for received texts.
// A request without the right one is refused (403) and changes nothing. Reports
// that arrive together are written in one transaction, and each is answered only
// once that transaction is committed, so Kannel keeps (and sends again) what we
// never stored. A report that comes while its message's acceptance is still being
// recorded is held, unanswered, and written as soon as the history has the message.
//
// The database work happens in the thread that made the endpoint (the engine's
// window thread), through its event loop; the HTTP connections live on
// libmicrohttpd's own thread.
class ReportEndpoint : public QObject {
public:
    ReportEndpoint(db::Connection& connection, EngineLog& log, const platform::Clock& clock, QUrl url,
                   QString secret, InboxSettings inbox = {}, EndpointLimits limits = {});
    ~ReportEndpoint() override;

    // Starts listening, when not listening yet. Returns why it cannot, when it cannot.
    std::optional<QString> listen();
    bool listening() const { return daemon_ != nullptr; }
    quint16 port() const { return port_; }
    // Reports held for messages still in the queue.
    std::size_t held() const { return held_.size(); }

    // Where Kannel's sms-service is to send received texts: this path beside the
    // reports' own.
    static QString receivedPath(const QUrl& deliveryReportUrl);

    // One call, from its first byte to its answer; and what libmicrohttpd's thread
    // and this one share.
    struct Request;
    struct Shared;

private:
    friend struct EndpointAccess;
    void take(Request* request);
    std::vector<GatewayReports::Applied> apply(const std::vector<Request*>& group);
    void applyArrived();
    void finish(Request& report, const GatewayReportOutcome& outcome);
    void retryHeld();
    void takeReceived(const std::vector<Request*>& texts);

    GatewayReports reports_;
    Inbox inbox_;
    EngineLog& log_;
    const platform::Clock& clock_;
    QUrl url_;
    EndpointLimits limits_;
    std::shared_ptr<Shared> shared_;
    MHD_Daemon* daemon_ = nullptr;
    quint16 port_ = 0;

    // Read but not yet written; libmicrohttpd owns them, and waits for their answer.
    std::vector<Request*> arrived_;
    QTimer arrivedTimer_;
    // For messages still in the queue, unanswered until written.
    std::vector<Request*> held_;
    QTimer retry_;
    QTimer refusalTimer_;
};

} // namespace halvex::engine::gateway
