// The console's statements against a real database: the lists with their computed
// values, the search and the four deletions with what they leave.
#include "messages/opt_out.h"
#include "console/console_store.h"
#include "engine_rules/dry_run.h"
#include "tests/console/seed.h"
#include "tests/support/database_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

namespace halvex::console {
namespace {

using testing::DatabaseTest;
using testing::Seed;

// Builds a query in one expression for the case tables below. An empty text searches for nothing
// in particular, so with optedOutOnly it stands for all the opted out. upTo is the highest user id
// allowed in the result, and that user is still included.
UserQuery query(SearchColumn column, QString text = {}, bool optedOutOnly = false, std::optional<Id> upTo = {}) {
    UserQuery q;
    q.column = column;
    q.text = std::move(text);
    q.optedOutOnly = optedOutOnly;
    q.upTo = upTo;
    return q;
}

// Seed and ConsoleStore are built from *db while the fixture is being constructed, before SetUp
// runs, so the connection has to be open by then. Both work on that one connection: rows put in
// through seed are read back through store, and raw SQL goes through db.
class ConsoleStoreTest : public DatabaseTest {
protected:
    Seed seed{*db};
    ConsoleStore store{*db};

    // The id must be in the list, as the search result is dereferenced directly. The reference
    // points into the vector passed in, so callers keep that vector in a local for as long as they
    // use the row.
    const UserRow& userById(const std::vector<UserRow>& users, Id id) {
        return *std::find_if(users.begin(), users.end(), [id](const UserRow& u) { return u.id == id; });
    }
    // Pages arrive in rising id order. Passing an expected list through here lets a case name its
    // users in whatever order reads best.
    std::vector<Id> sorted(std::vector<Id> ids) {
        std::sort(ids.begin(), ids.end());
        return ids;
    }
    // Every user the query finds, read a page of `pageRows` at a time.
    std::vector<UserRow> users(const UserQuery& query = {}, int pageRows = 200) {
        std::vector<UserRow> all;
        std::optional<Id> after;
        // Reads on from the last id seen until a page comes back short. When the total is a
        // multiple of pageRows the last full page is followed by an empty one: six users read one
        // at a time take seven calls.
        for (;;) {
            auto page = store.userPage(query, after, pageRows);
            EXPECT_LE(int(page.size()), pageRows);
            all.insert(all.end(), page.begin(), page.end());
            // A page with fewer rows than asked for is the last. An empty page leaves here too, so
            // back() below is reached with at least one row as long as pageRows is above zero.
            if (int(page.size()) < pageRows) return all;
            // The next page starts after this id, not at it. Were the id included, its user would
            // come twice, and with pages of one row the loop would not end.
            after = page.back().id;
        }
    }
    // Keeps the order of the rows, so comparing the result with a list of ids checks the order of
    // the pages as well as their content.
    std::vector<Id> ids(const std::vector<UserRow>& users) {
        std::vector<Id> result;
        for (const UserRow& u : users) result.push_back(u.id);
        return result;
    }
};

TEST(ScheduleTime, TwoDigitsEachAndAnEmptyMinuteReadsAsZero) {
    // Both parts are optional, but the cases leave just the minute empty: hour 8 without a minute
    // has to read "08:00", the same as a stored zero would.
    struct Case { std::optional<std::int64_t> hour, minute; const char* shown; };
    for (const Case& c : {Case{7, 0, "07:00"}, Case{9, 5, "09:05"}, Case{14, 30, "14:30"}, Case{8, std::nullopt, "08:00"}})
        EXPECT_EQ(scheduleTime(c.hour, c.minute), QString::fromLatin1(c.shown));
}

TEST_F(ConsoleStoreTest, UsersShowTheirGroupsOrNone) {
    const auto loner = seed.user(QStringLiteral("Al"), QStringLiteral("Loner"));
    const auto both = seed.user(QStringLiteral("Bea"), QStringLiteral("Both"));
    const auto staff = seed.group(QStringLiteral("Staff"));
    const auto leads = seed.group(QStringLiteral("Staff Leads"));
    // The membership in Staff Leads is added before the one in Staff, yet the text expected below
    // begins with Staff: the names do not follow the order in which the user joined.
    seed.member(leads, both);
    seed.member(staff, both);

    // The local variable hides the fixture's method of the same name already in its own
    // initializer, so the call needs this->.
    const auto users = this->users();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(userById(users, loner).groupNames, QStringLiteral("None"));
    EXPECT_EQ(userById(users, both).groupNames, QStringLiteral("Staff, Staff Leads"));
}

TEST_F(ConsoleStoreTest, ListsCarryTheirLookedUpAndComputedValues) {
    const auto ann = seed.user(QStringLiteral("Ann"), QStringLiteral("Lee"));
    const auto gone = seed.user(QStringLiteral("Gone"), QStringLiteral("Soon"));
    const auto staff = seed.group(QStringLiteral("Staff"));
    seed.member(staff, ann);
    const auto birthday = seed.event(QStringLiteral("Birthday"), 70);
    seed.date(birthday, ann, QDate(1980, 4, 2));
    seed.groupSchedule(QStringLiteral("Morning"), staff, 7, 0);
    seed.userSchedule(QStringLiteral("Wish"), ann, birthday);
    seed.userSchedule(QStringLiteral("Orphan"), gone);
    // Deleted by plain SQL, not through the store, so the Orphan schedule still carries the id of
    // a user that no longer exists.
    db->execute(QStringLiteral("DELETE FROM USER_TBL WHERE USERID = ?"), {gone});

    // The rows are expected in the order they were seeded: Morning for the group, Wish for Ann,
    // then Orphan. The indexes below rest on that.
    const auto schedules = store.schedules();
    ASSERT_EQ(schedules.size(), 3u);
    EXPECT_EQ(schedules[0].time, QStringLiteral("07:00"));
    EXPECT_EQ(schedules[0].target, QStringLiteral("Staff"));
    EXPECT_EQ(schedules[0].frequency, QStringLiteral("Daily"));
    EXPECT_EQ(schedules[1].target, QStringLiteral("Ann Lee"));
    EXPECT_EQ(schedules[1].eventName, QStringLiteral("Birthday"));
    // No time was passed when this schedule was seeded, so 09:30 is the one Seed gives it.
    EXPECT_EQ(schedules[1].time, QStringLiteral("09:30"));
    EXPECT_EQ(schedules[2].target, QString());   // the user is gone

    // A group created after the first read is named with the next one.
    const auto late = seed.group(QStringLiteral("Latecomers"));
    seed.groupSchedule(QStringLiteral("Late"), late);
    EXPECT_EQ(store.schedules().back().target, QStringLiteral("Latecomers"));

    const auto groups = store.groups();
    ASSERT_EQ(groups.size(), 2u);
    // Staff has Ann. Latecomers, made a moment ago, has nobody and must still be listed, with a
    // count of 0.
    EXPECT_EQ(groups[0].memberCount, 1);
    EXPECT_EQ(groups[1].memberCount, 0);

    const auto events = store.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].typeName, QStringLiteral("Yearly"));
    const auto users = this->users();
    ASSERT_EQ(users.size(), 1u);
    EXPECT_EQ(users[0].dateOf(birthday), QDate(1980, 4, 2));
    // An event for which the user has no date gives an invalid QDate, not an error.
    EXPECT_FALSE(users[0].dateOf(birthday + 1).isValid());
    EXPECT_EQ(store.assignedUserCount(), 1);
    EXPECT_EQ(store.userCount(), 1);
    const ListCounts counts = store.counts();
    // Morning, Wish, Orphan and Late: the schedule whose user is gone is missing a target but is
    // counted like the others.
    EXPECT_EQ(counts.schedules, 4);
    EXPECT_EQ(counts.groups, 2);
    EXPECT_EQ(counts.users, 1);
    EXPECT_EQ(counts.events, 1);
}

// Dates travel packed into one text: every user's every date must come back, whatever
// the date, NULL included, however many a user has.
TEST_F(ConsoleStoreTest, EveryDateComesBackForEveryUserAndEvent) {
    std::vector<Id> events;
    for (const char* name : {"Birthday", "Renewal", "Visit"}) events.push_back(seed.event(QString::fromLatin1(name), 70));
    const QDate first(1850, 1, 1);   // before the packing's day zero as well as after it
    // 1,500 users, each with a date for the events their number picks, some NULL.
    db->execute(QStringLiteral(
                    "EXECUTE BLOCK (N INTEGER = ?, E1 INTEGER = ?, E2 INTEGER = ?, E3 INTEGER = ?, D DATE = ?) AS "
                    "DECLARE I INTEGER = 0; DECLARE U INTEGER; BEGIN WHILE (I < N) DO BEGIN "
                    "INSERT INTO USER_TBL (USERID, FIRSTNAME, LASTNAME, SMSNUMBER) VALUES (-1, 'F', 'L' || :I, '+4470000') "
                    "RETURNING USERID INTO :U; "
                    "IF (MOD(:I, 2) = 0) THEN INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) "
                    "VALUES (:E1, :U, DATEADD(:I * 17 DAY TO :D)); "
                    "IF (MOD(:I, 3) = 0) THEN INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) "
                    "VALUES (:E2, :U, IIF(MOD(:I, 9) = 0, NULL, DATEADD(:I DAY TO :D))); "
                    "INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) VALUES (:E3, :U, DATE '9999-12-31'); "
                    "I = I + 1; END END"),
                {1500, events[0], events[1], events[2], first});
    // Pages of every size, so that a user's dates never spill into the next page's.
    for (const int pageRows : {1500, 200, 7}) {
        // The row at index i must be the user inserted with I = i, which holds because the ids
        // rise with insertion and the list is in id order. The expected dates are worked out from
        // the index alone.
        const auto users = this->users({}, pageRows);
        ASSERT_EQ(users.size(), 1500u);
        std::size_t dates = 0;
        for (std::size_t i = 0; i < users.size(); ++i) {
            const UserRow& u = users[i];
            const int n = int(i);
            dates += u.dates.size();
            // User 4 has the first event's date 4 * 17 = 68 days after 1850-01-01; user 5 is odd
            // and has none.
            EXPECT_EQ(u.dateOf(events[0]), n % 2 == 0 ? first.addDays(n * 17) : QDate()) << n;
            // User 3 gets the date 3 days on. User 9 has a row whose date is NULL and user 4 has
            // no row at all, and dateOf answers both with an invalid date.
            EXPECT_EQ(u.dateOf(events[1]), n % 3 == 0 && n % 9 != 0 ? first.addDays(n) : QDate()) << n;
            EXPECT_EQ(u.dateOf(events[2]), QDate(9999, 12, 31)) << n;
        }
        // 750 even numbers, 500 multiples of three and one far date for each of the 1,500. The 500
        // include the multiples of nine, so a NULL date still takes an entry in dates although it
        // reads as invalid.
        EXPECT_EQ(dates, std::size_t(750 + 500 + 1500)) << pageRows;
    }

    // Dates of events that are gone still count: 3,000 of them for one user.
    const Id hoarder = users().front().id;
    // Fills in field ids 1000 to 3999, for which no event was seeded. The first user was number 0
    // and so already had a row for all three events, which makes 3,000 + 3 below.
    db->execute(QStringLiteral("EXECUTE BLOCK (U INTEGER = ?) AS DECLARE I INTEGER = 1000; BEGIN "
                               "WHILE (I < 4000) DO BEGIN INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) "
                               "VALUES (:I, :U, DATE '2001-02-03'); I = I + 1; END END"),
                {hoarder});
    const auto more = users();
    EXPECT_EQ(more.front().dates.size(), 3000u + 3u);
    EXPECT_EQ(more.front().dateOf(3999), QDate(2001, 2, 3));
    // The last user's date is checked as well, to show that one very long list of dates does not
    // disturb the rows after it.
    EXPECT_EQ(more.back().dateOf(events[2]), QDate(9999, 12, 31));
}

class SearchTest : public ConsoleStoreTest {
protected:
    // The users are created in the order of their ids, which later cases use as an upper limit.
    // Smith is in two groups whose names both contain "staff", which would show him twice if a
    // search returned one row per membership. The company names hold a % and an _, the characters
    // LIKE treats as wildcards.
    void SetUp() override {
        smith = seed.user(QStringLiteral("Sam"), QStringLiteral("Smith"), QStringLiteral("Acme"));
        small = seed.user(QStringLiteral("Sue"), QStringLiteral("SMALL"), QStringLiteral("100% Juice"));
        kasmir = seed.user(QStringLiteral("Gus"), QStringLiteral("Kasmir"), QStringLiteral("Under_score"));
        jones = seed.user(QStringLiteral("Jo"), QStringLiteral("Jones"));
        obrien = seed.user(QStringLiteral("Pat"), QStringLiteral("O'Brien"));
        accent = seed.user(QStringLiteral("Éloïse"), QStringLiteral("Brun"));
        const auto staff = seed.group(QStringLiteral("Staff"));
        const auto leads = seed.group(QStringLiteral("Staff Leads"));
        const auto other = seed.group(QStringLiteral("Drivers"));
        seed.member(staff, smith);
        seed.member(leads, smith);
        seed.member(leads, kasmir);
        seed.member(other, jones);
    }
    Id smith = 0, small = 0, kasmir = 0, jones = 0, obrien = 0, accent = 0;
};

TEST_F(SearchTest, FindsWhatContainsTheTextWhateverTheCase) {
    // found may be written in any order, since it is sorted before the comparison. The "sm" case
    // covers a match at the start, one in capitals and one in the middle of a name.
    struct Case { SearchColumn column; QString text; std::vector<Id> found; };
    const std::vector<Case> cases = {
        {SearchColumn::LastName, QStringLiteral("sm"), {smith, small, kasmir}},
        {SearchColumn::LastName, QStringLiteral("O'Brien"), {obrien}},
        {SearchColumn::Group, QStringLiteral("staff"), {smith, kasmir}},   // Smith once, though in both
        {SearchColumn::FirstName, QStringLiteral("é"), {accent}},
        {SearchColumn::LastName, QStringLiteral("S_ith"), {smith}},         // _ keeps its LIKE meaning
        {SearchColumn::Company, QStringLiteral("100%"), {small}},
        {SearchColumn::Company, QStringLiteral("\"; DROP TABLE USER_TBL; --"), {}},
        {SearchColumn::LastName, QStringLiteral("nobody at all"), {}},
        {SearchColumn::FirstName, QString(1000, u'x'), {}},
    };
    for (const Case& c : cases) {
        // The same users however the list is paged.
        for (const int pageRows : {200, 1})
            EXPECT_EQ(ids(users(query(c.column, c.text), pageRows)), sorted(c.found)) << c.text.left(40).toStdString();
    }
    // All six users are still there after the search text that contained a DROP TABLE: it was
    // looked for as text and not run.
    EXPECT_EQ(seed.count(QStringLiteral("USER_TBL")), 6);
}

// A number finds the phone however either side wrote it, and only whole: the users
// keyed by the console's writers and those whose key the console filled in later.
TEST_F(SearchTest, ANumberFindsThePhoneHoweverWritten) {
    const auto plus = seed.user(QStringLiteral("Ann"), QStringLiteral("Plus"), {}, QStringLiteral("+447700900003"));
    const auto other = seed.user(QStringLiteral("Bob"), QStringLiteral("Other"), {}, QStringLiteral("+447700900004"));
    // Seed stores numbers without a key, so the first call fills one for each of the eight users
    // and the second finds nothing left to do.
    EXPECT_EQ(store.fillNumberKeys(), 8u);   // the six of SetUp as well
    EXPECT_EQ(store.fillNumberKeys(), 0u);
    struct Case { const char* typed; std::vector<Id> found; };
    // "+4477009" begins both stored numbers and still finds neither. "900 003" is looked for
    // without its space, as 900003, and so matches inside the first number, while "7700" is in
    // both.
    for (const Case& c : {Case{"+447700900003", {plus}}, Case{"+44 7700 900003", {plus}},
                          Case{"07700 900003", {plus}}, Case{"447700900003", {plus}},
                          Case{"0044 7700 900003", {plus}}, Case{"+447700900005", {}},
                          Case{"+4477009", {}},                        // whole numbers are found whole
                          Case{"900 003", {plus}}, Case{"7700", {plus, other}}})   // a part as stored
        for (const int pageRows : {200, 1})
            EXPECT_EQ(ids(users(query(SearchColumn::Number, QString::fromUtf8(c.typed)), pageRows)), c.found) << c.typed;

    // A number changed by something that does not know the key loses it until the
    // console keys it again.
    db->execute(QStringLiteral("UPDATE USER_TBL SET SMSNUMBER = '+447700900003' WHERE USERID = ?"), {other});
    // The user now has the very number searched for, but the search goes by the key, so the row
    // stays out until fillNumberKeys has run again.
    EXPECT_EQ(ids(users(query(SearchColumn::Number, QStringLiteral("+447700900003")))), std::vector<Id>{plus});
    EXPECT_EQ(store.fillNumberKeys(), 1u);
    EXPECT_EQ(ids(users(query(SearchColumn::Number, QStringLiteral("+447700900003")))), (std::vector<Id>{plus, other}));
    // Paged one at a time, in key order, each once; the users there were when it was typed.
    UserQuery phone;
    phone.column = SearchColumn::Number;
    phone.text = QStringLiteral("07700 900003");
    // Two users share one number here, so paging has to go on from the user's id: going on from
    // the number would repeat or skip the second.
    EXPECT_EQ(ids(users(phone, 1)), (std::vector<Id>{plus, other}));
    // The limit is the first user's own id, so that user is still found and the one added later is
    // not.
    phone.upTo = plus;
    EXPECT_EQ(ids(users(phone, 1)), std::vector<Id>{plus});
}

// A national number's key depends on the installation's region: after the region
// changes, every user keyed under the old one is keyed again, and only those.
TEST_F(SearchTest, KeysMadeUnderAnotherRegionAreMadeAgain) {
    // The region is shared by the whole program, so it has to be put back however this test ends,
    // or later tests would read national numbers by Dutch rules. A destructor does that on an
    // early return or an exception too.
    struct RegionBack {
        ~RegionBack() { setPhoneRegion(QStringLiteral("GB")); }   // as every test program reads them
    } back;
    const auto dutch = seed.user(QStringLiteral("Daan"), QStringLiteral("Visser"), {}, QStringLiteral("0612345678"));
    const auto international =
        seed.user(QStringLiteral("Ann"), QStringLiteral("Plus"), {}, QStringLiteral("+447700900003"));
    store.fillNumberKeys();
    // Reads one row at a time, so each lookup below goes through the paging as well.
    const auto found = [&](const char* typed) {
        return ids(users(query(SearchColumn::Number, QString::fromUtf8(typed)), 1));
    };
    EXPECT_EQ(found("+31 6 12345678"), std::vector<Id>{});   // read in Britain it is no Dutch mobile
    EXPECT_EQ(store.fillNumberKeys(), 0u);

    setPhoneRegion(QStringLiteral("NL"));
    // The national numbers, Daan's and the six of SetUp ("0123456"); "+44..." keeps its key.
    EXPECT_EQ(store.fillNumberKeys(), 7u);
    // The second call returns 0, so a key made again is also remembered as belonging to the new
    // region; otherwise each start would redo all of them.
    EXPECT_EQ(store.fillNumberKeys(), 0u);
    EXPECT_EQ(found("+31 6 12345678"), std::vector<Id>{dutch});
    EXPECT_EQ(found("06 1234 5678"), std::vector<Id>{dutch});
    EXPECT_EQ(found("+44 7700 900003"), std::vector<Id>{international});

    setPhoneRegion(QStringLiteral("GB"));
    // Going back is a change of region like the first one: the same seven are keyed again and the
    // Dutch number is no longer found in its international form.
    EXPECT_EQ(store.fillNumberKeys(), 7u);
    EXPECT_EQ(found("+31 6 12345678"), std::vector<Id>{});
    EXPECT_EQ(found("07700 900003"), std::vector<Id>{international});
}

// A database made before the change counter gets it, with every trigger, at the
// console's start; one that has part of it gets the rest, and one that has it all is
// left as it is. Then every writer of the people moves the counter, at its first change
// and again at commit.
TEST_F(ConsoleStoreTest, AnOlderDatabaseGetsThePeoplesChangeCounter) {
    // Six in a complete database: one trigger for each of the five tables of engine::peopleTables
    // and one that fires at commit.
    const auto triggers = [&] {
        return seed.count(QStringLiteral("RDB$TRIGGERS"), QStringLiteral("RDB$TRIGGER_NAME LIKE '%PEOPLE_CHANGED%'"));
    };
    // Reads the counter in a transaction of its own, so it sees what was committed before the
    // call. The result is empty when the sequence or one of the triggers is missing.
    const auto changes = [&] {
        auto tx = db->begin();
        const auto value = engine::peopleChanges(tx);
        tx.commit();
        return value;
    };
    // Each trigger may move it whoever writes (type 2: a trigger).
    const auto grants = [&] {
        return seed.count(QStringLiteral("RDB$USER_PRIVILEGES"),
                          QStringLiteral("RDB$RELATION_NAME = 'SEQ_PEOPLE_CHANGED' AND RDB$PRIVILEGE = 'G' AND "
                                         "RDB$USER_TYPE = 2"));
    };
    ASSERT_EQ(triggers(), 6);   // a new database has them from its schema
    EXPECT_EQ(grants(), 6);
    // The triggers go before the sequence because Firebird refuses to drop a sequence that a
    // trigger still uses.
    db->execute(QStringLiteral("DROP TRIGGER PEOPLE_CHANGED_AT_COMMIT"));
    for (const QString& table : engine::peopleTables())
        db->execute(QStringLiteral("DROP TRIGGER %1_PEOPLE_CHANGED").arg(table));
    db->execute(QStringLiteral("DROP SEQUENCE SEQ_PEOPLE_CHANGED"));
    ASSERT_EQ(triggers(), 0);
    EXPECT_EQ(changes(), std::nullopt);

    EXPECT_TRUE(store.addPeopleChangeCounter());
    EXPECT_EQ(triggers(), 6);
    db->execute(QStringLiteral("DROP TRIGGER GROUPMEMBERS_PEOPLE_CHANGED"));
    // The sequence and five triggers are still there, but a count that misses one table's changes
    // could look unchanged when it is not, so the answer is empty and not the last value.
    EXPECT_EQ(changes(), std::nullopt);   // a writer that moves nothing: nothing is trusted
    // The first call puts back the one missing trigger and the second finds nothing to add. Both
    // return true, and the counts below show that neither left a trigger or a grant twice.
    EXPECT_TRUE(store.addPeopleChangeCounter());
    EXPECT_TRUE(store.addPeopleChangeCounter());
    EXPECT_EQ(triggers(), 6);
    EXPECT_EQ(grants(), 6);

    const auto ann = seed.user(QStringLiteral("Ann"), QStringLiteral("Lee"));
    const auto staff = seed.group(QStringLiteral("Staff"));
    const auto renewal = seed.event(QStringLiteral("Renewal"));
    struct Write {
        const char* what;
        QString sql;
        db::Params params;
    };
    // The writes run in this order and build on each other: the member taken out is the one just
    // added, the date moved is the one just given, and the user deleted at the end is the Tan of
    // the first entry.
    const Write writes[] = {
        {"a user added", QStringLiteral("INSERT INTO USER_TBL (FIRSTNAME, LASTNAME, SMSNUMBER) VALUES ('Bo', 'Tan', "
                                        "'07700900002')"), {}},
        {"a user renamed", QStringLiteral("UPDATE USER_TBL SET FIRSTNAME = 'Anna' WHERE USERID = ?"), {ann}},
        {"a member added", QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) VALUES (?, ?)"), {staff, ann}},
        {"a member taken out", QStringLiteral("DELETE FROM GROUPMEMBERS WHERE GROUPID = ?"), {staff}},
        {"a date given", QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) VALUES (?, ?, "
                                        "'2001-02-03')"), {renewal, ann}},
        {"a date moved", QStringLiteral("UPDATE USERDATEVALUE SET DATEVALUE = '2001-02-04' WHERE USERID = ?"), {ann}},
        {"an opt-out", QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT) VALUES ('+447700900009', "
                                      "'2026-01-01 09:00:00')"), {}},
        {"an opt-out cleared", QStringLiteral("DELETE FROM OPTOUT"), {}},
        {"a schedule added", QStringLiteral("INSERT INTO SCHEDULES (SNAME, SCHEDULEDHOUR, SCHEDULEDMINUTE, GROUPID) "
                                            "VALUES ('New', 9, 0, ?)"), {staff}},
        {"a user deleted", QStringLiteral("DELETE FROM USER_TBL WHERE LASTNAME = 'Tan'"), {}},
    };
    for (const Write& w : writes) {
        const auto before = changes();
        // Asserted and not just expected, because the difference below dereferences both values.
        ASSERT_TRUE(before) << w.what;
        auto tx = db->begin();
        tx.execute(w.sql, w.params);
        tx.commit();
        const auto after = changes();
        ASSERT_TRUE(after) << w.what;
        // One step comes from the first changed row and one from the commit. More is allowed, as a
        // statement may set off further changes.
        EXPECT_GE(*after - *before, 2) << w.what;   // the change and its commit
    }
    // Reads move nothing.
    const auto before = changes();
    users();
    // Equal although the calls in between opened and committed transactions: a commit moves the
    // counter just when its transaction changed one of the people's tables.
    EXPECT_EQ(changes(), before);
}

// Every form a stored number of the phone can take, and none of another phone's.
TEST(PhoneForms, EachFormTheRuleTakesForThePhone) {
    struct Case { const char* typed; QStringList expected; };
    const Case cases[] = {
        {"07700 900003", {"07700900003", "+447700900003", "00447700900003", "447700900003"}},
        {"+44 (7700) 900-003", {"+447700900003", "00447700900003", "447700900003", "07700900003"}},
        {"0044 7700 900003", {"+447700900003", "07700900003"}},
        {"+7 912 345-67-89", {"+79123456789", "0079123456789", "79123456789"}},
    };
    for (const Case& c : cases) {
        const QString typed = QString::fromUtf8(c.typed);
        EXPECT_TRUE(isPhoneSearch(typed)) << c.typed;
        // Checked from both sides: the listed forms must be there, and whatever else is there must
        // be the typed text without its punctuation or the same number by sameNumber. The lists
        // can therefore be partial, as the third is.
        const QStringList forms = phoneForms(typed);
        for (const QString& form : c.expected) EXPECT_TRUE(forms.contains(form)) << c.typed << " " << form.toStdString();
        for (const QString& form : forms)
            EXPECT_TRUE(form == withoutNumberPunctuation(typed) || sameNumber(form, typed)) << form.toStdString();
        EXPECT_FALSE(forms.contains(QStringLiteral("+447700900004"))) << c.typed;
    }
    // Too few digits, no digits, a letter O among the digits, and a country code with too little
    // behind it: none of these is taken for a whole phone number.
    for (const char* notWhole : {"900 003", "Ann", "0770O900003", "+44 77"})
        EXPECT_FALSE(isPhoneSearch(QString::fromUtf8(notWhole))) << notWhole;
}

// Only the opted out, with any search; a search's users are those there were when
// its text was typed.
TEST_F(SearchTest, OptedOutAloneAndUsersAddedAfterTheSearchStayOut) {
    db->execute(QStringLiteral("UPDATE USER_TBL SET SMSNUMBER = '+447700900111' WHERE USERID IN (?, ?)"), {smith, jones});
    // One opt-out for a number that two users share, so both have to be marked by it.
    seed.optOut(QStringLiteral("+447700900111"), QDateTime(QDate(2026, 1, 2), QTime(8, 0)));
    // The UPDATE changed the numbers without touching their keys, so the keys are made again
    // before the search by number can find them.
    store.fillNumberKeys();
    struct Case { UserQuery query; std::vector<Id> found; };
    // The "s" cases match Smith, Small, Kasmir and Jones. With the opted out alone that leaves
    // Smith and Jones; with the limit at Jones all four remain, as the limit includes its own
    // user.
    const std::vector<Case> cases = {
        {query(SearchColumn::FirstName, {}, true), {smith, jones}},
        {query(SearchColumn::LastName, QStringLiteral("s"), true), {smith, jones}},
        {query(SearchColumn::Group, QStringLiteral("drivers"), true), {jones}},
        {query(SearchColumn::Number, QStringLiteral("+44 7700 900111"), true), {smith, jones}},
        {query(SearchColumn::LastName, QStringLiteral("s"), false, jones), {smith, small, kasmir, jones}},
    };
    for (const Case& c : cases)
        for (const int pageRows : {200, 1})
            EXPECT_EQ(ids(users(c.query, pageRows)), sorted(c.found)) << c.query.text.toStdString();
    const auto marked = users(query(SearchColumn::FirstName, {}, true));
    for (const UserRow& u : marked) EXPECT_EQ(u.optedOut, QDate(2026, 1, 2));
    // The mark has to be right in the full list too: a date for the two who share the number, and
    // an invalid one for the other four.
    for (const UserRow& u : users())
        EXPECT_EQ(u.optedOut.isValid(), u.id == smith || u.id == jones) << u.firstName.toStdString();
    EXPECT_GE(store.lastUserId(), accent);
}

class DeletionTest : public ConsoleStoreTest {
protected:
    // The counts in the tests start from these totals: two users, two groups, three memberships,
    // two events, three dates, four schedules and one queue row. Ann's schedule is seeded last, so
    // it is the last one in store.schedules().
    void SetUp() override {
        ann = seed.user(QStringLiteral("Ann"), QStringLiteral("Lee"));
        bob = seed.user(QStringLiteral("Bob"), QStringLiteral("Tan"));
        staff = seed.group(QStringLiteral("Staff"));
        drivers = seed.group(QStringLiteral("Drivers"));
        seed.member(staff, ann);
        seed.member(drivers, ann);
        seed.member(staff, bob);
        birthday = seed.event(QStringLiteral("Birthday"));
        renewal = seed.event(QStringLiteral("Renewal"));
        seed.date(birthday, ann, QDate(1980, 1, 1));
        seed.date(renewal, ann, QDate(2027, 1, 1));
        seed.date(birthday, bob, QDate(1990, 1, 1));
        staffMorning = seed.groupSchedule(QStringLiteral("Morning"), staff);
        staffEvening = seed.groupSchedule(QStringLiteral("Evening"), staff, 19);
        driversNoon = seed.groupSchedule(QStringLiteral("Noon"), drivers, 12);
        annWish = seed.userSchedule(QStringLiteral("Wish"), ann, birthday);
        seed.queueRow();
    }
    std::int64_t count(const char* table, const char* where = "", db::Params params = {}) {
        return seed.count(QString::fromLatin1(table), QString::fromLatin1(where), params);
    }
    Id ann = 0, bob = 0, staff = 0, drivers = 0, birthday = 0, renewal = 0;
    Id staffMorning = 0, staffEvening = 0, driversNoon = 0, annWish = 0;
};

TEST_F(DeletionTest, UserTakesMembershipsAndDatesAndLeavesTheRest) {
    // The deletions return the rows that could not be deleted, so an empty result means that all
    // of them went.
    EXPECT_TRUE(store.deleteUsers({ann}).empty());
    EXPECT_EQ(count("USER_TBL"), 1);
    EXPECT_EQ(count("GROUPMEMBERS"), 1);                         // Bob's stays
    EXPECT_EQ(count("USERDATEVALUE", "USERID = ?", {ann}), 0);
    EXPECT_EQ(count("USERDATEVALUE"), 1);
    EXPECT_EQ(count("SCHEDULES", "SCHEDULEID = ?", {annWish}), 1);   // the schedule stays, without a target
    EXPECT_EQ(count("SCHEDULES"), 4);
    EXPECT_EQ(count("GROUP_TBL"), 2);
    EXPECT_EQ(count("SMSQUEUE"), 1);
    const auto groups = store.groups();
    // Staff still has Bob. Drivers had Ann alone and stays in the list with no members.
    EXPECT_EQ(groups[0].memberCount, 1);
    EXPECT_EQ(groups[1].memberCount, 0);
}

TEST_F(DeletionTest, GroupTakesItsSchedulesAndMembershipsButNotItsUsers) {
    EXPECT_TRUE(store.deleteGroups({staff}).empty());
    EXPECT_EQ(count("GROUP_TBL"), 1);
    EXPECT_EQ(count("SCHEDULES", "GROUPID = ?", {staff}), 0);
    EXPECT_EQ(count("SCHEDULES"), 2);                  // Drivers' and Ann's stay
    EXPECT_EQ(count("GROUPMEMBERS"), 1);               // Ann in Drivers
    EXPECT_EQ(count("USER_TBL"), 2);
    EXPECT_EQ(count("USERDATEVALUE"), 3);
    EXPECT_EQ(count("SMSQUEUE"), 1);
    const auto users = this->users();
    EXPECT_EQ(userById(users, ann).groupNames, QStringLiteral("Drivers"));
    EXPECT_EQ(userById(users, bob).groupNames, QStringLiteral("None"));
}

TEST_F(DeletionTest, EventTakesItsDatesAndLeavesItsSchedules) {
    EXPECT_TRUE(store.deleteEvents({birthday}).empty());
    EXPECT_EQ(count("DATEFIELDS"), 1);
    EXPECT_EQ(count("USERDATEVALUE"), 1);              // Ann's renewal
    EXPECT_EQ(count("SCHEDULES", "SCHEDULEID = ?", {annWish}), 1);
    // The last schedule is Ann's Wish. It still refers to the deleted event, whose name now reads
    // as empty.
    EXPECT_EQ(store.schedules().back().eventName, QString());
    EXPECT_EQ(count("USER_TBL"), 2);
    EXPECT_EQ(count("SMSQUEUE"), 1);
}

TEST_F(DeletionTest, SchedulesGoAloneInOneCall) {
    // The two belong to different groups, and each group keeps its members and its place: a
    // schedule's deletion does not reach upwards.
    EXPECT_TRUE(store.deleteSchedules({staffMorning, driversNoon}).empty());
    EXPECT_EQ(count("SCHEDULES"), 2);
    EXPECT_EQ(count("GROUP_TBL"), 2);
    EXPECT_EQ(count("GROUPMEMBERS"), 3);
    EXPECT_EQ(count("SMSQUEUE"), 1);
}

TEST_F(DeletionTest, ARefusedRowStaysWholeIsReportedOnceAndTheOthersGo) {
    db->execute(QStringLiteral("CREATE EXCEPTION KEEP_USER 'This user is kept'"));
    // Makes the database itself refuse Ann's row, while the other users can still be deleted.
    db->execute(QStringLiteral("CREATE TRIGGER KEEP_ANN FOR USER_TBL BEFORE DELETE AS BEGIN "
                               "IF (OLD.FIRSTNAME = 'Ann') THEN EXCEPTION KEEP_USER; END"));
    const auto carl = seed.user(QStringLiteral("Carl"), QStringLiteral("Rey"));

    // Ann comes first in the list on purpose: the refusal must not stop Bob and Carl after her.
    const auto failures = store.deleteUsers({ann, bob, carl});
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].id, ann);
    EXPECT_TRUE(failures[0].text.contains(QStringLiteral("This user is kept"))) << failures[0].text.toStdString();
    // Ann keeps her memberships and dates: they went in her row's transaction.
    EXPECT_EQ(count("USER_TBL"), 1);
    // Her memberships and dates are deleted together with her row in one transaction, so the
    // refusal brings back both memberships and both dates. Bob's, in a transaction of his own, are
    // gone.
    EXPECT_EQ(count("GROUPMEMBERS", "USERID = ?", {ann}), 2);
    EXPECT_EQ(count("USERDATEVALUE", "USERID = ?", {ann}), 2);
    EXPECT_EQ(count("GROUPMEMBERS", "USERID = ?", {bob}), 0);
}

TEST_F(DeletionTest, DeletingWhileTheEngineHoldsTheQueueNeitherWaitsNorLosesARow) {
    // The engine's send run has a queue row deleted and not yet committed.
    auto engine = database.connect();
    // A second connection with its transaction left open, so its deletion stays pending while the
    // store works on the first connection.
    auto sending = engine->begin();
    sending.execute(QStringLiteral("DELETE FROM SMSQUEUE"));
    // A deletion that touched the queue row would run into the pending one here, and would either
    // wait or report a failure. The rollback comes later on this same thread, so a wait without a
    // limit would never end.
    EXPECT_TRUE(store.deleteUsers({ann, bob}).empty());
    EXPECT_TRUE(store.deleteGroups({staff}).empty());
    sending.rollback();
    // The rollback brings the engine's row back, and it is still the one row: deleting the users
    // and the group took nothing from the queue.
    EXPECT_EQ(count("SMSQUEUE"), 1);
    EXPECT_EQ(count("USER_TBL"), 0);
}

} // namespace
} // namespace halvex::console
