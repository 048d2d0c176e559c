// The Sent and Inbox tabs and the opt-out mark of the Users tab, driven offscreen over
// a real database: rows with their status, the chart's totals against the rows, the
// filters, paging through a long history, the whole record, the export, replies and
// marking them read.
#include "console/inbox_tab.h"
#include "console/message_models.h"
#include "console/sent_chart.h"
#include "console/sent_tab.h"
#include "console/user_export.h"
#include "platform/dateformat.h"
#include "tests/console/window_fixture.h"
#include "tests/support/wait_until.h"

#include <QComboBox>
#include <QDateEdit>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QtCharts/QValueAxis>

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace halvex::testing {
namespace {

using console::SentModel;
using console::InboxModel;

// A real database is filled before the window opens: SetUp puts in the people, the group and the
// schedules, then each test seeds its own messages and calls open(). The ids kept here link those
// messages to a person and a schedule, so they must be set before a test seeds anything.
class MessageTabs : public MainWindowTest {
protected:
    void SetUp() override {
        // Both phones are stored in national form, with a leading 0. Tests that seed or type the
        // +44 form therefore pass only if the two forms are matched as one number.
        ann = seed.user(QStringLiteral("Ann"), QStringLiteral("Smith"), {}, QStringLiteral("07700900123"));
        bob = seed.user(QStringLiteral("Bob"), QStringLiteral("Jones"), {}, QStringLiteral("07700900456"));
        staff = seed.group(QStringLiteral("Staff"));
        morning = seed.groupSchedule(QStringLiteral("Morning"), staff);
        evening = seed.groupSchedule(QStringLiteral("Evening"), staff);
    }
    // Times come from the fixture's clock and a fixed hour, so two calls with the same arguments
    // give the same instant. Tests use that both to make equal times and to place a message on an
    // exact day of the range.
    QDateTime daysAgo(int days, int hour = 9) const {
        return QDateTime(clock.now().date().addDays(-days), QTime(hour, 0));
    }
    void showTab(const char* name) {
        auto* tabs = find<QTabWidget>("PageControl1");
        tabs->setCurrentWidget(find<QWidget>(name));
    }
    static QString shortDate(QDate d) { return platform::formatDate(d, platform::DateStyle::Short); }
    // The chart's counts are read beside the window; true once the newest have come.
    bool chartCounted() {
        // qWaitFor goes on handling events while it polls, for up to 30 seconds. It returns false
        // if the counts never come, so callers assert on it before they read days(); otherwise
        // they could compare counts from before the last change of filter.
        return QTest::qWaitFor([&] { return !window->sentTab().chartPending(); }, 30'000);
    }

    std::int64_t ann = 0, bob = 0, staff = 0, morning = 0, evening = 0;
};

TEST_F(MessageTabs, SentListsTheRangeWithStatusesAndTheChartAddsUpToTheRows) {
    // Each status once over the last days, one message before the 30 days shown.
    const std::vector<std::pair<int, QString>> messages = {
        {0, "delivered"}, {0, "sent"}, {1, "delivery pending"}, {1, "delivery failed"},
        {2, "failed"},    {2, "expired"}, {2, "delivered"}, {29, "delivered"}};
    for (const auto& [ago, status] : messages)
        seed.sent({daysAgo(ago), status, ann, morning, QStringLiteral("07700900123")});
    // The default range holds 30 days counting today, from 29 days ago to today. The message at 29
    // days sits on its first day and this one falls just outside, so 8 of the 9 seeded rows are
    // listed and an error of one day at the edge shows.
    seed.sent({daysAgo(30), QStringLiteral("delivered"), bob, evening});

    open();
    showTab("tbSent");
    auto* grid = find<QTableView>("sentGrid");
    EXPECT_EQ(titles(grid), (QStringList{"Time", "User", "Number", "Schedule", "Status", "Detail", "Parts", "Text"}));
    ASSERT_EQ(grid->model()->rowCount(), int(messages.size()));
    EXPECT_EQ(cell(grid, 0, "User"), QStringLiteral("Ann Smith"));
    EXPECT_EQ(cell(grid, 0, "Schedule"), QStringLiteral("Morning"));
    // Several messages share a day and an hour, so their order in the grid rests on a tie-break
    // that this test does not check. Sorting both lists compares which statuses are there and how
    // often, whatever the order.
    QStringList statuses = columnValues(grid, "Status");
    statuses.sort();
    QStringList expected;
    for (const auto& m : messages) expected << m.second;
    expected.sort();
    EXPECT_EQ(statuses, expected);

    // The chart: one bar per day of the range; each day's stacks count that day's rows.
    ASSERT_TRUE(chartCounted());
    const auto& days = window->sentTab().chart().days();
    ASSERT_EQ(days.size(), 30u);
    EXPECT_EQ(days.front().day, clock.now().date().addDays(-29));
    EXPECT_EQ(days.back().day, clock.now().date());
    // The counts are made again from the model's rows, apart from the chart's own counting. The
    // rows are enough for this because the row count checked above shows that all eight are
    // loaded.
    std::map<QDate, console::DayCount> fromRows;
    const auto& model = window->sentTab().model();
    for (const auto& row : model.rows()) {
        auto& d = fromRows[row.finishedAt.date()];
        switch (console::sentOutcome(row.status)) {
        case console::SentOutcome::Delivered: ++d.delivered; break;
        case console::SentOutcome::Awaiting: ++d.awaiting; break;
        case console::SentOutcome::Unreported: ++d.unreported; break;
        case console::SentOutcome::Failed: ++d.failed; break;
        }
    }
    for (const auto& day : days) {
        // A day without messages has no entry yet, so the lookup adds one with every count at
        // nought. That is what an empty bar must equal, and it lets the loop check all 30 days,
        // not just those with rows.
        const auto& r = fromRows[day.day];
        EXPECT_EQ(std::tuple(day.delivered, day.awaiting, day.unreported, day.failed),
                  std::tuple(r.delivered, r.awaiting, r.unreported, r.failed))
            << qPrintable(day.day.toString());
    }
    // "sent" is what the engine writes when no report was asked for: it never waits.
    EXPECT_EQ(days.back().delivered, 1);
    EXPECT_EQ(days.back().awaiting, 0);
    EXPECT_EQ(days.back().unreported, 1);
    // Bars run from oldest to newest, so a message of n days ago is in bar 29 - n: yesterday is 28
    // and two days ago is 27.
    EXPECT_EQ(days[28].awaiting, 1);   // yesterday: delivery pending
    EXPECT_EQ(days[27].failed, 2);   // two days ago: failed and expired
    EXPECT_EQ(days[28].failed, 1);   // yesterday: delivery failed

    // Hovering a bar shows the day's totals.
    window->sentTab().chart().hoverDay(29);
    // Today has one "delivered" and one "sent", hence 2 messages with the second counted as sent
    // without a report. Only this part of the label is compared, which leaves the rest of its
    // wording free.
    EXPECT_TRUE(find<QLabel>("dayTotals")->text().contains(QStringLiteral(
        "2 messages, 1 delivered, 0 with no report yet, 1 sent with no report asked for, 0 failed or expired")))
        << qPrintable(find<QLabel>("dayTotals")->text());
}

TEST_F(MessageTabs, SentFiltersNarrowTheRowsAndTheChartAlike) {
    seed.sent({daysAgo(1), QStringLiteral("delivered"), ann, morning, QStringLiteral("07700900123")});
    seed.sent({daysAgo(1), QStringLiteral("failed"), ann, evening, QStringLiteral("07700900123")});
    seed.sent({daysAgo(3), QStringLiteral("delivered"), bob, evening, QStringLiteral("07700900456")});
    seed.sent({daysAgo(40), QStringLiteral("delivered"), bob, evening, QStringLiteral("07700900456")});
    open();
    showTab("tbSent");
    auto* grid = find<QTableView>("sentGrid");
    auto* status = find<QComboBox>("cpSentStatus");
    auto* schedule = find<QComboBox>("cpSentSchedule");
    auto* search = find<QLineEdit>("sentSearch");
    auto* from = find<QDateEdit>("cpSentFrom");
    // Adds up every bar, so the chart's total can be set against the number of rows for the same
    // filters. A filter that reached only one of the two would make them differ.
    auto total = [&] {
        int n = 0;
        for (const auto& d : window->sentTab().chart().days()) n += d.total();
        return n;
    };

    struct Case {
        const char* what;
        std::function<void()> set;
        int rows;
    };
    // The cases run in order on one window and each keeps the filters set before it. Evening
    // leaves Ann's failed message and Bob's of 3 days ago; "bob" leaves one; 60 days adds his of
    // 40 days ago, making 2; "900123" then replaces the name and finds Ann's one Evening message.
    // The last search holds quotes and dashes, which must be matched as plain text and not upset
    // the query.
    const std::vector<Case> cases = {
        {"everything of the last 30 days", [] {}, 3},
        {"status failed", [&] { status->setCurrentText(QStringLiteral("failed")); }, 1},
        {"status back to all", [&] { status->setCurrentIndex(0); }, 3},
        {"schedule Evening", [&] { schedule->setCurrentText(QStringLiteral("Evening")); }, 2},
        {"and the name Bob", [&] { search->setText(QStringLiteral("bob")); }, 1},
        {"a longer range", [&] { from->setDate(clock.now().date().addDays(-60)); }, 2},
        {"a number instead", [&] { search->setText(QStringLiteral("900123")); }, 1},
        {"a part of one as people write it", [&] { search->setText(QStringLiteral("900 123")); }, 1},
        {"the phone however written", [&] { search->setText(QStringLiteral("+44 7700 900456")); }, 2},
        {"a name with quotes finds none", [&] { search->setText(QStringLiteral("O'Brien')--")); }, 0},
    };
    for (const auto& c : cases) {
        c.set();
        // The rows are expected as soon as the filter is set, while the chart's counts come later
        // and are waited for before they are added up.
        EXPECT_EQ(grid->model()->rowCount(), c.rows) << c.what;
        ASSERT_TRUE(chartCounted()) << c.what;
        EXPECT_EQ(total(), c.rows) << c.what;
    }
}

TEST(SentChartScale, TheCountAxisMarksWholeNumbersFromNoughtAtOrAboveTheHighestDay) {
    struct Case {
        int highest;
        std::vector<int> ticks;
    };
    // The expected marks fit steps of 1, 2 or 5 times a power of ten, taking the smallest that
    // needs no more than four gaps. For 21, steps of 5 would need five gaps to reach 25, so the
    // step is 10 and the top is 30. A highest day of 0 still gives 0 and 1, so the axis has some
    // length.
    const std::vector<Case> cases = {
        {0, {0, 1}},          {1, {0, 1}},          {2, {0, 1, 2}},         {4, {0, 1, 2, 3, 4}},
        {5, {0, 2, 4, 6}},    {9, {0, 5, 10}},      {10, {0, 5, 10}},       {21, {0, 10, 20, 30}},
        {450, {0, 200, 400, 600}}, {1000, {0, 500, 1000}},
    };
    for (const auto& c : cases) EXPECT_EQ(console::countTicks(c.highest), c.ticks) << c.highest;
    // A low chart has room for fewer marks.
    EXPECT_EQ(console::countTicks(4, 2), (std::vector<int>{0, 2, 4}));
    // The second argument limits the gaps between marks. With one gap allowed, steps of 1 and 2
    // fall short of 4, so the step becomes 5 and the marks are 0 and 5.
    EXPECT_EQ(console::countTicks(4, 1), (std::vector<int>{0, 5}));
    EXPECT_EQ(console::countTicks(1, 1), (std::vector<int>{0, 1}));
}

TEST(SentChartScale, DatesStandUnderEveryDayWhereTheyFitElseUnderWeeks) {
    struct Case {
        int days, labelWidth;
        double plotWidth;
        int step;
    };
    // The room for a day is the plot's width divided by the days. A label 30 wide fits at 1080 /
    // 30 = 36 but not at 1000 / 30 = 33.3, so the gap it needs lies between those. When days are
    // too narrow the step is in whole weeks: 1000 / 365 is about 2.7 a day, 19 a week and 38 for
    // two weeks, hence 14.
    const std::vector<Case> cases = {
        {30, 30, 1500, 1},   // 50 a day
        {30, 30, 1080, 1},   // 36 a day: just room for the gap
        {30, 30, 1000, 7},   // 33 a day: a week's room is plenty
        {365, 30, 1000, 14}, // 2.7 a day: a week is 19, two weeks 38
        {7, 30, 100, 7},     // never more than the range
    };
    for (const auto& c : cases)
        EXPECT_EQ(console::dayLabelStep(c.days, c.labelWidth, c.plotWidth), c.step) << c.days << " in " << c.plotWidth;
}

TEST_F(MessageTabs, SentChartNamesItsDaysAndAClickOnABarListsThatDayAlone) {
    const QDate today = clock.now().date();
    seed.sent({daysAgo(3), QStringLiteral("delivered"), ann, morning, QStringLiteral("07700900123")});
    seed.sent({daysAgo(10), QStringLiteral("failed"), bob, evening, QStringLiteral("07700900456")});
    open();
    // The checks with isVisible() further down need this: a widget counts as visible only when the
    // window holding it has been shown.
    window->show();
    // Esc is the window's shortcut: it acts in the active window, as the operator's is.
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window.get()));
    showTab("tbSent");
    auto& chart = window->sentTab().chart();
    auto* grid = find<QTableView>("sentGrid");
    // The chart lays itself out as the window's events are handled.
    const auto labelsAt = [&](int width, const QStringList& expected) {
        // Only the width changes between calls. The labels may pass through other states while the
        // resize is handled, so the wait polls for the expected list, then the labels are read
        // once more and the caller compares what the chart really holds.
        window->resize(width, 527);
        waitUntil([&] {
            QCoreApplication::processEvents();
            return chart.dayLabels() == expected;
        }, std::chrono::seconds(10));
        return chart.dayLabels();
    };

    // The busiest day holds one message: the axis reads 0 and 1, in whole numbers.
    ASSERT_TRUE(chartCounted());
    // Without a vertical axis value(0) gives null, and an axis of another type makes the cast give
    // null, so the assert below must come before any use of it.
    auto* counts = qobject_cast<QValueAxis*>(chart.chart()->axes(Qt::Vertical).value(0));
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(std::tuple(counts->min(), counts->max(), counts->tickInterval()), std::tuple(0.0, 1.0, 1.0));
    EXPECT_EQ(counts->labelFormat(), QStringLiteral("%d"));

    // Wide: every day's date under its bar; at the designed width, the weeks'.
    QStringList everyDay, weeks;
    // Counts down from 29 so the dates are listed oldest first, in the order of the bars. The
    // weeks' list takes the days on which a week begins in the system's locale, so the expected
    // labels follow the machine the test runs on; 30 days hold four or five of them.
    for (int i = 29; i >= 0; --i) {
        const QDate day = today.addDays(-i);
        everyDay << console::barDate(day);
        if (day.dayOfWeek() == QLocale::system().firstDayOfWeek()) weeks << console::barDate(day);
    }
    EXPECT_EQ(labelsAt(1800, everyDay), everyDay);
    EXPECT_EQ(labelsAt(608, weeks), weeks);

    // The pointer resting on a bar shows the day's totals until it leaves.
    chart.hoverDay(26);
    EXPECT_TRUE(chart.dayTip()->isVisible());
    EXPECT_TRUE(chart.dayTip()->text().contains(QStringLiteral("1 message, 1 delivered"))) << qPrintable(chart.dayTip()->text());
    // No real pointer leaves the chart here, so the event is sent by hand. sendEvent delivers it
    // before returning, which is why the tip can be checked on the next line, and it does not take
    // ownership, so the event may live on the stack.
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&chart, &leave);
    EXPECT_FALSE(chart.dayTip()->isVisible());

    // A click on the bar of three days ago lists that day alone; a second click, or
    // Esc after another click, lists the range again.
    auto* dayFilter = find<QLabel>("sentDayFilter");
    // The click goes to the viewport, which is the widget that receives the mouse in a scrolling
    // view. The bar's centre is asked for at each click, since showing or hiding the day's label
    // may have changed the layout.
    const auto clickBar = [&](int index) {
        QTest::mouseClick(chart.viewport(), Qt::LeftButton, {}, chart.barCentre(index));
        QCoreApplication::processEvents();
    };
    ASSERT_EQ(grid->model()->rowCount(), 2);
    // Bar 26 is 29 - 3, the day of Ann's message; bar 19 below is 29 - 10, the day of Bob's.
    clickBar(26);
    EXPECT_EQ(chart.chosenDay(), today.addDays(-3));
    ASSERT_EQ(grid->model()->rowCount(), 1);
    EXPECT_EQ(cell(grid, 0, "User"), QStringLiteral("Ann Smith"));
    EXPECT_TRUE(dayFilter->isVisible());
    EXPECT_EQ(chart.days().size(), 30u);   // the chart keeps the whole range
    clickBar(26);
    EXPECT_EQ(grid->model()->rowCount(), 2);
    EXPECT_FALSE(dayFilter->isVisible());
    clickBar(19);
    EXPECT_EQ(grid->model()->rowCount(), 1);
    EXPECT_EQ(cell(grid, 0, "User"), QStringLiteral("Bob Jones"));
    grid->setFocus();
    QTest::keyClick(grid, Qt::Key_Escape);
    EXPECT_EQ(grid->model()->rowCount(), 2);
    EXPECT_FALSE(chart.chosenDay().has_value());

    // A filter that finds nothing says so over the empty list.
    auto* empty = find<QLabel>("sentEmpty");
    EXPECT_FALSE(empty->isVisible());
    // Esc has already cleared the chosen day, so the search alone empties the list, and clearing
    // it must bring the rows back and hide the notice.
    find<QLineEdit>("sentSearch")->setText(QStringLiteral("nobody at all"));
    EXPECT_EQ(grid->model()->rowCount(), 0);
    EXPECT_TRUE(empty->isVisible());
    find<QLineEdit>("sentSearch")->clear();
    EXPECT_FALSE(empty->isVisible());

    // Enter on a row opens the whole record.
    select(grid, {0});
    // The record of shown boxes grows through the whole test, so the check is that Enter adds
    // exactly one. Only then is the last entry known to be this one. Row 0 is Ann's because hers
    // is the newer message.
    const auto before = boxes.shown().size();
    QTest::keyClick(grid, Qt::Key_Return);
    ASSERT_EQ(boxes.shown().size(), before + 1);
    EXPECT_TRUE(boxes.shown().back().text.contains(QStringLiteral("User: Ann Smith")));
}

// One block inserts all the rows. Whole-number division gives rows 0 to 9 the time 12:00, the next
// ten 11:59, and so on to 11:16 for the last ten, all today. Queue ids rise from 1 to 450 as the
// times fall, so the order of insertion cannot pass for the order the list needs.
TEST_F(MessageTabs, SentReadsALongHistoryAPageAtATimeWithoutLosingRowsThatShareATime) {
    // 450 messages, ten to each minute: pages end in the middle of equal times.
    db->execute(QStringLiteral(
                    "EXECUTE BLOCK (N INTEGER = ?, T TIMESTAMP = ?) AS DECLARE I INTEGER = 0; BEGIN WHILE (I < N) DO "
                    "BEGIN INSERT INTO SMSHISTORY (QUEUEID, SMSNUMBER, SMSTEXT, PARTS, FINISHEDAT, STATUS) VALUES "
                    "(:I + 1, '0123', 'Text ' || :I, 1, DATEADD(-(:I / 10) MINUTE TO :T), 'sent'); I = I + 1; END END"),
                {std::int64_t(450), daysAgo(0, 12)});
    open();
    showTab("tbSent");
    auto& model = window->sentTab().model();
    // Only the first page is loaded on opening; the loop then fetches the others as a scrolling
    // view would, until the model says there are no more.
    EXPECT_EQ(model.rowCount(), SentModel::kPageRows);
    while (model.canFetchMore({})) model.fetchMore({});
    ASSERT_EQ(model.rowCount(), 450);
    std::set<std::int64_t> ids;
    for (int r = 0; r < model.rowCount(); ++r) {
        ids.insert(model.rowAt(r).queueId);
        if (r > 0) {
            const auto& a = model.rowAt(r - 1);
            const auto& b = model.rowAt(r);
            // Newest first, and within one minute the higher queue id first. The id makes the
            // order strict, so the next page has one exact place to start; going on from the time
            // alone would skip or repeat the rest of a minute cut by the page's end.
            EXPECT_TRUE(a.finishedAt > b.finishedAt || (a.finishedAt == b.finishedAt && a.queueId > b.queueId)) << r;
        }
    }
    // The ids are collected in a set, which drops repeats. As 450 rows give 450 different ids, no
    // row came twice and none of those seeded was left out.
    EXPECT_EQ(ids.size(), 450u);
    ASSERT_TRUE(chartCounted());
    EXPECT_EQ(window->sentTab().chart().days().back().unreported, 450);
}

TEST_F(MessageTabs, SentShowsTheWholeRecordAndExportsWhatTheFiltersFind) {
    // The text holds a tab and a line break on purpose. The record must show them unchanged, while
    // in the export they would split the row into extra columns and lines.
    seed.sent({daysAgo(1), QStringLiteral("delivery failed"), ann, morning, QStringLiteral("07700900123"),
               QStringLiteral("Hello\tAnn,\r\nsee you"), QStringLiteral("network gave up")});
    seed.sent({daysAgo(2), QStringLiteral("delivered"), bob, evening});
    open();
    showTab("tbSent");
    window->sentTab().showRecord(0);
    ASSERT_FALSE(boxes.shown().empty());
    const QString record = boxes.shown().back().text;
    for (const char* part : {"User: Ann Smith", "Number: 07700900123", "Schedule: Morning", "Status: delivery failed",
                             "Detail: network gave up", "Hello\tAnn,\r\nsee you"})
        EXPECT_TRUE(record.contains(QString::fromUtf8(part))) << part << "\n" << qPrintable(record);

    find<QComboBox>("cpSentStatus")->setCurrentText(QStringLiteral("delivery failed"));
    const QString path = folder.filePath(QStringLiteral("sent.txt"));
    // The answer to the file question must be ready before the click, because the export runs
    // inside click() and the file is read straight after it.
    files.setNextAnswer(path);
    find<QPushButton>("bnExportSent")->click();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    ASSERT_EQ(lines.size(), 3);   // the titles, the one row, and nothing after the last CR LF
    // Every field is followed by a tab, the last one too. The split removes only the LF, so each
    // line still ends in a tab and a CR.
    EXPECT_EQ(lines[0], QByteArray("Time\tUser\tNumber\tSchedule\tStatus\tDetail\tParts\tText\t\r"));
    // Each tab, CR and LF in the text becomes one space, so the CR LF after "Ann," shows as two
    // spaces and the message stays in one field on one line.
    EXPECT_TRUE(lines[1].endsWith("\tdelivery failed\tnetwork gave up\t1\tHello Ann,  see you\t\r")) << lines[1].data();
    EXPECT_EQ(boxes.shown().back().text, console::kSentExportDone + QFileInfo(path).absoluteFilePath());
}

TEST_F(MessageTabs, InboxShowsRepliesNewestFirstAndMarksThemRead) {
    // Seeded oldest first, so the newest-first list cannot simply be the order of insertion. The
    // second sender belongs to no user, and its number stands in the User column instead of a
    // name.
    seed.received(QStringLiteral("+447700900123"), QStringLiteral("Stop"), daysAgo(2), ann, QStringLiteral("opt-out"));
    seed.received(QStringLiteral("+447700900999"), QStringLiteral("Who is this?"), daysAgo(1));
    seed.received(QStringLiteral("+447700900456"), QStringLiteral("Thanks!"), daysAgo(0), bob);
    open();
    showTab("tbInbox");
    auto* grid = find<QTableView>("inboxGrid");
    EXPECT_EQ(columnValues(grid, "Text"), (QStringList{"Thanks!", "Who is this?", "Stop"}));
    EXPECT_EQ(columnValues(grid, "User"), (QStringList{"Bob Jones", "+447700900999", "Ann Smith"}));
    EXPECT_EQ(columnValues(grid, "Opt-out"), (QStringList{"", "", "opted out"}));
    EXPECT_TRUE(grid->model()->index(0, 0).data(Qt::FontRole).value<QFont>().bold());

    auto* markRead = find<QPushButton>("bnMarkRead");
    EXPECT_FALSE(markRead->isEnabled());
    // Leaves the middle row unread, so the count of 2 in the table below shows both that the
    // change was stored and that it touched the selected rows only.
    select(grid, {0, 2});
    ASSERT_TRUE(markRead->isEnabled());
    markRead->click();
    EXPECT_FALSE(markRead->isEnabled());
    EXPECT_FALSE(grid->model()->index(0, 0).data(Qt::FontRole).value<QFont>().bold());
    EXPECT_EQ(seed.count(QStringLiteral("SMSINBOX"), QStringLiteral("ISREAD = 1")), 2);

    struct Case {
        const char* text;
        QStringList found;
    };
    // Each search replaces the one before. "ann" is in none of the texts and so must be matched
    // with the sender's name, "900999" finds a sender without a user by part of the number, and an
    // empty search brings all three back.
    for (const Case& c : {Case{"ann", {"Stop"}}, Case{"900999", {"Who is this?"}}, Case{"", {"Thanks!", "Who is this?", "Stop"}}}) {
        find<QLineEdit>("inboxSearch")->setText(QString::fromUtf8(c.text));
        EXPECT_EQ(columnValues(grid, "Text"), c.found) << c.text;
    }
}

TEST_F(MessageTabs, InboxCountsTheUnreadOpensOnEnterMarksWhatWasOpenedAndFlagsIncompleteTexts) {
    seed.received(QStringLiteral("+447700900999"), QStringLiteral("Who is this?"), daysAgo(1));
    // The id is kept so that the note goes on this row alone. The text itself is stored unchanged;
    // the mark in front of it is added for display and the note becomes the tooltip.
    const auto partial = seed.received(QStringLiteral("+447700900456"), QStringLiteral("See you at"), daysAgo(0), bob);
    db->execute(QStringLiteral("UPDATE SMSINBOX SET NOTE = 'incomplete: part 2 of 2 never came' WHERE INBOXID = ?"),
                {partial});
    open();
    // Told before the tab is ever opened.
    EXPECT_EQ(captionOnce("tbInbox", "&Inbox (2)"), QStringLiteral("&Inbox (2)"));
    showTab("tbInbox");
    auto* grid = find<QTableView>("inboxGrid");
    EXPECT_EQ(columnValues(grid, "Text"), (QStringList{"[incomplete] See you at", "Who is this?"}));
    EXPECT_EQ(grid->model()->index(0, InboxModel::Text).data(Qt::ToolTipRole).toString(),
              QStringLiteral("incomplete: part 2 of 2 never came"));

    // Row 1 is the older message. Opening it must mark it read in the table, take the bold off its
    // row and lower the number on the tab, with no use of the button.
    select(grid, {1});
    grid->setFocus();
    QTest::keyClick(grid, Qt::Key_Return);
    ASSERT_FALSE(boxes.shown().empty());
    EXPECT_TRUE(boxes.shown().back().text.contains(QStringLiteral("Who is this?")));
    EXPECT_EQ(seed.count(QStringLiteral("SMSINBOX"), QStringLiteral("ISREAD = 1")), 1);
    EXPECT_FALSE(grid->model()->index(1, 0).data(Qt::FontRole).value<QFont>().bold());
    EXPECT_EQ(captionOnce("tbInbox", "&Inbox (1)"), QStringLiteral("&Inbox (1)"));
    // Opens the last unread message directly. With none left the caption drops the number
    // altogether and does not show a nought.
    window->inboxTab().showMessage(0);
    EXPECT_EQ(captionOnce("tbInbox", "&Inbox"), QStringLiteral("&Inbox"));

    find<QLineEdit>("inboxSearch")->setText(QStringLiteral("nobody at all"));
    // isVisibleTo asks whether the label would be seen if the grid were, so the answer does not
    // depend on the window being on the screen.
    EXPECT_TRUE(find<QLabel>("inboxEmpty")->isVisibleTo(grid));
}

TEST_F(MessageTabs, NamesReadFamilyFirstInChineseJapaneseAndKoreanAndAreFoundWhole) {
    struct Case {
        QString first, last, shown, search;
    };
    // The Chinese, Japanese and Korean names are shown family name first with no space; the others
    // are given name, space, family name. Each search is the whole name as shown, and the first is
    // in small letters to check that case is ignored for accented letters too.
    const std::vector<Case> cases = {
        {QStringLiteral("José"), QStringLiteral("Muñoz"), QStringLiteral("José Muñoz"), QStringLiteral("josé muñoz")},
        {QStringLiteral("Ольга"), QStringLiteral("Иванова"), QStringLiteral("Ольга Иванова"), QStringLiteral("Ольга Иванова")},
        {QStringLiteral("小明"), QStringLiteral("王"), QStringLiteral("王小明"), QStringLiteral("王小明")},
        {QStringLiteral("花子"), QStringLiteral("山田"), QStringLiteral("山田花子"), QStringLiteral("山田花子")},
        {QStringLiteral("민준"), QStringLiteral("김"), QStringLiteral("김민준"), QStringLiteral("김민준")},
    };
    int n = 0;
    for (const Case& c : cases) {
        // The counter is padded to two digits, giving +447700900100 for the first person and
        // +447700900104 for the fifth, so no two share a number. The hour moves with it, which
        // keeps the times apart as well.
        const QString number = QStringLiteral("+4477009001%1").arg(n, 2, 10, QLatin1Char('0'));
        const auto id = seed.user(c.first, c.last, {}, number);
        seed.sent({daysAgo(1, 8 + n), QStringLiteral("delivered"), id, morning, number});
        seed.received(number, QStringLiteral("Thanks"), daysAgo(1, 8 + n), id);
        ++n;
    }
    open();
    for (const auto& [tab, gridName, searchName] :
         {std::tuple{"tbSent", "sentGrid", "sentSearch"}, std::tuple{"tbInbox", "inboxGrid", "inboxSearch"}}) {
        showTab(tab);
        auto* grid = find<QTableView>(gridName);
        for (const Case& c : cases) {
            find<QLineEdit>(searchName)->setText(c.search);
            // Messages of all five people are in the list, so exactly one row means the whole name
            // was matched and not just a part that others share.
            ASSERT_EQ(grid->model()->rowCount(), 1) << tab << " " << qPrintable(c.search);
            EXPECT_EQ(cell(grid, 0, "User"), c.shown) << tab;
        }
    }
}

TEST_F(MessageTabs, TheUsersListMarksOptedOutNumbersWrittenEitherWay) {
    seed.optOut(QStringLiteral("+447700900123"), daysAgo(3));   // Ann's number, as the network gives it
    seed.optOut(QStringLiteral("+15550100"), daysAgo(1));       // nobody's
    open();
    auto* users = find<QTableView>("userGrid");
    const int number = titles(users).indexOf(QStringLiteral("Number"));
    EXPECT_EQ(titles(users).at(number + 1), QStringLiteral("Opted out"));
    // Ann is stored as 07700900123 but opted out as +447700900123, so her date appears only if the
    // two forms are compared as one. Bob's cell stays empty, and the number that is nobody's adds
    // no row.
    EXPECT_EQ(columnValues(users, "Opted out"), (QStringList{shortDate(daysAgo(3).date()), ""}));
}

// A number finds the person however it is written, in the Sent, Inbox and Users tabs
// alike; a sender no user has is found by the forms of its own number.
TEST_F(MessageTabs, ANumberFindsThePhoneHoweverWrittenInEveryTab) {
    const auto dima = seed.user(QStringLiteral("Дмитрий"), QStringLiteral("Иванов"), {}, QStringLiteral("+447700900777"));
    const auto fang = seed.user(QStringLiteral("芳"), QStringLiteral("王"), {}, QStringLiteral("+447700900778"));
    seed.sent({daysAgo(1), QStringLiteral("delivered"), dima, morning, QStringLiteral("+447700900777"), QStringLiteral("Привет")});
    seed.sent({daysAgo(2), QStringLiteral("delivered"), fang, morning, QStringLiteral("+447700900778"), QStringLiteral("你好")});
    // Sent to Dima's number but linked to no user, so it can be found only by the number on the
    // message itself. Being the oldest, it comes after the linked one in the expected lists.
    seed.sent({daysAgo(3), QStringLiteral("failed"), {}, morning, QStringLiteral("+447700900777"), QStringLiteral("Olá")});
    seed.received(QStringLiteral("+447700900777"), QStringLiteral("Спасибо"), daysAgo(1), dima);
    seed.received(QStringLiteral("+447700900888"), QStringLiteral("Qui êtes-vous ?"), daysAgo(1));
    open();
    auto* sent = find<QTableView>("sentGrid");
    auto* inbox = find<QTableView>("inboxGrid");
    auto* users = find<QTableView>("userGrid");
    // The Users tab searches the column chosen here, so it must be set to Number before any number
    // is typed.
    find<QComboBox>("searchCol")->setCurrentText(QStringLiteral("Number"));
    struct Case {
        const char* typed;
        QStringList sentTexts, inboxTexts, userNames;
    } cases[] = {
        {"0044 7700 900777", {"Привет", "Olá"}, {"Спасибо"}, {"Дмитрий"}},
        {"+44 (7700) 900-777", {"Привет", "Olá"}, {"Спасибо"}, {"Дмитрий"}},
        {"07700 900777", {"Привет", "Olá"}, {"Спасибо"}, {"Дмитрий"}},
        {"447700900777", {"Привет", "Olá"}, {"Спасибо"}, {"Дмитрий"}},
        {"+447700900778", {"你好"}, {}, {"芳"}},
        {"0044-7700-900888", {}, {"Qui êtes-vous ?"}, {}},
        {"07700 900888", {}, {"Qui êtes-vous ?"}, {}},
        {"+447700900999", {}, {}, {}},
    };
    // The same typed text goes into all three tabs. The first four forms name one phone and must
    // give the same results; the number ending 888 is known only as a sender, so just the Inbox
    // finds it; the last differs from the others in its final digits and must find nothing.
    for (const Case& c : cases) {
        const QString typed = QString::fromUtf8(c.typed);
        showTab("tbSent");
        find<QLineEdit>("sentSearch")->setText(typed);
        EXPECT_EQ(columnValues(sent, "Text"), c.sentTexts) << c.typed;
        showTab("tbInbox");
        find<QLineEdit>("inboxSearch")->setText(typed);
        EXPECT_EQ(columnValues(inbox, "Text"), c.inboxTexts) << c.typed;
        showTab("tbUser");
        find<QLineEdit>("searchValue")->setText(typed);
        EXPECT_EQ(columnValues(users, "First Name"), c.userNames) << c.typed;
    }
}

} // namespace
} // namespace halvex::testing
