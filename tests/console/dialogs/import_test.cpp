/*
 * Checks how a tab-separated file becomes users and dates, first one step at a time and then
 * against a database. Bytes are decoded to text, ImportTable splits the text into lines and cells,
 * captions say what each column holds, and convertRow turns a line into a user or a reason to skip
 * it. ImportStore::run takes a whole table, stores it in blocks and returns a summary. Locale and
 * today's date are arguments; the tests fix both, except that the round trip at the end uses the
 * system's locale.
 */
#include "console/dialogs/import_store.h"
#include "tests/support/database_fixture.h"

#include "common/db/database.h"
#include "platform/dateformat.h"

#include <gtest/gtest.h>

using namespace halvex;
using namespace halvex::console::dialogs;

namespace {

// Puts the day before the month, so 05/03/2004 is 5 March.
const QLocale kUk(QLocale::English, QLocale::UnitedKingdom);
const QDate kToday(2026, 12, 15);

std::vector<ImportEvent> twoEvents()
{
    // The ids 7 and 9 are not the positions 0 and 1, so a test notices if one is taken for the
    // other.
    return {{7, QStringLiteral("Birthday")}, {9, QStringLiteral("Renewal")}};
}

TEST(ImportDecoding, Utf8WithOrWithoutBomAndWindows1252Otherwise)
{
    // The byte order mark must not end up in the first cell, where it would spoil the first
    // caption or title.
    EXPECT_EQ(decodeImportText(QByteArray("\xEF\xBB\xBFJos\xC3\xA9")), QStringLiteral("José"));
    EXPECT_EQ(decodeImportText(QByteArray("Jos\xC3\xA9")), QStringLiteral("José"));
    // Not UTF-8: é as one byte, and the euro sign and curly quotes of Windows-1252.
    EXPECT_EQ(decodeImportText(QByteArray("Jos\xE9 \x80 \x93\x94")), QString::fromUtf8("José € \u201C\u201D"));
    // The length is given because the data contains zero bytes; without it the array would end at
    // the first one, after "GIF89a".
    EXPECT_TRUE(looksBinary(QByteArray("GIF89a\0\0\x01", 9)));
    EXPECT_FALSE(looksBinary(QByteArray("a\tb\r\n")));
}

TEST(ImportLines, EndingsTrimmingAndWidth)
{
    // One text holds all the cases: spaces around a field, a control character, both kinds of line
    // end, a lone CR, a line of tabs and a Ctrl-Z.
    ImportTable table(QStringLiteral(" Mr. \tAnn\x01\tLee\r\nx\ry\tz\n\t\t\t\nlast\x1Aignored\n"));
    // The line of tabs counts as a row, so that line numbers still match the file.
    ASSERT_EQ(table.rowCount(), 4);
    EXPECT_EQ(table.fields(0), (QStringList{"Mr.", "Ann", "Lee"}));
    EXPECT_EQ(table.fields(1), (QStringList{"xy", "z"}));  // a lone CR is dropped
    EXPECT_EQ(table.cell(3, 0), QStringLiteral("last"));   // Ctrl-Z ends the file
    // Set by the widest row, the one with three tabs and so four empty fields.
    EXPECT_EQ(table.columnCount(), 4);
    EXPECT_EQ(table.cell(0, 5), QString());
    // Writing past the end widens the table to 6 + 1 = 7 columns. The tab becomes a space, as it
    // would otherwise split the cell in two.
    table.setCell(1, 6, QStringLiteral("a\tb"));
    EXPECT_EQ(table.columnCount(), 7);
    EXPECT_EQ(table.cell(1, 6), QStringLiteral("a b"));
    EXPECT_EQ(table.lineNumber(1), 2);
    table.takeFirstLine();
    EXPECT_EQ(table.lineNumber(0), 2);
    EXPECT_TRUE(ImportTable(QString()).empty());
}

// The number of columns comes from the file, so a very wide line must not be cut or refused.
TEST(ImportLines, TenThousandFieldsOnOneLine)
{
    QStringList fields;
    for (int i = 0; i < 10000; ++i)
        fields << QString::number(i);
    ImportTable table(fields.join(u'\t'));
    EXPECT_EQ(table.columnCount(), 10000);
    EXPECT_EQ(table.cell(0, 9999), QStringLiteral("9999"));
}

TEST(ImportCaptions, DefaultLayoutPutsEventsAfterTheNumber)
{
    EXPECT_EQ(defaultCaptions(twoEvents()),
              (Captions{"Title", "First Name", "Last Name", "Company", "SMS Number", "Birthday", "Renewal", "Remarks 1",
                        "Remarks 2", "Remarks 3"}));
}

TEST(ImportCaptions, AnExportCaptionLineNamesTheColumns)
{
    const QStringList header = QStringLiteral("Title\tFirst Name\tLast Name\tCompany\tNumber\tGroup\tRenewal\tOld "
                                              "event\tRemarks 1\tRemarks 2\tRemarks 3\t")
                                   .split(u'\t');
    // "Number" is taken as the SMS number. "Group" and "Old event" match no user column or known
    // event and get an empty caption. The TAB at the end of the line adds a twelfth, empty column.
    auto captions = captionsFromHeader(header, twoEvents());
    ASSERT_TRUE(captions);
    EXPECT_EQ(*captions, (Captions{"Title", "First Name", "Last Name", "Company", "SMS Number", "", "Renewal", "",
                                   "Remarks 1", "Remarks 2", "Remarks 3", ""}));
    // A user's line is no caption line, even with a word that is a title.
    EXPECT_FALSE(captionsFromHeader(QStringList{"Mr.", "Title", "Smith", "Acme", "0123"}, twoEvents()));
    EXPECT_FALSE(captionsFromHeader(QStringList{}, twoEvents()));
}

TEST(ImportDates, AcceptedForms)
{
    const QDate d(2004, 3, 5);
    EXPECT_EQ(parseImportDate(QStringLiteral("05/03/2004"), kUk, kToday), d);
    EXPECT_EQ(parseImportDate(QStringLiteral("05 Mar 2004"), kUk, kToday), d);
    EXPECT_EQ(parseImportDate(QStringLiteral("2004-03-05"), kUk, kToday), d);
    EXPECT_EQ(parseImportDate(platform::formatDate(d, platform::DateStyle::Short, kUk), kUk, kToday), d);
    const QLocale us(QLocale::English, QLocale::UnitedStates);  // short format with a two-digit year
    // Two-digit years land in different centuries: 04 becomes 2004, while 62 becomes 1962 and not
    // 2062, which would lie far after kToday.
    EXPECT_EQ(parseImportDate(QStringLiteral("3/5/04"), us, kToday), d);
    EXPECT_EQ(parseImportDate(QStringLiteral("3/5/62"), us, kToday), QDate(1962, 3, 5));
    // A day that does not exist is refused rather than moved on, and so is a date with anything
    // left over behind it.
    for (const char* bad : {"", "yesterday", "31/02/2004", "2004", "05/13/2004x"})
        EXPECT_FALSE(parseImportDate(QString::fromLatin1(bad), kUk, kToday).isValid()) << bad;
}

struct RowCase {
    const char* name;
    QStringList fields;
    // A part of the expected reason, compared by contains, so the rest of the wording is free to
    // change.
    const char* problem;  // empty: imported
};

class ImportRows : public ::testing::TestWithParam<RowCase> {};

TEST_P(ImportRows, AreImportedOrSkippedWithAReason)
{
    const auto& c = GetParam();
    const auto result = convertRow(c.fields, defaultCaptions(twoEvents()), twoEvents(), kUk, kToday);
    // The result has a user or a problem. The branch follows the case's expectation, and the other
    // half is logged when it fails.
    if (QString::fromLatin1(c.problem).isEmpty()) {
        EXPECT_TRUE(result.user) << result.problem.toStdString();
    } else {
        EXPECT_FALSE(result.user);
        EXPECT_TRUE(result.problem.contains(QString::fromLatin1(c.problem))) << result.problem.toStdString();
    }
}

// Title and company may be empty; the names and the number may not. NoNumber ends after the
// company, so a cell that is absent counts as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Cases, ImportRows,
    ::testing::Values(RowCase{"Complete", {"Mr.", "Ann", "Lee", "Acme", "+44 7700 900123"}, ""},
                      RowCase{"NoTitleNoCompany", {"", "Ann", "Lee", "", "0123456"}, ""},
                      RowCase{"Empty", {""}, "empty line"},
                      RowCase{"OnlyTabs", {"", "", "", ""}, "empty line"},
                      RowCase{"NoFirstName", {"Mr.", "", "Lee", "", "0123456"}, "no first name"},
                      RowCase{"NoLastName", {"Mr.", "Ann", "", "", "0123456"}, "no last name"},
                      RowCase{"NoNumber", {"Mr.", "Ann", "Lee", "Acme"}, "no SMS number"},
                      RowCase{"NumberWithLetters", {"Mr.", "Ann", "Lee", "", "0123abc"}, "0123abc"}),
    [](const auto& info) { return std::string(info.param.name); });

// Values that are too long or dates that cannot be read do not cost the user: names are cut to 40,
// "Mrs." to "Mrs", and the bad date is left out with a note.
TEST(ImportRows, ValuesAreCutToTheirColumnsAndDatesConverted)
{
    const QString longName(60, QLatin1Char('n'));
    const auto result = convertRow({"Mrs.", longName, "Lee", "", "07700 900123", "05/03/2004", "soon", "r1"},
                                   defaultCaptions(twoEvents()), twoEvents(), kUk, kToday);
    ASSERT_TRUE(result.user);
    EXPECT_EQ(result.user->user.title, QStringLiteral("Mrs"));
    EXPECT_EQ(result.user->user.firstName.size(), 40);
    EXPECT_EQ(result.user->user.smsNumber, QStringLiteral("07700900123"));
    EXPECT_EQ(result.user->user.remarks1, QStringLiteral("r1"));
    ASSERT_EQ(result.user->dates.size(), 1u);
    // The sixth field stands under Birthday, so its date goes to that event's id, 7.
    EXPECT_EQ(result.user->dates[0], std::make_pair(std::int64_t(7), QDate(2004, 3, 5)));
    ASSERT_EQ(result.user->dateProblems.size(), 1);
    EXPECT_TRUE(result.user->dateProblems[0].contains(QStringLiteral("soon")));
}

TEST(ImportSummaryText, NamesLinesAndReasons)
{
    ImportSummary s;
    s.imported = 2;
    s.skippedLines = {{3, "no first name"}, {5, "empty line"}};
    s.skippedDates = {{4, "\"soon\" under \"Birthday\" is not a date"}};
    const QString text = summaryText(s, 1);
    EXPECT_TRUE(text.contains(QStringLiteral("2 users imported.")));
    EXPECT_TRUE(text.contains(QStringLiteral("2 lines skipped:")));
    EXPECT_TRUE(text.contains(QStringLiteral("line 3: no first name")));
    EXPECT_TRUE(text.contains(QStringLiteral("... and 1 more")));
    // A single date is counted in the singular.
    EXPECT_TRUE(text.contains(QStringLiteral("1 date skipped:")));
}

// ---- against the database --------------------------------------------------------

class ImportStoreTest : public halvex::testing::DatabaseTest {
protected:
    // The events are read back through the store, so the tests work with the ids the database
    // really gave them.
    std::vector<ImportEvent> addEvents(const QStringList& names)
    {
        for (const auto& n : names)
            db->execute(QStringLiteral("INSERT INTO DATEFIELDS (FIELDID, FIELDNAME, FIELDTYPE) VALUES (-1, ?, 70)"), {n});
        return ImportStore(*db).events();
    }
    int count(const char* table)
    {
        // A table name cannot be bound as a parameter, so it is put into the text.
        return db->query(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).front().toInt(0);
    }
};

TEST_F(ImportStoreTest, StoresUsersAndDatesAndReportsSkippedLines)
{
    const auto events = addEvents({"Birthday", "Renewal"});
    ImportTable table(QStringLiteral("Mr.\tAnn\tLee\tAcme\t0123456\t05/03/2004\t\tr1\n"
                                     "Mr.\t\tNoFirst\t\t0123456\n"
                                     "Ms.\tBea\tKay\t\t012345x\n"
                                     "\n"
                                     "Dr.\tCy\tDoe\t\t+44 7700 900123\tnot a date\t01/01/2030\n"));
    // A block size of 2 spreads the five lines over several blocks, so the counts and line numbers
    // must carry on from one to the next.
    const auto summary = ImportStore(*db).run(table, defaultCaptions(events), events, kUk, kToday, {}, 2);
    EXPECT_EQ(summary.imported, 2);
    EXPECT_EQ(summary.datesStored, 2);
    ASSERT_EQ(summary.skippedLines.size(), 3u);
    EXPECT_EQ(summary.skippedLines[0].line, 2);
    EXPECT_EQ(summary.skippedLines[1].line, 3);
    EXPECT_EQ(summary.skippedLines[2].line, 4);
    ASSERT_EQ(summary.skippedDates.size(), 1u);
    EXPECT_EQ(summary.skippedDates[0].line, 5);
    const auto users = db->query(QStringLiteral("SELECT USERID, FIRSTNAME, SMSNUMBER, REMARKS1 FROM USER_TBL ORDER BY USERID"));
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].toString(3), QStringLiteral("r1"));
    EXPECT_EQ(users[1].toString(2), QStringLiteral("+447700900123"));
    const auto dates = db->query(QStringLiteral("SELECT USERID, FIELDID, DATEVALUE FROM USERDATEVALUE ORDER BY USERID"));
    ASSERT_EQ(dates.size(), 2u);
    EXPECT_EQ(dates[0].toInt64(0), users[0].toInt64(0));
    EXPECT_EQ(dates[0].toDate(2), QDate(2004, 3, 5));
    EXPECT_EQ(dates[1].toInt64(0), users[1].toInt64(0));
    EXPECT_EQ(dates[1].toInt64(1), events[1].id);
}

// One refused row stands amid good ones. Its neighbours must be stored with their dates, and the
// server's own text must appear as the reason.
TEST_F(ImportStoreTest, ARowTheDatabaseRefusesIsLeftOutAloneWithTheServersText)
{
    const auto events = addEvents({"Birthday"});
    db->execute(QStringLiteral("CREATE EXCEPTION REFUSED_ROW 'refused by the test'"));
    db->execute(QStringLiteral("CREATE TRIGGER REFUSE_ROW FOR USER_TBL BEFORE INSERT AS BEGIN "
                               "IF (NEW.FIRSTNAME = 'Refused') THEN EXCEPTION REFUSED_ROW; END"));
    QString text;
    for (int i = 0; i < 60; ++i)
        text += QStringLiteral("\t%1\tLee\t\t01234%2\t01/01/2000\n").arg(i == 31 ? QStringLiteral("Refused") : QStringLiteral("U%1").arg(i)).arg(100 + i);
    const auto summary = ImportStore(*db).run(ImportTable(text), defaultCaptions(events), events, kUk, kToday);
    EXPECT_EQ(summary.imported, 59);
    EXPECT_EQ(summary.datesStored, 59);
    ASSERT_EQ(summary.skippedLines.size(), 1u);
    EXPECT_EQ(summary.skippedLines[0].line, 32);
    EXPECT_TRUE(summary.skippedLines[0].reason.contains(QStringLiteral("refused by the test")));
    EXPECT_EQ(count("USER_TBL"), 59);
    EXPECT_EQ(count("USERDATEVALUE"), 59);
}

TEST_F(ImportStoreTest, CancelRollsBackTheUnfinishedBlockOnly)
{
    const auto events = addEvents({});
    QString text;
    for (int i = 0; i < 1000; ++i)
        text += QStringLiteral("\tU%1\tLee\t\t0123456\n").arg(i);
    // Counts the progress reports. The first two return true and let the import go on; the third
    // returns false and stops it.
    int calls = 0;
    // Reports come at line 200, after the first block of 300 is stored, and at line
    // 400, within the second block: that one cancels.
    const auto summary = ImportStore(*db).run(ImportTable(text), defaultCaptions(events), events, kUk, kToday,
                                              [&](int, int) { return ++calls < 3; }, 300);
    EXPECT_TRUE(summary.cancelled);
    EXPECT_EQ(summary.imported, 300);
    EXPECT_EQ(count("USER_TBL"), 300);
}

// Writes a file in the export's layout, reads it by its own caption line and compares the stored
// rows. The export's extra Group column must not get in the way.
TEST_F(ImportStoreTest, AnExportImportsBackIntoAnEmptyDatabase)
{
    const auto events = addEvents({"Birthday", "Renewal"});
    const QLocale locale = QLocale::system();
    // The dates are written in the same locale the import reads them with, so the test holds on a
    // machine with any short date format.
    auto shortDate = [&](QDate d) { return platform::formatDate(d, platform::DateStyle::Short, locale); };
    // As the export writes it: a caption line, every field followed by a TAB, CR LF.
    QString file = QStringLiteral("Title\tFirst Name\tLast Name\tCompany\tNumber\tGroup\tBirthday\tRenewal\tRemarks "
                                  "1\tRemarks 2\tRemarks 3\t\r\n");
    file += QStringLiteral("Mrs\tAnn\tLee\tAcme\t+447700900123\tFriends, Staff\t%1\t\tr1\t\tr3\t\r\n")
                .arg(shortDate(QDate(1970, 5, 17)));
    file += QStringLiteral("\tBob\tO'Neil 100%\t\t0123456\tNone\t\t%1\t\t\t\t\r\n").arg(shortDate(QDate(2024, 1, 31)));
    ImportTable table(file);
    // Taking the caption line out leaves just the users in the table; left in, it would be read as
    // one.
    auto captions = captionsFromHeader(table.takeFirstLine(), events);
    ASSERT_TRUE(captions);
    const auto summary = ImportStore(*db).run(table, *captions, events, locale, kToday);
    EXPECT_EQ(summary.imported, 2);
    EXPECT_TRUE(summary.skippedLines.empty());
    const auto users = db->query(QStringLiteral("SELECT TITLE, FIRSTNAME, LASTNAME, COMPANY, SMSNUMBER, REMARKS1, "
                                                "REMARKS2, REMARKS3 FROM USER_TBL ORDER BY USERID"));
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].toString(0), QStringLiteral("Mrs"));
    EXPECT_EQ(users[0].toString(3), QStringLiteral("Acme"));
    EXPECT_EQ(users[0].toString(4), QStringLiteral("+447700900123"));
    EXPECT_EQ(users[0].toString(5), QStringLiteral("r1"));
    // An empty cell is stored as null, not as an empty text; the same goes for Bob's title below.
    EXPECT_TRUE(users[0].isNull(6));
    EXPECT_EQ(users[0].toString(7), QStringLiteral("r3"));
    EXPECT_TRUE(users[1].isNull(0));
    // Neither the apostrophe nor the per cent sign may be changed on the way to the table.
    EXPECT_EQ(users[1].toString(2), QStringLiteral("O'Neil 100%"));
    const auto dates = db->query(QStringLiteral("SELECT u.FIRSTNAME, f.FIELDNAME, v.DATEVALUE FROM USERDATEVALUE v "
                                                "JOIN USER_TBL u ON u.USERID=v.USERID JOIN DATEFIELDS f ON "
                                                "f.FIELDID=v.FIELDID ORDER BY u.USERID"));
    // An empty date cell gives no row, so each user has one date, and the joined names show that
    // it belongs to the right event.
    ASSERT_EQ(dates.size(), 2u);
    EXPECT_EQ(dates[0].toString(1), QStringLiteral("Birthday"));
    EXPECT_EQ(dates[0].toDate(2), QDate(1970, 5, 17));
    EXPECT_EQ(dates[1].toString(1), QStringLiteral("Renewal"));
    EXPECT_EQ(dates[1].toDate(2), QDate(2024, 1, 31));
}

}  // namespace
