// The HTTP client that hands texts to Kannel, against a scripted server on loopback:
// what it says of each request, and that it carries on at once after a connection
// goes.
#include "engine/gateway/sendsms_client.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTcpServer>
#include <QTcpSocket>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>

namespace halvex::engine::gateway {
namespace {

using namespace std::chrono_literals;

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds ceiling = 60s)
{
    const auto giveUp = std::chrono::steady_clock::now() + ceiling;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 10);
    }
    return true;
}

// Answers each request by the next step of its script: Kannel's acceptance, kept
// open for the next request, or the connection dropped without a word.
class ScriptedServer {
public:
    enum class Step { Accept, Drop };

    explicit ScriptedServer(std::deque<Step> script) : script_(std::move(script))
    {
        server_.listen(QHostAddress::LocalHost);
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server_.nextPendingConnection()) {
                ++connections_;
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
                QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    quint16 port() const { return server_.serverPort(); }
    int connections() const { return connections_; }
    int requests() const { return requests_; }

private:
    void read(QTcpSocket* socket)
    {
        QByteArray& buffer = buffers_[socket];
        buffer += socket->readAll();
        while (buffer.contains("\r\n\r\n")) {
            buffer.remove(0, buffer.indexOf("\r\n\r\n") + 4);
            ++requests_;
            const Step step = script_.empty() ? Step::Accept : script_.front();
            if (!script_.empty())
                script_.pop_front();
            if (step == Step::Drop) {
                buffers_.remove(socket);
                socket->abort();
                return;
            }
            socket->write("HTTP/1.1 202 Accepted\r\nContent-Length: 8\r\n\r\n0: Sent.");
        }
    }

    QTcpServer server_;
    std::deque<Step> script_;
    QHash<QTcpSocket*, QByteArray> buffers_;
    int connections_ = 0;
    int requests_ = 0;
};

TEST(SendsmsClient, KeepsOneConnectionOpenFromRequestToRequest)
{
    ScriptedServer server({});
    std::vector<Exchange> outcomes;
    SendsmsClient client(QStringLiteral("127.0.0.1"), server.port(), 1, 60s, [&](Exchange e) {
        outcomes.push_back(e);
        if (outcomes.size() < 3)
            client.send(std::int64_t(outcomes.size() + 1), "/cgi-bin/sendsms?text=next");
    });
    client.send(1, "/cgi-bin/sendsms?text=first");
    ASSERT_TRUE(pumpUntil([&] { return outcomes.size() == 3; }));
    for (const Exchange& e : outcomes) {
        EXPECT_EQ(e.outcome, Exchange::Outcome::Answered);
        EXPECT_EQ(e.status, 202);
        EXPECT_EQ(e.body, QByteArray("0: Sent."));
    }
    EXPECT_EQ(server.connections(), 1);
}

TEST(SendsmsClient, AfterAConnectionDropsTheNextRequestGoesOutAtOnce)
{
    // The second request's connection is dropped without an answer: that text may
    // have reached Kannel. The third, started from that very report (as the send run
    // does), must go out on a new connection at once, not wait out the time-out.
    ScriptedServer server({ScriptedServer::Step::Accept, ScriptedServer::Step::Drop, ScriptedServer::Step::Accept});
    std::vector<Exchange> outcomes;
    SendsmsClient client(QStringLiteral("127.0.0.1"), server.port(), 1, 60s, [&](Exchange e) {
        outcomes.push_back(e);
        if (outcomes.size() < 3)
            client.send(std::int64_t(outcomes.size() + 1), "/cgi-bin/sendsms?text=next");
    });
    client.send(1, "/cgi-bin/sendsms?text=first");
    ASSERT_TRUE(pumpUntil([&] { return outcomes.size() == 3; }, 120s));
    // One outcome a request, whatever number of signals its socket gave.
    EXPECT_EQ(outcomes[0].tag, 1);
    EXPECT_EQ(outcomes[1].tag, 2);
    EXPECT_EQ(outcomes[2].tag, 3);
    EXPECT_EQ(outcomes[0].outcome, Exchange::Outcome::Answered);
    EXPECT_EQ(outcomes[1].outcome, Exchange::Outcome::NoAnswer);
    EXPECT_EQ(outcomes[2].outcome, Exchange::Outcome::Answered) << outcomes[2].error.toStdString();
    EXPECT_EQ(server.requests(), 3);
}

TEST(SendsmsClient, NobodyListeningIsNotSentAndSaidAtOnce)
{
    quint16 port = 0;
    {
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost);
        port = closed.serverPort();
    }
    std::vector<Exchange> outcomes;
    SendsmsClient client(QStringLiteral("127.0.0.1"), port, 2, 60s, [&](Exchange e) {
        outcomes.push_back(e);
        if (outcomes.size() < 2)
            client.send(2, "/cgi-bin/sendsms?text=again");
    });
    const auto start = std::chrono::steady_clock::now();
    client.send(1, "/cgi-bin/sendsms?text=first");
    ASSERT_TRUE(pumpUntil([&] { return outcomes.size() == 2; }, 120s));
    for (const Exchange& e : outcomes)
        EXPECT_EQ(e.outcome, Exchange::Outcome::NotSent) << e.error.toStdString();
    // Refused at once, not after the minute's time-out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 50s);
}

} // namespace
} // namespace halvex::engine::gateway
