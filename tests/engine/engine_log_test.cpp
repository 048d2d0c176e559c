/*
 * Checks how the engine's log gives each line to both a window callback and a file per month,
 * logs/yyyymm.log, inside a temporary folder. A fixed clock picks the month, and a test moves it
 * with set() to cross a month's end while the same log object stays in use. The window is a lambda
 * that appends to a string list, and the file is read back by its path through a separate handle,
 * so a test can compare both outputs. SetUp makes the logs folder, and the tests about its absence
 * remove it again before they build their log.
 */
#include "engine/engine_log.h"

#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>

#include <sys/stat.h>

namespace halvex::engine {
namespace {

// Noon unless told otherwise, so a case that only cares about the month can leave the time out.
// The result is in the machine's local time.
QDateTime local(int year, int month, int day, int hour = 12, int minute = 0, int second = 0)
{
    return QDateTime(QDate(year, month, day), QTime(hour, minute, second));
}

class EngineLogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        ASSERT_TRUE(folder().mkdir(QStringLiteral("logs")));
    }

    QDir folder() const { return QDir(dir_.path()); }

    // Takes the month as the file name has it, so "200403" gives logs/200403.log. Any other stem
    // works too: "aside" names the place a renamed file goes to.
    QString logPath(const char* month) const
    {
        return dir_.filePath(QStringLiteral("logs/%1.log").arg(QLatin1String(month)));
    }

    // The file as another program would see it while the engine runs.
    QByteArray logFile(const char* month) const
    {
        QFile file(logPath(month));
        // The marker keeps a file that cannot be opened apart from one that is there but empty.
        // The file is opened without the Text flag, which would turn each CR LF into LF and hide
        // the line ends the tests compare.
        if (!file.open(QIODevice::ReadOnly))
            return "<missing>";
        return file.readAll();
    }

    // Truncates, so a file left by an earlier case in the same folder starts afresh. It returns
    // nothing because the ASSERT macros can only be used in a void function.
    void putLogFile(const char* month, const QByteArray& content) const
    {
        QFile file(logPath(month));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        ASSERT_EQ(file.write(content), content.size());
    }

    EngineLog makeLog()
    {
        // Returned as a temporary, so the log is built directly in the caller's variable. The
        // callback holds the fixture's this pointer, and the log must not outlive the fixture.
        return EngineLog(folder(), clock_, [this](const QString& line) { window_.append(line); });
    }

    QTemporaryDir dir_;
    // A test that moves this clock after makeLog() expects the log to notice at its next line.
    platform::FixedClock clock_{local(2004, 3, 5, 14, 30)};
    QStringList window_;
};

TEST_F(EngineLogTest, WritesEachLineToTheWindowAndTheMonthsFile)
{
    EngineLog log = makeLog();
    log.writeLog(QStringLiteral("Engine started"));
    log.writeLog(QString::fromUtf8("Grüße an Zoë 😀"));

    EXPECT_EQ(log.lastLogMonth(), QStringLiteral("200403"));
    EXPECT_EQ(window_, QStringList({QStringLiteral("Engine started"), QString::fromUtf8("Grüße an Zoë 😀")}));
    // Read while the log is still open: nothing may wait in a buffer.
    EXPECT_EQ(logFile("200403"), QByteArray("Engine started\r\n"
                                            "Grüße an Zoë 😀\r\n"));
}

TEST_F(EngineLogTest, AnEmptyLineIsJustCrLf)
{
    EngineLog log = makeLog();
    // A null string and an empty one must give the same result: a bare CR LF in the file and one
    // entry in the window.
    log.writeLog(QString());
    log.writeLog(QStringLiteral(""));
    log.writeLog(QStringLiteral("end"));

    EXPECT_EQ(logFile("200403"), QByteArray("\r\n\r\nend\r\n"));
    EXPECT_EQ(window_.size(), 3);
}

TEST_F(EngineLogTest, WorksWithoutAWindow)
{
    EngineLog log(folder(), clock_);
    log.writeLog(QStringLiteral("only on disk"));
    EXPECT_EQ(logFile("200403"), QByteArray("only on disk\r\n"));
}

TEST_F(EngineLogTest, ARestartWithinTheMonthAppendsToItsFile)
{
    putLogFile("200403", "from the last run\r\n");
    {
        EngineLog log = makeLog();
        EXPECT_EQ(log.lastLogMonth(), QStringLiteral("200403"));
        log.writeLog(QStringLiteral("first run"));
    }
    // The last second of March still belongs to 200403. The first log went out of scope above, so
    // the second one finds the file as a restarted engine would.
    clock_.set(local(2004, 3, 31, 23, 59, 59));
    EngineLog restarted = makeLog();
    restarted.writeLog(QStringLiteral("second run"));

    EXPECT_EQ(logFile("200403"), QByteArray("from the last run\r\nfirst run\r\nsecond run\r\n"));
}

// Each case starts a log in the old month, moves the clock and writes on. For 31 December 2004 to
// 1 January 2005 the old file ends with "old month", and 200501 gets "new month" and "goes on"
// after what it already held.
TEST_F(EngineLogTest, TheFirstLineOfANewMonthIsAppendedToThatMonthsFile)
{
    struct Case {
        QDateTime before;
        QDateTime after;
        const char* oldMonth;
        const char* newMonth;
    };
    const Case cases[] = {
        {local(2004, 3, 31, 23, 59, 59), local(2004, 4, 1, 0, 0, 0), "200403", "200404"},
        {local(2004, 12, 31, 23, 0, 0), local(2005, 1, 1, 1, 0, 0), "200412", "200501"},
        {local(2004, 6, 10), local(2004, 9, 2), "200406", "200409"},
        // A clock set back into an earlier month keeps that month's record.
        {local(2004, 5, 1), local(2004, 4, 30), "200405", "200404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.newMonth);
        window_.clear();
        // Both files are rewritten for each case because the folder is shared: 200404 is the new
        // month of the first case and again of the last.
        putLogFile(c.oldMonth, "earlier run\r\n");
        putLogFile(c.newMonth, "a year ago\r\n");
        // Set before the log is made, as the log already has its month once it is built.
        clock_.set(c.before);
        EngineLog log = makeLog();
        log.writeLog(QStringLiteral("old month"));

        clock_.set(c.after);
        log.writeLog(QStringLiteral("new month"));
        log.writeLog(QStringLiteral("goes on"));

        EXPECT_EQ(log.lastLogMonth(), QString::fromLatin1(c.newMonth));
        EXPECT_EQ(logFile(c.oldMonth), QByteArray("earlier run\r\nold month\r\n"));
        EXPECT_EQ(logFile(c.newMonth), QByteArray("a year ago\r\nnew month\r\ngoes on\r\n"));
        EXPECT_EQ(window_, QStringList({QStringLiteral("old month"), QStringLiteral("new month"),
                                        QStringLiteral("goes on")}));
    }
}

TEST_F(EngineLogTest, LineBreaksInsideATextAreWrittenVisibly)
{
    EngineLog log = makeLog();
    // Each CR and LF becomes a backslash and a letter on its own, so a CR LF pair turns into four
    // visible characters and one call stays one line in the file. The leading spaces stay, and the
    // window gets the same rewritten text.
    log.writeLog(QStringLiteral("  Hi\r\nsend ok\nsecond\rthird"));
    EXPECT_EQ(logFile("200403"), QByteArray("  Hi\\r\\nsend ok\\nsecond\\rthird\r\n"));
    EXPECT_EQ(window_, QStringList{QStringLiteral("  Hi\\r\\nsend ok\\nsecond\\rthird")});
}

TEST_F(EngineLogTest, ALinkInPlaceOfTheFileIsNotFollowed)
{
    const QString target = dir_.filePath(QStringLiteral("elsewhere"));
    putLogFile("200402", "");
    // The link's target does not exist, so opening the file through the link would create it. Its
    // absence afterwards shows that the line did not go through.
    ASSERT_TRUE(QFile::link(target, logPath("200403")));
    EngineLog log = makeLog();
    log.writeLog(QStringLiteral("line"));
    EXPECT_FALSE(QFile::exists(target));
    EXPECT_EQ(window_, QStringList{QStringLiteral("line")});
}

// The lines hold people's numbers and texts: only the engine's user reads them, also
// from a file an older engine left open to others.
TEST_F(EngineLogTest, TheFileIsTheEnginesUsersAlone)
{
    // The empty optional stands for no file beforehand; the other two are files with wider modes
    // that must be narrowed.
    for (const std::optional<mode_t> existing : {std::optional<mode_t>(), std::optional<mode_t>(0644),
                                                 std::optional<mode_t>(0666)}) {
        QFile::remove(logPath("200403"));
        if (existing) {
            putLogFile("200403", "earlier\r\n");
            // Set with chmod because the mode of a newly created file also depends on the umask of
            // the test run.
            ASSERT_EQ(::chmod(QFile::encodeName(logPath("200403")).constData(), *existing), 0);
        }
        {
            EngineLog log = makeLog();
            log.writeLog(QStringLiteral("line"));
        }
        struct stat info {};
        ASSERT_EQ(::stat(QFile::encodeName(logPath("200403")).constData(), &info), 0);
        // The mask drops the file type bits that st_mode also carries; with them the value could
        // not equal 0600.
        EXPECT_EQ(info.st_mode & 07777, 0600u) << "existing mode " << std::oct << existing.value_or(0);
        EXPECT_TRUE(logFile("200403").endsWith("line\r\n"));
    }
}

// The month moves on to 200404 although no file can be started. The line that brings the change is
// missing from the window, while the lines before and after it arrive.
TEST_F(EngineLogTest, WithoutALogsFolderLinesOnlyReachTheWindow)
{
    ASSERT_TRUE(folder().rmdir(QStringLiteral("logs")));
    EngineLog log = makeLog();
    EXPECT_NO_THROW(log.writeLog(QStringLiteral("march")));

    clock_.set(local(2004, 4, 1));
    EXPECT_NO_THROW(log.writeLog(QStringLiteral("first in april")));  // could not start the file
    EXPECT_NO_THROW(log.writeLog(QStringLiteral("april")));

    EXPECT_EQ(log.lastLogMonth(), QStringLiteral("200404"));
    EXPECT_EQ(window_, QStringList({QStringLiteral("march"), QStringLiteral("april")}));
    EXPECT_FALSE(folder().exists(QStringLiteral("logs")));
}

// Within a month the file is tried again at the next line. A line written while the folder was
// gone is not made up for later.
TEST_F(EngineLogTest, LinesReachTheFileOnceTheLogsFolderIsMade)
{
    ASSERT_TRUE(folder().rmdir(QStringLiteral("logs")));
    EngineLog log = makeLog();
    log.writeLog(QStringLiteral("window only"));

    ASSERT_TRUE(folder().mkdir(QStringLiteral("logs")));
    log.writeLog(QStringLiteral("kept"));

    EXPECT_EQ(logFile("200403"), QByteArray("kept\r\n"));
    EXPECT_EQ(window_, QStringList({QStringLiteral("window only"), QStringLiteral("kept")}));
}

// Writing must go to whatever now bears the month's name, not to the file first opened. After a
// rename, "before" stays in aside.log and "after" starts a new 200403.log.
TEST_F(EngineLogTest, FollowsTheFileNameWhenTheFileIsTakenAway)
{
    struct Case {
        const char* name;
        std::function<void(const QString& path)> disturb;
        QByteArray expected;
        QByteArray expectedAside;  // logs/aside.log, where a renamed file went
    };
    // In the last case a write at the old position would leave a gap of 8 bytes, the length of
    // "before" with its CR LF, ahead of "after".
    const Case cases[] = {
        {"Deleted", [](const QString& path) { ASSERT_TRUE(QFile::remove(path)); }, "after\r\n", "<missing>"},
        {"Renamed",
         [this](const QString& path) { ASSERT_TRUE(QFile::rename(path, logPath("aside"))); },
         "after\r\n", "before\r\n"},
        {"Replaced",
         [](const QString& path) {
             ASSERT_TRUE(QFile::remove(path));
             QFile file(path);
             ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             ASSERT_EQ(file.write("someone else's\r\n"), 16);
         },
         "someone else's\r\nafter\r\n", "<missing>"},
        {"CutToNothing", [](const QString& path) { ASSERT_TRUE(QFile::resize(path, 0)); }, "after\r\n", "<missing>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both names are cleared first, since QFile::rename does not overwrite and a leftover
        // aside.log would make the Renamed case fail.
        QFile::remove(logPath("200403"));
        QFile::remove(logPath("aside"));
        EngineLog log = makeLog();
        log.writeLog(QStringLiteral("before"));

        c.disturb(logPath("200403"));
        log.writeLog(QStringLiteral("after"));

        EXPECT_EQ(logFile("200403"), c.expected);
        EXPECT_EQ(logFile("aside"), c.expectedAside);
    }
}

// Files that refuse lines even to root, who may write to read-only files.
void makeDirectory(const QString& path)
{
    // A directory cannot be opened for writing, whoever the user is.
    ASSERT_TRUE(QDir().mkdir(path));
}

void linkToFullDisk(const QString& path)
{
    ASSERT_TRUE(QFile::link(QStringLiteral("/dev/full"), path));
}

TEST_F(EngineLogTest, AFileThatRefusesLinesLeavesTheWindowAlone)
{
    struct Case {
        const char* name;
        QDateTime now;
        const char* month;
        void (*spoil)(const QString& path);
    };
    // Each case has a month of its own, because what the first one puts at its path stays in the
    // folder.
    const Case cases[] = {
        {"CannotBeOpened", local(2004, 3, 5), "200403", makeDirectory},
        {"DiskFull", local(2004, 5, 5), "200405", linkToFullDisk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        window_.clear();
        clock_.set(c.now);
        c.spoil(logPath(c.month));
        EngineLog log = makeLog();

        EXPECT_NO_THROW(log.writeLog(QStringLiteral("one")));
        EXPECT_NO_THROW(log.writeLog(QStringLiteral("two")));
        EXPECT_EQ(window_, QStringList({QStringLiteral("one"), QStringLiteral("two")}));
    }
}

// The month's change is what costs the line here: a directory blocks 200404, so "first in april"
// reaches neither output, while "april", written once the month has changed, reaches the window.
TEST_F(EngineLogTest, ANewMonthsFileThatCannotBeStartedKeepsItsFirstLineFromTheWindow)
{
    clock_.set(local(2004, 3, 31));
    makeDirectory(logPath("200404"));
    EngineLog log = makeLog();
    log.writeLog(QStringLiteral("march"));

    clock_.set(local(2004, 4, 1));
    EXPECT_NO_THROW(log.writeLog(QStringLiteral("first in april")));
    EXPECT_NO_THROW(log.writeLog(QStringLiteral("april")));

    EXPECT_EQ(log.lastLogMonth(), QStringLiteral("200404"));
    EXPECT_EQ(window_, QStringList({QStringLiteral("march"), QStringLiteral("april")}));
    EXPECT_EQ(logFile("200403"), QByteArray("march\r\n"));
}

TEST_F(EngineLogTest, AFailingWindowDoesNotReachTheCaller)
{
    // The callback throws on every line, and writeLog has to keep that to itself.
    EngineLog log(folder(), clock_, [](const QString&) { throw std::runtime_error("window gone"); });
    EXPECT_NO_THROW(log.writeLog(QStringLiteral("line")));
}

}  // namespace
}  // namespace halvex::engine
