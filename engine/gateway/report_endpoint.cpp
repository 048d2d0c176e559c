#include "engine/gateway/report_endpoint.h"

#include "engine/gateway/sendsms.h"
#include "engine/message_history.h"

#include <QHostAddress>
#include <QHttpServer>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QHttpServerResponse>
#include <QPointer>
#include <QTcpSocket>
#include <QUrlQuery>

namespace halvex::engine::gateway {

namespace {

using Status = QHttpServerResponse::StatusCode;

// A held report is tried again every half second for ten minutes; an acceptance
// takes milliseconds to record, so running out means the message never left.
// Kannel's caller may give up waiting sooner; it calls again, and a repeat changes
// nothing.
constexpr int kRetryMs = 500;
constexpr int kMostTries = 1200;
// Held reports beyond this many are refused (Kannel keeps them for us).
constexpr std::size_t kMostHeld = 10000;

QString typeText(int type)
{
    switch (type) {
    case 1: return QStringLiteral("delivered to the phone");
    case 2: return QStringLiteral("not delivered to the phone");
    case 4: return QStringLiteral("queued at the centre");
    case 8: return QStringLiteral("accepted by the centre");
    case 16: return QStringLiteral("refused by the centre");
    default: return QStringLiteral("type %1").arg(type);
    }
}

} // namespace

struct ReportEndpoint::Report {
    std::int64_t queueId;
    int type;
    ReportMeaning meaning;
    QHttpServerResponder responder;
    // The server deletes a connection once its caller hangs up, and the responder
    // would still write to it: the answer goes only while the connection is there.
    QPointer<QTcpSocket> connection;
    int tries = 0;   // while held

    void answer(const QHttpServerResponse& response)
    {
        if (connection)
            response.write(std::move(responder));
    }
};

ReportEndpoint::ReportEndpoint(db::Connection& connection, EngineLog& log, const platform::Clock& clock, QUrl url,
                               QString secret)
    : reports_(connection), log_(log), clock_(clock), url_(std::move(url)), secret_(secret.toLatin1())
{
    retry_.setInterval(kRetryMs);
    connect(&retry_, &QTimer::timeout, this, [this] { retryHeld(); });
    // Fires once the reports read in this pass of the event loop are all in.
    arrivedTimer_.setSingleShot(true);
    arrivedTimer_.setInterval(0);
    connect(&arrivedTimer_, &QTimer::timeout, this, [this] { applyArrived(); });
}

ReportEndpoint::~ReportEndpoint()
{
    // Unanswered, Kannel sends them again to whoever listens next.
    arrived_.clear();
}

std::optional<QString> ReportEndpoint::listen()
{
    server_ = std::make_unique<QHttpServer>();
    const QString path = url_.path(QUrl::FullyDecoded);
    server_->route(path, QHttpServerRequest::Method::Get,
                   [this](const QHttpServerRequest& request, QHttpServerResponder&& responder) {
                       handle(request, std::move(responder));
                   });
    QHostAddress address;
    if (!address.setAddress(url_.host())) {
        address = url_.host() == QStringLiteral("localhost") ? QHostAddress(QHostAddress::LocalHost) : QHostAddress();
        if (address.isNull())
            return QStringLiteral("the engine cannot listen for delivery reports on %1: the host must be an address "
                                  "of this machine (such as 127.0.0.1)")
                .arg(url_.host());
    }
    port_ = server_->listen(address, quint16(url_.port()));
    if (port_ == 0) {
        server_.reset();
        return QStringLiteral("the engine cannot listen for delivery reports on %1:%2")
            .arg(address.toString())
            .arg(url_.port());
    }
    return std::nullopt;
}

void ReportEndpoint::handle(const QHttpServerRequest& request, QHttpServerResponder&& responder)
{
    const QUrlQuery query = request.query();
    const QString from = request.remoteAddress().toString();
    if (!sameSecret(query.queryItemValue(QStringLiteral("secret"), QUrl::FullyDecoded).toLatin1(), secret_)) {
        log_.writeLog(QStringLiteral("delivery report refused: wrong secret, from ") + from);
        QHttpServerResponse("wrong secret\n", Status::Forbidden).write(std::move(responder));
        return;
    }
    bool keyOk = false;
    bool typeOk = false;
    const std::int64_t queueId = query.queryItemValue(QStringLiteral("key")).toLongLong(&keyOk);
    const int type = query.queryItemValue(QStringLiteral("type")).toInt(&typeOk);
    const std::optional<ReportMeaning> meaning = typeOk ? reportMeaning(type) : std::nullopt;
    if (!keyOk || !meaning) {
        log_.writeLog(QStringLiteral("delivery report refused: it names no message or no status, from ") + from);
        QHttpServerResponse("no key or no type\n", Status::BadRequest).write(std::move(responder));
        return;
    }
    ReportMeaning withAnswer = *meaning;
    const QString answer = query.queryItemValue(QStringLiteral("answer"), QUrl::FullyDecoded).simplified();
    if (withAnswer.status == kStatusDeliveryFailed && !answer.isEmpty())
        withAnswer.detail += QStringLiteral(": ") + answer.left(200);
    QPointer<QTcpSocket> connection = responder.socket();
    arrived_.push_back(std::make_unique<Report>(
        Report{queueId, type, std::move(withAnswer), std::move(responder), std::move(connection)}));
    arrivedTimer_.start();
}

std::vector<GatewayReports::Applied> ReportEndpoint::apply(const std::vector<std::unique_ptr<Report>>& group)
{
    std::vector<GatewayReports::Report> reports;
    reports.reserve(group.size());
    for (const auto& r : group)
        reports.push_back({r->queueId, r->meaning});
    return reports_.applyEach(reports, clock_.now());
}

void ReportEndpoint::applyArrived()
{
    std::vector<std::unique_ptr<Report>> group = std::move(arrived_);
    arrived_.clear();
    if (group.empty())
        return;
    const std::vector<GatewayReports::Applied> applied = apply(group);
    for (std::size_t i = 0; i < group.size(); ++i) {
        std::unique_ptr<Report>& report = group[i];
        const std::optional<GatewayReportOutcome>& outcome = applied[i].outcome;
        if (!outcome) {
            log_.writeLog(QStringLiteral("delivery report not recorded: ") + applied[i].refusal);
            report->answer(QHttpServerResponse("not recorded\n", Status::ServiceUnavailable));
        } else if (outcome->kind == GatewayReportOutcome::Kind::Queued) {
            if (held_.size() >= kMostHeld) {
                report->answer(QHttpServerResponse("busy\n", Status::ServiceUnavailable));
                continue;
            }
            // Unanswered until written: should the engine stop first, Kannel calls again.
            held_.push_back(std::move(report));
            // Started once, not again with each report held: restarting it would put
            // the retry off for as long as reports keep coming.
            if (!retry_.isActive())
                retry_.start();
        } else {
            finish(*report, *outcome);
        }
    }
}

void ReportEndpoint::finish(Report& report, const GatewayReportOutcome& outcome)
{
    if (outcome.kind == GatewayReportOutcome::Kind::Unknown) {
        log_.writeLog(QStringLiteral("delivery report for nothing sent: key %1, %2")
                          .arg(report.queueId)
                          .arg(typeText(report.type)));
        report.answer(QHttpServerResponse("no such message\n", Status::NotFound));
        return;
    }
    // Once per message: a repeat, or the report of another part, changes nothing.
    if (outcome.kind == GatewayReportOutcome::Kind::Changed) {
        if (outcome.status == kStatusDelivered)
            log_.writeLog(QStringLiteral("delivered: ") + outcome.number);
        else if (outcome.status == kStatusDeliveryFailed)
            log_.writeLog(QStringLiteral("delivery failed: ") + outcome.number + QStringLiteral(", ") +
                          outcome.detail);
    }
    report.answer(QHttpServerResponse("ok\n", Status::Ok));
}

void ReportEndpoint::retryHeld()
{
    // What the database refuses now the next tick tries again.
    const std::vector<GatewayReports::Applied> applied = apply(held_);
    std::vector<std::unique_ptr<Report>> still;
    for (std::size_t i = 0; i < held_.size(); ++i) {
        std::unique_ptr<Report>& report = held_[i];
        const std::optional<GatewayReportOutcome>& outcome = applied[i].outcome;
        if (outcome && outcome->kind != GatewayReportOutcome::Kind::Queued) {
            finish(*report, *outcome);
        } else if (++report->tries >= kMostTries) {
            log_.writeLog(QStringLiteral("delivery report for a message never sent: key %1, %2")
                              .arg(report->queueId)
                              .arg(typeText(report->type)));
            report->answer(QHttpServerResponse("never sent\n", Status::NotFound));
        } else {
            still.push_back(std::move(report));
        }
    }
    held_ = std::move(still);
    if (held_.empty())
        retry_.stop();
}

} // namespace halvex::engine::gateway
