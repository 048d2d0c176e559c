// Figures for the import of users and for opening the editors on a large database.
// Prints times; never run by CTest.
#include "console/dialogs/date_pick_form.h"
#include "console/dialogs/import_store.h"
#include "console/dialogs/membership_dialog.h"
#include "console/dialogs/user_form.h"
#include "console/placement.h"
#include "gui/message_boxes.h"
#include "platform/clock.h"
#include "tests/support/database_fixture.h"

#include "common/db/database.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QElapsedTimer>

#include <cstdio>
#include <memory>

using namespace halvex;
using namespace halvex::console::dialogs;

namespace {

constexpr int kUsers = 100000;
constexpr int kLines = 100000;
// Far fewer than kLines, because describedWay reads the whole user table back for each line it
// stores. main compares the two ways by time per line, so the counts need not match.
constexpr int kDescribedLines = 2000;

// One call to the server: the loop runs inside it with i from 0 to n - 1, so a count of 100000
// gives Seed0 to Seed99999.
void seedUsers(db::Connection& db, int count)
{
    db.execute(QStringLiteral("EXECUTE BLOCK (n INTEGER = ?) AS DECLARE i INTEGER = 0; BEGIN "
                              "WHILE (i < n) DO BEGIN "
                              "INSERT INTO USER_TBL (USERID, TITLE, FIRSTNAME, LASTNAME, COMPANY, SMSNUMBER) "
                              "VALUES (-1, 'Mr', 'Seed' || :i, 'User', 'Company', '+4470000' || :i); i = i + 1; END END"),
               {std::int64_t(count)});
}

QString importFile(const QLocale& locale)
{
    QString text;
    // Roughly the length of a line, so that appending seldom has to move the text.
    text.reserve(kLines * 90);
    const QDate base(1970, 1, 1);
    for (int i = 0; i < kLines; ++i) {
        text += QStringLiteral("Ms.\tFirst%1\tLast%1\tAcme\t+44 7700 %2").arg(i).arg(100000 + i);
        // The dates start over every 15000 lines, which keeps them between 1 January 1970 and day
        // 15001, 27 January 2011.
        for (int e = 0; e < 3; ++e)
            text += u'\t' + locale.toString(base.addDays(i % 15000 + e), QStringLiteral("dd/MM/yyyy"));
        text += QStringLiteral("\tremark one\t\t\n");
    }
    return text;
}

// One line as the original program stored it: the user row applied on its own, the
// whole user table read back for the newest key, then each date applied on its own.
void describedWay(db::Connection& db, const ImportTable& table, const Captions& captions,
                  const std::vector<ImportEvent>& events, const QLocale& locale, int lines)
{
    for (int row = 0; row < lines; ++row) {
        auto converted = convertRow(table.fields(row), captions, events, locale, QDate::currentDate());
        if (!converted.user)
            continue;
        const auto& u = converted.user->user;
        // Connection::execute begins and commits a transaction of its own, so a line with three
        // dates costs five of them: the user, the re-read and one for each date.
        db.execute(QStringLiteral("INSERT INTO USER_TBL (USERID, TITLE, FIRSTNAME, LASTNAME, COMPANY, SMSNUMBER, "
                                  "REMARKS1, REMARKS2, REMARKS3) VALUES (-1, ?, ?, ?, ?, ?, ?, ?, ?)"),
                   {u.title, u.firstName, u.lastName, u.company, u.smsNumber, u.remarks1, u.remarks2, u.remarks3});
        // The cost grows with the table: over 100000 seeded users, 2000 converted lines fetch more
        // than 200 million rows.
        const auto all = db.query(QStringLiteral("SELECT * FROM USER_TBL"));
        const auto id = all.back().toInt64(0);
        for (const auto& [eventId, date] : converted.user->dates)
            db.execute(QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) VALUES (?, ?, ?)"),
                       {eventId, id, date});
    }
}

}  // namespace

// Gives each measurement the same start: three event fields, to match the three date columns of
// importFile, and kUsers users. Callers declare the TempDatabase before the connection, so that
// the connection closes first.
std::unique_ptr<db::Connection> preparedDatabase(const halvex::testing::TempDatabase& database)
{
    auto db = database.connect();
    for (const char* name : {"Birthday", "Renewal", "Anniversary"})
        db->execute(QStringLiteral("INSERT INTO DATEFIELDS (FIELDID, FIELDNAME, FIELDTYPE) VALUES (-1, ?, 70)"),
                    {QString::fromLatin1(name)});
    seedUsers(*db, kUsers);
    return db;
}

// Opening the user editor for a user with 50 events and the membership dialog over
// all users, from the click to a filled window.
void openingDialogs(db::Connection& db)
{
    QTemporaryDir dir;
    gui::ScriptedMessageBoxes boxes;
    console::Placement placement{platform::Registry(dir.filePath(QStringLiteral("registry.json")))};
    platform::SystemClock clock;
    DialogContext context{db, boxes, placement, clock};

    // With the three fields of preparedDatabase these make 50.
    for (int i = 0; i < 47; ++i)
        db.execute(QStringLiteral("INSERT INTO DATEFIELDS (FIELDID, FIELDNAME, FIELDTYPE) VALUES (-1, ?, 70)"),
                   {QStringLiteral("Event %1").arg(i)});
    const auto group = db.query(QStringLiteral("INSERT INTO GROUP_TBL (GROUPID, GROUPNAME) VALUES (-1, 'Staff') "
                                               "RETURNING GROUPID")).front().toInt64(0);
    db.execute(QStringLiteral("INSERT INTO GROUPMEMBERS (GROUPID, USERID) SELECT FIRST 5000 ?, USERID FROM USER_TBL"),
               {group});
    const auto user = db.query(QStringLiteral("SELECT MIN(USERID) FROM USER_TBL")).front().toInt64(0);
    // The first seeded user, who has no dates yet.
    db.execute(QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) "
                              "SELECT FIELDID, ?, DATE '2000-01-01' FROM DATEFIELDS"),
               {user});
    // The sizes printed below are counted in the database rather than taken from the constants.
    const int events = db.query(QStringLiteral("SELECT COUNT(*) FROM DATEFIELDS")).front().toInt(0);
    const int users = db.query(QStringLiteral("SELECT COUNT(*) FROM USER_TBL")).front().toInt(0);

    // Constructed once and outside the timing: the figures cover show() and the events it leaves
    // pending, not the building of the form.
    TuserForm userForm(context);
    TDatePickForm picker;
    userForm.setDatePicker(&picker);
    QElapsedTimer timer;
    for (int run = 0; run < 3; ++run) {
        // Set before the timer starts, so whatever this call does is left out of the figure.
        userForm.setUserID(user);
        timer.start();
        userForm.show();
        // show() leaves painting and other work as pending events; they are handled before the
        // clock is read, so that they count.
        QApplication::processEvents();
        std::printf("user editor, a user with %d events, opened in %.3f s\n", events,
                    double(timer.nsecsElapsed()) / 1e9);
        userForm.reject();
    }
    // Times the load of the group's entries by itself, to set beside the dialog times that follow.
    timer.start();
    const auto read = MembershipStore(db).load(group);
    std::printf("  of which reading the %zu entries: %.3f s\n", read.entries.size(), double(timer.nsecsElapsed()) / 1e9);
    TassignMemberToGroup membership(context);
    for (int run = 0; run < 3; ++run) {
        membership.setGroupID(group);
        timer.start();
        membership.show();
        QApplication::processEvents();
        std::printf("membership dialog over %d users opened in %.3f s\n", users, double(timer.nsecsElapsed()) / 1e9);
        membership.reject();
    }
}

// The first argument picks the work: --dialogs and --big-file each run one part and leave, --quick
// stops before the slow way, and anything else runs the import, the dialogs and the slow way in
// that order.
int main(int argc, char** argv)
{
    // Must come before QApplication, which picks its platform plugin when constructed. A value set
    // by the caller is kept.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Unbuffered, so each figure appears as soon as it is measured.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const QByteArray mode = argc > 1 ? QByteArray(argv[1]) : QByteArray();
    if (mode == "--dialogs") {
        halvex::testing::TempDatabase database;
        auto db = preparedDatabase(database);
        openingDialogs(*db);
        return 0;
    }
    if (mode == "--big-file") {
        // A 100 MB file: read, split into lines and converted, without a database.
        QByteArray bytes;
        // The line is 64 bytes long, so 100 MB (104857600 bytes) comes to 1638400 lines.
        const QByteArray line("Mr.\tJohn\tSmith\tAcme Holdings\t+44 7700 900123\t05/03/1970\tremark\r\n");
        while (bytes.size() < 100 * 1024 * 1024)
            bytes += line;
        QElapsedTimer timer;
        timer.start();
        const ImportTable big(decodeImportText(bytes));
        const double read = double(timer.nsecsElapsed()) / 1e9;
        const std::vector<ImportEvent> events{{1, QStringLiteral("Birthday")}};
        const auto captions = defaultCaptions(events);
        int good = 0;
        // Counts the lines that gave a user; the others add 0.
        for (int row = 0; row < big.rowCount(); ++row)
            good += bool(convertRow(big.fields(row), captions, events, QLocale(QLocale::English, QLocale::UnitedKingdom),
                                    QDate::currentDate()).user);
        std::printf("100 MB file: %d lines read in %.2f s, %d converted in %.2f s more\n", big.rowCount(), read, good,
                    double(timer.nsecsElapsed()) / 1e9 - read);
        return 0;
    }
    const QLocale locale(QLocale::English, QLocale::UnitedKingdom);
    // Parsed once and before any timer starts. Both ways import this same table, and the locale
    // that wrote the dates also reads them.
    const ImportTable table(importFile(locale));
    std::printf("file: %d lines, 3 event columns; each database holds %d users first\n", table.rowCount(), kUsers);

    // Kept outside the block for the comparison at the end, while the block drops its database
    // before the next part begins.
    double fast = 0;
    {
        halvex::testing::TempDatabase database;
        auto db = preparedDatabase(database);
        ImportStore store(*db);
        const auto events = store.events();
        QElapsedTimer timer;
        timer.start();
        const auto summary = store.run(table, defaultCaptions(events), events, locale, QDate::currentDate());
        fast = double(timer.nsecsElapsed()) / 1e9;
        std::printf("import in blocks, keys from RETURNING: %d users and %d dates in %.2f s (%.0f lines/s)\n",
                    summary.imported, summary.datesStored, fast, table.rowCount() / fast);
    }
    {
        halvex::testing::TempDatabase database;
        auto db = preparedDatabase(database);
        openingDialogs(*db);
    }
    if (mode == "--quick")
        return 0;
    double slow = 0;
    {
        halvex::testing::TempDatabase database;
        auto db = preparedDatabase(database);
        ImportStore store(*db);
        const auto events = store.events();
        QElapsedTimer timer;
        timer.start();
        describedWay(*db, table, defaultCaptions(events), events, locale, kDescribedLines);
        slow = double(timer.nsecsElapsed()) / 1e9;
        std::printf("one apply and one re-read of the user table per line: %d lines in %.2f s (%.1f lines/s)\n",
                    kDescribedLines, slow, kDescribedLines / slow);
    }
    // Dividing by the lines makes the runs comparable: 100000 lines in 10 s are 100 us each, 2000
    // lines in 200 s are 100000 us each, which prints as 1000 times faster.
    const double perLineFast = fast / table.rowCount();
    const double perLineSlow = slow / kDescribedLines;
    std::printf("per line: %.1f us against %.1f us: %.0f times faster\n", perLineFast * 1e6, perLineSlow * 1e6,
                perLineSlow / perLineFast);
    return 0;
}
