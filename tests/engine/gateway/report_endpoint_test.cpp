// The report endpoint against callers that are not Kannel: oversized, slow, many
// and forged requests, each followed by a correct report that must still be taken.
#include "engine/gateway/report_endpoint.h"
#include "engine/gateway/sendsms.h"
#include "messages/message_history.h"
#include "tests/support/database_fixture.h"
#include "tests/support/engine_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <thread>

namespace halvex::engine::gateway {
namespace {

constexpr auto kCeiling = std::chrono::seconds(120);

bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds ceiling = kCeiling)
{
    const auto giveUp = std::chrono::steady_clock::now() + ceiling;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        QEventLoop loop;
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

quint16 freePort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    return server.serverPort();
}

// "VmRSS" or "VmHWM" of this process, in bytes.
std::int64_t memoryOf(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    status.open(QIODevice::ReadOnly);
    const QRegularExpression line(QStringLiteral("^%1:\\s+(\\d+) kB").arg(QString::fromLatin1(field)),
                                  QRegularExpression::MultilineOption);
    return line.match(QString::fromLatin1(status.readAll())).captured(1).toLongLong() * 1024;
}

// Resets the peak that VmHWM reports to what is resident now.
void resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    ASSERT_TRUE(clear.open(QIODevice::WriteOnly));
    clear.write("5");
}

// A plain blocking socket, so that the caller itself holds nothing of what it sends.
class RawCaller {
public:
    explicit RawCaller(quint16 port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~RawCaller() { ::close(fd_); }
    bool connected() const { return connected_; }
    // False once the endpoint has stopped taking what is sent.
    bool send(const QByteArray& bytes)
    {
        for (qsizetype sent = 0; sent < bytes.size();) {
            const ssize_t n = ::send(fd_, bytes.constData() + sent, size_t(bytes.size() - sent), MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += n;
        }
        return true;
    }
    // Everything until the endpoint closes the connection (or the ceiling passes).
    QByteArray readToEnd()
    {
        timeval wait {};
        wait.tv_sec = 60;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        QByteArray all;
        char buffer[4096];
        for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
            all.append(buffer, n);
        return all;
    }
    int status()
    {
        const QByteArray answer = readToEnd();
        return answer.startsWith("HTTP/") ? answer.split(' ').value(1).toInt() : 0;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

class ReportEndpointTest : public testing::DatabaseTest {
protected:
    QTemporaryDir folder;
    platform::SystemClock clock;
    std::mutex linesMutex;
    QStringList lines;
    std::unique_ptr<EngineLog> log;
    testing::EngineRows rows{*db};
    const QString secret = QStringLiteral("89abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567");
    const quint16 port = freePort();
    QUrl url = QUrl(QStringLiteral("http://127.0.0.1:%1/halvex/dlr").arg(port));

    void SetUp() override
    {
        QDir(folder.path()).mkdir(QStringLiteral("logs"));
        log = std::make_unique<EngineLog>(QDir(folder.path()), clock, [this](const QString& l) {
            std::lock_guard lock(linesMutex);
            lines << l;
        });
    }
    std::unique_ptr<ReportEndpoint> endpoint(EndpointLimits limits = {})
    {
        auto e = std::make_unique<ReportEndpoint>(*db, *log, clock, url, secret, InboxSettings{}, limits);
        const auto problem = e->listen();
        EXPECT_FALSE(problem) << problem->toStdString();
        return e;
    }
    QStringList logged()
    {
        std::lock_guard lock(linesMutex);
        return lines;
    }
    // A message sent and waiting for its report.
    std::int64_t sentMessage(const QString& number)
    {
        const std::int64_t id = rows.queued(number, QStringLiteral("report me"));
        MessageHistory(*db).recordAcceptance({id, 1, 1, 0, number, clock.now()}, ReportsAsked::ByKey);
        return id;
    }
    // Kannel's call for a delivered message, answered by the endpoint in this thread.
    int correctReport(std::int64_t id)
    {
        int status = 0;
        std::thread caller([&] {
            RawCaller call(port);
            call.send(QStringLiteral("GET /halvex/dlr?key=%1&type=1&token=%2 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                     "Connection: close\r\n\r\n")
                          .arg(id)
                          .arg(reportToken(secret, id))
                          .toLatin1());
            status = call.status();
        });
        std::atomic<bool> done = false;
        std::thread waiter([&] {
            caller.join();
            done = true;
        });
        pumpUntil([&] { return done.load(); });
        waiter.join();
        return status;
    }
};

TEST_F(ReportEndpointTest, CallersThatWouldCostTooMuchAreCutOffAndACorrectReportIsStillTaken)
{
    auto reports = endpoint();
    const QByteArray chunk(64 * 1024, 'x');
    // A caller with a good token: only the size of what it sends is wrong.
    const std::int64_t target = sentMessage(QStringLiteral("+447700900999"));
    const QByteArray request = QStringLiteral("GET /halvex/dlr?key=%1&type=1&token=%2 HTTP/1.1\r\nHost: x\r\n")
                                   .arg(target)
                                   .arg(reportToken(secret, target))
                                   .toLatin1();
    constexpr std::int64_t k300MB = 300LL << 20;
    struct Case {
        const char* what;
        std::function<int()> attack;   // the status the endpoint answered, 0 for none
        std::set<int> answers;         // what the endpoint may answer
    } cases[] = {
        {"a 300 MB body it announces",
         [&] {
             RawCaller c(port);
             c.send(request + "Content-Length: " + QByteArray::number(k300MB) + "\r\n\r\n");
             for (std::int64_t sent = 0; sent < k300MB && c.send(chunk); sent += chunk.size()) {
             }
             return c.status();
         },
         {413, 0}},
        {"a 300 MB body in chunks, its length never said",
         [&] {
             RawCaller c(port);
             c.send(request + "Transfer-Encoding: chunked\r\n\r\n");
             const QByteArray framed = QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n";
             for (std::int64_t sent = 0; sent < k300MB && c.send(framed); sent += chunk.size()) {
             }
             return c.status();
         },
         {413, 0}},
        {"a 2 MB header",
         [&] {
             RawCaller c(port);
             c.send(request);
             const QByteArray line = "X-Filler: " + QByteArray(1000, 'y') + "\r\n";
             for (int i = 0; i < 2000 && c.send(line); ++i) {
             }
             c.send("\r\n");
             return c.status();
         },
         {431, 413, 0}},
        {"a 2 MB query",
         [&] {
             RawCaller c(port);
             c.send("GET /halvex/dlr?key=" + QByteArray(2 << 20, '1') + " HTTP/1.1\r\nHost: x\r\n\r\n");
             return c.status();
         },
         {414, 431, 413, 0}},
        {"a request half sent, then silence",
         [&] {
             RawCaller c(port);
             c.send("GET /halvex/dlr?key=1 HTTP/1.1\r\nHost: x\r\n");
             return c.status();   // comes back once the endpoint gives up on it
         },
         {0, 408}},
        {"more connections than it takes, all silent",
         [&] {
             std::vector<std::unique_ptr<RawCaller>> many;
             for (int i = 0; i < 80; ++i) {
                 many.push_back(std::make_unique<RawCaller>(port));
                 many.back()->send("GET /halvex/dlr");
             }
             // Each is closed: refused beyond the limit, the rest once idle too long.
             for (auto& c : many)
                 c->readToEnd();
             return 0;
         },
         {0}},
    };
    const std::int64_t start = memoryOf("VmRSS");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        resetPeakMemory();
        int answered = -1;
        std::atomic<bool> done = false;
        std::thread attacker([&] {
            answered = c.attack();
            done = true;
        });
        ASSERT_TRUE(pumpUntil([&] { return done.load(); }));
        attacker.join();
        EXPECT_TRUE(c.answers.count(answered)) << answered;
        EXPECT_LT(memoryOf("VmHWM") - start, 64LL << 20);
        const std::int64_t id = sentMessage(QStringLiteral("+44770090%1").arg(answered + 1000));
        EXPECT_EQ(correctReport(id), 200);
        EXPECT_EQ(MessageHistory(*db).statusOf(id), kStatusDelivered);
    }
    // None of the oversized calls was taken as a report.
    EXPECT_EQ(MessageHistory(*db).statusOf(target), kStatusPending);
}

TEST_F(ReportEndpointTest, WrongTokensAreLoggedAtMostOncePerIntervalWithTheirCount)
{
    const std::int64_t id = sentMessage(QStringLiteral("+447700900555"));
    const QString forged = QStringLiteral("GET /halvex/dlr?key=%1&type=1&token=%2 HTTP/1.1\r\nHost: x\r\n"
                                          "Connection: close\r\n\r\n")
                               .arg(id)
                               .arg(reportToken(QStringLiteral("not the secret"), id));
    auto forge = [&](int times) {
        std::atomic<int> refused = 0;
        std::thread caller([&] {
            for (int i = 0; i < times; ++i) {
                RawCaller c(port);
                c.send(forged.toLatin1());
                refused += c.status() == 403 ? 1 : 0;
            }
        });
        caller.join();
        return refused.load();
    };
    auto refusalLines = [&] {
        return logged().filter(QRegularExpression(QStringLiteral("^delivery reports? refused: wrong secret")));
    };
    // Counted in the lines: one each, or the number a line gives.
    auto counted = [&] {
        int total = 0;
        static const QRegularExpression more(QStringLiteral("(\\d+) (more )?since the last such line"));
        for (const QString& l : refusalLines()) {
            const auto m = more.match(l);
            total += l.startsWith(QStringLiteral("delivery reports")) ? m.captured(1).toInt()
                                                                       : 1 + (m.hasMatch() ? m.captured(1).toInt() : 0);
        }
        return total;
    };
    {
        // Far apart: 40 forgeries in a burst make one line.
        EndpointLimits slow;
        slow.refusalLogEvery = std::chrono::hours(24);
        auto reports = endpoint(slow);
        EXPECT_EQ(forge(40), 40);
        EXPECT_EQ(refusalLines(), QStringList{QStringLiteral("delivery report refused: wrong secret, from 127.0.0.1")});
        EXPECT_EQ(correctReport(id), 200);
    }
    lines.clear();
    {
        // A short interval: the rest are told by count once it has passed.
        EndpointLimits quick;
        quick.refusalLogEvery = std::chrono::milliseconds(50);
        auto reports = endpoint(quick);
        EXPECT_EQ(forge(25), 25);
        EXPECT_TRUE(pumpUntil([&] { return counted() == 25; })) << logged().join(u'\n').toStdString();
    }
    EXPECT_EQ(MessageHistory(*db).statusOf(id), kStatusDelivered);
}

} // namespace
} // namespace halvex::engine::gateway
