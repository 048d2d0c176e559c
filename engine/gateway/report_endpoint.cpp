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

struct ReportEndpoint::Arrived {
    std::int64_t queueId;
    int type;
    ReportMeaning meaning;
    QHttpServerResponder responder;
    // The server deletes a connection once its caller hangs up, and the responder
    // would still write to it: the answer goes only while the connection is there.
    QPointer<QTcpSocket> connection;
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
    arrived_.push_back(std::make_unique<Arrived>(
        Arrived{queueId, type, std::move(withAnswer), std::move(responder), std::move(connection)}));
    arrivedTimer_.start();
}

void ReportEndpoint::applyArrived()
{
    std::vector<std::unique_ptr<Arrived>> group = std::move(arrived_);
    arrived_.clear();
    if (group.empty())
        return;
    std::vector<GatewayReports::Report> reports;
    reports.reserve(group.size());
    for (const auto& a : group)
        reports.push_back({a->queueId, a->meaning});
    const std::vector<GatewayReports::Applied> applied = reports_.applyEach(reports, clock_.now());
    for (const GatewayReports::Applied& a : applied) {
        if (!a.outcome)
            log_.writeLog(QStringLiteral("delivery report not recorded: ") + a.refusal);
    }
    for (std::size_t i = 0; i < group.size(); ++i) {
        QHttpServerResponse response = answer(group[i]->queueId, group[i]->type, group[i]->meaning, applied[i].outcome);
        if (group[i]->connection)
            response.write(std::move(group[i]->responder));
    }
}

QHttpServerResponse ReportEndpoint::answer(std::int64_t queueId, int type, const ReportMeaning& meaning,
                                           const std::optional<GatewayReportOutcome>& outcome)
{
    if (!outcome)
        return QHttpServerResponse("not recorded\n", Status::ServiceUnavailable);
    if (outcome->kind == GatewayReportOutcome::Kind::Queued) {
        if (held_.size() >= kMostHeld)
            return QHttpServerResponse("busy\n", Status::ServiceUnavailable);
        held_.push_back({queueId, type, meaning, 0});
        // Started once, not again with each report held: restarting it would put the
        // retry off for as long as reports keep coming.
        if (!retry_.isActive())
            retry_.start();
        return QHttpServerResponse("held\n", Status::Accepted);
    }
    logOutcome(queueId, type, *outcome);
    if (outcome->kind == GatewayReportOutcome::Kind::Unknown)
        return QHttpServerResponse("no such message\n", Status::NotFound);
    return QHttpServerResponse("ok\n", Status::Ok);
}

void ReportEndpoint::logOutcome(std::int64_t queueId, int type, const GatewayReportOutcome& outcome)
{
    if (outcome.kind == GatewayReportOutcome::Kind::Unknown)
        log_.writeLog(QStringLiteral("delivery report for nothing sent: key %1, %2").arg(queueId).arg(typeText(type)));
    if (outcome.kind != GatewayReportOutcome::Kind::Changed)
        return;
    // Once per message: a repeat, or the report of another part, changes nothing.
    if (outcome.status == kStatusDelivered)
        log_.writeLog(QStringLiteral("delivered: ") + outcome.number);
    else if (outcome.status == kStatusDeliveryFailed)
        log_.writeLog(QStringLiteral("delivery failed: ") + outcome.number + QStringLiteral(", ") + outcome.detail);
}

void ReportEndpoint::retryHeld()
{
    std::vector<GatewayReports::Report> reports;
    reports.reserve(held_.size());
    for (const Held& h : held_)
        reports.push_back({h.queueId, h.meaning});
    // What the database refuses now the next tick tries again.
    const std::vector<GatewayReports::Applied> applied = reports_.applyEach(reports, clock_.now());
    std::vector<Held> still;
    for (std::size_t i = 0; i < held_.size(); ++i) {
        Held& h = held_[i];
        bool done = false;
        if (const auto& outcome = applied[i].outcome) {
            done = outcome->kind != GatewayReportOutcome::Kind::Queued;
            if (done)
                logOutcome(h.queueId, h.type, *outcome);
        }
        if (!done && ++h.tries >= kMostTries) {
            log_.writeLog(QStringLiteral("delivery report for a message never sent: key %1, %2")
                              .arg(h.queueId)
                              .arg(typeText(h.type)));
            done = true;
        }
        if (!done)
            still.push_back(std::move(h));
    }
    held_ = std::move(still);
    if (held_.empty())
        retry_.stop();
}

} // namespace halvex::engine::gateway
