// The Kannel transport against a real Kannel (bearerbox, smsbox, fakesmsc) and a
// fresh database: texts handed over, delivery reports written, Kannel down or
// killed, reports that must be refused.
#include "engine/gateway/gateway_run.h"
#include "engine/gateway/report_endpoint.h"
#include "engine/gateway/sendsms.h"
#include "engine/engine.h"
#include "engine/schedule_run.h"
#include "engine/modem/send_run.h"
#include "tests/support/database_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/kannel_fixture.h"
#include "tests/support/simulated_modem.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

namespace halvex::engine::gateway {
namespace {

using testing::KannelGateway;

// This is an upper limit, not a delay: pumpUntil returns as soon as its condition holds, so only a
// failing wait spends the whole time.
constexpr auto kCeiling = std::chrono::seconds(120);

// Keeps the event loop of this thread going (the report endpoint lives in it) until
// `condition` holds.
bool pumpUntil(const std::function<bool()>& condition, std::chrono::milliseconds ceiling = kCeiling)
{
    // The steady clock is used because a correction of the machine's wall clock during a test must
    // not shorten or stretch the wait.
    const auto giveUp = std::chrono::steady_clock::now() + ceiling;
    // The condition is tested before the deadline, so one that already holds returns true without
    // the event loop running at all. It is called again about every 10 ms and may have side
    // effects: some callers read a socket or send further reports from inside it.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= giveUp)
            return false;
        // Sleeps while nothing comes, so that the threads under test have the machine.
        QEventLoop loop;
        // Without this timer exec() would have nothing to end it. While it runs, socket events of
        // this thread are handled, which is how the endpoint and test sockets living here make
        // progress.
        QTimer::singleShot(10, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// The members are built on one another: store and rows take *db in their initialisers, so the base
// class must have the database ready before SetUp runs, and the log's callback writes to lines
// under linesMutex. Members are destroyed in reverse order, so the log goes before the clock and
// the lines it refers to; keep that order when adding members.
class KannelGatewayTest : public testing::DatabaseTest {
protected:
    QTemporaryDir folder;
    platform::SystemClock clock;
    // Guards lines, because some tests run a GatewayRun or SendRun on their own std::thread and
    // the log's callback is then called from there.
    std::mutex linesMutex;
    QStringList lines;
    std::unique_ptr<EngineLog> log;
    EngineStore store{*db};
    testing::EngineRows rows{*db};
    KannelGateway kannel;
    // One value serves the gateway run, the endpoint and tokenFor. A token is accepted only when
    // both sides derive it from the same secret, so a test that wants a refusal builds its own
    // token instead.
    const QString secret = QStringLiteral("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");

    void SetUp() override
    {
        // The folder must exist before the log and the journals are used: runSettings puts the
        // journal in it and logFile reads everything found there.
        QDir(folder.path()).mkdir(QStringLiteral("logs"));
        log = std::make_unique<EngineLog>(QDir(folder.path()), clock, [this](const QString& l) {
            std::lock_guard lock(linesMutex);
            lines << l;
        });
    }

    KannelSettings kannelSettings()
    {
        KannelSettings k;
        k.sendUrl = kannel.sendUrl();
        k.user = kannel.user();
        k.password = kannel.password();
        k.deliveryReportUrl = kannel.deliveryReportUrl();
        return k;
    }
    // Only the journal of acceptances gets a path here. handedPath keeps its default, so a test
    // about the record of requests handed over has to set it itself.
    GatewayRunSettings runSettings()
    {
        GatewayRunSettings s;
        s.kannel = kannelSettings();
        s.secret = secret;
        s.journalPath = QDir(folder.path()).filePath(QStringLiteral("logs/halvex.sent"));
        return s;
    }
    // Listening starts here, and requests are served only while the calling thread runs its event
    // loop, so tests keep the returned pointer and call pumpUntil. Resetting the pointer is how a
    // test stops the endpoint. A failed listen is reported but does not end the test; the text of
    // the problem is read only then, since gtest evaluates the streamed part on failure alone.
    std::unique_ptr<ReportEndpoint> endpoint()
    {
        auto e = std::make_unique<ReportEndpoint>(*db, *log, clock, kannel.deliveryReportUrl(), secret);
        const auto problem = e->listen();
        EXPECT_FALSE(problem) << problem->toStdString();
        return e;
    }
    // Returns a copy taken under the lock, so that a caller can walk through it while another
    // thread goes on logging.
    QStringList logged()
    {
        std::lock_guard lock(linesMutex);
        return lines;
    }
    // Counts whole lines that are equal to the argument, not lines containing it. The two leading
    // spaces some callers pass are therefore part of what is checked.
    int loggedCount(const QString& line) { return int(logged().count(line)); }
    // The query part that proves a report for `id` comes from the engine's own dlr-url.
    QString tokenFor(std::int64_t id) { return QStringLiteral("token=") + reportToken(secret, id); }
    QString statusOf(std::int64_t id) { return MessageHistory(*db).statusOf(id); }
    // A status that no row has is absent from the map. Reading it with [] gives 0 but also adds
    // the key, which matters to a test that looks at the size of the map afterwards.
    std::map<QString, int> statusCounts()
    {
        std::map<QString, int> counts;
        for (const db::Row& r : db->query(QStringLiteral("SELECT STATUS, COUNT(*) FROM SMSHISTORY GROUP BY STATUS")))
            counts[r.toString(0)] = r.toInt(1);
        return counts;
    }
    // Reads the first column of the first row, so the statement must return at least one row;
    // SELECT COUNT(*) does so even for an empty table.
    int count(const char* sql) { return db->query(QString::fromLatin1(sql)).front().toInt(0); }
    // Joins every file in the logs folder, not only the engine's log. A journal lying there is
    // included, so checking that the secret is absent covers it too.
    QString logFile()
    {
        QString all;
        for (const QString& name : QDir(folder.filePath(QStringLiteral("logs"))).entryList(QDir::Files)) {
            QFile f(folder.filePath(QStringLiteral("logs/") + name));
            f.open(QIODevice::ReadOnly);
            all += QString::fromUtf8(f.readAll());
        }
        return all;
    }
};

// The whole way out and back: four texts are queued, one run hands them to Kannel, and the reports
// that come to the endpoint turn them to delivered. Each text is chosen for one encoding risk:
// plain, characters that have a meaning in a URL, characters outside the GSM alphabet, and a
// length that needs several parts.
TEST_F(KannelGatewayTest, TextsGoThroughKannelAndTheirReportsSettleTheHistory)
{
    ASSERT_TRUE(kannel.start()) << kannel.problem().toStdString();
    auto reports = endpoint();
    // The second text would add another "to" parameter to the request if it were not escaped, so
    // it must arrive at the centre unchanged. In the third, the Chinese character forces UCS-2.
    // The fourth, with 400 characters, needs 3 parts, since a part of a joined GSM text holds 153:
    // 153 + 153 + 94.
    struct Text {
        QString number;
        QString text;
        QString atCentre;   // how fakesmsc shows it (its first part for a long one)
    } texts[] = {
        {QStringLiteral("+447700900001"), QStringLiteral("plain"), QStringLiteral("text plain")},
        {QStringLiteral("+447700900002"), QStringLiteral("a&to=1&text=b"), QStringLiteral("text a&to=1&text=b")},
        {QStringLiteral("+447700900003"), QStringLiteral("Z\u00FCrich \u4F60"), QStringLiteral("ucs-2 ")},
        {QStringLiteral("+447700900004"), QString(400, u'x'), QStringLiteral("udh ")},
    };
    std::vector<std::int64_t> ids;
    // A queue row keeps a text in two pieces, split after 255 characters: the 400 become 255 and
    // 145. For the short texts mid(255) is empty.
    for (const Text& t : texts)
        ids.push_back(rows.queued(t.number, t.text.left(255), t.text.mid(255)));

    const GatewayRunResult result = GatewayRun(store, *log, clock, runSettings()).run();
    // Messages are counted, not parts: the long text adds 1 here although it reaches the centre as
    // 3.
    EXPECT_EQ(result.sent, 4);
    EXPECT_EQ(result.unknown + result.failed + result.retried, 0);
    EXPECT_TRUE(rows.queue().empty());
    EXPECT_EQ(loggedCount(QStringLiteral("send ok")), 4);
    EXPECT_EQ(loggedCount(QStringLiteral("Send queue cleared, 4 messages sent")), 1);

    // The run ends with the texts accepted, not yet delivered. Delivery is written by the
    // endpoint, which lives in this thread, so the loop has to be kept going for the status to
    // change.
    ASSERT_TRUE(pumpUntil([&] {
        for (std::int64_t id : ids) {
            if (statusOf(id) != kStatusDelivered)
                return false;
        }
        return true;
    })) << logged().join(u'\n').toStdString();
    // Every report Kannel sends for a message (per part, and "accepted by the
    // centre" after "delivered") has come or is on its way; none undoes the status.
    ASSERT_TRUE(pumpUntil([&] { return kannel.centreReceived().size() >= 6; }));
    // The result is left unchecked on purpose: this only gives reports still held a chance to be
    // settled, and the loop below decides whether the outcome is right.
    pumpUntil([&] { return reports->held() == 0; });
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(statusOf(ids[i]), kStatusDelivered);
        // Exactly one line per message, even for the long text and although later reports follow
        // the first, so a repeated report must not be logged as a new delivery.
        EXPECT_EQ(loggedCount(QStringLiteral("delivered: ") + texts[i].number), 1) << i;
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM SMSHISTORY WHERE DELIVEREDAT IS NULL"), 0);

    const QStringList received = kannel.centreReceived();
    // The wait above accepted 6 or more; here it must be 6 and no more: one each for the first
    // three texts and 3 for the long one.
    EXPECT_EQ(received.size(), 6) << received.join(u'\n').toStdString();   // the long text in 3 parts
    for (const Text& t : texts) {
        EXPECT_TRUE(std::any_of(received.begin(), received.end(),
                                [&](const QString& r) { return r.startsWith(t.atCentre); }))
            << t.atCentre.toStdString();
    }
    // UCS-2, big-endian, as the text needs.
    EXPECT_TRUE(std::any_of(received.begin(), received.end(), [](const QString& r) {
        // The centre shows printable bytes as they are and others as %XX. Z is the bytes 00 5A and
        // appears as "%00Z"; the u with diaeresis is 00 FC and appears as "%00%FC". With the bytes
        // of each pair swapped the zero would come second and the prefix would not match.
        return r.startsWith(QStringLiteral("ucs-2 %00Z%00%FC%00r%00i%00c%00h"));
    })) << received.join(u'\n').toStdString();
    EXPECT_FALSE(logFile().contains(secret));
    EXPECT_FALSE(logFile().contains(kannel.password()));
}

// A STOP read after a text was queued holds at the hand-over to Kannel as at a
// modem's: the text leaves the queue as "opted out" and never reaches the centre.
TEST_F(KannelGatewayTest, ATextWhoseNumberOptedOutSinceItWasQueuedNeverReachesKannel)
{
    ASSERT_TRUE(kannel.start()) << kannel.problem().toStdString();
    auto reports = endpoint();
    // Queued in national form with a space, while the opt-out below is stored as +447700900011.
    // The text is held back only if the run brings the number to the same form before it compares.
    const auto stopped = rows.queued(QStringLiteral("07700 900011"), QStringLiteral("for the one who stopped"));
    const auto other = rows.queued(QStringLiteral("+447700900012"), QStringLiteral("for the other"));
    // Inserted after the text was queued and before the run, so a check made only at queueing time
    // would miss it.
    db->execute(QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT) VALUES ('+447700900011', ?)"),
                {clock.now()});

    const GatewayRunResult result = GatewayRun(store, *log, clock, runSettings()).run();
    // The opted-out text leaves the queue without being counted as sent, so only the other one
    // makes up this number.
    EXPECT_EQ(result.sent, 1);
    EXPECT_TRUE(rows.queue().empty());
    EXPECT_EQ(statusOf(stopped), kStatusOptedOut);
    // Only the opted-out status is ruled out: whether this row is still pending or already
    // delivered depends on how soon its report comes.
    EXPECT_NE(statusOf(other), kStatusOptedOut);
    EXPECT_EQ(loggedCount(QStringLiteral("not sent, opted out: 07700 900011")), 1);
    ASSERT_TRUE(pumpUntil([&] { return !kannel.centreReceived().isEmpty(); }));
    // Waiting for the report of the text queued last gives an earlier one, had it been handed over
    // wrongly, time to show at the centre before the count is taken. Running out of time here is
    // not a failure in itself.
    pumpUntil([&] { return statusOf(other) == kStatusDelivered; });
    const QStringList received = kannel.centreReceived();
    ASSERT_EQ(received.size(), 1) << received.join(u'\n').toStdString();
    EXPECT_TRUE(received.front().startsWith(QStringLiteral("text for the other")));
}

TEST_F(KannelGatewayTest, KannelDownAtTheStartKeepsEverythingQueuedAndSaysSoOnce)
{
    for (int i = 0; i < 3; ++i)
        rows.queued(QStringLiteral("+4477009000%1").arg(i), QStringLiteral("down %1").arg(i));
    // Kannel has not been started yet, so both runs find nobody at the send URL. The problem must
    // be in the result of each run, because each uses a new GatewayRun.
    for (int run = 0; run < 2; ++run) {
        const GatewayRunResult result = GatewayRun(store, *log, clock, runSettings()).run();
        EXPECT_EQ(result.sent, 0);
        ASSERT_TRUE(result.gatewayProblem);
    }
    EXPECT_EQ(rows.queue().size(), 3u);
    // An unreachable gateway is not a failed attempt of the message: the counter stays at 0 and
    // nothing is written to the history, so an outage uses up none of a message's tries.
    EXPECT_EQ(count("SELECT COUNT(*) FROM SMSQUEUE WHERE ATTEMPTS > 0"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM SMSHISTORY"), 0);
    // One run object per minute in the engine is one object; here each run is new,
    // so each says it once.
    GatewayRun sameRun(store, *log, clock, runSettings());
    // The two runs above logged the same lines. Clearing them makes the count below speak for
    // sameRun alone; no lock is taken because no other thread is running a send here.
    lines.clear();
    sameRun.run();
    sameRun.run();
    // Two runs, one line: the GatewayRun object remembers that it has reported the outage. An
    // engine that built a new object each minute would repeat the line each minute.
    EXPECT_EQ(loggedCount(QStringLiteral("  nothing is sent; every message stays queued")), 1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const QString& l) {
        return l.startsWith(QStringLiteral("gateway not ready: Kannel cannot be reached at ") +
                            kannel.sendUrl().toString());
    })) << lines.join(u'\n').toStdString();

    ASSERT_TRUE(kannel.start()) << kannel.problem().toStdString();
    // The very object that met the outage sends all three once Kannel answers, so having reported
    // a problem must not keep it from trying again.
    EXPECT_EQ(sameRun.run().sent, 3);
    EXPECT_TRUE(rows.queue().empty());
    // No endpoint is created in this test, so no report can be written and the accepted texts stay
    // pending.
    EXPECT_EQ(statusCounts()[kStatusPending], 3);
}

// Kannel is killed while a run is handing texts over, then started again for a second run of the
// same object. The checks compare four accounts of each text: the queue, the history, the requests
// Kannel logged and what the centre received.
TEST_F(KannelGatewayTest, KilledInTheMiddleLosesNothingAndSendsNothingTwice)
{
    ASSERT_TRUE(kannel.start()) << kannel.problem().toStdString();
    // Enough texts that a kill after about 50 history rows falls inside the run with plenty still
    // queued.
    constexpr int kTexts = 400;
    std::map<std::int64_t, QString> textOf;
    for (int i = 0; i < kTexts; ++i) {
        // Each text is unique, since the text is what identifies a message in Kannel's request log
        // and at the centre. The number is padded to three digits, so 7 gives +447700901007.
        const QString text = QStringLiteral("kill-%1").arg(i);
        textOf[rows.queued(QStringLiteral("+447700901%1").arg(i, 3, 10, QChar(u'0')), text)] = text;
    }
    GatewayRun gatewayRun(store, *log, clock, runSettings());
    // Written by the sender thread and read here only after join(), so it needs no lock. The
    // atomic flag is what this thread may look at while the run is going on.
    GatewayRunResult first;
    std::atomic<bool> done = false;
    std::thread sender([&] {
        first = gatewayRun.run();
        done = true;
    });
    // The run on the other thread works through *db, so this thread counts the history rows over a
    // connection of its own.
    auto watcher = database.connect();
    const bool someSent = pumpUntil([&] {
        // The flag ends the wait as well, so a run that stops early does not cost the full
        // ceiling; the assertions after join() then tell what happened.
        return done || watcher->query(QStringLiteral("SELECT COUNT(*) FROM SMSHISTORY")).front().toInt(0) >= 50;
    });
    // The kill comes before join(), because the run has to lose Kannel while it is still sending.
    kannel.kill();
    sender.join();
    ASSERT_TRUE(someSent);
    // If all 400 went out first, the kill interrupted nothing and the checks below would prove
    // nothing, so the test stops here.
    ASSERT_FALSE(done.load() && first.sent == kTexts) << "the run ended before Kannel could be killed";

    // Each message is in exactly one place: still queued and never tried, or in the
    // history as sent or unknown.
    std::map<QString, int> statuses = statusCounts();
    const int queued = int(rows.queue().size());
    std::set<QString> neverHanded;   // Kannel never saw these before it was killed
    for (const auto& q : rows.queue()) neverHanded.insert(q.part1);
    // For example 345 queued + 54 pending + 1 unknown = 400. A text lost by the run makes the sum
    // smaller, and one both queued and in the history makes it larger.
    EXPECT_EQ(queued + statuses[kStatusPending] + statuses[kStatusUnknown], kTexts);
    // The line above has read both keys with [], so both exist by now and the right side is 2. A
    // row with any third status would make the map larger.
    EXPECT_EQ(statuses.size(), std::size_t(statuses.count(kStatusPending) + statuses.count(kStatusUnknown)));
    // The run's own counters must agree with the history. They can be compared directly because no
    // endpoint runs in this test, so no report moves a row from pending to delivered.
    EXPECT_EQ(first.sent, statuses[kStatusPending]);
    EXPECT_EQ(first.unknown, statuses[kStatusUnknown]);
    EXPECT_EQ(loggedCount(QStringLiteral("send unknown")), first.unknown);
    EXPECT_EQ(count("SELECT COUNT(*) FROM SMSQUEUE WHERE ATTEMPTS > 0"), 0);

    // Kannel comes back with its spool; the rest is sent, the unknown never again.
    ASSERT_TRUE(kannel.start()) << kannel.problem().toStdString();
    const GatewayRunResult second = gatewayRun.run();
    // Exactly the texts left in the queue go out now. If those with an unknown outcome were tried
    // again, this number would be higher.
    EXPECT_EQ(second.sent, queued);
    EXPECT_TRUE(rows.queue().empty());
    statuses = statusCounts();
    EXPECT_EQ(statuses[kStatusPending] + statuses[kStatusUnknown], kTexts);

    std::set<QString> sent;
    // Read after the second run, so the set holds the texts accepted in either run, taken from the
    // database and not from the counters.
    for (const db::Row& r : db->query(QStringLiteral("SELECT SMSTEXT FROM SMSHISTORY WHERE STATUS = ?"), {kStatusPending}))
        sent.insert(r.toString(0));
    // A multiset keeps repeats, so the last check can tell one arrival from two. The leading "text
    // " that the centre's log puts before a plain text is cut off.
    auto atCentre = [&] {
        std::multiset<QString> texts;
        for (const QString& r : kannel.centreReceived())
            texts.insert(r.mid(QStringLiteral("text ").size()));
        return texts;
    };
    // At least one arrival is asked for, not exactly one, because Kannel may repeat what was in
    // its spool when it was killed.
    EXPECT_TRUE(pumpUntil([&] {
        const auto texts = atCentre();
        return std::all_of(sent.begin(), sent.end(), [&](const QString& t) { return texts.count(t) > 0; });
    })) << "a text Kannel accepted never reached the centre";
    // This engine asked Kannel for each text once at most, across the kill.
    std::map<QString, int> requests;
    for (const QString& t : kannel.sendsmsRequested())
        ++requests[t];
    // At most one, not exactly one: a text with an unknown outcome may or may not have reached
    // Kannel before it died. For those recorded as sent the next loop demands exactly one.
    for (const auto& [id, text] : textOf)
        EXPECT_LE(requests[text], 1) << text.toStdString() << " was handed to Kannel twice";
    for (const QString& t : sent)
        EXPECT_EQ(requests[t], 1) << t.toStdString() << " is recorded as sent but Kannel never got it";
    // What Kannel had in its spool when it was killed it may deliver again on its own
    // (its store promises at least once); what it first saw after coming back went
    // to the centre once.
    const auto texts = atCentre();
    for (const QString& t : neverHanded)
        EXPECT_EQ(texts.count(t), 1u) << t.toStdString() << " reached the centre other than once";
}

TEST_F(KannelGatewayTest, ThroughKannelsModemDriverToTheModemAndTheNetworksReportsBack)
{
    // Kannel's own AT driver on our simulated modem: the path an operator's modems take.
    testing::SimulatedModem modem;
    kannel.useCentre(KannelGateway::Centre::Modem, modem.slavePath());
    ASSERT_TRUE(kannel.start()) << kannel.problem().toStdString();
    auto reports = endpoint();
    // The second text has 21 characters, within the 70 that fit one UCS-2 message. The third is 5
    // x 40 = 200 characters, 199 once the last space is trimmed; that is over the 160 of a single
    // GSM message, so it takes 2 parts (153 + 46).
    struct Case {
        QString number;
        QString text;
        int parts;
    } cases[] = {
        {QStringLiteral("+447700900123"), QStringLiteral("Your renewal is due"), 1},
        {QStringLiteral("+447700900124"), QStringLiteral("Zoë owes £5, ça va? ☺"), 1},   // not in the GSM alphabet
        {QStringLiteral("+447700900125"), QStringLiteral("Long ").repeated(40).trimmed(), 2},
    };
    // The values point into the array above, which stays unchanged and lives until the end of the
    // test.
    std::map<std::int64_t, const Case*> caseOf;
    for (const Case& c : cases)
        caseOf[rows.queued(c.number, c.text)] = &c;

    const GatewayRunResult result = GatewayRun(store, *log, clock, runSettings()).run();
    EXPECT_EQ(result.sent, 3);
    // This blocks the thread and does not serve the endpoint meanwhile. That does no harm here,
    // since the modem's delivered reports are sent only further down, after which the loop is
    // pumped.
    ASSERT_TRUE(modem.waitForDelivered(3, kCeiling)) << kannel.logs().toStdString();
    std::map<QString, std::pair<QString, int>> atHandset;
    for (const auto& d : modem.delivered())
        atHandset[QString::fromLatin1(d.number)] = {d.text, d.parts};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.number.toStdString());
        EXPECT_EQ(atHandset[c.number], std::make_pair(c.text, c.parts));
    }
    // Kannel asks the network for a report on one part of each text (its first).
    std::map<QByteArray, int> reportsAsked;
    // Adds 0 for a part without a request, so the parts of one number are summed: the long text
    // must give 1 + 0, not 2.
    for (const auto& part : modem.messages())
        reportsAsked[part.number] += part.reportRequested ? 1 : 0;
    for (const Case& c : cases)
        EXPECT_EQ(reportsAsked[c.number.toLatin1()], 1) << c.number.toStdString();

    // The network reports them delivered; each message is delivered once.
    for (const auto& part : modem.messages()) {
        // In a GSM status report 0 means the message reached the phone. The reference of the part
        // ties the report to what was sent, and Kannel turns it into a call to the endpoint.
        if (part.reportRequested)
            modem.reportStatus(part.reference, 0);
    }
    EXPECT_TRUE(pumpUntil([&] {
        return std::all_of(caseOf.begin(), caseOf.end(),
                           [&](const auto& entry) { return statusOf(entry.first) == kStatusDelivered; });
    })) << kannel.logs().toStdString();
    for (const Case& c : cases)
        EXPECT_EQ(loggedCount(QStringLiteral("delivered: ") + c.number), 1) << c.number.toStdString();
}

// Engines sharing one database each claim the rows they hand over, the Kannel run
// as the modem runs do: every text goes out once, whichever engine takes it.
TEST_F(KannelGatewayTest, EnginesSharingTheQueueHandEachTextOverOnce)
{
    ASSERT_TRUE(kannel.start()) << kannel.problem().toStdString();
    constexpr int kTexts = 300;
    // Created once for both rounds, so it would carry messages from one into the other. The prefix
    // below, "k-shared-" or "m-shared-", keeps the rounds apart here and in Kannel's logs, which
    // also go on.
    testing::SimulatedModem modem;
    struct Case {
        const char* beside;
        bool modemSender;
    } cases[] = {{"another Kannel engine", false}, {"a modem sender", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.beside);
        const QString prefix = QStringLiteral("%1-shared-").arg(c.modemSender ? QStringLiteral("m") : QStringLiteral("k"));
        std::set<QString> texts;
        for (int i = 0; i < kTexts; ++i) {
            texts.insert(prefix + QString::number(i));
            rows.queued(QStringLiteral("+447700902%1").arg(i, 3, 10, QChar(u'0')), prefix + QString::number(i));
        }
        // Two runs work at the same time on two threads, so the second needs its own connection
        // and its own store.
        auto secondDb = database.connect();
        EngineStore secondStore(*secondDb);
        GatewayRunSettings first = runSettings();
        first.engineName = QStringLiteral("engine-a");
        // runSettings names one and the same journal file for every caller. Both runs are given no
        // path, so they do not write to one file at the same time.
        first.journalPath.clear();
        // The thread uses first, c and secondStore by reference, directly or through the other
        // lambda, so both threads must be joined before this round of the loop ends.
        std::thread one([&] { GatewayRun(store, *log, clock, first).run(); });
        std::thread two([&] {
            if (c.modemSender) {
                SendRunSettings s;
                s.modem.portMap.insert(QStringLiteral("COM3"), modem.slavePath());
                // With no report asked for, a text the modem has sent ends as sent and not as
                // pending. That is how the counts below tell the two ways out apart.
                s.modem.deliveryReports = false;
                s.readReceived = false;
                s.engineName = QStringLiteral("engine-b");
                SendRun(secondStore, *log, clock, s).run();
            } else {
                GatewayRunSettings second = runSettings();
                second.engineName = QStringLiteral("engine-b");
                second.journalPath.clear();
                GatewayRun(secondStore, *log, clock, second).run();
            }
        });
        one.join();
        two.join();
        EXPECT_TRUE(rows.queue().empty());
        // Kannel's wait for their report; the modem asked for none.
        std::map<QString, int> statuses = statusCounts();
        // However the two engines share the work, the two statuses together must make 300. With
        // two Kannel engines the share of "sent" is 0, which is checked next.
        EXPECT_EQ(statuses[kStatusSent] + statuses[kStatusPending], kTexts);
        if (!c.modemSender) {
            EXPECT_EQ(statuses[kStatusSent], 0);
        }
        // Empties the history so that the totals of the next round again start from 0.
        db->execute(QStringLiteral("DELETE FROM SMSHISTORY"));

        // smsbox logs a request as it takes it, so all are in its log by now.
        std::map<QString, int> handedOver;
        for (const QString& t : kannel.sendsmsRequested()) {
            if (t.startsWith(prefix))
                ++handedOver[t];
        }
        for (const auto& m : modem.messages()) {
            const QString t = QString::fromUtf8(m.text);
            if (t.startsWith(prefix))
                ++handedOver[t];
        }
        // [] gives 0 for a text neither way has seen, so a lost text fails this check just like
        // one handed over twice.
        for (const QString& t : texts)
            EXPECT_EQ(handedOver[t], 1) << t.toStdString();
        // And what Kannel took reached its centre once.
        auto atCentre = [&] {
            std::map<QString, int> counts;
            for (const QString& r : kannel.centreReceived()) {
                const QString t = r.mid(QStringLiteral("text ").size());
                if (t.startsWith(prefix))
                    ++counts[t];
            }
            return counts;
        };
        // In the round with a modem Kannel takes only part of the texts, so the number to wait for
        // is counted from its own requests. It can be compared with the number of different texts
        // at the centre because each was requested no more than once, as checked just above.
        std::size_t expected = 0;
        for (const QString& t : kannel.sendsmsRequested())
            expected += t.startsWith(prefix) ? 1 : 0;
        EXPECT_TRUE(pumpUntil([&] { return atCentre().size() >= expected; }));
        for (const auto& [t, n] : atCentre())
            EXPECT_EQ(n, 1) << t.toStdString() << " reached the centre " << n << " times";
    }
}

// A request goes to the record of requests handed over before it is sent: one whose
// answer an earlier run lost (Kannel killed, the database away, the engine stopped)
// is never sent again, but recorded as unknown.
TEST_F(KannelGatewayTest, ARequestWhoseAnswerWasLostIsNeverSentAgain)
{
    ASSERT_TRUE(kannel.start()) << kannel.problem().toStdString();
    const QString handedPath = folder.filePath(QStringLiteral("logs/halvex.handed"));
    const QString sentPath = folder.filePath(QStringLiteral("logs/halvex.sent"));
    // Four rows for four outcomes: handed over without an answer, accepted but not yet in the
    // history, finished already, and never handed over. Only the last may lead to a request.
    const std::int64_t lost = rows.queued(QStringLiteral("+447700900601"), QStringLiteral("answer lost"));
    const std::int64_t taken = rows.queued(QStringLiteral("+447700900602"), QStringLiteral("accepted, not recorded"));
    const std::int64_t gone = rows.queued(QStringLiteral("+447700900603"), QStringLiteral("recorded already"));
    const std::int64_t fresh = rows.queued(QStringLiteral("+447700900604"), QStringLiteral("never handed"));
    // This message already has its final status although its id is still in the record written
    // below. The run must leave that status alone and not turn it to unknown.
    MessageHistory(*db).finish(gone, kStatusFailed, QStringLiteral("refused"), clock.now());
    // What an earlier life left: three requests handed, one acceptance journalled.
    {
        // Opened in a block of its own so that the file is flushed and closed before the run reads
        // it.
        QFile handed(handedPath);
        ASSERT_TRUE(handed.open(QIODevice::WriteOnly));
        handed.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        // One queue id per line. The id of the fresh row is left out, which is what makes it free
        // to be sent.
        handed.write(QStringLiteral("%1\n%2\n%3\n").arg(lost).arg(taken).arg(gone).toLatin1());
        SentJournal(sentPath).record({taken, 1, 1, 0, QStringLiteral("+447700900602"), clock.now(), kKannelHandOver});
    }
    GatewayRunSettings s = runSettings();
    s.handedPath = handedPath;
    const GatewayRunResult result = GatewayRun(store, *log, clock, s).run();
    // Counts only the fresh text. The one settled from the journal becomes pending without being
    // sent, so it is not included.
    EXPECT_EQ(result.sent, 1);
    EXPECT_TRUE(rows.queue().empty());
    EXPECT_EQ(statusOf(lost), kStatusUnknown);
    EXPECT_EQ(statusOf(taken), kStatusPending);
    EXPECT_EQ(statusOf(gone), kStatusFailed);
    EXPECT_EQ(statusOf(fresh), kStatusPending);
    // Compared with the complete list, so a request for any of the other three would fail here
    // even if the statuses came out right.
    EXPECT_EQ(kannel.sendsmsRequested(), QStringList{QStringLiteral("never handed")});
    EXPECT_TRUE(logged().contains(QStringLiteral("  handed to Kannel, whose answer was never recorded; it is not sent "
                                                 "again")))
        << logged().join(u'\n').toStdString();
    // All settled: nothing is left for the next start.
    EXPECT_FALSE(QFile::exists(handedPath));
    EXPECT_FALSE(QFile::exists(sentPath));
}

// Kannel's sms-service hands the texts people send to the engine's endpoint, into
// the same inbox and opt-out list as the modem's.
TEST_F(KannelGatewayTest, AStopSentThroughKannelKeepsThatPersonOutOfTheNextSchedule)
{
    // The URL Kannel calls with a received text is built from the report URL and the secret, so it
    // carries the token the endpoint asks for. It is set before start(), while Kannel is not
    // running yet.
    kannel.useReceivedUrl(receivedCallback(kannel.deliveryReportUrl(), secret));
    ASSERT_TRUE(kannel.start()) << kannel.problem().toStdString();
    auto reports = endpoint();
    const std::int64_t ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("+447700900321"));
    const std::int64_t bob = rows.user(QStringLiteral("Bob"), QStringLiteral("Ray"), QStringLiteral("+447700900322"));
    const std::int64_t club = rows.group(QStringLiteral("Club"));
    rows.member(club, ann);
    rows.member(club, bob);
    testing::ScheduleSpec spec;
    spec.groupId = club;
    rows.schedule(spec);

    // As the phones sent them: the GSM alphabet, and UCS-2.
    QByteArray utf16;
    const QString greeting = QStringLiteral("Gr\u00FC\u00DFe \u263A");
    // Builds the bytes high half first, as UCS-2 goes over the air: U+00FC gives 00 FC and U+263A
    // gives 26 3A. They are percent-encoded afterwards, because zero bytes cannot be passed as
    // plain text.
    for (const QChar c : greeting)
        utf16 += QByteArray(1, char(c.unicode() >> 8)) + QByteArray(1, char(c.unicode() & 0xFF));
    struct Sent {
        QString from;
        QString type;
        QString payload;
        QString text;
        QString logLine;
    } sent[] = {
        {QStringLiteral("+447700900321"), QStringLiteral("text"), QStringLiteral("Stop"), QStringLiteral("Stop"),
         QStringLiteral("received from +447700900321: opted out")},
        {QStringLiteral("+447700900323"), QStringLiteral("ucs2"), QString::fromLatin1(utf16.toPercentEncoding()),
         greeting, QStringLiteral("received from +447700900323")},
    };
    for (const Sent& m : sent) {
        SCOPED_TRACE(m.from.toStdString());
        ASSERT_TRUE(kannel.sendFromPhone(m.from, m.payload, m.type));
        ASSERT_TRUE(pumpUntil([&] { return logged().contains(m.logLine); }))
            << logged().join(u'\n').toStdString() << kannel.logs().toStdString();
        const auto inbox = db->query(QStringLiteral("SELECT SMSTEXT, USERID FROM SMSINBOX WHERE SMSNUMBER = ?"),
                                     {m.from});
        ASSERT_EQ(inbox.size(), 1u);
        EXPECT_EQ(inbox.front().toString(0), m.text);
        // Only the number ending in 1 belongs to a user, Ann, and her text must be linked to her.
        // The other sender is not among the users created here, so nothing is asked about its
        // USERID.
        if (m.from.endsWith(u'1')) {
            EXPECT_EQ(inbox.front().toInt64(1), ann);
        }
    }
    // Two texts came in but only "Stop" counts as an opt-out. It was written with small letters,
    // so the word is recognised whatever its case.
    EXPECT_EQ(count("SELECT COUNT(*) FROM OPTOUT"), 1);

    // Only a caller with the installation's token is heard: a forged STOP changes nothing.
    struct Forged {
        // The plus sign is written as %2B because a bare + in a query may be read as a space. The
        // three queries carry no token, a token made for message 1, and the secret itself; each
        // must get 403.
        QString query;
        int status;
    } forged[] = {
        {QStringLiteral("from=%2B447700900322&text=STOP"), 403},
        {QStringLiteral("token=%1&from=%2B447700900322&text=STOP").arg(reportToken(secret, 1)), 403},
        {QStringLiteral("token=%1&from=%2B447700900322&text=STOP").arg(secret), 403},
    };
    for (const Forged& f : forged) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, quint16(kannel.deliveryReportUrl().port()));
        socket.write("GET /halvex/dlr/received?" + f.query.toLatin1() + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        QByteArray answer;
        // Socket and endpoint live in the same thread, so a blocking read would wait for an answer
        // that nobody could give. The pump serves both ends, and the answer is complete once the
        // endpoint closes the connection, as the request asks.
        pumpUntil([&] {
            answer += socket.readAll();
            return socket.state() == QAbstractSocket::UnconnectedState;
        });
        EXPECT_TRUE(answer.startsWith("HTTP/1.1 " + QByteArray::number(f.status))) << answer.toStdString();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM OPTOUT"), 1);

    db::Transaction tx = db->begin();
    // A fixed minute is passed in place of the clock's time, so the result does not depend on when
    // the test runs. The schedule, left at its defaults, falls due at this minute: Bob is queued
    // and Ann, who opted out, is not.
    ScheduleRun(store, clock, *log).evaluateMinute(tx, QDateTime(QDate(2026, 12, 14), QTime(8, 30)));
    tx.commit();
    const auto queue = rows.queue();
    ASSERT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.front().number, QStringLiteral("+447700900322"));
}

class RecordingUi : public EngineUi {
public:
    QStringList errors;
    void showError(const QString& text) override { errors << text; }
    // Does nothing, so a request to exit cannot end the test program.
    void requestExit() override {}
};

// Whoever holds the report port before the engine hears of no message: the engine
// hands nothing to Kannel until it listens there itself.
TEST_F(KannelGatewayTest, WhileAnotherHoldsTheReportPortNothingGoesThroughKannel)
{
    ASSERT_TRUE(kannel.start()) << kannel.problem().toStdString();
    QTcpServer squatter;
    // Takes the very port the engine needs for its reports, so the engine's own attempt to listen
    // fails.
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost, quint16(kannel.deliveryReportUrl().port())));
    const std::int64_t id = rows.queued(QStringLiteral("+447700900444"), QStringLiteral("not for squatters"));
    RecordingUi ui;
    EngineSettings settings;
    settings.kannel = kannelSettings();
    settings.reportSecret = secret;
    Engine engine(*db, clock, *log, ui, settings);
    // Each call stands for one minute of the engine. The problem lasts for all three, but it must
    // be logged only once.
    for (int minute = 0; minute < 3; ++minute)
        engine.sendMsgTimer();
    EXPECT_EQ(loggedCount(QStringLiteral("  nothing is sent; every message stays queued")), 1);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const QString& l) {
        return l.startsWith(QStringLiteral("gateway not ready: the engine cannot listen for delivery reports on "));
    })) << logged().join(u'\n').toStdString();
    EXPECT_TRUE(kannel.sendsmsRequested().isEmpty());
    EXPECT_EQ(rows.queue().size(), 1u);
    EXPECT_FALSE(squatter.hasPendingConnections());

    squatter.close();
    // A single call after the port is free must do both: start to listen and send the waiting
    // text. No restart of the engine is needed.
    engine.sendMsgTimer();
    EXPECT_TRUE(logged().contains(QStringLiteral("the engine listens for delivery reports again")));
    EXPECT_TRUE(rows.queue().empty());
    EXPECT_TRUE(pumpUntil([&] { return statusOf(id) == kStatusDelivered; })) << logged().join(u'\n').toStdString();
}

// A report sent to the endpoint living in this thread, its answer read as it comes.
class ReportCall {
public:
    ReportCall(quint16 port, const QString& query)
    {
        // The connection is not waited for. The socket keeps the request in its buffer and sends
        // it once connected, which happens when the caller pumps the event loop.
        socket_.connectToHost(QHostAddress::LocalHost, port);
        socket_.write("GET /halvex/dlr?" + query.toUtf8() + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    }
    bool ended()
    {
        answer_ += socket_.readAll();
        // Two ways to end: the headers are complete, or the connection is closed, perhaps without
        // any answer. While the endpoint holds a report, neither is true.
        return answer_.contains("\r\n\r\n") || socket_.state() == QAbstractSocket::UnconnectedState;
    }
    // The HTTP status, once ended; 0 before.
    int status() { return ended() ? answer_.split(' ').value(1).toInt() : 0; }

private:
    QTcpSocket socket_;
    QByteArray answer_;
};

// Waits for the answer to one report. If none comes before the ceiling the result is 0, which no
// expected HTTP status equals.
int reportStatus(quint16 port, const QString& query)
{
    ReportCall call(port, query);
    pumpUntil([&] { return call.ended(); });
    return call.status();
}

TEST_F(KannelGatewayTest, ReportsThatMustNotCountAreRefusedAndRepeatsChangeNothing)
{
    auto reports = endpoint();
    const quint16 port = quint16(kannel.deliveryReportUrl().port());
    const std::int64_t id = rows.queued(QStringLiteral("+447700900777"), QStringLiteral("report me"));
    // Puts the message into the history as accepted and pending. Without this a report for it
    // would be held, as the next test shows, and not answered at once.
    MessageHistory(*db).recordAcceptance({id, 1, 1, 0, QStringLiteral("+447700900777"), clock.now()}, ReportsAsked::ByKey);
    const QString key = QString::number(id);
    const QString good = tokenFor(id);
    // Differs from the real secret in its first character only, so a token made with it has the
    // right form and is refused for its value.
    const QString otherSecret = QString(secret).replace(0, 1, u'f');
    const std::int64_t otherId = rows.queued(QStringLiteral("+447700900776"), QStringLiteral("another"));
    // The cases run in this order against one message, and the status carries over. A delivered
    // report sets it in the ninth; the repeat and the NACK after it are answered 200 but change
    // nothing. A key never sent gets 404 even with a valid token, an unknown type gets 400, and
    // type 8 is taken without settling the message.
    struct Case {
        QString query;
        int httpStatus;
        QString statusAfter;
        QString logLine;   // a line that must have been logged, if any
    } cases[] = {
        {QStringLiteral("key=%1&type=1&token=%2").arg(key, reportToken(otherSecret, id)), 403, kStatusPending,
         QStringLiteral("delivery report refused: wrong secret, from 127.0.0.1")},
        {QStringLiteral("key=%1&type=1").arg(key), 403, kStatusPending, {}},
        // The secret itself, or another message's token, is no token for this one.
        {QStringLiteral("key=%1&type=1&token=%2").arg(key, secret), 403, kStatusPending, {}},
        {QStringLiteral("key=%1&type=1&secret=%2").arg(key, secret), 403, kStatusPending, {}},
        {QStringLiteral("key=%1&type=1&").arg(key) + tokenFor(otherId), 403, kStatusPending, {}},
        {QStringLiteral("key=999999&type=1&") + tokenFor(999999), 404, kStatusPending,
         QStringLiteral("delivery report for nothing sent: key 999999, delivered to the phone")},
        {QStringLiteral("key=%1&type=77&").arg(key) + good, 400, kStatusPending, {}},
        {QStringLiteral("key=%1&type=8&").arg(key) + good, 200, kStatusPending, {}},
        {QStringLiteral("key=%1&type=1&").arg(key) + good, 200, kStatusDelivered,
         QStringLiteral("delivered: +447700900777")},
        {QStringLiteral("key=%1&type=1&").arg(key) + good, 200, kStatusDelivered, {}},
        {QStringLiteral("key=%1&type=16&answer=NACK").arg(key) + u'&' + good, 200, kStatusDelivered, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        EXPECT_EQ(reportStatus(port, c.query), c.httpStatus);
        EXPECT_EQ(statusOf(id), c.statusAfter);
        if (!c.logLine.isEmpty()) {
            EXPECT_TRUE(logged().contains(c.logLine)) << logged().join(u'\n').toStdString();
        }
    }
    EXPECT_EQ(loggedCount(QStringLiteral("delivered: +447700900777")), 1);
    // Some of the refused queries contained the secret itself, so this also shows that a refused
    // request is not copied into the log with its query.
    EXPECT_FALSE(logFile().contains(secret));
}

TEST_F(KannelGatewayTest, AReportBeforeItsAcceptanceIsRecordedIsHeldUnansweredUntilWrittenWhileMoreKeepComing)
{
    auto reports = endpoint();
    const quint16 port = quint16(kannel.deliveryReportUrl().port());
    const std::int64_t id = rows.queued(QStringLiteral("+447700900778"), QStringLiteral("early"));
    const std::int64_t stillQueued = rows.queued(QStringLiteral("+447700900779"), QStringLiteral("later"));
    // Returned through a pointer because a ReportCall owns a QTcpSocket, which can be neither
    // copied nor moved, and several of them have to stay open at once.
    auto reportFor = [&](std::int64_t key) {
        return std::make_unique<ReportCall>(port, QStringLiteral("key=%1&type=1&").arg(key) + tokenFor(key));
    };
    auto early = reportFor(id);
    ASSERT_TRUE(pumpUntil([&] { return reports->held() == 1; }));
    // Not answered while not written: were the engine to stop now, Kannel would call again.
    EXPECT_EQ(early->status(), 0);
    // Nothing calls the endpoint to tell it of this. It has to find out by itself, by trying the
    // held report again while the loop runs.
    MessageHistory(*db).recordAcceptance({id, 1, 1, 0, QStringLiteral("+447700900778"), clock.now()}, ReportsAsked::ByKey);
    // Under load Kannel calls without pause; that must not put off the held ones.
    std::vector<std::unique_ptr<ReportCall>> later;
    auto lastReport = std::chrono::steady_clock::now();
    // About every 100 ms another report arrives for the message still in the queue. If each
    // arrival put off the next try of the held ones, the early report would never be written. The
    // ceiling is 30 seconds here, so that such a delay fails soon.
    EXPECT_TRUE(pumpUntil([&] {
        if (std::chrono::steady_clock::now() - lastReport > std::chrono::milliseconds(100)) {
            later.push_back(reportFor(stillQueued));
            lastReport = std::chrono::steady_clock::now();
        }
        return early->status() == 200;
    }, std::chrono::seconds(30)));
    EXPECT_EQ(statusOf(id), kStatusDelivered);
    EXPECT_EQ(loggedCount(QStringLiteral("delivered: +447700900778")), 1);
    for (const auto& call : later)
        EXPECT_EQ(call->status(), 0);
}

TEST_F(KannelGatewayTest, AReportHeldWhenTheEngineStopsIsNeverAcknowledgedSoKannelCallsAgain)
{
    const quint16 port = quint16(kannel.deliveryReportUrl().port());
    const std::int64_t id = rows.queued(QStringLiteral("+447700900780"), QStringLiteral("held at the stop"));
    const QString query = QStringLiteral("key=%1&type=1&").arg(id) + tokenFor(id);
    {
        auto reports = endpoint();
        ReportCall call(port, query);
        ASSERT_TRUE(pumpUntil([&] { return reports->held() == 1; }));
        // Destroying the endpoint closes the connection. The caller then sees an end without a
        // status, which must not look like success.
        reports.reset();   // the engine stops
        ASSERT_TRUE(pumpUntil([&] { return call.ended(); }));
        EXPECT_EQ(call.status(), 0) << "a report never written was acknowledged";
    }
    // The next engine gets Kannel's next call, once the message is in the history.
    MessageHistory(*db).recordAcceptance({id, 1, 1, 0, QStringLiteral("+447700900780"), clock.now()}, ReportsAsked::ByKey);
    // Listens again on the same port with the same secret, so the query made for the first
    // endpoint is still valid and can be sent unchanged.
    auto reports = endpoint();
    EXPECT_EQ(reportStatus(port, query), 200);
    EXPECT_EQ(statusOf(id), kStatusDelivered);
}

TEST_F(KannelGatewayTest, AReportForARowInUseIsRefusedAtOnceAndTakenWhenCalledAgain)
{
    auto reports = endpoint();
    const quint16 port = quint16(kannel.deliveryReportUrl().port());
    const std::int64_t id = rows.queued(QStringLiteral("+447700900781"), QStringLiteral("busy row"));
    MessageHistory(*db).recordAcceptance({id, 1, 1, 0, QStringLiteral("+447700900781"), clock.now()}, ReportsAsked::ByKey);
    const QString query = QStringLiteral("key=%1&type=1&").arg(id) + tokenFor(id);
    // This thread holds the row: waiting for it would wait for ever.
    auto other = database.connect();
    // An open transaction on a second connection keeps the row locked after the update, until the
    // rollback.
    db::Transaction holder = other->begin();
    holder.execute(QStringLiteral("UPDATE SMSHISTORY SET DETAIL = 'in use' WHERE QUEUEID = ?"), {id});
    // The endpoint works in this same thread, so if it waited for the lock the rollback below
    // would never be reached. It has to give up at once, and 503 leaves the report to be called in
    // again.
    EXPECT_EQ(reportStatus(port, query), 503);
    EXPECT_TRUE(logFile().contains(QStringLiteral("delivery report not recorded: "))) << logFile().toStdString();
    // Frees the row and also discards the changed DETAIL, so the second report finds the message
    // as it was accepted.
    holder.rollback();
    EXPECT_EQ(reportStatus(port, query), 200);
    EXPECT_EQ(statusOf(id), kStatusDelivered);
}

TEST_F(KannelGatewayTest, AReportWhoseCallerHungUpIsStillWritten)
{
    auto reports = endpoint();
    const quint16 port = quint16(kannel.deliveryReportUrl().port());
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 20; ++i) {
        const QString number = QStringLiteral("+4477009008%1").arg(i, 2, 10, QChar(u'0'));
        ids.push_back(rows.queued(number, QStringLiteral("gone")));
        MessageHistory(*db).recordAcceptance({ids.back(), 1, 1, 0, number, clock.now()}, ReportsAsked::ByKey);
    }
    // Each caller sends its report and goes at once, before any answer.
    for (std::int64_t id : ids) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, port);
        // The system completes the connection for a listening port by itself, so this works
        // although the event loop, and with it the endpoint, is not running.
        ASSERT_TRUE(socket.waitForConnected(30000));
        socket.write(QStringLiteral("GET /halvex/dlr?key=%1&type=1&%2 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                         .arg(id)
                         .arg(tokenFor(id))
                         .toUtf8());
        // The request must have left the socket before abort(), which throws away whatever is
        // still in the buffer.
        socket.waitForBytesWritten(30000);
        socket.abort();
    }
    // Only now does the endpoint see the 20 connections, whose callers have gone already. Each
    // report must be written from the bytes received, although its answer can no longer be
    // delivered.
    EXPECT_TRUE(pumpUntil([&] {
        return std::all_of(ids.begin(), ids.end(), [&](std::int64_t id) { return statusOf(id) == kStatusDelivered; });
    }));
    // And the endpoint still answers the next caller.
    EXPECT_EQ(reportStatus(port, QStringLiteral("key=%1&type=1&").arg(ids.front()) + tokenFor(ids.front())), 200);
}

} // namespace
} // namespace halvex::engine::gateway
