#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace halvex::engine::gateway {

// What became of one request.
struct Exchange {
    enum class Outcome {
        Answered,   // a whole HTTP answer came: see status and body
        NotSent,    // no connection could be made, so Kannel never saw the request
        NoAnswer,   // the request went out, but no whole answer came back
    };
    std::int64_t tag = 0;
    Outcome outcome = Outcome::NoAnswer;
    int status = 0;
    QByteArray body;
    QString error;   // why, when not answered
};

// A few HTTP/1.1 connections to one server, each carrying one GET at a time and kept
// open between them. Written for requests that must never be repeated: unlike a
// general HTTP client it never sends a request a second time, and it says whether
// a failed request can have reached the server (NoAnswer) or not (NotSent). Runs in
// the event loop of the thread that made it.
class SendsmsClient : public QObject {
public:
    SendsmsClient(QString host, quint16 port, int connections, std::chrono::milliseconds answerTimeout,
                  std::function<void(Exchange)> done);
    ~SendsmsClient() override;

    bool hasFreeConnection() const;
    int freeConnections() const;
    int inFlight() const;
    // Starts the request on a free connection; the answer comes through `done`,
    // always from the event loop, never from within a call of this class.
    void send(std::int64_t tag, const QByteArray& target);
    // Drops every connection; requests still out end as NoAnswer.
    void closeAll();

private:
    struct Connection;
    void start(Connection& c);
    void received(Connection& c);
    void finish(Connection& c, Exchange exchange, bool keepOpen);
    void failed(Connection& c, const QString& error);

    QString host_;
    quint16 port_;
    std::chrono::milliseconds answerTimeout_;
    std::function<void(Exchange)> done_;
    std::vector<std::unique_ptr<Connection>> connections_;
};

} // namespace halvex::engine::gateway
