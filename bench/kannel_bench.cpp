// Figures for the Kannel transport: 10,000 texts handed to a real Kannel (bearerbox,
// smsbox, its fake SMS centre driven by fakesmsc) and their delivery reports written
// into the history; the engine's share of the time (its CPU beside Kannel's); and,
// for reference, what Kannel's own HTTP test client reaches against the same
// smsbox in the same run. Needs the database server, as the tests do:
// build/bench/kannel_bench [texts]; build/bench/kannel_bench [texts] two-engines for two engines
// sharing the queue.
#include "engine/gateway/gateway_run.h"
#include "engine/gateway/report_endpoint.h"
#include "tests/support/database_fixture.h"
#include "tests/support/kannel_fixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <map>
#include <cstdio>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

using namespace halvex;
using Clock = std::chrono::steady_clock;

namespace {

// Serves this thread's events (the report endpoint) for up to `ms`, sleeping while
// there are none.
void serveEvents(int ms)
{
    // A nested loop lets this thread's sockets and timers be served while it waits. It runs for
    // the whole of `ms`, since only the timer ends it.
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Measured on the steady clock, so a change of the system time cannot distort a figure.
double seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// User and system time of all threads in this process, so the sender and the writing of reports
// both count. The value runs from the start of the process; callers subtract an earlier reading.
double ownCpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of the fixture's own processes, read from /proc by their ids.
double cpuSecondsOf(const std::vector<qint64>& pids)
{
    double total = 0;
    // The kernel counts in ticks: at 100 ticks a second, 250 ticks are 2.5 s.
    const double tick = double(sysconf(_SC_CLK_TCK));
    for (qint64 pid : pids) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        // A process that has ended has no such file and adds nothing to the total.
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // The process name stands in brackets and may itself hold spaces or brackets, so the split
        // starts after the last one. The first piece is then field 3 of the line, which puts
        // fields 14 and 15 at indexes 11 and 12.
        const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
        total += (f.value(11).toDouble() + f.value(12).toDouble()) / tick;   // utime, stime
    }
    return total;
}

} // namespace

// Two engines on one database send one queue through one Kannel: how long it
// takes, and whether each text reached the fake SMS centre exactly once.
int twoEngines(int texts)
{
    halvex::testing::TempDatabase database;
    // One connection for each engine. Calls on a single connection take turns under its lock, so a
    // shared one would make the engines wait for each other.
    auto firstDb = database.connect();
    auto secondDb = database.connect();
    halvex::testing::KannelGateway kannel;
    if (!kannel.start()) {
        std::fprintf(stderr, "Kannel does not start: %s\n", qPrintable(kannel.problem()));
        return 1;
    }
    QTemporaryDir folder;
    QDir(folder.path()).mkdir(QStringLiteral("logs"));
    platform::SystemClock clock;
    engine::EngineLog log(QDir(folder.path()), clock);
    engine::EngineStore firstStore(*firstDb);
    engine::EngineStore secondStore(*secondDb);
    {
        // Text 7 goes to +447700900007 and reads two-7. The wording differs for each text, because
        // the count at the centre tells texts apart by it.
        std::vector<engine::QueueRow> rows;
        for (int i = 0; i < texts; ++i)
            rows.push_back({QStringLiteral("+4477009%1").arg(i, 5, 10, QChar(u'0')), QStringLiteral("two-%1").arg(i),
                            {}, 0, 0});
        // Committed as one transaction before either engine starts, so both find the whole queue.
        auto tx = firstDb->begin();
        firstStore.enqueue(tx, rows, clock.now());
        tx.commit();
    }
    engine::gateway::KannelSettings k;
    k.sendUrl = kannel.sendUrl();
    k.user = kannel.user();
    k.password = kannel.password();
    k.deliveryReportUrl = kannel.deliveryReportUrl();
    // The two engines differ in nothing but their name.
    auto settingsOf = [&](const char* name) {
        engine::gateway::GatewayRunSettings s;
        s.kannel = k;
        s.secret = QString(64, u'a');
        s.engineName = QString::fromLatin1(name);
        return s;
    };
    std::printf("Two Kannel engines on one database, %d texts\n", texts);
    const auto start = Clock::now();
    // Each thread writes its own element, and both are read only after the joins.
    int sent[2] = {};
    std::thread one([&] { sent[0] = engine::gateway::GatewayRun(firstStore, log, clock, settingsOf("a")).run().sent; });
    std::thread two([&] { sent[1] = engine::gateway::GatewayRun(secondStore, log, clock, settingsOf("b")).run().sent; });
    one.join();
    two.join();
    const double handedOver = seconds(start);
    std::printf("  handed over: %d by the first, %d by the second, in %.2f s = %.0f texts/s\n", sent[0], sent[1],
                handedOver, (sent[0] + sent[1]) / handedOver);
    // How often each text arrived, keyed by what follows the first five characters of a received
    // line.
    std::map<QString, int> atCentre;
    // Counts afresh on each call, since the whole list is gone through every time; without the
    // clear, earlier arrivals would be added again. Returns the number of different texts, not of
    // messages.
    auto arrived = [&] {
        atCentre.clear();
        for (const QString& r : kannel.centreReceived())
            ++atCentre[r.mid(5)];
        return int(atCentre.size());
    };
    // Waits until each text has been seen at least once, or for ten minutes after the hand-over.
    while (arrived() < texts && seconds(start) < handedOver + 600)
        serveEvents(200);
    // With three texts seen 1, 1 and 2 times, `once` becomes 2 and `twice` 1.
    int once = 0, twice = 0;
    for (const auto& [text, n] : atCentre)
        (n == 1 ? once : twice) += 1;
    std::printf("  at the fake SMS centre: %d texts once, %d more than once, %d missing, after %.2f s\n", once, twice,
                texts - int(atCentre.size()), seconds(start));
    // The exit code is 0 only when as many texts arrived exactly once as were queued.
    return once == texts ? 0 : 1;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // atoi gives 0 for a word that is no number, which becomes a run of one text.
    const int texts = argc > 1 ? std::max(1, atoi(argv[1])) : 10'000;
    if (argc > 2 && QByteArray(argv[2]) == "two-engines")
        return twoEngines(texts);

    halvex::testing::TempDatabase database;
    // Shared by the sender thread and this one; the lock inside Connection makes their calls take
    // turns.
    auto db = database.connect();
    halvex::testing::KannelGateway kannel;
    if (!kannel.start()) {
        std::fprintf(stderr, "Kannel does not start: %s\n", qPrintable(kannel.problem()));
        return 1;
    }
    QTemporaryDir folder;
    QDir(folder.path()).mkdir(QStringLiteral("logs"));
    platform::SystemClock clock;
    engine::EngineLog log(QDir(folder.path()), clock);
    engine::EngineStore store(*db);

    {
        // Row 42 goes to +447700900042 and begins "Hello number 42". Filling the queue is done
        // before the clock starts.
        std::vector<engine::QueueRow> rows;
        for (int i = 0; i < texts; ++i)
            rows.push_back({QStringLiteral("+4477009%1").arg(i, 5, 10, QChar(u'0')),
                            QStringLiteral("Hello number %1, your renewal is due on 1/2/2027.").arg(i), {}, 0, 0});
        auto tx = db->begin();
        store.enqueue(tx, rows, clock.now());
        tx.commit();
    }

    engine::gateway::KannelSettings k;
    k.sendUrl = kannel.sendUrl();
    k.user = kannel.user();
    k.password = kannel.password();
    k.deliveryReportUrl = kannel.deliveryReportUrl();
    // The endpoint and the run are given the same value, so that they agree on it.
    const QString secret = QString(64, u'a');
    engine::gateway::ReportEndpoint reports(*db, log, clock, k.deliveryReportUrl, secret);
    // Listening has to begin before the run does, or the first reports would find nobody at the
    // address. A returned text says why it could not.
    if (const auto problem = reports.listen()) {
        std::fprintf(stderr, "%s\n", qPrintable(*problem));
        return 1;
    }
    engine::gateway::GatewayRunSettings runSettings;
    runSettings.kannel = k;
    runSettings.secret = secret;
    runSettings.journalPath = QDir(folder.path()).filePath(QStringLiteral("logs/halvex.sent"));
    runSettings.handedPath = QDir(folder.path()).filePath(QStringLiteral("logs/halvex.handed"));
    engine::gateway::GatewayRun run(store, log, clock, runSettings);

    std::printf("Kannel transport, %d texts through bearerbox + smsbox + fake SMS centre, %d requests in flight\n",
                texts, k.inFlight);
    // The ids are taken once, so the readings before and after cover the same processes.
    const std::vector<qint64> kannelPids = kannel.processIds();
    const double kannelCpu0 = cpuSecondsOf(kannelPids);
    const double cpu0 = ownCpuSeconds();
    const auto start = Clock::now();
    // Set last by the sender, after `result` and `handedOver`. The waiting loop looks at `result`
    // only once it has seen this flag, so the two threads never touch it together.
    std::atomic<bool> done = false;
    engine::gateway::GatewayRunResult result;
    double handedOver = 0;
    std::thread sender([&] {
        // An exception leaving a thread's function would end the program. After a stop here
        // `result` keeps its initial values and the figures are still printed.
        try {
            result = run.run();
        } catch (const db::DbError& e) {
            std::printf("  the run stopped: %s\n", qPrintable(e.text()));
        }
        handedOver = seconds(start);
        done = true;
    });
    // The reports are written on this thread, as in the engine (its window's thread).
    auto reported = [&] {
        return db->query(QStringLiteral("SELECT COUNT(*) FROM SMSHISTORY WHERE STATUS = 'delivered'")).front().toInt(0);
    };
    int delivered = 0;
    auto lastCheck = Clock::now();
    int lastDelivered = 0;
    auto lastProgress = Clock::now();
    // While the sender works, `!done` decides and `result` is left unread; afterwards the loop
    // runs until the delivered count reaches the number sent.
    while (!done || delivered < result.sent) {
        serveEvents(20);
        // The count is a query on the database being measured, so it is asked at most four times a
        // second.
        if (seconds(lastCheck) > 0.25) {
            lastCheck = Clock::now();
            try {
                delivered = reported();
            } catch (const db::DbError& e) {
                std::printf("  the database went: %s\n", qPrintable(e.text()));
                // Leaves only the loop; the sender is still joined below.
                break;
            }
            if (delivered != lastDelivered) {
                lastDelivered = delivered;
                lastProgress = Clock::now();
            }
            // Applies only after the hand-over has ended. Each rise in the count starts the minute
            // again.
            if (done && seconds(lastProgress) > 60) {
                std::printf("  gave up waiting for reports: none written for a minute\n");
                break;
            }
            // A limit on the whole wait, counted from the start, whether or not reports are still
            // coming in.
            if (seconds(start) > 1200) {
                std::printf("  gave up waiting for reports after 20 minutes\n");
                break;
            }
        }
    }
    // Joined before `result` and `handedOver` are read for printing, since a break may have left
    // the loop while the sender was still at work.
    sender.join();
    const double endToEnd = seconds(start);
    const double engineCpu = ownCpuSeconds() - cpu0;
    const double kannelCpu = cpuSecondsOf(kannelPids) - kannelCpu0;
    // Reports the endpoint still holds get up to 30 more seconds. The time and CPU figures are
    // already taken, so this does not change them.
    while (reports.held() > 0 && seconds(start) < endToEnd + 30)
        serveEvents(20);

    std::printf("  handed over (\"Accepted for delivery\", journalled, in the history): %d in %.2f s = %.0f texts/s\n",
                result.sent, handedOver, result.sent / handedOver);
    std::printf("  delivery reports written (delivered): %d, all in %.2f s = %.0f texts/s end to end (goal: 200)\n",
                delivered, endToEnd, delivered / endToEnd);
    // Shares of one processor: 5 s of CPU over a run of 20 s print as 25%, and several busy
    // threads can pass 100%.
    std::printf("  CPU: engine %.2f s (%.0f%% of the wall time), Kannel %.2f s (%.0f%%), the rest is Firebird "
                "and waiting\n",
                engineCpu, 100 * engineCpu / endToEnd, kannelCpu, 100 * kannelCpu / endToEnd);
    std::printf("  unknown %d, failed %d, retried %d\n", result.unknown, result.failed, result.retried);
    if (delivered < result.sent) {
        // Why some never came to be delivered, from the engine's own log.
        for (const QFileInfo& file : QDir(folder.path() + QStringLiteral("/logs")).entryInfoList(QDir::Files)) {
            QFile f(file.filePath());
            if (!f.open(QIODevice::ReadOnly))
                continue;
            // Counted for each file, and only for lines that mention a report, so up to 20 such
            // lines are shown from each log.
            int shown = 0;
            for (const QByteArray& line : f.readAll().split('\n')) {
                if (line.contains("report") && shown++ < 20)
                    std::printf("  log: %s\n", line.trimmed().constData());
            }
        }
    }

    // Kannel's own client on the same smsbox: no journal, no database, no reports.
    const int threads = k.inFlight;
    // The division rounds down: 10000 texts over 3 threads are 3333 requests each. The figure
    // below therefore uses threads times each, here 9999, instead of `texts`.
    const int each = std::max(1, texts / threads);
    // User and password are percent-encoded so that a character such as & cannot end the
    // parameter. The plus sign of the number is written %2B, because a bare one in a query reads
    // as a space.
    QByteArray url = "http://127.0.0.1:" + QByteArray::number(kannel.sendsmsPort()) +
                     "/cgi-bin/sendsms?username=" + kannel.user().toUtf8().toPercentEncoding() +
                     "&password=" + kannel.password().toUtf8().toPercentEncoding() +
                     "&to=%2B447700900000&text=Reference";
    QProcess client;
    // Both output channels go to the null device, so the client's printing neither mixes with the
    // figures nor has to be read.
    client.setProcessChannelMode(QProcess::MergedChannels);
    client.setStandardOutputFile(QProcess::nullDevice());
    const auto refStart = Clock::now();
    client.start(QStringLiteral("/usr/lib/kannel/test/test_http"),
                 {QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("4"), QStringLiteral("-r"),
                  QString::number(each), QStringLiteral("-t"), QString::number(threads), QString::fromLatin1(url)});
    // Waits up to 20 minutes. A run that ended with an error code gives no figure, as its requests
    // may not all have been made.
    if (client.waitForFinished(1200 * 1000) && client.exitCode() == 0) {
        const double t = seconds(refStart);
        std::printf("  reference, Kannel's test_http (%d threads x %d requests, no delivery reports): %.2f s = "
                    "%.0f requests/s\n",
                    threads, each, t, threads * each / t);
    } else {
        std::printf("  reference: test_http did not finish (%s)\n", qPrintable(client.errorString()));
    }
    kannel.stop();
    // A shortfall in deliveries is printed and does not change the exit code.
    return 0;
}
