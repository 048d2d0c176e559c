#include "engine/gateway/report_endpoint.h"

#include "engine/gateway/sendsms.h"
#include "messages/message_history.h"

#include <QHostAddress>
#include <QStringDecoder>

#include <microhttpd.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

namespace halvex::engine::gateway {

namespace {

// A held report is tried again every half second for ten minutes; an acceptance
// takes milliseconds to record, so running out means the message never left.
// Kannel's caller may give up waiting sooner; it calls again, and a repeat changes
// nothing.
constexpr int kRetryMs = 500;
constexpr int kMostTries = 1200;
// Held reports beyond this many are refused (Kannel keeps them for us).
constexpr std::size_t kMostHeld = 10000;
// Room for libmicrohttpd's own bookkeeping beside the largest header we accept.
constexpr std::size_t kPoolBeyondHeader = 8 * 1024;
// Dropped connections are waited for this long at the end, so that none is left
// suspended when the server stops.
constexpr auto kDropCeiling = std::chrono::seconds(5);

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

// A query value as sent, its bytes percent-decoded; null when absent.
std::optional<QByteArray> argument(MHD_Connection* c, const char* name)
{
    const char* value = nullptr;
    size_t size = 0;
    if (MHD_lookup_connection_value_n(c, MHD_GET_ARGUMENT_KIND, name, std::strlen(name), &value, &size) != MHD_YES)
        return std::nullopt;
    return value ? QByteArray(value, qsizetype(size)) : QByteArray();
}

// How many bytes the request line's path and query and the headers took.
std::size_t headerSize(MHD_Connection* c, const char* url)
{
    std::size_t total = std::strlen(url);
    auto add = [](void* cls, MHD_ValueKind, const char*, size_t keySize, const char*, size_t valueSize) {
        *static_cast<std::size_t*>(cls) += keySize + valueSize + 4;
        return MHD_YES;
    };
    MHD_get_connection_values_n(c, MHD_ValueKind(MHD_HEADER_KIND | MHD_GET_ARGUMENT_KIND), add, &total);
    return total;
}

// A received text's bytes as Kannel hands them over: UCS-2 as UTF-16BE, the rest in
// the character set it names, else UTF-8 when they are, else Latin-1.
QString receivedText(const QByteArray& bytes, const QByteArray& coding, const QByteArray& charset)
{
    if (coding == "2") {
        QStringDecoder utf16(QStringDecoder::Utf16BE);
        return utf16(bytes);
    }
    if (!charset.isEmpty()) {
        QStringDecoder named(charset.constData());
        if (named.isValid()) {
            const QString text = named(bytes);
            if (!named.hasError())
                return text;
        }
    }
    QStringDecoder utf8(QStringDecoder::Utf8);
    const QString text = utf8(bytes);
    return utf8.hasError() ? QString::fromLatin1(bytes) : text;
}

} // namespace

QString ReportEndpoint::receivedPath(const QUrl& deliveryReportUrl)
{
    return receivedUrl(deliveryReportUrl).path(QUrl::FullyDecoded);
}

struct ReportEndpoint::Request {
    enum class Kind { Report, Received };
    MHD_Connection* connection = nullptr;
    Kind kind = Kind::Report;
    QString from;
    std::size_t bodyBytes = 0;
    bool answered = false;    // an answer is queued
    bool handedOn = false;    // read whole and given to the endpoint's thread
    bool drop = false;        // to be closed without an answer
    // A report.
    std::int64_t queueId = 0;
    int type = 0;
    ReportMeaning meaning;
    int tries = 0;            // while held
    // A received text.
    ReceivedText received;
};

// What libmicrohttpd's thread and the endpoint's thread share.
struct ReportEndpoint::Shared {
    ReportEndpoint* endpoint = nullptr;
    QString secret;
    QString reportPath;
    QString receivedPath;
    EndpointLimits limits;
    EngineLog* log = nullptr;

    std::mutex mutex;
    std::condition_variable changed;
    bool closing = false;
    std::set<Request*> suspended;   // waiting for the endpoint's answer
    int dropping = 0;               // resumed to be closed, not yet gone

    // Wrong tokens: the first is logged at once, the rest counted and logged at
    // most once per limits.refusalLogEvery.
    std::mutex refusalMutex;
    int unlogged = 0;
    QString lastFrom;
    std::optional<std::chrono::steady_clock::time_point> lastLogged;

    void refused(const QString& from)
    {
        std::lock_guard lock(refusalMutex);
        const auto now = std::chrono::steady_clock::now();
        if (lastLogged && now - *lastLogged < limits.refusalLogEvery) {
            ++unlogged;
            lastFrom = from;
            return;
        }
        log->writeLog(unlogged == 0 ? QStringLiteral("delivery report refused: wrong secret, from ") + from
                                    : QStringLiteral("delivery report refused: wrong secret, from %1, and %2 more "
                                                     "since the last such line")
                                          .arg(from)
                                          .arg(unlogged));
        unlogged = 0;
        lastLogged = now;
    }

    void flushRefusals()
    {
        std::lock_guard lock(refusalMutex);
        const auto now = std::chrono::steady_clock::now();
        if (unlogged == 0 || (lastLogged && now - *lastLogged < limits.refusalLogEvery))
            return;
        log->writeLog(QStringLiteral("delivery reports refused: wrong secret, %1 since the last such line, the "
                                     "last from %2")
                          .arg(unlogged)
                          .arg(lastFrom));
        unlogged = 0;
        lastLogged = now;
    }

    // From libmicrohttpd's thread, inside the handler only.
    MHD_Result answerNow(Request& r, unsigned status, const char* body)
    {
        MHD_Response* response =
            MHD_create_response_from_buffer(std::strlen(body), const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
        MHD_add_response_header(response, "Content-Type", "text/plain");
        const MHD_Result queued = MHD_queue_response(r.connection, status, response);
        MHD_destroy_response(response);
        r.answered = true;
        return queued;
    }

    // From the endpoint's thread: answers a suspended request, or closes it without
    // an answer (body null); nothing when it no longer waits.
    void answerLater(Request& r, unsigned status, const char* body)
    {
        {
            // Not held while libmicrohttpd is called: its thread takes this lock
            // from inside libmicrohttpd's own.
            std::lock_guard lock(mutex);
            if (suspended.erase(&r) == 0)
                return;
            if (!body) {
                r.drop = true;
                ++dropping;
            }
        }
        if (body) {
            MHD_Response* response =
                MHD_create_response_from_buffer(std::strlen(body), const_cast<char*>(body), MHD_RESPMEM_PERSISTENT);
            MHD_add_response_header(response, "Content-Type", "text/plain");
            MHD_queue_response(r.connection, status, response);
            MHD_destroy_response(response);
            r.answered = true;
        }
        MHD_resume_connection(r.connection);
    }
};

namespace {

// Checks what can be checked on the request line and headers, before any body is
// read. Returns false when the request is answered already.
bool firstLook(ReportEndpoint::Request& r, MHD_Connection* c, const char* url, const char* method,
               const QString& secret, const QString& reportPath, const QString& receivedPath,
               const EndpointLimits& limits, std::function<void(const QString&)> refused,
               const std::function<void(unsigned, const char*)>& answer)
{
    if (headerSize(c, url) > limits.headerBytes) {
        answer(MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE, "header too large\n");
        return false;
    }
    if (const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH)) {
        bool ok = false;
        const qulonglong bytes = QByteArray(length).trimmed().toULongLong(&ok);
        if (!ok || bytes > limits.bodyBytes) {
            answer(MHD_HTTP_CONTENT_TOO_LARGE, "body too large\n");
            return false;
        }
    }
    const QString path = QString::fromUtf8(url);
    if (path != reportPath && path != receivedPath) {
        answer(MHD_HTTP_NOT_FOUND, "not here\n");
        return false;
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0) {
        answer(MHD_HTTP_METHOD_NOT_ALLOWED, "GET only\n");
        return false;
    }
    const QByteArray token = argument(c, "token").value_or(QByteArray());
    if (path == receivedPath) {
        r.kind = ReportEndpoint::Request::Kind::Received;
        if (!sameSecret(token, receivedToken(secret).toLatin1())) {
            refused(r.from);
            answer(MHD_HTTP_FORBIDDEN, "wrong token\n");
            return false;
        }
        const QString sender = QString::fromUtf8(argument(c, "from").value_or(QByteArray())).trimmed();
        const std::optional<QByteArray> text = argument(c, "text");
        if (sender.isEmpty() || !text) {
            answer(MHD_HTTP_BAD_REQUEST, "no sender or no text\n");
            return false;
        }
        r.received.sender = sender;
        r.received.text = receivedText(*text, argument(c, "coding").value_or(QByteArray()),
                                       argument(c, "charset").value_or(QByteArray()));
        bool timeOk = false;
        const qint64 seconds = argument(c, "time").value_or(QByteArray()).toLongLong(&timeOk);
        if (timeOk && seconds > 0)
            r.received.sentAt = QDateTime::fromSecsSinceEpoch(seconds).toLocalTime();
        // Kannel's own id of the message, so that a call repeated is kept once.
        const QByteArray id = argument(c, "id").value_or(QByteArray()).trimmed();
        r.received.key = id.isEmpty() || id.contains('%')
                             ? sender + u'|' + QString::number(seconds) + u'|' + r.received.text
                             : QString::fromLatin1(id);
        return true;
    }
    bool keyOk = false;
    r.queueId = argument(c, "key").value_or(QByteArray()).toLongLong(&keyOk);
    if (!keyOk || r.queueId <= 0 || !sameSecret(token, reportToken(secret, r.queueId).toLatin1())) {
        refused(r.from);
        answer(MHD_HTTP_FORBIDDEN, "wrong token\n");
        return false;
    }
    bool typeOk = false;
    r.type = argument(c, "type").value_or(QByteArray()).toInt(&typeOk);
    const std::optional<ReportMeaning> meaning = typeOk ? reportMeaning(r.type) : std::nullopt;
    if (!meaning) {
        answer(MHD_HTTP_BAD_REQUEST, "no type\n");
        return false;
    }
    r.meaning = *meaning;
    const QString said =
        QString::fromUtf8(argument(c, "answer").value_or(QByteArray()).left(400)).simplified();
    if (r.meaning.status == kStatusDeliveryFailed && !said.isEmpty())
        r.meaning.detail += QStringLiteral(": ") + said.left(200);
    return true;
}

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char* /*version*/,
                     const char* /*upload*/, size_t* uploadSize, void** context);

void onCompleted(void* cls, MHD_Connection* /*c*/, void** context, MHD_RequestTerminationCode /*code*/);

} // namespace

// libmicrohttpd's callbacks reach the endpoint's shared state through these.
struct EndpointAccess {
    static ReportEndpoint::Shared& shared(void* cls) { return *static_cast<ReportEndpoint::Shared*>(cls); }
    static void handOn(ReportEndpoint::Shared& s, ReportEndpoint::Request* r)
    {
        ReportEndpoint* endpoint = s.endpoint;
        QMetaObject::invokeMethod(endpoint, [endpoint, r] { endpoint->take(r); }, Qt::QueuedConnection);
    }
};

namespace {

MHD_Result onRequest(void* cls, MHD_Connection* c, const char* url, const char* method, const char* /*version*/,
                     const char* /*upload*/, size_t* uploadSize, void** context)
{
    ReportEndpoint::Shared& s = EndpointAccess::shared(cls);
    auto* r = static_cast<ReportEndpoint::Request*>(*context);
    if (!r) {
        r = new ReportEndpoint::Request;
        r->connection = c;
        *context = r;
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS))
            r->from = QHostAddress(info->client_addr).toString();
        firstLook(*r, c, url, method, s.secret, s.reportPath, s.receivedPath, s.limits,
                  [&s](const QString& from) { s.refused(from); },
                  [&](unsigned status, const char* body) { s.answerNow(*r, status, body); });
        return MHD_YES;
    }
    if (r->drop)
        return MHD_NO;   // closed without an answer
    if (r->answered) {
        *uploadSize = 0;   // the rest of a body already refused goes unread
        return MHD_YES;
    }
    if (*uploadSize != 0) {
        // Counted, never kept: nothing here needs a body.
        r->bodyBytes += *uploadSize;
        *uploadSize = 0;
        if (r->bodyBytes > s.limits.bodyBytes)
            return s.answerNow(*r, MHD_HTTP_CONTENT_TOO_LARGE, "body too large\n");
        return MHD_YES;
    }
    if (r->handedOn)
        return MHD_YES;
    std::lock_guard lock(s.mutex);
    if (s.closing)
        return MHD_NO;
    r->handedOn = true;
    s.suspended.insert(r);
    MHD_suspend_connection(c);
    EndpointAccess::handOn(s, r);
    return MHD_YES;
}

void onCompleted(void* cls, MHD_Connection* /*c*/, void** context, MHD_RequestTerminationCode /*code*/)
{
    ReportEndpoint::Shared& s = EndpointAccess::shared(cls);
    auto* r = static_cast<ReportEndpoint::Request*>(*context);
    if (!r)
        return;
    *context = nullptr;
    std::lock_guard lock(s.mutex);
    if (r->drop) {
        --s.dropping;
        s.changed.notify_all();
    }
    delete r;
}

} // namespace

ReportEndpoint::ReportEndpoint(db::Connection& connection, EngineLog& log, const platform::Clock& clock, QUrl url,
                               QString secret, InboxSettings inbox, EndpointLimits limits)
    : reports_(connection),
      inbox_(connection, std::move(inbox)),
      log_(log),
      clock_(clock),
      url_(std::move(url)),
      limits_(limits),
      shared_(std::make_shared<Shared>())
{
    shared_->endpoint = this;
    shared_->secret = std::move(secret);
    shared_->reportPath = url_.path(QUrl::FullyDecoded);
    shared_->receivedPath = receivedPath(url_);
    shared_->limits = limits_;
    shared_->log = &log_;
    retry_.setInterval(kRetryMs);
    connect(&retry_, &QTimer::timeout, this, [this] { retryHeld(); });
    // Fires once the requests read in this pass of the event loop are all in.
    arrivedTimer_.setSingleShot(true);
    arrivedTimer_.setInterval(0);
    connect(&arrivedTimer_, &QTimer::timeout, this, [this] { applyArrived(); });
    refusalTimer_.setInterval(std::max<std::chrono::milliseconds>(limits_.refusalLogEvery / 4,
                                                                  std::chrono::milliseconds(10)));
    connect(&refusalTimer_, &QTimer::timeout, this, [this] { shared_->flushRefusals(); });
    refusalTimer_.start();
}

ReportEndpoint::~ReportEndpoint()
{
    if (!daemon_)
        return;
    // Unanswered, Kannel sends them again to whoever listens next. Every waiting
    // connection is resumed to be closed: the server may not stop with one suspended.
    std::vector<Request*> waiting;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closing = true;
        waiting.assign(shared_->suspended.begin(), shared_->suspended.end());
    }
    for (Request* r : waiting)
        shared_->answerLater(*r, 0, nullptr);
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, kDropCeiling, [this] { return shared_->dropping == 0; });
    lock.unlock();
    MHD_stop_daemon(daemon_);
}

std::optional<QString> ReportEndpoint::listen()
{
    if (daemon_)
        return std::nullopt;
    QHostAddress address;
    if (!address.setAddress(url_.host())) {
        address = url_.host() == QStringLiteral("localhost") ? QHostAddress(QHostAddress::LocalHost) : QHostAddress();
        if (address.isNull())
            return QStringLiteral("the engine cannot listen for delivery reports on %1: the host must be an address "
                                  "of this machine (such as 127.0.0.1)")
                .arg(url_.host());
    }
    const quint16 port = quint16(url_.port());
    sockaddr_storage storage {};
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL | MHD_USE_ITC | MHD_ALLOW_SUSPEND_RESUME;
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
        flags |= MHD_USE_IPv6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
    }
    daemon_ = MHD_start_daemon(
        flags, port, nullptr, nullptr, &onRequest, shared_.get(), MHD_OPTION_SOCK_ADDR,
        reinterpret_cast<sockaddr*>(&storage), MHD_OPTION_CONNECTION_LIMIT, limits_.connections,
        MHD_OPTION_CONNECTION_TIMEOUT, unsigned(limits_.idle.count()), MHD_OPTION_CONNECTION_MEMORY_LIMIT,
        size_t(limits_.headerBytes + kPoolBeyondHeader), MHD_OPTION_NOTIFY_COMPLETED, &onCompleted, shared_.get(),
        MHD_OPTION_END);
    if (!daemon_)
        return QStringLiteral("the engine cannot listen for delivery reports on %1:%2")
            .arg(address.toString())
            .arg(port);
    port_ = port;
    return std::nullopt;
}

void ReportEndpoint::take(Request* request)
{
    arrived_.push_back(request);
    arrivedTimer_.start();
}

std::vector<GatewayReports::Applied> ReportEndpoint::apply(const std::vector<Request*>& group)
{
    std::vector<GatewayReports::Report> reports;
    reports.reserve(group.size());
    for (const Request* r : group)
        reports.push_back({r->queueId, r->meaning});
    return reports_.applyEach(reports, clock_.now());
}

void ReportEndpoint::applyArrived()
{
    std::vector<Request*> reports;
    std::vector<Request*> received;
    for (Request* r : std::exchange(arrived_, {}))
        (r->kind == Request::Kind::Report ? reports : received).push_back(r);
    if (!received.empty())
        takeReceived(received);
    if (reports.empty())
        return;
    const std::vector<GatewayReports::Applied> applied = apply(reports);
    for (std::size_t i = 0; i < reports.size(); ++i) {
        Request* report = reports[i];
        const std::optional<GatewayReportOutcome>& outcome = applied[i].outcome;
        if (!outcome) {
            log_.writeLog(QStringLiteral("delivery report not recorded: ") + applied[i].refusal);
            shared_->answerLater(*report, MHD_HTTP_SERVICE_UNAVAILABLE, "not recorded\n");
        } else if (outcome->kind == GatewayReportOutcome::Kind::Queued) {
            if (held_.size() >= kMostHeld) {
                shared_->answerLater(*report, MHD_HTTP_SERVICE_UNAVAILABLE, "busy\n");
                continue;
            }
            // Unanswered until written: should the engine stop first, Kannel calls again.
            held_.push_back(report);
            // Started once, not again with each report held: restarting it would put
            // the retry off for as long as reports keep coming.
            if (!retry_.isActive())
                retry_.start();
        } else {
            finish(*report, *outcome);
        }
    }
}

void ReportEndpoint::takeReceived(const std::vector<Request*>& texts)
{
    std::vector<ReceivedText> received;
    received.reserve(texts.size());
    for (const Request* r : texts)
        received.push_back(r->received);
    InboxTake take;
    try {
        take = inbox_.takeTexts(received, clock_.now());
    } catch (const db::DbError& e) {
        // Answered so that smsbox calls again (http-request-retry).
        log_.writeLog(QStringLiteral("received message not recorded: ") + e.text());
        for (Request* r : texts)
            shared_->answerLater(*r, MHD_HTTP_SERVICE_UNAVAILABLE, "not recorded\n");
        return;
    }
    QStringList lines;
    for (const ReceivedMessage& m : take.messages)
        lines << receivedLine(m);
    if (!lines.isEmpty())
        log_.writeLines(lines);
    // An empty answer: Kannel would send any text of it back to the sender.
    for (Request* r : texts)
        shared_->answerLater(*r, MHD_HTTP_OK, "");
}

void ReportEndpoint::finish(Request& report, const GatewayReportOutcome& outcome)
{
    if (outcome.kind == GatewayReportOutcome::Kind::Unknown) {
        log_.writeLog(QStringLiteral("delivery report for nothing sent: key %1, %2")
                          .arg(report.queueId)
                          .arg(typeText(report.type)));
        shared_->answerLater(report, MHD_HTTP_NOT_FOUND, "no such message\n");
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
    shared_->answerLater(report, MHD_HTTP_OK, "ok\n");
}

void ReportEndpoint::retryHeld()
{
    // What the database refuses now the next tick tries again.
    const std::vector<GatewayReports::Applied> applied = apply(held_);
    std::vector<Request*> still;
    for (std::size_t i = 0; i < held_.size(); ++i) {
        Request* report = held_[i];
        const std::optional<GatewayReportOutcome>& outcome = applied[i].outcome;
        if (outcome && outcome->kind != GatewayReportOutcome::Kind::Queued) {
            finish(*report, *outcome);
        } else if (++report->tries >= kMostTries) {
            log_.writeLog(QStringLiteral("delivery report for a message never sent: key %1, %2")
                              .arg(report->queueId)
                              .arg(typeText(report->type)));
            shared_->answerLater(*report, MHD_HTTP_NOT_FOUND, "never sent\n");
        } else {
            still.push_back(report);
        }
    }
    held_ = std::move(still);
    if (held_.empty())
        retry_.stop();
}

} // namespace halvex::engine::gateway
