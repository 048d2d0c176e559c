/*
 * Saves users, groups, events, memberships and schedules through the dialogs' stores into a real
 * database, then reads them back through the stores or with plain SQL. A save with no key inserts
 * and returns the new key; a save with a key updates that row. Groups and events are saved first,
 * because a user's memberships and dates refer to their keys. Input a store will not take comes
 * back as SaveRefused, while an error raised by the database itself comes back as DbError.
 */
#include "console/dialogs/stores.h"
#include "tests/support/database_fixture.h"

#include "common/db/database.h"

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::console::dialogs;

namespace {

class StoresTest : public halvex::testing::DatabaseTest {
protected:
    // The returned key is what the tests hand on to users, schedules and memberships.
    std::int64_t addGroup(const QString& name) { return GroupStore(*db).save(std::nullopt, name); }
    std::int64_t addEvent(const QString& name) { return EventStore(*db).save(std::nullopt, {name, 70}); }
    // The number is typed with a space and a hyphen on purpose: "0123 456-789" has to come back as
    // "0123456789".
    UserRecord person(const QString& first = QStringLiteral("Ann"))
    {
        return {QStringLiteral("Mrs"), first, QStringLiteral("Lee"), QString(), QStringLiteral("0123 456-789"), {}, {}, {}};
    }
    // front() needs a row, which a bare COUNT(*) gives even on an empty table. Do not use it for a
    // query that may return nothing.
    int count(const QString& sql) { return db->query(sql).front().toInt(0); }
};

TEST_F(StoresTest, NewUserWithGroupsAndDatesGetsTheKeyFromItsInsert)
{
    const auto g1 = addGroup(QStringLiteral("Staff"));
    const auto g2 = addGroup(QStringLiteral("Friends"));
    const auto e1 = addEvent(QStringLiteral("Birthday"));
    const auto e2 = addEvent(QStringLiteral("Renewal"));
    UserStore store(*db);
    // An earlier user, in Friends only, so that a wrong key would show up as the wrong name or the
    // wrong number of groups.
    const auto first = store.save(std::nullopt, person(), {g2}, {});
    // The first event is left out of the dates, to see what a missing one loads as.
    const auto id = store.save(std::nullopt, person(QStringLiteral("Bob")), {g1, g2}, {{e2, QDate(2020, 2, 29)}});
    EXPECT_GT(id, first);
    std::vector<std::int64_t> groups;
    auto loaded = store.load(id, &groups);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->firstName, QStringLiteral("Bob"));
    EXPECT_EQ(loaded->smsNumber, QStringLiteral("0123456789"));
    EXPECT_EQ(groups.size(), 2u);
    const auto dates = store.dates(id);
    ASSERT_EQ(dates.size(), 2u);  // one row per event, with or without a date
    // The rows come in the order the events were added. The event without a date still has its
    // row, holding an invalid QDate.
    EXPECT_EQ(dates[0].eventId, e1);
    EXPECT_FALSE(dates[0].date.isValid());
    EXPECT_EQ(dates[1].date, QDate(2020, 2, 29));
    // With no user yet there is still a row for both events.
    EXPECT_EQ(store.dates(std::nullopt).size(), 2u);
}

TEST_F(StoresTest, EditingReplacesGroupsAndWritesOnlyChangedDates)
{
    const auto g1 = addGroup(QStringLiteral("Staff"));
    const auto g2 = addGroup(QStringLiteral("Friends"));
    const auto e1 = addEvent(QStringLiteral("Birthday"));
    const auto e2 = addEvent(QStringLiteral("Renewal"));
    UserStore store(*db);
    const auto id = store.save(std::nullopt, person(), {g1}, {{e1, QDate(2000, 1, 1)}, {e2, QDate(2001, 1, 1)}});
    // Bob shares Ann's group and her first event, so an edit of Ann that forgot to limit itself to
    // her key would damage his rows.
    const auto other = store.save(std::nullopt, person(QStringLiteral("Bob")), {g1}, {{e1, QDate(1999, 9, 9)}});
    // Groups and dates are treated differently: the group list replaces the old one whole, while
    // an event missing from the dates keeps the value it had.
    store.save(id, person(), {g2}, {{e1, QDate(2002, 2, 2)}});
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM GROUPMEMBERS WHERE USERID=%1 AND GROUPID=%2").arg(id).arg(g2)), 1);
    // One membership in all, and the line above found it in the second group, so the first group's
    // row is gone.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM GROUPMEMBERS WHERE USERID=%1").arg(id)), 1);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM GROUPMEMBERS WHERE USERID=%1").arg(other)), 1);
    const auto dates = store.dates(id);
    EXPECT_EQ(dates[0].date, QDate(2002, 2, 2));
    EXPECT_EQ(dates[1].date, QDate(2001, 1, 1));
    EXPECT_EQ(store.dates(other)[0].date, QDate(1999, 9, 9));
}

TEST_F(StoresTest, AFailedUserSaveWritesNothing)
{
    const auto g = addGroup(QStringLiteral("Staff"));
    const auto e = addEvent(QStringLiteral("Birthday"));
    // The exception has to exist before the trigger that names it can be created.
    db->execute(QStringLiteral("CREATE EXCEPTION NO_DATES 'dates are refused'"));
    db->execute(QStringLiteral("CREATE TRIGGER REFUSE_DATES FOR USERDATEVALUE BEFORE INSERT AS BEGIN "
                               "EXCEPTION NO_DATES; END"));
    UserStore store(*db);
    try {
        store.save(std::nullopt, person(), {g}, {{e, QDate(2000, 1, 1)}});
        // FAIL() returns from the test without throwing, so the handler below sees only what the
        // save threw.
        FAIL() << "the save went through";
    } catch (const db::DbError& error) {
        EXPECT_TRUE(error.text().contains(QStringLiteral("dates are refused")));
    }
    // The dates were refused, so the user and membership rows of the same save must be undone with
    // them.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")), 0);
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM GROUPMEMBERS")), 0);
}

TEST_F(StoresTest, RequiredFieldsAndBadNumbersAreNamed)
{
    struct Case {
        // A plain function pointer is enough, as the lambdas below capture nothing.
        void (*spoil)(UserRecord&);
        const char* field;
    };
    // Blanks alone count as empty, and a number is refused when missing, when it has letters in
    // it, or at 21 digits.
    const Case cases[] = {
        {[](UserRecord& u) { u.firstName = QStringLiteral("  "); }, "cpFirstName"},
        {[](UserRecord& u) { u.lastName.clear(); }, "cpLastName"},
        {[](UserRecord& u) { u.smsNumber.clear(); }, "cpNumber"},
        {[](UserRecord& u) { u.smsNumber = QStringLiteral("12ab"); }, "cpNumber"},
        {[](UserRecord& u) { u.smsNumber = QStringLiteral("123456789012345678901"); }, "cpNumber"},
    };
    for (const auto& c : cases) {
        // A fresh valid record for each case, so that only the spoilt field can be the reason for
        // the refusal.
        UserRecord u = person();
        c.spoil(u);
        try {
            UserStore(*db).save(std::nullopt, u, {}, {});
            // ADD_FAILURE lets the remaining cases run, where FAIL would end the test at the
            // first.
            ADD_FAILURE() << c.field;
        } catch (const SaveRefused& e) {
            EXPECT_EQ(e.field(), QString::fromLatin1(c.field));
            EXPECT_FALSE(e.text().isEmpty());
        }
    }
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")), 0);
}

TEST_F(StoresTest, QuotesPercentSignsAndFullLengthsAreStoredAsTyped)
{
    // Quotes, a semicolon, a comment mark and percent signs would break a statement put together
    // from text or run through a formatter. The 40 and 255 characters must come back without being
    // cut.
    UserRecord u{QStringLiteral("Dr"), QString(40, QLatin1Char('a')), QStringLiteral("O'Brien; DROP TABLE x --"),
                 QStringLiteral("100% \"best\""), QStringLiteral("+44123"), QString(255, QLatin1Char('r')),
                 QStringLiteral("%s %d"), QStringLiteral("'")};
    UserStore store(*db);
    const auto id = store.save(std::nullopt, u, {}, {});
    auto loaded = store.load(id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->firstName, u.firstName);
    EXPECT_EQ(loaded->lastName, u.lastName);
    EXPECT_EQ(loaded->company, u.company);
    EXPECT_EQ(loaded->remarks1, u.remarks1);
    EXPECT_EQ(loaded->remarks2, u.remarks2);
    EXPECT_EQ(loaded->remarks3, u.remarks3);
    const auto g = GroupStore(*db).save(std::nullopt, QStringLiteral("50% 'off'"));
    EXPECT_EQ(GroupStore(*db).name(g), QStringLiteral("50% 'off'"));
}

TEST_F(StoresTest, SavingARecordAnotherConsoleDeletedSaysSo)
{
    const auto id = UserStore(*db).save(std::nullopt, person(), {}, {});
    const auto g = addGroup(QStringLiteral("Staff"));
    const auto e = addEvent(QStringLiteral("Birthday"));
    // The rows go behind the stores' backs, as if from another console, while the test still holds
    // their keys.
    db->execute(QStringLiteral("DELETE FROM USER_TBL"));
    db->execute(QStringLiteral("DELETE FROM GROUP_TBL"));
    db->execute(QStringLiteral("DELETE FROM DATEFIELDS"));
    // An update that finds no row has to be refused, not pass for a save.
    EXPECT_THROW(UserStore(*db).save(id, person(), {}, {}), SaveRefused);
    EXPECT_THROW(GroupStore(*db).save(g, QStringLiteral("x")), SaveRefused);
    EXPECT_THROW(EventStore(*db).save(e, {QStringLiteral("x"), std::nullopt}), SaveRefused);
    // Nor may the refused save have put the user back as a new row.
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")), 0);
}

TEST_F(StoresTest, MembershipListsEveryUserWithTheirGroupsAndAppliesTheDifference)
{
    const auto staff = addGroup(QStringLiteral("Staff"));
    const auto friends = addGroup(QStringLiteral("Friends"));
    UserStore users(*db);
    const auto ann = users.save(std::nullopt, person(), {staff, friends}, {});
    // Bob has no title and no group, which gives the leading space and the "(None)" in his text
    // below.
    const auto bob = users.save(std::nullopt, {QString(), "Bob", "Day", QString(), "0123456", {}, {}, {}}, {}, {});
    const auto cy = users.save(std::nullopt, person(QStringLiteral("Cy")), {staff}, {});
    MembershipStore store(*db);
    const auto m = store.load(staff);
    EXPECT_EQ(m.groupName, QStringLiteral("Staff"));
    ASSERT_EQ(m.entries.size(), 3u);
    EXPECT_EQ(m.entries[0].text, QStringLiteral("Mrs Ann Lee (Staff, Friends)"));
    EXPECT_TRUE(m.entries[0].wasMember);
    EXPECT_EQ(m.entries[1].text, QStringLiteral(" Bob Day (None)"));
    EXPECT_FALSE(m.entries[1].wasMember);

    // The flags are membership before and after: Ann leaves Staff, Bob joins, and Cy, the same in
    // both, needs no write.
    store.apply(staff, membershipChange({{ann, true, false}, {bob, false, true}, {cy, true, true}}));
    // The sort puts Staff before Friends and Bob before Cy, since keys rise in the order of the
    // inserts.
    const auto rows = db->query(QStringLiteral("SELECT GROUPID, USERID FROM GROUPMEMBERS ORDER BY GROUPID, USERID"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].toInt64(1), bob);  // staff: Bob (new), Cy (kept)
    EXPECT_EQ(rows[1].toInt64(1), cy);
    EXPECT_EQ(rows[2].toInt64(0), friends);  // Ann's other group is untouched
}

TEST_F(StoresTest, SchedulesKeepOneTargetAndComeBackAsSaved)
{
    const auto g = addGroup(QStringLiteral("Staff"));
    const auto u = UserStore(*db).save(std::nullopt, person(), {g}, {});
    ScheduleStore store(*db);
    ScheduleRecord s;
    s.name = QStringLiteral("Morning 'hello' 100%");
    s.startDate = QDate(2026, 1, 1);
    s.endDate = QDate(2036, 1, 1);
    s.recurrence = 10;
    s.hour = 8;
    s.minute = 5;
    s.message = QStringLiteral("Hi {FN}");
    s.groupId = g;
    const auto id = store.save(std::nullopt, s);
    auto loaded = store.load(id);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->name, s.name);
    EXPECT_EQ(loaded->hour, 8);
    EXPECT_EQ(loaded->groupId, g);
    EXPECT_FALSE(loaded->userId);
    // For a group the sample user is one of its members, and Ann is the only one here.
    EXPECT_EQ(store.sampleUser(*loaded)->firstName, QStringLiteral("Ann"));

    // Changing the target from group to user must also empty the stored group, or the schedule
    // would load with two.
    s.groupId.reset();
    s.userId = u;
    store.save(id, s);
    loaded = store.load(id);
    EXPECT_FALSE(loaded->groupId);
    EXPECT_EQ(loaded->userId, u);

    s.userId.reset();
    EXPECT_THROW(store.save(id, s), SaveRefused);  // no target
    // The target is put back first, so that the 256 characters are the only thing left to refuse.
    s.userId = u;
    s.message = QString(256, QLatin1Char('x'));
    EXPECT_THROW(store.save(id, s), SaveRefused);
}

TEST_F(StoresTest, EventNamesAreUniqueAndNewKeysComeFromTheInsert)
{
    EventStore store(*db);
    const auto birthday = store.save(std::nullopt, {QStringLiteral("Birthday"), std::nullopt});
    const auto renewal = store.save(std::nullopt, {QStringLiteral("Renewal"), 30});
    EXPECT_GT(renewal, birthday);
    // An event saved without a type loads without one; no default takes its place.
    EXPECT_FALSE(store.load(birthday)->type);
    EXPECT_EQ(store.load(renewal)->type, 30);
    // Names clash whatever their case, and a rename is held to the same rule as a new event.
    EXPECT_THROW(store.save(std::nullopt, {QStringLiteral("birthday"), 70}), SaveRefused);
    EXPECT_THROW(store.save(renewal, {QStringLiteral("Birthday"), 70}), SaveRefused);
    // No event has this name: it is refused because the users list has a column of its own called
    // that.
    EXPECT_THROW(store.save(std::nullopt, {QStringLiteral("Last Name"), 70}), SaveRefused);
    // Its own name again is no clash.
    EXPECT_EQ(store.save(renewal, {QStringLiteral("Renewal"), 70}), renewal);
    // More types than the events here use, so the list is not gathered from the saved events.
    EXPECT_EQ(store.types().size(), 5u);
}

}  // namespace
