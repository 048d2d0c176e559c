// The Upcoming tab driven offscreen over a real database: the minutes of the span
// with their counts, a row expanded into each person's text, the span changed, and
// the queue left alone.
#include "console/upcoming_model.h"
#include "console/upcoming_tab.h"
#include "engine_rules/dry_run.h"
#include "tests/console/window_fixture.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTest>
#include <QTreeView>

#include <QWheelEvent>

#include <gtest/gtest.h>

#include <functional>

namespace halvex::testing {
namespace {

using console::UpcomingModel;

class UpcomingTabTest : public MainWindowTest {
protected:
    void SetUp() override {
        ann = seed.user(QStringLiteral("Ann"), QStringLiteral("Smith"), {}, QStringLiteral("07700900123"));
        zan = seed.user(QStringLiteral("Żaneta"), QStringLiteral("Nowak"), {}, QStringLiteral("07700900456"));
        out = seed.user(QStringLiteral("Olaf"), QStringLiteral("Out"), {}, QStringLiteral("07700900789"));
        staff = seed.group(QStringLiteral("Staff"));
        for (auto u : {ann, zan, out}) seed.member(staff, u);
        seed.optOut(QStringLiteral("07700900789"), QDateTime(QDate(2026, 1, 1), QTime(8, 0)));
        seed.groupSchedule(QStringLiteral("Teatime"), staff, 16, 0);   // the clock says 20 March, 15:00
    }

    QString cellText(int row, int column, const QModelIndex& parent = {}) {
        return tree->model()->index(row, column, parent).data().toString();
    }

    QTreeView* showTab() {
        open();
        auto* tabs = find<QTabWidget>("PageControl1");
        tabs->setCurrentWidget(find<QWidget>("tbUpcoming"));
        tree = find<QTreeView>("upcomingGrid");
        settled();
        return tree;
    }

    // The run works on a thread of its own; its figures come through the event loop.
    void settled() {
        EXPECT_TRUE(QTest::qWaitFor([this] { return !window->upcomingTab().busy(); }, 60'000));
    }
    void refresh() {
        QTest::mouseClick(find<QPushButton>("bnRefreshUpcoming"), Qt::LeftButton);
        settled();
    }

    std::int64_t ann = 0, zan = 0, out = 0, staff = 0;
    QTreeView* tree = nullptr;
};

TEST_F(UpcomingTabTest, ShowsEachDueMinuteOfTheWeekAndExpandsIntoEachPersonsText) {
    showTab();
    auto& model = window->upcomingTab().model();
    ASSERT_EQ(model.rowCount(), 7);   // 16:00 on 20 to 26 March
    EXPECT_TRUE(cellText(0, UpcomingModel::Time).endsWith(QStringLiteral("16:00")));
    EXPECT_EQ(model.entry(0).minute, QDateTime(QDate(2026, 3, 20), QTime(16, 0)));
    EXPECT_EQ(model.entry(6).minute, QDateTime(QDate(2026, 3, 26), QTime(16, 0)));
    EXPECT_EQ(cellText(0, UpcomingModel::Schedule), QStringLiteral("Teatime"));
    EXPECT_EQ(cellText(0, UpcomingModel::Target), QStringLiteral("Group Staff"));
    EXPECT_EQ(cellText(0, UpcomingModel::People), QStringLiteral("2"));
    EXPECT_EQ(cellText(0, UpcomingModel::OptedOut), QStringLiteral("1"));
    EXPECT_EQ(cellText(0, UpcomingModel::Parts), QStringLiteral("2"));
    EXPECT_EQ(cellText(0, UpcomingModel::Unicode), QStringLiteral("1"));
    EXPECT_EQ(cellText(0, UpcomingModel::QueueDone), QStringLiteral("1 s"));   // 2 messages at 120 a minute
    EXPECT_EQ(find<QLabel>("upcomingSummary")->text(),
              QStringLiteral("14 messages, 14 SMS, 7 need Unicode; the modem sends 120 a minute (no history yet)"));

    const QModelIndex first = tree->model()->index(0, 0);
    tree->expand(first);
    // Olaf is on the opt-out list: shown and marked, with nothing composed for him.
    ASSERT_EQ(tree->model()->rowCount(first), 3);
    EXPECT_EQ(cellText(2, UpcomingModel::Time, first), QStringLiteral("Olaf Out"));
    EXPECT_EQ(cellText(2, UpcomingModel::OptedOut, first), QStringLiteral("opted out"));
    EXPECT_EQ(cellText(2, UpcomingModel::Text, first), QStringLiteral("(opted out: nothing is sent)"));
    EXPECT_EQ(cellText(2, UpcomingModel::Parts, first), QString());
    EXPECT_EQ(cellText(0, UpcomingModel::Time, first), QStringLiteral("Ann Smith"));
    EXPECT_EQ(cellText(0, UpcomingModel::Schedule, first), QStringLiteral("07700900123"));
    EXPECT_EQ(cellText(0, UpcomingModel::Text, first), QStringLiteral("Hello Ann"));
    EXPECT_EQ(cellText(0, UpcomingModel::Parts, first), QStringLiteral("1"));
    EXPECT_EQ(cellText(0, UpcomingModel::Unicode, first), QStringLiteral("text"));
    EXPECT_EQ(cellText(1, UpcomingModel::Text, first), QStringLiteral("Hello Żaneta"));
    // The character that made it Unicode is named.
    EXPECT_EQ(cellText(1, UpcomingModel::Unicode, first), QStringLiteral("UCS-2 for Ż"));
    EXPECT_EQ(seed.count(QStringLiteral("SMSQUEUE")), 0);
}

TEST_F(UpcomingTabTest, TheSpanRunsFromTheNextMinuteToTheEndOfTheLastDay) {
    showTab();
    auto* days = find<QSpinBox>("upcomingDays");
    EXPECT_EQ(days->value(), 7);
    EXPECT_EQ(days->maximum(), 90);
    days->setValue(1);   // the rest of today
    refresh();
    ASSERT_EQ(window->upcomingTab().model().rowCount(), 1);
    days->setValue(90);
    refresh();
    EXPECT_EQ(window->upcomingTab().model().rowCount(), 90);

    // The minute on the clock is left to the engine.
    clock.set(QDateTime(QDate(2026, 3, 20), QTime(16, 0, 20)));
    days->setValue(1);
    refresh();
    EXPECT_EQ(window->upcomingTab().model().rowCount(), 0);
}

// However the days change, the figures for the old span go at once and the new ones
// follow without Refresh; a burst of changes ends in one run, for the last value.
TEST_F(UpcomingTabTest, AChangeOfTheDaysWorksTheSpanOutAgainOnItsOwn) {
    showTab();
    auto& tab = window->upcomingTab();
    auto* days = find<QSpinBox>("upcomingDays");
    auto* summary = find<QLabel>("upcomingSummary");
    days->setFocus();
    struct Case {
        const char* how;
        std::function<void()> change;
        int rows;
    } cases[] = {
        {"arrows", [&] { QTest::keyClick(days, Qt::Key_Down); QTest::keyClick(days, Qt::Key_Down); }, 5},
        {"typing",
         [&] {
             days->selectAll();
             QTest::keyClicks(days, QStringLiteral("12"));
         },
         12},
        {"wheel",
         [&] {
             const QPointF at(days->width() / 2.0, days->height() / 2.0);
             QWheelEvent wheel(at, days->mapToGlobal(at), {}, QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                               Qt::NoScrollPhase, false);
             QApplication::sendEvent(days, &wheel);
         },
         13},
    };
    for (const Case& c : cases) {
        c.change();
        EXPECT_EQ(tab.model().rowCount(), 0) << c.how;
        EXPECT_TRUE(tab.busy()) << c.how;
        EXPECT_FALSE(find<QWidget>("upcomingBusy")->isHidden()) << c.how;
        settled();
        EXPECT_EQ(tab.model().rowCount(), c.rows) << c.how;
        EXPECT_TRUE(summary->text().startsWith(QStringLiteral("%1 messages").arg(2 * c.rows))) << c.how;
        EXPECT_TRUE(find<QWidget>("upcomingBusy")->isHidden()) << c.how;
    }
}

// The people read for one run serve the next while nothing changed them; a change
// written by another attachment meanwhile shows in the next run's figures.
TEST_F(UpcomingTabTest, PeopleAreReadAgainOnlyWhenTheDatabaseChangedThem) {
    showTab();
    auto& tab = window->upcomingTab();
    auto* days = find<QSpinBox>("upcomingDays");
    EXPECT_EQ(tab.people().freshReads(), 1);
    auto other = database.connect();
    struct Case {
        const char* what;
        std::function<void()> change;
        const char* figures;   // people, opted out, Unicode on each day
        bool reread;
    } cases[] = {
        {"nothing", [] {}, "2 1 1", false},
        {"a user renamed",
         [&] { other->execute(QStringLiteral("UPDATE USER_TBL SET FIRSTNAME = 'Ąnn' WHERE USERID = ?"), {ann}); },
         "2 1 2", true},
        {"a member added",
         [&] {
             other->execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) SELECT ?, USERID FROM USER_TBL "
                                           "WHERE FIRSTNAME = 'Bea'"),
                            {staff});
         },
         "3 1 2", true},
        {"an opt-out added",
         [&] {
             other->execute(QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT) VALUES ('07700900456', "
                                           "'2026-01-01 08:00:00')"));
         },
         "2 2 1", true},
        {"nothing again", [] {}, "2 2 1", false},
    };
    // Not a member yet: only its membership is the change.
    seed.user(QStringLiteral("Bea"), QStringLiteral("Bell"), {}, QStringLiteral("07700900999"));
    days->setFocus();
    QTest::keyClick(days, Qt::Key_Down);   // her arrival is a change of its own, read here
    settled();
    for (const Case& c : cases) {
        c.change();
        const int before = tab.people().freshReads();
        QTest::keyClick(days, days->value() == 6 ? Qt::Key_Up : Qt::Key_Down);
        settled();
        EXPECT_EQ(tab.people().freshReads() - before, c.reread ? 1 : 0) << c.what;
        ASSERT_EQ(tab.model().rowCount(), days->value()) << c.what;
        for (int row = 0; row < tab.model().rowCount(); ++row)
            EXPECT_EQ(QStringList({cellText(row, UpcomingModel::People), cellText(row, UpcomingModel::OptedOut),
                                   cellText(row, UpcomingModel::Unicode)})
                          .join(u' '),
                      QString::fromLatin1(c.figures))
                << c.what << " on row " << row;
    }
}

// Cancel stops the run: its figures never show, and Refresh works them out again.
TEST_F(UpcomingTabTest, CancelStopsTheRunAndShowsNothingOfIt) {
    showTab();
    auto& tab = window->upcomingTab();
    {
        const QSignalBlocker quiet(find<QSpinBox>("upcomingDays"));
        find<QSpinBox>("upcomingDays")->setValue(90);
    }
    QTest::mouseClick(find<QPushButton>("bnRefreshUpcoming"), Qt::LeftButton);
    ASSERT_TRUE(tab.busy());
    QTest::mouseClick(find<QPushButton>("bnCancelUpcoming"), Qt::LeftButton);
    EXPECT_FALSE(tab.busy());
    EXPECT_TRUE(find<QWidget>("upcomingBusy")->isHidden());
    EXPECT_EQ(find<QLabel>("upcomingSummary")->text(), QStringLiteral("Cancelled; Refresh works the days out again."));
    // Whatever the stopped run found in the meantime stays unshown.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !tab.runsLeft(); }, 60'000));
    EXPECT_EQ(tab.model().rowCount(), 0);

    refresh();
    EXPECT_EQ(tab.model().rowCount(), 90);
}

TEST(UpcomingQueueTime, ReadsInSecondsMinutesOrHours) {
    struct Case {
        int messages;
        double rate;
        const char* shown;
    } cases[] = {{0, 120, "0 s"}, {1, 120, "1 s"}, {120, 120, "1 min 00 s"}, {250, 120, "2 min 05 s"},
                 {10'000, 120, "1 h 23 min"}, {7, 3.5, "2 min 00 s"}};
    for (const Case& c : cases)
        EXPECT_EQ(UpcomingModel::queueTime(c.messages, c.rate), QString::fromLatin1(c.shown)) << c.messages;
}

} // namespace
} // namespace halvex::testing
