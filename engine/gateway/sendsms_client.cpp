#include "engine/gateway/sendsms_client.h"

namespace halvex::engine::gateway {

namespace {

constexpr qsizetype kLongestAnswer = 64 * 1024;

} // namespace

struct SendsmsClient::Connection {
    QTcpSocket socket;
    QTimer timer;
    bool busy = false;        // from send() until its outcome has been reported
    bool reporting = false;   // the outcome is known and waits to be reported
    bool written = false;     // the request has been handed to the socket
    std::int64_t tag = 0;
    QByteArray target;
    QByteArray buffer;
};

SendsmsClient::SendsmsClient(QString host, quint16 port, int connections, std::chrono::milliseconds answerTimeout,
                             std::function<void(Exchange)> done)
    : host_(std::move(host)), port_(port), answerTimeout_(answerTimeout), done_(std::move(done))
{
    for (int i = 0; i < std::max(1, connections); ++i) {
        auto c = std::make_unique<Connection>();
        Connection* raw = c.get();
        raw->timer.setSingleShot(true);
        connect(&raw->timer, &QTimer::timeout, this, [this, raw] {
            failed(*raw, QStringLiteral("no answer within %1 seconds").arg(answerTimeout_.count() / 1000.0));
        });
        connect(&raw->socket, &QTcpSocket::connected, this, [this, raw] { start(*raw); });
        connect(&raw->socket, &QTcpSocket::readyRead, this, [this, raw] { received(*raw); });
        connect(&raw->socket, &QTcpSocket::errorOccurred, this, [this, raw](QAbstractSocket::SocketError) {
            // A close after the whole answer (no Content-Length) completes it.
            if (raw->busy && raw->written && raw->socket.error() == QAbstractSocket::RemoteHostClosedError)
                received(*raw);
            if (raw->busy)
                failed(*raw, raw->socket.errorString());
        });
        connect(&raw->socket, &QTcpSocket::disconnected, this, [this, raw] {
            if (raw->busy && raw->written)
                received(*raw);
            if (raw->busy)
                failed(*raw, QStringLiteral("Kannel closed the connection without an answer"));
        });
        connections_.push_back(std::move(c));
    }
}

SendsmsClient::~SendsmsClient()
{
    // Nothing is reported any more: the owner is going.
    done_ = nullptr;
    closeAll();
}

bool SendsmsClient::hasFreeConnection() const
{
    for (const auto& c : connections_) {
        if (!c->busy)
            return true;
    }
    return false;
}

int SendsmsClient::freeConnections() const
{
    return int(connections_.size()) - inFlight();
}

int SendsmsClient::inFlight() const
{
    int n = 0;
    for (const auto& c : connections_)
        n += c->busy ? 1 : 0;
    return n;
}

void SendsmsClient::send(std::int64_t tag, const QByteArray& target)
{
    for (const auto& c : connections_) {
        if (c->busy)
            continue;
        c->busy = true;
        c->written = false;
        c->tag = tag;
        c->target = target;
        c->buffer.clear();
        c->timer.start(answerTimeout_);
        if (c->socket.state() == QAbstractSocket::ConnectedState)
            start(*c);
        else {
            c->socket.abort();
            c->socket.connectToHost(host_, port_);
        }
        return;
    }
}

void SendsmsClient::start(Connection& c)
{
    if (!c.busy || c.written)
        return;
    const QByteArray request = "GET " + c.target + " HTTP/1.1\r\nHost: " + host_.toUtf8() + ':' +
                               QByteArray::number(port_) + "\r\nConnection: keep-alive\r\n\r\n";
    c.written = true;
    c.socket.write(request);
}

void SendsmsClient::received(Connection& c)
{
    if (!c.busy || c.reporting)
        return;
    c.buffer += c.socket.readAll();
    const qsizetype headerEnd = c.buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (c.buffer.size() > kLongestAnswer)
            failed(c, QStringLiteral("Kannel's answer cannot be read"));
        return;
    }
    const QList<QByteArray> lines = c.buffer.left(headerEnd).split('\n');
    const QList<QByteArray> statusLine = lines.value(0).trimmed().split(' ');
    bool statusOk = false;
    const int status = statusLine.value(1).toInt(&statusOk);
    if (!statusLine.value(0).startsWith("HTTP/") || !statusOk) {
        failed(c, QStringLiteral("Kannel's answer cannot be read"));
        return;
    }
    qsizetype length = -1;
    bool closes = false;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon < 0)
            continue;
        const QByteArray name = line.left(colon).trimmed().toLower();
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (name == "content-length")
            length = value.toLongLong();
        else if (name == "connection" && value.toLower() == "close")
            closes = true;
    }
    const QByteArray body = c.buffer.mid(headerEnd + 4);
    const bool open = c.socket.state() == QAbstractSocket::ConnectedState;
    if (length >= 0 ? body.size() < length : open)
        return;   // more to come
    Exchange e;
    e.tag = c.tag;
    e.outcome = Exchange::Outcome::Answered;
    e.status = status;
    e.body = length >= 0 ? body.left(length) : body;
    finish(c, std::move(e), open && !closes && length >= 0);
}

void SendsmsClient::failed(Connection& c, const QString& error)
{
    if (!c.busy || c.reporting)
        return;
    Exchange e;
    e.tag = c.tag;
    // The request may have reached Kannel once it was handed to the socket.
    e.outcome = c.written ? Exchange::Outcome::NoAnswer : Exchange::Outcome::NotSent;
    e.error = error;
    finish(c, std::move(e), false);
}

void SendsmsClient::finish(Connection& c, Exchange exchange, bool keepOpen)
{
    // Set first: aborting the socket below emits its signals again, and this
    // request has its outcome already.
    c.reporting = true;
    c.timer.stop();
    c.written = false;
    c.buffer.clear();
    if (!keepOpen)
        c.socket.abort();
    // Reported from the event loop, never from inside the socket's own signal: the
    // owner starts the next request from the report, and a socket reconnected while
    // its error is still being emitted may never connect (it then waited out the
    // whole time-out). Until reported the connection stays busy, so the owner never
    // takes the run for finished with an outcome still on its way.
    QMetaObject::invokeMethod(
        this,
        [this, &c, e = std::move(exchange)]() mutable {
            c.reporting = false;
            c.busy = false;
            if (done_)
                done_(std::move(e));
        },
        Qt::QueuedConnection);
}

void SendsmsClient::closeAll()
{
    for (const auto& c : connections_) {
        if (c->busy)
            failed(*c, QStringLiteral("the run ended before Kannel answered"));
        c->socket.abort();
    }
}

} // namespace halvex::engine::gateway
