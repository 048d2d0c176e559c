// Figures for the console: the main window's start with every list shown, on an empty
// database and on one of 1,000,000 users, 2,000,000 memberships and 5,000,000 dates,
// and a number searched for there keystroke by keystroke; the main window's start with
// 100,000 users; the Upcoming tab over 7 days of 1,000 schedules, a minute of 10,000
// people expanded, and the window's longest pause while 90 days are worked out; beside a
// 5,000-user copy that reads the group names with one query per user row; one search
// keystroke; the export of all users; a 1,000,000-line log in the Logs tab; the
// resident memory; the Sent tab with its chart over 1,000,000 messages sent (and over
// 1,000), a filter change and a number searched for there, and the Inbox tab over
// 100,000 replies.
// Run it on a quiet machine:
// build/bench/console_bench [--million-only | --start-only | --upcoming-only | --logs-only]
#include "console/inbox_tab.h"
#include "console/log_tab.h"
#include "console/message_models.h"
#include "console/sent_tab.h"
#include "console/upcoming_model.h"
#include "console/upcoming_tab.h"
#include "engine_rules/schedule_source.h"
#include "console/user_tab.h"
#include "console/list_models.h"
#include "console/main_window.h"
#include "console/placement.h"
#include "gui/file_dialogs.h"
#include "gui/message_boxes.h"
#include "platform/large_pages.h"
#include "tests/support/database_fixture.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLineEdit>
#include <QListView>
#include <QTabWidget>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QSpinBox>
#include <QTimer>
#include <QTreeView>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

using namespace halvex;
namespace ht = halvex::testing;
using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::time_point since) { return std::chrono::duration<double, std::milli>(Clock::now() - since).count(); }

long residentKb() {
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').at(0).toLong();
    return -1;
}

// Users, groups (two per user), events (five dates per user) and schedules, written
// by the server itself in a few statements.
void seed(db::Connection& db, int users, int groups, int schedules, int eventsPerUser = 5) {
    auto tx = db.begin();
    tx.execute(QStringLiteral("EXECUTE BLOCK (N INTEGER = ?) AS DECLARE I INTEGER = 0; BEGIN WHILE (I < N) DO BEGIN "
                              "INSERT INTO GROUP_TBL (GROUPID, GROUPNAME) VALUES (-1, 'Group ' || :I); I = I + 1; "
                              "END END"),
               {std::int64_t(groups)});
    tx.execute(QStringLiteral("EXECUTE BLOCK AS DECLARE I INTEGER = 0; BEGIN WHILE (I < 10) DO BEGIN "
                              "INSERT INTO DATEFIELDS (FIELDID, FIELDNAME, FIELDTYPE) VALUES (-1, 'Event ' || :I, 70); "
                              "I = I + 1; END END"));
    tx.execute(QStringLiteral(
                   "EXECUTE BLOCK (N INTEGER = ?) AS DECLARE I INTEGER = 0; BEGIN WHILE (I < N) DO BEGIN "
                   "INSERT INTO USER_TBL (USERID, FIRSTNAME, LASTNAME, TITLE, COMPANY, SMSNUMBER, REMARKS1, NUMBERKEY) "
                   "VALUES (-1, 'First' || :I, 'Last' || :I, 'Ms', 'Company ' || MOD(:I, 997), "
                   "'+4477' || LPAD(:I, 8, '0'), 'Remark', '+4477' || LPAD(:I, 8, '0')); I = I + 1; END END"),
               {std::int64_t(users)});
    tx.execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) SELECT MOD(USERID, ?) + 1, USERID FROM USER_TBL"),
               {std::int64_t(groups)});
    tx.execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) "
                              "SELECT MOD(USERID * 7 + 3, ?) + 1, USERID FROM USER_TBL WHERE MOD(USERID * 7 + 3, ?) "
                              "<> MOD(USERID, ?)"),
               {std::int64_t(groups), std::int64_t(groups), std::int64_t(groups)});
    tx.execute(QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) "
                              "SELECT d.FIELDID, u.USERID, DATEADD(MOD(u.USERID * 13 + d.FIELDID, 20000) DAY TO "
                              "DATE '1950-01-01') FROM USER_TBL u JOIN DATEFIELDS d ON MOD(u.USERID + d.FIELDID, 10) < ?"),
               {std::int64_t(eventsPerUser)});
    tx.execute(QStringLiteral("EXECUTE BLOCK (N INTEGER = ?, G INTEGER = ?) AS DECLARE I INTEGER = 0; BEGIN "
                              "WHILE (I < N) DO BEGIN INSERT INTO SCHEDULES (SCHEDULEID, SNAME, STARTDATE, RECURRANCE, "
                              "ENDDATE, SCHEDULEDHOUR, SCHEDULEDMINUTE, SMSMESSAGE, GROUPID, USERID) VALUES (-1, "
                              "'Schedule ' || :I, '2026-01-01', 10, '2099-01-01', MOD(:I, 24), MOD(:I, 60), "
                              "'Hello {FN}', IIF(MOD(:I, 2) = 0, MOD(:I, :G) + 1, NULL), IIF(MOD(:I, 2) = 1, :I + 1, "
                              "NULL)); I = I + 1; END END"),
               {std::int64_t(schedules), std::int64_t(groups)});
    tx.commit();
}

struct Window {
    QTemporaryDir folder;
    gui::ScriptedMessageBoxes boxes;
    gui::ScriptedFileDialogs files;
    console::Placement placement{platform::Registry(folder.filePath(QStringLiteral("registry.json")))};
    std::unique_ptr<console::Tmain> main;

    double open(const db::ConnectionParams& params) {
        const auto start = Clock::now();
        main = std::make_unique<console::Tmain>(console::MainWindowContext{
            params, boxes, files, placement, QDir(folder.path()), {}, [](const QUrl&) {}, [] {}});
        main->show();
        QCoreApplication::processEvents();
        return ms(start);
    }
};

// `n` messages sent over the last 400 days (the history's default keeping time),
// newest today, with the statuses mixed as a working modem leaves them; and `replies`
// received messages over the same days. Written by the server in one statement each.
void seedMessages(db::Connection& db, int n, int replies, int users, int schedules) {
    auto tx = db.begin();
    tx.execute(QStringLiteral(
                   "EXECUTE BLOCK (N INTEGER = ?, U INTEGER = ?, S INTEGER = ?, T TIMESTAMP = ?) AS "
                   "DECLARE I INTEGER = 0; DECLARE R INTEGER; DECLARE F TIMESTAMP; DECLARE ST VARCHAR(20); BEGIN "
                   "WHILE (I < N) DO BEGIN R = MOD(I * 7919, 100); "
                   "F = DATEADD(-CAST(:I AS BIGINT) * 34560000 / :N SECOND TO :T); "
                   "ST = TRIM(CASE WHEN R < 70 THEN 'delivered' WHEN R < 85 THEN 'sent' WHEN R < 90 THEN 'delivery pending' "
                   "WHEN R < 94 THEN 'delivery failed' WHEN R < 98 THEN 'failed' ELSE 'expired' END); "
                   "INSERT INTO SMSHISTORY (QUEUEID, SCHEDULEID, USERID, SMSNUMBER, SMSTEXT, PARTS, QUEUEDAT, SENTAT, "
                   "FINISHEDAT, STATUS, DETAIL, DELIVEREDAT) VALUES (:I + 1, MOD(:I, :S) + 1, MOD(:I, :U) + 1, "
                   "'+4477' || LPAD(MOD(:I, :U), 8, '0'), 'Hello, this is your reminder number ' || :I, 1, "
                   "DATEADD(-1 MINUTE TO :F), IIF(:ST IN ('failed', 'expired'), NULL, :F), :F, :ST, NULL, "
                   "IIF(:ST = 'delivered', DATEADD(20 SECOND TO :F), NULL)); I = I + 1; END END"),
               {std::int64_t(n), std::int64_t(users), std::int64_t(schedules), QDateTime::currentDateTime()});
    tx.execute(QStringLiteral(
                   "EXECUTE BLOCK (N INTEGER = ?, U INTEGER = ?, T TIMESTAMP = ?) AS DECLARE I INTEGER = 0; BEGIN "
                   "WHILE (I < N) DO BEGIN INSERT INTO SMSINBOX (INBOXID, SMSNUMBER, USERID, SMSTEXT, SENTAT, "
                   "RECEIVEDAT, PARTS, OPTCHANGE, ISREAD) VALUES (-1, '+4477' || LPAD(MOD(:I, :U), 8, '0'), "
                   "MOD(:I, :U) + 1, IIF(MOD(:I, 50) = 0, 'STOP', 'Thanks, see you then ' || :I), NULL, "
                   "DATEADD(-CAST(:I AS BIGINT) * 34560000 / :N SECOND TO :T), 1, IIF(MOD(:I, 50) = 0, 'opt-out', NULL), "
                   "IIF(MOD(:I, 3) = 0, 0, 1)); I = I + 1; END END"),
               {std::int64_t(replies), std::int64_t(users), QDateTime::currentDateTime()});
    tx.commit();
}

// How long a tab takes to become the current one and be drawn.
double showTab(console::Tmain& main, QWidget* tab) {
    const auto start = Clock::now();
    main.findChild<QTabWidget*>(QStringLiteral("PageControl1"))->setCurrentWidget(tab);
    QCoreApplication::processEvents();
    return ms(start);
}

// The users' group names read the way of one membership query per user row.
double describedWay(db::Connection& db) {
    const auto start = Clock::now();
    auto tx = db.begin();
    tx.query(QStringLiteral("SELECT FIELDID, FIELDNAME, FIELDTYPE FROM DATEFIELDS"));
    tx.query(QStringLiteral("SELECT USERID, FIELDID, DATEVALUE FROM USERDATEVALUE"));
    const auto users = tx.query(QStringLiteral("SELECT USERID, TITLE, FIRSTNAME, LASTNAME, COMPANY, SMSNUMBER, "
                                               "REMARKS1, REMARKS2, REMARKS3 FROM USER_TBL"));
    std::size_t names = 0;
    for (const auto& user : users)
        names += tx.query(QStringLiteral("SELECT g.GROUPNAME, m.USERID FROM GROUP_TBL g LEFT JOIN GROUPMEMBERS m "
                                         "ON m.GROUPID = g.GROUPID WHERE m.USERID = ?"),
                          {user.toInt64(0)})
                     .size();
    tx.commit();
    return names > 0 ? ms(start) : 0.0;
}

// Types `typed` into `field` a key at a time; the slowest keystroke, each waited for
// until the list it asks for is read. Each keystroke's time is printed on one line.
double slowestKeystroke(QLineEdit* field, const QString& typed) {
    field->clear();
    QCoreApplication::processEvents();
    double slowest = 0;
    QStringList each;
    for (const QChar key : typed) {
        const auto start = Clock::now();
        QTest::keyClicks(field, QString(key));
        QCoreApplication::processEvents();
        const double took = ms(start);
        each << QStringLiteral("'%1' %2").arg(key).arg(took, 0, 'f', 0);
        slowest = std::max(slowest, took);
    }
    std::printf("  each keystroke, ms: %s\n", qPrintable(each.join(QStringLiteral(", "))));
    return slowest;
}

// The machine is shared: each figure is worth as much as the load it was taken under.
void printLoad() {
    QFile load(QStringLiteral("/proc/loadavg"));
    if (load.open(QIODevice::ReadOnly))
        std::printf("  (load average %s)\n", load.readAll().split(' ').mid(0, 3).join(' ').constData());
}

// The main window's start with every list shown, the best of three: the first start
// on a database also pays for reading it from disk, which an operator's start mostly
// does not.
double bestStart(const db::ConnectionParams& params) {
    double best = 1e9;
    for (int i = 0; i < 3; ++i) {
        Window window;
        best = std::min(best, window.open(params));
        if (!window.main->listsOpen()) {
            std::printf("the lists could not be read: %s\n", qPrintable(window.boxes.texts().join(u' ')));
            return -1;
        }
    }
    return best;
}

// The console over 1,000,000 users: its start against an empty database's, and a
// number searched for in the Users tab.
int millionUsers() {
    ht::TempDatabase empty;
    const double emptyStart = bestStart(empty.params());
    std::printf("Seeding 1,000,000 users, 1,000 groups, 2,000,000 memberships, 10 events with 5,000,000 dates, "
                "1,000 schedules ...\n");
    std::fflush(stdout);
    ht::TempDatabase million;
    const auto seedStart = Clock::now();
    seed(*million.connect(), 1'000'000, 1'000, 1'000);
    std::printf("  seeded in %.1f s\n", ms(seedStart) / 1000);
    {
        auto warm = million.connect();
        for (const char* table : {"USER_TBL", "GROUP_TBL", "GROUPMEMBERS", "USERDATEVALUE", "DATEFIELDS", "SCHEDULES"})
            warm->query(QStringLiteral("SELECT COUNT(*) FROM ") + QLatin1String(table));
    }
    const double millionStart = bestStart(million.params());
    if (emptyStart < 0 || millionStart < 0) return 1;
    std::printf("main window shown with every list, empty database:       %8.0f ms\n", emptyStart);
    std::printf("  with 1,000,000 users, 2,000,000 memberships, 5,000,000 dates: %.0f ms, %+.0f ms   (goal < +300 ms)\n",
                millionStart, millionStart - emptyStart);
    printLoad();
    {
        // The captions' counts come after the lists, read beside the window.
        Window window;
        const auto start = Clock::now();
        window.open(million.params());
        (void)QTest::qWaitFor([&] { return !window.main->countsPending(); }, 60'000);
        std::printf("  the tab captions' counts filled in:                   %8.0f ms after the start began\n", ms(start));
    }

    Window window;
    window.open(million.params());
    // Typed once the window has settled: right after the start, the server is still
    // counting the users for the captions beside it.
    (void)QTest::qWaitFor([&] { return !window.main->countsPending(); }, 60'000);
    window.main->findChild<QComboBox*>(QStringLiteral("searchCol"))->setCurrentText(QStringLiteral("Number"));
    auto* value = window.main->findChild<QLineEdit*>(QStringLiteral("searchValue"));
    const double slowest = slowestKeystroke(value, QStringLiteral("+44 7700 765432"));
    std::printf("a number typed into the Users search, 1,000,000 users:    %8.0f ms the slowest keystroke, %d found   "
                "(goal < 100 ms)\n",
                slowest, window.main->userTab().model().rowCount());
    printLoad();
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    platform::restartWithLargePages(argv);   // as planner starts, so its memory costs the same
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvex Mirelon"));

    // The parts after the million users are asked for alone without them.
    const bool partOnly = app.arguments().contains(QStringLiteral("--start-only")) ||
                          app.arguments().contains(QStringLiteral("--upcoming-only")) ||
                          app.arguments().contains(QStringLiteral("--logs-only"));
    if (!partOnly)
        if (const int failed = millionUsers()) return failed;
    if (app.arguments().contains(QStringLiteral("--million-only"))) return 0;

    std::printf("Seeding 100,000 users, 1,000 groups, 200,000 memberships, 10 events with 5 dates per user, "
                "1,000 schedules ...\n");
    std::fflush(stdout);
    ht::TempDatabase big;
    auto seedStart = Clock::now();
    seed(*big.connect(), 100'000, 1'000, 1'000);
    std::printf("  seeded in %.1f s\n", ms(seedStart) / 1000);
    // A database in use has been read before: the first pass over freshly loaded tables
    // costs the server extra work that an operator's start never pays.
    {
        auto warm = big.connect();
        for (const char* table : {"USER_TBL", "GROUP_TBL", "GROUPMEMBERS", "USERDATEVALUE", "DATEFIELDS", "SCHEDULES"})
            warm->query(QStringLiteral("SELECT COUNT(*) FROM ") + QLatin1String(table));
    }

    Window window;
    const std::clock_t cpu0 = std::clock();
    const double ready = window.open(big.params());
    const double readyCpu = double(std::clock() - cpu0) * 1000 / CLOCKS_PER_SEC;
    const long rssLists = residentKb();
    if (!window.main->listsOpen()) {
        std::printf("the lists could not be read: %s\n", qPrintable(window.boxes.texts().join(u' ')));
        return 1;
    }
    std::printf("main window shown with every list read (100,000 users):   %8.0f ms   (goal < 1500 ms; %.0f ms of it "
                "this process's own processor time, the rest the server's)\n",
                ready, readyCpu);
    if (app.arguments().contains(QStringLiteral("--start-only"))) return 0;   // for profiling the start alone

    {
        // The Upcoming tab: the week's 7,000 due schedule-minutes, each composed for every
        // person; then a group of 10,000 due at one minute, expanded.
        console::UpcomingTab& upcoming = window.main->upcomingTab();
        const auto waitForUpcoming = [&] { (void)QTest::qWaitFor([&] { return !upcoming.busy(); }, 600'000); };
        auto upcomingStart = Clock::now();
        showTab(*window.main, &upcoming);
        waitForUpcoming();
        const double upcomingShown = ms(upcomingStart);
        long long messages = 0;
        for (int r = 0; r < upcoming.model().entryCount(); ++r) messages += upcoming.model().entry(r).messages;
        std::printf("the Upcoming tab, 7 days (1,000 daily schedules):         %8.0f ms, %d rows, %lld messages composed   "
                    "(goal < 500 ms)\n",
                    upcomingShown, upcoming.model().rowCount(), messages);
        {
            // What no first run can go below: the server handing over the scheduled
            // groups' members, read alone on an attachment of its own (its pages
            // already in the server's cache from the run above).
            auto alone = big.connect();
            auto tx = alone->begin();
            const auto readStart = Clock::now();
            std::size_t people = 0;
            for (const auto& [group, members] : engine::ScheduleReader().scheduledGroupMembers(tx, 0))
                people += members.size();
            std::printf("  of which the floor, the members' read alone:            %8.0f ms, %zu people\n", ms(readStart),
                        people);
            tx.commit();
        }
        // The operator's common case: the tab open, then the days moved, with nothing
        // changed in the database meanwhile; the people read for the first run serve.
        const int freshBefore = upcoming.people().freshReads();
        upcomingStart = Clock::now();
        window.main->findChild<QSpinBox*>(QStringLiteral("upcomingDays"))->setValue(6);
        waitForUpcoming();
        const double rerun = ms(upcomingStart);
        messages = 0;
        for (int r = 0; r < upcoming.model().entryCount(); ++r) messages += upcoming.model().entry(r).messages;
        std::printf("  the days changed to 6, nothing changed in the database: %8.0f ms (%d ms of it waiting for the "
                    "days to settle), %d rows, %lld messages, people read again: %s   (goal < 500 ms)\n",
                    rerun, console::UpcomingTab::kSettleMs, upcoming.model().rowCount(), messages,
                    upcoming.people().freshReads() == freshBefore ? "no" : "yes");
        window.main->findChild<QSpinBox*>(QStringLiteral("upcomingDays"))->setValue(7);
        waitForUpcoming();

        auto extra = big.connect();
        extra->execute(QStringLiteral("INSERT INTO GROUP_TBL (GROUPID, GROUPNAME) VALUES (-1, 'Ten thousand')"));
        extra->execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) SELECT g.GROUPID, u.USERID FROM "
                                   "GROUP_TBL g JOIN USER_TBL u ON u.USERID <= 10000 WHERE g.GROUPNAME = 'Ten thousand'"));
        const QTime at = QTime::currentTime().addSecs(3600);
        extra->execute(QStringLiteral("INSERT INTO SCHEDULES (SCHEDULEID, SNAME, STARTDATE, RECURRANCE, ENDDATE, "
                                   "SCHEDULEDHOUR, SCHEDULEDMINUTE, SMSMESSAGE, GROUPID) SELECT -1, 'Large', "
                                   "'2026-01-01', 10, '2099-01-01', ?, ?, 'Dear {TT} {FN} {LN} of {CO}, your renewal "
                                   "is due on {D2}.', GROUPID FROM GROUP_TBL WHERE GROUPNAME = 'Ten thousand'"),
                     {std::int64_t(at.hour()), std::int64_t(at.minute())});
        upcoming.reload();
        waitForUpcoming();
        auto* tree = window.main->findChild<QTreeView*>(QStringLiteral("upcomingGrid"));
        int large = -1;
        for (int r = 0; r < upcoming.model().entryCount() && large < 0; ++r)
            if (upcoming.model().entry(r).messages == 10'000) large = r;
        const auto expandStart = Clock::now();
        if (large >= 0) tree->expand(tree->model()->index(large, 0));
        QCoreApplication::processEvents();
        std::printf("  a minute of 10,000 recipients expanded:                 %8.0f ms, %d texts   (goal < 300 ms)\n",
                    ms(expandStart), large >= 0 ? tree->model()->rowCount(tree->model()->index(large, 0)) : 0);
        tree->collapseAll();

        // 90 days: the window keeps answering while the run works on its own thread. A
        // 5 ms timer's ticks show how long the window's thread was ever kept away.
        double longestPause = 0;
        auto last = Clock::now();
        QTimer ticks;
        ticks.setInterval(5);
        QObject::connect(&ticks, &QTimer::timeout, [&] {
            longestPause = std::max(longestPause, ms(last));
            last = Clock::now();
        });
        ticks.start();
        upcomingStart = Clock::now();
        window.main->findChild<QSpinBox*>(QStringLiteral("upcomingDays"))->setValue(90);
        last = Clock::now();
        waitForUpcoming();
        ticks.stop();
        std::printf("  90 days worked out:                                     %8.0f ms, %d rows; the window's longest "
                    "pause meanwhile %.0f ms   (goal < 100 ms)\n",
                    ms(upcomingStart), upcoming.model().rowCount(), longestPause);
    }
    if (app.arguments().contains(QStringLiteral("--upcoming-only"))) return 0;
    const bool logsOnly = app.arguments().contains(QStringLiteral("--logs-only"));

    ht::TempDatabase small;
    seed(*small.connect(), 5'000, 50, 50);
    describedWay(*small.connect());   // warmed like the large one
    const double described = describedWay(*small.connect());
    std::printf("5,000-user copy, one membership query per user row:        %8.0f ms\n", described);
    std::printf("  per user: %.1f us here against %.1f us described, %.0f times as fast\n", ready * 1000 / 100'000,
                described * 1000 / 5'000, (described / 5'000) / (ready / 100'000));

    auto* column = window.main->findChild<QComboBox*>(QStringLiteral("searchCol"));
    auto* value = window.main->findChild<QLineEdit*>(QStringLiteral("searchValue"));
    column->setCurrentText(QStringLiteral("Last Name"));
    // Every user's last name starts "Last", so the first keystrokes find all 100,000; the
    // later ones narrow it down to 11,111 and then 111.
    auto keystrokes = [&](const QString& typed) {
        std::vector<double> keys;
        value->clear();
        for (const QChar key : typed) {
            const auto start = Clock::now();
            QTest::keyClicks(value, QString(key));
            keys.push_back(ms(start));
        }
        return keys;
    };
    const auto wide = keystrokes(QStringLiteral("la"));
    const auto narrow = keystrokes(QStringLiteral("t999"));
    std::printf("one search keystroke on 100,000 users (Last Name):        %8.0f ms finding all of them; "
                "%.0f ms finding 11,111; %.0f ms finding 111 (goal < 100 ms)\n",
                wide.back(), narrow[2], narrow[3]);
    value->clear();

    const QString exported = window.folder.filePath(QStringLiteral("users.txt"));
    window.files.setNextAnswer(exported);
    auto* exportUser = window.main->findChild<QAction*>(QStringLiteral("ExportUser"));
    auto start = Clock::now();
    exportUser->trigger();
    std::printf("export of all 100,000 users:                              %8.0f ms, %.1f MB   (goal < 3000 ms)\n",
                ms(start), double(QFileInfo(exported).size()) / 1e6);

    QDir(window.folder.path()).mkdir(QStringLiteral("logs"));
    {
        QFile log(window.folder.filePath(QStringLiteral("logs/202612.log")));
        log.open(QIODevice::WriteOnly);
        QByteArray block;
        for (int i = 0; i < 1'000'000; ++i) {
            block += "  msg to user " + QByteArray::number(i) + ": Dear Ms Last" + QByteArray::number(i) +
                     ", your renewal is due on 15 Dec 2026.\n";
            if (block.size() > 1 << 20) {
                log.write(block);
                block.clear();
            }
        }
        log.write(block);
    }
    start = Clock::now();
    window.main->logTab().fillLogList();
    window.main->logTab().showLog(0);
    auto* viewer = window.main->findChild<QListView*>(QStringLiteral("LogContent"));
    viewer->scrollToBottom();
    QCoreApplication::processEvents();
    std::printf("a 1,000,000-line log shown in the Logs tab:               %8.0f ms, %d lines   (goal < 2000 ms)\n",
                ms(start), viewer->model()->rowCount());
    {
        auto* findBox = window.main->findChild<QLineEdit*>(QStringLiteral("logFind"));
        findBox->setText(QStringLiteral("user 999998:"));
        viewer->setCurrentIndex({});
        auto findStart = Clock::now();
        QTest::keyClick(findBox, Qt::Key_Return);
        QCoreApplication::processEvents();
        const double first = ms(findStart);
        findBox->setText(QStringLiteral("nowhere in the log"));
        findStart = Clock::now();
        QTest::keyClick(findBox, Qt::Key_Return);
        QCoreApplication::processEvents();
        std::printf("  find in it: the second-last line %.0f ms (line %d), a text it lacks %.0f ms   (goal < 200 ms)\n",
                    first, viewer->currentIndex().row() + 1, ms(findStart));
        QFile log(window.folder.filePath(QStringLiteral("logs/202612.log")));
        log.open(QIODevice::Append);
        log.write("  the engine's next line\n");
        log.close();
        const auto appendStart = Clock::now();
        window.main->logTab().takeNewLines();
        QCoreApplication::processEvents();
        std::printf("  a line appended taken in:                              %8.1f ms, %d lines\n", ms(appendStart),
                    viewer->model()->rowCount());
        findBox->clear();
    }

    if (logsOnly) return 0;
    std::printf("resident memory with every list open:                     %8.0f MB   (goal < 300 MB)\n",
                double(rssLists) / 1024);
    std::printf("  and with the 1,000,000-line log open as well:           %8.0f MB\n", double(residentKb()) / 1024);

    std::printf("Seeding 1,000,000 messages sent over 400 days and 100,000 received ...\n");
    std::fflush(stdout);
    seedStart = Clock::now();
    seedMessages(*big.connect(), 1'000'000, 100'000, 100'000, 1'000);
    std::printf("  seeded in %.1f s\n", ms(seedStart) / 1000);
    {
        auto warm = big.connect();
        for (const char* table : {"SMSHISTORY", "SMSINBOX"})
            warm->query(QStringLiteral("SELECT COUNT(*) FROM ") + QLatin1String(table));
    }
    console::SentTab& sent = window.main->sentTab();
    const double sentShown = showTab(*window.main, &sent);
    std::printf("the Sent tab shown, 1,000,000 messages:                   %8.0f ms, %d rows read   (goal < 300 ms)\n",
                sentShown, sent.model().rowCount());
    {
        const auto chartStart = Clock::now();
        (void)QTest::qWaitFor([&] { return !sent.chartPending(); }, 60'000);
        std::printf("  its 30-day chart, read beside the window, drawn:        %8.0f ms later\n", ms(chartStart));
        printLoad();
    }
    {
        auto* search = window.main->findChild<QLineEdit*>(QStringLiteral("sentSearch"));
        const double slowest = slowestKeystroke(search, QStringLiteral("+44 7700 054321"));
        std::printf("  a number typed into its search:                         %8.0f ms the slowest keystroke, %d rows   "
                    "(goal < 100 ms)\n",
                    slowest, sent.model().rowCount());
        printLoad();
        const auto chartStart = Clock::now();
        (void)QTest::qWaitFor([&] { return !sent.chartPending(); }, 60'000);
        std::printf("  its chart drawn after the last keystroke:               %8.0f ms later\n", ms(chartStart));
        search->clear();
        QCoreApplication::processEvents();
    }
    start = Clock::now();
    window.main->findChild<QComboBox*>(QStringLiteral("cpSentStatus"))->setCurrentText(QStringLiteral("failed"));
    QCoreApplication::processEvents();
    std::printf("  a filter change (status failed):                        %8.0f ms   (goal < 200 ms)\n", ms(start));
    start = Clock::now();
    window.main->findChild<QComboBox*>(QStringLiteral("cpSentStatus"))->setCurrentIndex(0);
    window.main->findChild<QDateEdit*>(QStringLiteral("cpSentFrom"))->setDate(QDate::currentDate().addDays(-6));
    QCoreApplication::processEvents();
    std::printf("  two filter changes (all statuses, then the last 7 days): %7.0f ms   (goal < 200 ms each)\n", ms(start));
    start = Clock::now();
    auto* sentGrid = window.main->findChild<QTableView*>(QStringLiteral("sentGrid"));
    for (int i = 0; i < 10; ++i) {
        sentGrid->scrollToBottom();
        QCoreApplication::processEvents();
    }
    std::printf("  scrolled to the end ten times:                          %8.0f ms, %d rows read\n", ms(start),
                sent.model().rowCount());
    console::InboxTab& inbox = window.main->inboxTab();
    const double inboxShown = showTab(*window.main, &inbox);
    std::printf("the Inbox tab, 100,000 received messages:                 %8.0f ms, %d rows read   (goal < 200 ms)\n",
                inboxShown, inbox.model().rowCount());
    window.main.reset();

    ht::TempDatabase few;
    seed(*few.connect(), 1'000, 10, 10);
    seedMessages(*few.connect(), 1'000, 100, 1'000, 10);
    Window smallWindow;
    smallWindow.open(few.params());
    std::printf("the Sent tab shown, 1,000 messages:                       %8.0f ms\n",
                showTab(*smallWindow.main, &smallWindow.main->sentTab()));
    return 0;
}
