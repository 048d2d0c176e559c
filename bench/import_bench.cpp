// Figures for the import of users and for opening the editors on a large database.
// Prints times; never run by CTest.
#include "console/dialogs/import_store.h"
#include "tests/support/database_fixture.h"

#include "common/db/database.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <cstdio>
#include <memory>

using namespace halvex;
using namespace halvex::console::dialogs;

namespace {

constexpr int kUsers = 100000;
constexpr int kLines = 100000;
constexpr int kDescribedLines = 2000;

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
    text.reserve(kLines * 90);
    const QDate base(1970, 1, 1);
    for (int i = 0; i < kLines; ++i) {
        text += QStringLiteral("Ms.\tFirst%1\tLast%1\tAcme\t+44 7700 %2").arg(i).arg(100000 + i);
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
        db.execute(QStringLiteral("INSERT INTO USER_TBL (USERID, TITLE, FIRSTNAME, LASTNAME, COMPANY, SMSNUMBER, "
                                  "REMARKS1, REMARKS2, REMARKS3) VALUES (-1, ?, ?, ?, ?, ?, ?, ?, ?)"),
                   {u.title, u.firstName, u.lastName, u.company, u.smsNumber, u.remarks1, u.remarks2, u.remarks3});
        const auto all = db.query(QStringLiteral("SELECT * FROM USER_TBL"));
        const auto id = all.back().toInt64(0);
        for (const auto& [eventId, date] : converted.user->dates)
            db.execute(QStringLiteral("INSERT INTO USERDATEVALUE (FIELDID, USERID, DATEVALUE) VALUES (?, ?, ?)"),
                       {eventId, id, date});
    }
}

}  // namespace

std::unique_ptr<db::Connection> preparedDatabase(const halvex::testing::TempDatabase& database)
{
    auto db = database.connect();
    for (const char* name : {"Birthday", "Renewal", "Anniversary"})
        db->execute(QStringLiteral("INSERT INTO DATEFIELDS (FIELDID, FIELDNAME, FIELDTYPE) VALUES (-1, ?, 70)"),
                    {QString::fromLatin1(name)});
    seedUsers(*db, kUsers);
    return db;
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const QLocale locale(QLocale::English, QLocale::UnitedKingdom);
    const ImportTable table(importFile(locale));
    std::printf("file: %d lines, 3 event columns; each database holds %d users first\n", table.rowCount(), kUsers);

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
    if (argc > 1 && QByteArray(argv[1]) == "--quick")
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
    const double perLineFast = fast / table.rowCount();
    const double perLineSlow = slow / kDescribedLines;
    std::printf("per line: %.1f us against %.1f us: %.0f times faster\n", perLineFast * 1e6, perLineSlow * 1e6,
                perLineSlow / perLineFast);
    return 0;
}
