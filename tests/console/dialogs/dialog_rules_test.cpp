/*
 * Checks the dialogs' rules through plain function and value calls, with no window, database or
 * clock behind them. Literal inputs go in, and an optional result, a list index, a refusal or a
 * set of differences comes back to be compared. The rules cover placeholders in messages, stored
 * titles, event names, and changes to memberships, dates and schedules. DatePicks is the one that
 * keeps state between calls: reset gives it the stored dates, pick lays choices over them, and
 * changes reports what differs.
 */
#include "console/dialogs/dialog_rules.h"

#include <gtest/gtest.h>

using namespace halvex::console::dialogs;

namespace {

struct InsertCase {
    const char* name;
    QString text;
    int start;
    // 0 stands for a bare caret. Above 0, that many characters from start on are replaced, as in
    // OverWord, where 6 and 3 cover "you".
    int length;
    QString expected;
    int caret;
};

class PlaceholderInsertion : public ::testing::TestWithParam<InsertCase> {};

TEST_P(PlaceholderInsertion, GoesAtTheCaretOrOverTheSelection)
{
    const auto& c = GetParam();
    auto result = insertPlaceholder(c.text, c.start, c.length, QStringLiteral("{FN}"));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->text, c.expected);
    EXPECT_EQ(result->caret, c.caret);
}

// CaretBeyondText starts at 9 in a text of 2 characters, so the insertion is pulled back to 2 and
// the caret ends at 2 + 4 = 6.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlaceholderInsertion,
    ::testing::Values(InsertCase{"AtEnd", "Hello ", 6, 0, "Hello {FN}", 10},
                      InsertCase{"AtStart", "Hello", 0, 0, "{FN}Hello", 4},
                      InsertCase{"OverWord", "Hello you there", 6, 3, "Hello {FN} there", 10},
                      InsertCase{"IntoEmpty", "", 0, 0, "{FN}", 4},
                      InsertCase{"CaretBeyondText", "ab", 9, 0, "ab{FN}", 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PlaceholderInsertion, ThatWouldMakeTheMessageTooLongIsRefused)
{
    // With the 4 characters of {FN} this makes 257, which is refused. Replacing 2 characters gives
    // 253 - 2 + 4 = 255, which is accepted.
    const QString text(253, QLatin1Char('x'));
    EXPECT_FALSE(insertPlaceholder(text, 253, 0, QStringLiteral("{FN}")));
    // Over a selection the result is shorter and fits.
    auto replaced = insertPlaceholder(text, 0, 2, QStringLiteral("{FN}"));
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->text.size(), 255);
}

TEST(Titles, StoredCutTitleShowsItsChoiceAndIsKeptUnchanged)
{
    // Choices count from 0, and -1 means the list has no such title. "Mrs" and "Mr" lack the full
    // stop and still find their entries.
    EXPECT_EQ(titleChoiceFor(QStringLiteral("Mrs")), 2);
    EXPECT_EQ(titleChoiceFor(QStringLiteral("Mr.")), 0);
    EXPECT_EQ(titleChoiceFor(QStringLiteral("Sir")), -1);
    EXPECT_EQ(titleChoiceFor(QStringLiteral("Mr")), 0);
    EXPECT_EQ(titleChoiceFor(QString()), -1);
    // The stored spelling is kept while its own choice is selected; another choice replaces it, as
    // 3 does with "Dr.".
    EXPECT_EQ(titleToStore(2, QStringLiteral("Mrs")), QStringLiteral("Mrs"));
    EXPECT_EQ(titleToStore(3, QStringLiteral("Mrs")), QStringLiteral("Dr."));
    EXPECT_EQ(titleToStore(2, QString()), QStringLiteral("Mrs"));
    // A title the list does not offer stays as it is when nothing is chosen.
    EXPECT_EQ(titleToStore(-1, QStringLiteral("Sir")), QStringLiteral("Sir"));
}

TEST(EventNames, ClashesWithEventsOrUserColumnsAreRefused)
{
    const QStringList others{QStringLiteral("Birthday")};
    EXPECT_FALSE(checkEventName(QStringLiteral("Renewal"), others));
    // Neither case nor surrounding spaces make a name different, and a blank name is refused too.
    for (const char* refused : {"birthday", " Birthday ", "First Name", "number", "Group", "Remarks 2", "", "  "})
        EXPECT_TRUE(checkEventName(QString::fromLatin1(refused), others)) << refused;
}

TEST(Membership, DifferenceAddsNewTicksAndRemovesUntickedMembers)
{
    const std::vector<MembershipEntry> entries{
        {1, false, true},   // ticked: added
        {2, true, false},   // unticked member: removed
        {3, true, true},    // stays
        {4, false, false},  // stays out
        {5, true, false},
    };
    const auto change = membershipChange(entries);
    EXPECT_EQ(change.add, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(change.remove, (std::vector<std::int64_t>{2, 5}));
    // Ticks that equal the membership leave both lists empty, so there is nothing to write.
    EXPECT_TRUE(membershipChange({{1, true, true}, {2, false, false}}).empty());
}

TEST(DatePicks, OnlyDatesThatDifferFromTheStoredOnesAreWritten)
{
    DatePicks picks;
    // An invalid QDate() stands for an event without a stored date.
    picks.reset({{1, QDate(2000, 1, 1)}, {2, QDate()}, {3, QDate(2010, 5, 5)}});
    picks.pick(1, QDate(2000, 1, 1));  // the same date again
    picks.pick(2, QDate(2001, 2, 2));
    picks.pick(2, QDate(2002, 3, 3));  // picked twice: the last one counts
    picks.pick(3, QDate(2011, 6, 6));
    const auto changes = picks.changes();
    EXPECT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes.at(2), QDate(2002, 3, 3));
    EXPECT_EQ(changes.at(3), QDate(2011, 6, 6));
    EXPECT_EQ(picks.shown(1), QDate(2000, 1, 1));
    EXPECT_FALSE(picks.shown(4).isValid());
}

TEST(DatePicks, AClearedDateIsWrittenAsNoneOnlyWhereOneWasStored)
{
    DatePicks picks;
    picks.reset({{1, QDate(2000, 1, 1)}, {2, QDate()}});
    picks.pick(1, QDate());
    picks.pick(2, QDate());   // nothing there to clear
    picks.pick(3, QDate());
    const auto changes = picks.changes();
    // Clearing 1 differs from its stored date and is reported as an invalid date. 2 and 3 had
    // none, so clearing them is no change.
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes.at(1).isValid());
    EXPECT_FALSE(picks.shown(1).isValid());
}

TEST(Schedules, WhatIsMissingIsNamedInOrder)
{
    // Complete as it stands: the target is a group and its id is given, so the last value may stay
    // empty.
    ScheduleInput good{QStringLiteral("Morning"), 8, 30, true, 4, std::nullopt};
    EXPECT_FALSE(checkSchedule(good));
    struct Case {
        void (*spoil)(ScheduleInput&);
        ScheduleField field;
    };
    const Case cases[] = {
        {[](ScheduleInput& s) { s.name = QStringLiteral("  "); }, ScheduleField::Name},
        {[](ScheduleInput& s) { s.hour.reset(); }, ScheduleField::Hour},
        {[](ScheduleInput& s) { s.minute.reset(); }, ScheduleField::Minute},
        {[](ScheduleInput& s) { s.groupId.reset(); }, ScheduleField::Group},
        {[](ScheduleInput& s) { s.targetIsGroup = false; }, ScheduleField::User},
    };
    for (const auto& c : cases) {
        // A fresh copy for each case keeps one spoiled field from hiding the next.
        ScheduleInput input = good;
        c.spoil(input);
        auto problem = checkSchedule(input);
        ASSERT_TRUE(problem);
        EXPECT_EQ(problem->field, c.field);
        EXPECT_FALSE(problem->message.isEmpty());
    }
}

}  // namespace
