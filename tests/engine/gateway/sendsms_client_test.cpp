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

// Sends `count` requests one after another, each started from the report of the
// one before, as the send run does; their outcomes in the order reported.
std::vector<Exchange> sendInTurn(quint16 port, int count)
{
    std::vector<Exchange> outcomes;
    SendsmsClient client(QStringLiteral("127.0.0.1"), port, 1, 60s, [&](Exchange e) {
        outcomes.push_back(e);
        if (int(outcomes.size()) < count)
            client.send(std::int64_t(outcomes.size() + 1), "/cgi-bin/sendsms?text=next");
    });
    client.send(1, "/cgi-bin/sendsms?text=first");
    pumpUntil([&] { return int(outcomes.size()) >= count; }, 120s);
    return outcomes;
}

TEST(SendsmsClient, KeepsOneConnectionOpenFromRequestToRequest)
{
    ScriptedServer server({});
    const std::vector<Exchange> outcomes = sendInTurn(server.port(), 3);
    ASSERT_EQ(outcomes.size(), 3u);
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
    // have reached Kannel. The third, started from that very report, must go out on
    // a new connection at once, not wait out the time-out.
    ScriptedServer server({ScriptedServer::Step::Accept, ScriptedServer::Step::Drop, ScriptedServer::Step::Accept});
    const std::vector<Exchange> outcomes = sendInTurn(server.port(), 3);
    ASSERT_EQ(outcomes.size(), 3u);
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
    const std::vector<Exchange> outcomes = sendInTurn(port, 2);
    ASSERT_EQ(outcomes.size(), 2u);
    for (const Exchange& e : outcomes) {
        EXPECT_EQ(e.outcome, Exchange::Outcome::NotSent);
        // Refused, and said so, not given up on after the time-out.
        EXPECT_TRUE(e.error.contains(QStringLiteral("refused"), Qt::CaseInsensitive)) << e.error.toStdString();
    }
}

} // namespace
} // namespace halvex::engine::gateway
