// The pure rules of the console: column widths, the export's lines, the log files.
#include "console/layout_rules.h"
#include "console/list_models.h"
#include "console/log_files.h"
#include "console/user_export.h"
#include "platform/dateformat.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include <tuple>

#include <gtest/gtest.h>

namespace halvex::console {
namespace {

TEST(ColumnWidths, ScheduleColumnsGrowByAQuarterOfTheWidthOver615) {
    // g is the grid's width and r the amount added to each column that grows.
    struct Case { int g, r; };
    // The quarter is cut towards zero: 605 gives -10/4 = -2, 614 gives -1/4 = 0 and 700 gives 85/4
    // = 21. Below 605 nothing is taken away at all, so 604 gives 0 where the quarter alone would
    // give -2.
    for (const Case c : {Case{538, 0}, Case{604, 0}, Case{605, -2}, Case{611, -1}, Case{614, 0}, Case{615, 0},
                         Case{700, 21}}) {
        const ScheduleWidths w = scheduleColumnWidths(c.g);
        EXPECT_EQ(w.name, c.r + 64) << c.g;
        EXPECT_EQ(w.event, c.r + 64) << c.g;
        EXPECT_EQ(w.message, c.r + 150) << c.g;
        EXPECT_EQ(w.target, c.r + 64) << c.g;
        // The date, frequency and time columns keep their widths whatever the grid's width is.
        EXPECT_EQ(w.startDate, 75);
        EXPECT_EQ(w.frequency, 64);
        EXPECT_EQ(w.endDate, 75);
        EXPECT_EQ(w.time, 35);
    }
    EXPECT_EQ(groupNameWidth(538), 418);
    EXPECT_EQ(eventNameWidth(538), 405);
}

TEST(ColumnWidths, UserColumnsShareTheSpareWidthWithTheEvents) {
    // v is added to each of the ordinary columns, and u is the full width of one event column.
    struct Case { int g, events, v, u; };
    // At 1000 with no events the first name gets 90 + 33 = 123; with two events it drops to 107
    // and each event column widens from 80 to 96. With one event the first extra pixel shows at
    // 755, not yet at 746. A narrow grid of 538 never goes below the base widths.
    for (const Case c : {Case{538, 0, 0, 80}, Case{538, 3, 0, 80}, Case{1000, 0, 33, 80}, Case{1000, 2, 17, 96},
                         Case{745, 1, 0, 80}, Case{746, 1, 0, 80}, Case{755, 1, 1, 81}}) {
        const UserWidths w = userColumnWidths(c.g, c.events);
        EXPECT_EQ(w.firstName, c.v + 90) << c.g << "/" << c.events;
        EXPECT_EQ(w.lastName, c.v + 90);
        EXPECT_EQ(w.company, c.v + 80);
        EXPECT_EQ(w.number, c.v + 60);
        EXPECT_EQ(w.group, c.v + 70);
        EXPECT_EQ(w.remarks, c.v + 80);
        EXPECT_EQ(w.event, c.u) << c.g << "/" << c.events;
    }
    // The four buttons stand 96 apart, from 178 to 466.
    const ButtonLefts b = buttonLefts(538);
    EXPECT_EQ(b.member, 178);
    EXPECT_EQ(b.add, 274);
    EXPECT_EQ(b.edit, 370);
    EXPECT_EQ(b.remove, 466);
}

class ExportTest : public ::testing::Test {
protected:
    UserModel model;
    QString exported(const std::vector<UserRow>& users = {}) {
        QBuffer buffer;
        buffer.open(QIODevice::WriteOnly);
        // The export asks for its rows through a callback that hands them over one by one, so the
        // caller never has to give it a finished list. The event columns come from the model.
        EXPECT_TRUE(writeUserExport(buffer, model, [&](const std::function<void(const UserRow&)>& take) {
            for (const UserRow& u : users) take(u);
        }));
        return QString::fromUtf8(buffer.data());
    }
    // Only the first remark is filled, so the second and third test that empty fields still get
    // their tabs.
    static UserRow user(Id id, const QString& first, const QString& company, const QString& groups) {
        UserRow u;
        u.id = id;
        u.title = QStringLiteral("Mr");
        u.firstName = first;
        u.lastName = QStringLiteral("Last");
        u.company = company;
        u.number = QStringLiteral("+447700900001");
        u.groupNames = groups;
        u.remarks1 = QStringLiteral("r1");
        return u;
    }
};

TEST_F(ExportTest, NoUsersGiveTheHeaderAlone) {
    // Every field is followed by a tab, the last one included, so nine captions mean nine tabs
    // before the CR LF.
    EXPECT_EQ(exported(), QStringLiteral("Title\tFirst Name\tLast Name\tCompany\tNumber\tGroup\tRemarks 1\tRemarks 2\t"
                                         "Remarks 3\t\r\n"));
}

TEST_F(ExportTest, EveryLineKeepsTheHeadersFieldsWhateverTheValues) {
    // The second event is called Company like a fixed column. Dates find their column by the
    // event's id, 7 or 9, so equal captions do no harm.
    model.setEventColumns({{7, QStringLiteral("Birthday"), 70, {}}, {9, QStringLiteral("Company"), 90, {}}});
    const QDate birthday(1980, 4, 2);
    // A tab or line break inside a value would shift the fields or split the line. Each such
    // character becomes one space, so "Bob\r\nSmith" comes out with two spaces.
    auto ann = user(1, QStringLiteral("Ann"), QStringLiteral("Tab\there"), QStringLiteral("None"));
    ann.dates = {{7, birthday}};
    auto bob = user(2, QStringLiteral("Bob\r\nSmith"), QString(), QStringLiteral("A, B"));
    bob.dates = {{9, QDate(2027, 1, 1)}};

    const QStringList lines = exported({ann, bob}).split(QStringLiteral("\r\n"));
    ASSERT_EQ(lines.size(), 4);   // header, two users, the empty rest after the last CR LF
    EXPECT_EQ(lines[0], QStringLiteral("Title\tFirst Name\tLast Name\tCompany\tNumber\tGroup\tBirthday\tCompany\t"
                                       "Remarks 1\tRemarks 2\tRemarks 3\t"));
    // The expected dates go through the same formatter as the export, so the test holds under any
    // regional setting.
    const QString shortBirthday = platform::formatDate(birthday, platform::DateStyle::Short);
    const QString shortRenewal = platform::formatDate(QDate(2027, 1, 1), platform::DateStyle::Short);
    EXPECT_EQ(lines[1], QStringLiteral("Mr\tAnn\tLast\tTab here\t+447700900001\tNone\t%1\t\tr1\t\t\t").arg(shortBirthday));
    EXPECT_EQ(lines[2], QStringLiteral("Mr\tBob  Smith\tLast\t\t+447700900001\tA, B\t\t%1\tr1\t\t\t").arg(shortRenewal));
    EXPECT_EQ(lines[3], QString());
    // Nine fixed fields and two events make 11 tabs on every line, also where a user has no date
    // for an event.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(lines[i].count(u'\t'), 11);
}

// The Users grid reads a page at a time after the last key it holds; a reset keeps
// as many rows as were shown, and the rows up to a key can be asked for.
TEST(UserPaging, PagesFollowTheLastKeyAndAResetKeepsThePlace) {
    std::vector<Id> keys;
    // The keys are 3, 6 and so on up to 3000. The gaps leave room to ask for a key that does not
    // exist.
    for (Id id = 1; id <= 1000; ++id) keys.push_back(id * 3);
    // Records every read the model makes; an empty key means from the start.
    std::vector<std::pair<std::optional<Id>, int>> asked;
    const auto source = [&](std::optional<Id> after, int limit) {
        asked.emplace_back(after, limit);
        std::vector<UserRow> rows;
        // Answers as a keyed query would: the first rows above the given key, in ascending order,
        // up to the limit.
        for (const Id k : keys)
            if ((!after || k > *after) && int(rows.size()) < limit) {
                UserRow u;
                u.id = k;
                rows.push_back(u);
            }
        return rows;
    };
    UserModel model;
    model.reset(source);
    EXPECT_EQ(model.rowCount(), UserModel::kPageRows);
    ASSERT_TRUE(model.canFetchMore({}));
    model.fetchMore({});
    EXPECT_EQ(model.rowCount(), 2 * UserModel::kPageRows);
    // The second read must start after the last key of the first page, which is three times the
    // page size because the keys go up in threes.
    EXPECT_EQ(asked.back().first, std::optional<Id>(UserModel::kPageRows * 3));
    // Checks the seam between the pages: a row repeated or skipped there would move every later
    // row.
    for (int r = 0; r < model.rowCount(); ++r) ASSERT_EQ(model.idAt(r), keys[std::size_t(r)]);

    model.reset(source, model.rowCount());   // a refresh: the same rows in one read
    EXPECT_EQ(model.rowCount(), 2 * UserModel::kPageRows);
    EXPECT_EQ(asked.back(), std::make_pair(std::optional<Id>(), 2 * UserModel::kPageRows));

    EXPECT_TRUE(model.readUpTo(2400));
    // 2400 is 800 times 3, so it stands in row 799.
    EXPECT_EQ(model.idAt(799), 2400);
    EXPECT_FALSE(model.readUpTo(2401));   // between two keys
    EXPECT_FALSE(model.readUpTo(5000));   // past the last
    // To be sure that 5000 is missing the model had to read to the end, so all 1000 rows are now
    // held and nothing is left to fetch.
    EXPECT_EQ(model.rowCount(), 1000);
    EXPECT_FALSE(model.canFetchMore({}));

    keys.clear();   // an empty list ends at once
    // The source holds the keys by reference, so this reset already sees the emptied list.
    model.reset(source);
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.canFetchMore({}));
}

TEST(LogFiles, NewestMonthFirstWhateverTheCaseOfTheExtension) {
    QTemporaryDir dir;
    for (const char* name : {"200312.log", "200405.LOG", "200404.log", "notes.txt", "log"}) {
        QFile f(dir.filePath(QString::fromLatin1(name)));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    // Names of the form year then month sort by date as plain text, so 200404 comes before 200312.
    // "notes.txt" and the bare "log" lack the extension and are left out.
    EXPECT_EQ(listLogFiles(QDir(dir.path())),
              (QStringList{QStringLiteral("200405.LOG"), QStringLiteral("200404.log"), QStringLiteral("200312.log")}));
    // A folder that does not exist gives an empty list, not an error.
    EXPECT_TRUE(listLogFiles(QDir(dir.filePath(QStringLiteral("missing")))).isEmpty());
}

TEST(LogFiles, TheViewerHoldsTheLinesOfOneFile) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("200405.log"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Mixes CR LF with LF, has a letter outside ASCII and ends without a line break; the model
    // must drop the CR and still count the last piece as a line.
    f.write("Processing Morning\r\n  group: 4\nsend ok été\nlast line without end");
    // Closing writes out the buffered bytes; the model opens the file by its path and might
    // otherwise see nothing.
    f.close();
    QFile empty(dir.filePath(QStringLiteral("empty.log")));
    ASSERT_TRUE(empty.open(QIODevice::WriteOnly));
    empty.close();

    LogLinesModel model;
    ASSERT_TRUE(model.load(path));
    ASSERT_EQ(model.rowCount(), 4);
    EXPECT_EQ(model.line(0), QStringLiteral("Processing Morning"));
    EXPECT_EQ(model.line(2), QStringLiteral("send ok été"));
    EXPECT_EQ(model.line(3), QStringLiteral("last line without end"));
    // Row 3 has 21 characters against 18 in row 0.
    EXPECT_EQ(model.longestLineRow(), 3);

    // An empty file loads well and has no rows, while a missing one makes load() fail.
    EXPECT_TRUE(model.load(empty.fileName()));
    EXPECT_EQ(model.rowCount(), 0);
    EXPECT_FALSE(model.load(dir.filePath(QStringLiteral("removed.log"))));
    EXPECT_EQ(model.rowCount(), 0);
}

TEST(LogFiles, UpdateTakesInWhatWasAppendedAndCompletesTheLastLine) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("200405.log"));
    // The file closes when the lambda returns, so the bytes are on disk before the model looks.
    // Passing Truncate replaces the content instead of adding to it.
    auto append = [&](const QByteArray& bytes, QIODevice::OpenMode mode = QIODevice::Append) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | mode));
        f.write(bytes);
    };
    // The second line is cut in the middle, as when the file is read during a write. It counts as
    // a row already.
    append("one\ntw");
    LogLinesModel model;
    ASSERT_TRUE(model.load(path));
    ASSERT_EQ(model.rowCount(), 2);
    int inserted = 0, changed = -1;
    // A view follows the model through these signals alone, so they are checked along with the
    // rows.
    QObject::connect(&model, &QAbstractItemModel::rowsInserted, [&](const QModelIndex&, int first, int last) {
        inserted += last - first + 1;
    });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& from, const QModelIndex&) { changed = from.row(); });

    // The "o" completes row 1, which is reported as changed, and "three" is the single row
    // inserted. The line break at the end adds no empty row.
    append("o\nthree\n");
    ASSERT_TRUE(model.update(path));
    EXPECT_EQ(model.rowCount(), 3);
    EXPECT_EQ(inserted, 1);
    EXPECT_EQ(changed, 1);
    EXPECT_EQ(model.line(1), QStringLiteral("two"));
    EXPECT_EQ(model.line(2), QStringLiteral("three"));

    append("a much longer fourth line\n");
    ASSERT_TRUE(model.update(path));
    EXPECT_EQ(model.rowCount(), 4);
    // The longest line has to be worked out again for appended rows: this one has 25 characters.
    EXPECT_EQ(model.longestLineRow(), 3);
    ASSERT_TRUE(model.update(path));   // nothing new
    EXPECT_EQ(model.rowCount(), 4);

    // The file shrinks from 40 bytes to 10, less than the model has already read, which tells it
    // that this is no longer the same content.
    append("new month\n", QIODevice::Truncate);   // replaced by a shorter file: read afresh
    ASSERT_TRUE(model.update(path));
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.line(0), QStringLiteral("new month"));
}

TEST(LogFiles, FindStepsThroughTheLinesHoldingTheTextRoundTheEnds) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("200405.log"));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Eight lines, rows 0 to 7. "send ok" is in rows 0, 3 and 4 once case is ignored.
    f.write("send ok\nProcessing Morning\n  msg to user 4\nSEND OK\nété send ok\nlast\nreceived from +7900: СТОП\n"
            "received from +8613: 退订");
    f.close();
    LogLinesModel model;
    ASSERT_TRUE(model.load(path));
    struct Case {
        const char* text;
        // The row the search starts from, itself looked at last: from 0 forward the next hit is 3,
        // and from 4 it goes round to 0. With -1 the search begins at row 0. Empty text matches
        // nothing and gives -1.
        int from;
        bool forward;
        int row;
    } cases[] = {
        {"send ok", -1, true, 0}, {"send ok", 0, true, 3}, {"send ok", 3, true, 4}, {"send ok", 4, true, 0},
        {"send ok", 0, false, 4}, {"send ok", 4, false, 3}, {"send ok", 6, false, 4},
        {"morning", -1, true, 1}, {"été", 0, true, 4}, {"ÉTÉ", 0, true, 4},   // every script folds
        {"стоп", 0, true, 6}, {"Стоп", 7, false, 6}, {"退订", 0, true, 7},
        {"last", 2, true, 5}, {"nowhere", 0, true, -1}, {"", 0, true, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(model.find(QString::fromUtf8(c.text), c.from, c.forward), c.row)
            << c.text << " from " << c.from << (c.forward ? " forward" : " back");

    // Which match of how many, and whether it went round an end to get there.
    struct Step {
        const char* text;
        int from;
        bool forward;
        // The fields are row, wrapped, index and count, the index counting matches from 1.
        LogFind found;
    };
    // From row 4 forward the search passes the end and lands on row 0, match 1 of 3. Going back
    // from 8, one past the last row, reaches row 4 without wrapping. A sole match in the starting
    // row is found again only by going all the way round, so it counts as wrapped.
    const Step steps[] = {
        {"send ok", -1, true, {0, false, 1, 3}}, {"send ok", 3, true, {4, false, 3, 3}},
        {"send ok", 4, true, {0, true, 1, 3}},   {"send ok", 0, false, {4, true, 3, 3}},
        {"send ok", 8, false, {4, false, 3, 3}}, {"ÉTÉ", 4, true, {4, true, 1, 1}},
        {"nowhere", 0, true, {-1, false, 0, 0}},
    };
    for (const Step& s : steps) {
        const LogFind f = model.findFrom(QString::fromUtf8(s.text), s.from, s.forward);
        EXPECT_EQ(std::tuple(f.row, f.wrapped, f.index, f.count),
                  std::tuple(s.found.row, s.found.wrapped, s.found.index, s.found.count))
            << s.text << " from " << s.from;
    }

    // The highlight follows the same case-blind matching as the search, and only matching rows
    // return a background.
    model.setHighlight(QStringLiteral("SEND ok"));
    std::vector<int> lit;
    for (int r = 0; r < model.rowCount(); ++r)
        if (model.data(model.index(r), Qt::BackgroundRole).isValid()) lit.push_back(r);
    EXPECT_EQ(lit, (std::vector<int>{0, 3, 4}));
}

} // namespace
} // namespace halvex::console
