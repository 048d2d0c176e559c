/*
 * Installs a small made-up product through the wizard's pages into a scratch folder and checks
 * what that leaves on disk, in the registry, in the message boxes and on the finish page.
 * Typically a test lays out an install set, adjusts the fixture's state, then calls makeWizard(),
 * toInstallPage() and install() in that order. The database tools are shell scripts that append to
 * one log, and account requests go to a list in the fixture, so both can be compared with an
 * expected sequence. Refusals and failures are provoked by what the test plants or leaves out
 * beforehand, such as a link or a folder without the mark. One test puts a script in root's place
 * and looks at the messages the window sends.
 */
#include "setup/installer/installation_record.h"
#include "setup/installer/setup_wizard.h"
#include "setup/common/root_link.h"
#include "tests/setup/installer/installer_fixture.h"

#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include <sys/stat.h>

namespace halvex::setup {
namespace {

using namespace std::chrono_literals;
using testing::click;
using testing::modeOf;
using testing::readAll;
using testing::widget;

// The whole finish text of an installation without trouble. A reinstall that keeps the database
// adds a sentence to it, so tests compare for equality and not by prefix.
const QString kCompleted = QStringLiteral("The setup is completed. Thank you for choosing Halvex.");
const QString kUninstallKey = QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler\\unstl");
const QStringList kToolFailures{
    "Database install failed", "Database service install failed", "Database start failed",
    "Errors had occured, please re-install into the same directory to solve"};

// Holds everything one installation touches. GoogleTest builds a new fixture for each test, so the
// tool log, the registry and the account numbers start afresh; several installations within one
// test share them.
class InstallTest : public ::testing::Test {
protected:
    QString set(const QString& relative = {}) const {
        return relative.isEmpty() ? scratch.path("set") : scratch.path("set/" + relative);
    }
    QString toolLog() const { return scratch.path("tools.log"); }

    // A stand-in for a database tool that notes its name, arguments and working folder.
    // It is run as its open file, so it knows its name only from here.
    QByteArray stubTool(const QByteArray& name, const QByteArray& extra = {}) const {
        // "$*" joins the arguments with blanks, so `instclient i -f g` run in /x is logged as
        // "instclient|i -f g|/x". The line is written before `extra` runs, so a tool that `extra`
        // holds up has already been logged. Name and log path stand in single quotes in the script
        // and must not contain one themselves.
        return "#!/bin/sh\nprintf '%s|%s|%s\\n' '" + name + "' \"$*\" \"$PWD\" >> '" + QFile::encodeName(toolLog()) +
               "'\n" + extra;
    }

    // The product as the install set carries it, with stand-ins for the programs and tools.
    void layOutSet() const {
        // Each program's content is its own name, so that reading an installed file tells which
        // file of the set it came from.
        scratch.write("set/installer", "installer", true);
        scratch.write("set/data/dispatcher", "dispatcher", true);
        scratch.write("set/data/planner", "planner", true);
        scratch.write("set/data/uninstaller", "uninstaller", true);
        scratch.write("set/data/uninstaller-window", "uninstaller-window", true);
        scratch.write("set/data/help.html", "<html></html>");
        scratch.write("set/data/Quillbase.DB", "database");
        // The relative database path and the SYSDBA user are there to be replaced: the installed
        // copy is expected to hold the full path and the installation's own account.
        scratch.write("set/user/halvex.conf", "[Database]\nDatabase = Quillbase.DB\nServer = localhost\n"
                                              "User_Name = SYSDBA\n");
        // These three are real scripts, as the installation runs them; the programs above are only
        // copied.
        for (const char* tool : {"instreg", "instsvc", "instclient"})
            scratch.write(QStringLiteral("set/data/database/bin/") + tool, stubTool(tool), true);
    }

    // Builds a wizard from the fixture's state at the time of the call, so `region` and the files
    // of the set must be ready before it. The callbacks keep `this`, so the wizard must not
    // outlive the fixture. `rootsPrefix` moves the folder that root accepts destinations in; left
    // empty, it is prefix().
    std::unique_ptr<testing::InstallerRun> makeWizard(const QString& rootsPrefix = {}) {
        // The comment line and the quotes are there for the reader of this file: the account
        // requests are expected to show plain sysdba/admin-secret.
        const QString passwordFile =
            scratch.write("SYSDBA.password", "# the server's\nISC_USER=sysdba\nISC_PASSWORD=\"admin-secret\"\n");
        // The two callbacks stand in for making and dropping an account, so these tests need no
        // database server.
        ServerAccess server{passwordFile, "firebird",
                            [this](const QString& database, const DatabaseAccount& admin) {
                                // The request is noted before the list's size is read, so the
                                // first account is HALVEX_FAKE0001. The number is decimal and
                                // padded to four digits.
                                accountRequests << database + " as " + admin.user + "/" + admin.password;
                                // Each installation's account is a new one.
                                return DatabaseAccount{QStringLiteral("HALVEX_FAKE%1").arg(accountRequests.size(), 4, 10, QChar(u'0')),
                                                       "fake-secret"};
                            },
                            [this](const DatabaseAccount&, const QString& user) { accountRequests << "drop " + user; }};
        InstallerConfig root{
            .sources = {QDir(set()), SystemPlaces::fromEnvironment(),
                        platform::Registry(platform::Registry::defaultFilePath()), server, findDesktopUser(),
                        actionsFolder(), region},
            .prefix = rootsPrefix.isEmpty() ? prefix() : rootsPrefix,
        };
        // The folder dialog is replaced by a callback that reads `picked` when it is called, so a
        // test may set that up to the click on folderBrowse.
        WizardConfig window{
            .serialPorts = testing::noSerialPorts(scratch),
            .modemReplyTimeout = 300ms,
            .pickFolder = [this](QWidget*, const QString&, const QString&) { return picked; },
        };
        auto wizard = std::make_unique<testing::InstallerRun>(std::move(root), std::move(window), boxes);
        (*wizard)->FormActivate();
        // Drops whatever the activation showed, so that checks on `boxes` count only what the
        // test's own steps brought up.
        boxes.clear();
        return wizard;
    }

    // Through the pages to the install page, with `destination` typed in (nothing
    // typed when it is empty).
    void toInstallPage(TSetupWizard& wizard, const QString& destination, bool browse = false) {
        click(wizard, "welcomeNext");
        QTest::mouseClick(widget<QRadioButton>(wizard, "licenceAccept"), Qt::LeftButton);
        click(wizard, "licenceNext");
        // Browsing comes before typing, so with both the typed folder replaces the browsed one; an
        // empty `destination` leaves the browsed one standing.
        if (browse) click(wizard, "folderBrowse");
        if (!destination.isEmpty()) widget<QLineEdit>(wizard, "folderEdit")->setText(destination);
        // Root may refuse the folder here, and the wizard then stays on this page. Nothing in this
        // helper notices that: a test that expects a refusal looks at whether installPage is
        // visible.
        click(wizard, "folderNext");
    }

    // Root's prefix for the test's installations, and an installation folder in it.
    QString prefix() const { return scratch.path("opt/Halvex"); }
    QString target(const QString& name = QStringLiteral("target")) const { return prefix() + "/" + name; }
    // An installation folder an earlier installation left, with root's mark.
    QString markedFolder(const QString& name = QStringLiteral("target")) const {
        // target() gives a full path while the scratch folder's functions take paths relative to
        // it, hence the way back through relativeFilePath().
        const QString folder = scratch.makeFolder(QDir(scratch.path()).relativeFilePath(target(name)));
        scratch.write(QDir(scratch.path()).relativeFilePath(folder) + "/.halvex-folder", "made by the installer");
        return folder;
    }

    // Waits while events are processed, until the page reports done, which it also does after a
    // failed copy; success has to be checked through the finish text. The ASSERT leaves only this
    // helper, so the calling test goes on after a timeout.
    void install(TSetupWizard& wizard) {
        click(wizard, "install");
        ASSERT_TRUE(testing::processEventsUntil([&] { return page(wizard)->done(); }));
    }

    static TInstallPage* page(TSetupWizard& wizard) { return widget<TInstallPage>(wizard, "installPage"); }
    static QString finishText(TSetupWizard& wizard) { return widget<QLabel>(wizard, "finishLabel")->text(); }

    // Skipping empty parts drops the piece after the last line break, and turns an empty log into
    // an empty list where split() alone would give one empty string.
    QStringList toolCalls() const {
        return QString::fromUtf8(readAll(toolLog())).split(u'\n', Qt::SkipEmptyParts);
    }

    // The calls of a complete installation in their order, as stubTool() logs them. The service's
    // status is asked for before anything is installed, and the client library comes last, after
    // the server's start.
    static QStringList toolCallsIn(const QString& folder) {
        return {"instsvc|status|" + folder, "instreg|install|" + folder, "instsvc|install|" + folder, "instsvc|start|" + folder,
                "instclient|i -f g|" + folder};
    }

    // Makes a new Registry object for each call and gives nothing when the key does not exist.
    // Tests use that to tell whether an installation was recorded at all.
    std::optional<platform::RegistryKey> uninstallKey() const {
        return platform::Registry(platform::Registry::defaultFilePath()).openKey(kUninstallKey);
    }

    // The uninstaller's copies and the installation record are expected here, beside the registry
    // file and outside the destination.
    QString keepFolder() const { return QFileInfo(places.registryFile()).absolutePath(); }
    // Handed to the installer in makeWizard() and read back by the tests, which keeps the polkit
    // action out of the system's own folder.
    QString actionsFolder() const { return scratch.path("usr/share/polkit-1/actions"); }

    // Must stay above `places`, which is built from it: members are made in the order they are
    // declared and destroyed in reverse, so the folder outlives what refers to it.
    testing::ScratchFolder scratch;
    testing::PlacesInScratch places{scratch};
    gui::ScriptedMessageBoxes boxes;
    QString picked;
    // Copied into the configuration by makeWizard(); a change after that call does not reach the
    // wizard already made.
    QString region = QStringLiteral("GB");
    // Creations and drops in one list, in the order they were asked for. Its size also numbers the
    // accounts, so clearing it in the middle of a test would hand out a name twice.
    QStringList accountRequests;
};

// The broad test of one installation into a new folder; the tests below each take up one departure
// from it.
TEST_F(InstallTest, InstallsTheProductItsShortcutsAndItsRegistryEntries) {
    layOutSet();
    // Blanks and dots are part of the name.
    const QString destination = target("Halvex Mirelon 1.0");
    auto wizard = makeWizard();
    toInstallPage(*wizard, destination);
    EXPECT_EQ(widget<QLabel>(*wizard, "destinationLabel")->text(), destination);

    install(*wizard);

    EXPECT_TRUE(boxes.shown().empty()) << boxes.texts().join(" / ").toStdString();
    for (const char* file : {"dispatcher", "planner", "uninstaller", "help.html", "Quillbase.DB", "user/halvex.conf",
                             "database/bin/instreg", "database/bin/instsvc", "database/bin/instclient"})
        EXPECT_TRUE(QFileInfo::exists(destination + "/" + file)) << file;
    // The set has no logs folder, so this one was made by the installation and not copied.
    EXPECT_TRUE(QFileInfo(destination + "/user/logs").isDir());
    EXPECT_FALSE(QFileInfo::exists(destination + "/halvex.conf")) << "the settings are the user's, in user/";
    EXPECT_EQ(modeOf(destination + "/dispatcher"), 0755u);
    EXPECT_EQ(testing::ownerOf(destination), QStringLiteral("root"));
    EXPECT_EQ(testing::ownerOf(destination + "/.halvex-folder"), QStringLiteral("root"));
    EXPECT_EQ(readAll(keepFolder() + "/uninstaller"), "uninstaller");
    EXPECT_EQ(readAll(keepFolder() + "/uninstaller-window"), "uninstaller-window");

    // The database tools ran in order, in a folder nobody else controls.
    EXPECT_EQ(toolCalls(), toolCallsIn(kToolFolder));

    // The database is ready for the installed programs.
    const QString settings = QString::fromUtf8(readAll(destination + "/user/halvex.conf"));
    EXPECT_TRUE(settings.contains("Password = fake-secret")) << settings.toStdString();
    EXPECT_TRUE(settings.contains("User_Name = HALVEX_FAKE0001"));
    // Compared without regard to case because the administrator appears in both spellings: SYSDBA
    // in the set's settings, sysdba in the password file.
    EXPECT_FALSE(settings.contains("SYSDBA", Qt::CaseInsensitive));
    EXPECT_FALSE(settings.contains("admin-secret")) << "the administrator's password stays with the server";
    // Exactly one request, naming the installed database by its full path and not the one in the
    // set.
    EXPECT_EQ(accountRequests, QStringList{destination + "/Quillbase.DB as sysdba/admin-secret"});
    // The line breaks on both sides pin the whole line, so neither the relative path of the set
    // nor anything appended to the full path would pass.
    EXPECT_TRUE(settings.contains("\nDatabase = " + destination + "/Quillbase.DB\n")) << settings.toStdString();
    EXPECT_TRUE(settings.contains("\n[Engine]\nRegion = GB\n")) << settings.toStdString();
    EXPECT_EQ(modeOf(destination + "/user/halvex.conf"), 0600u);
    EXPECT_EQ(testing::ownerOf(destination + "/Quillbase.DB"), QStringLiteral("firebird"));
    // 0660 lets the owner, here firebird, and the group read and write, and shuts everyone else
    // out.
    EXPECT_EQ(modeOf(destination + "/Quillbase.DB"), 0660u);
    // 01 is the execute bit for others, which on a folder means passing through: 0755 & 01 is 1,
    // while 0750 & 01 would be 0 and the server could not reach the database.
    EXPECT_NE(modeOf(destination) & 01, 0u) << "the server passes through the folder";
    EXPECT_FALSE(readAll(set("user/halvex.conf")).contains("fake-secret")) << "the install set stays as it was";

    const QString menu = places.home() + "/.local/share/applications/Halvex/Mirelon/";
    const QString desktop = places.home() + "/Desktop/";
    // `folder` is the entry's Path, the folder the program starts in, which need not be the one
    // the program lies in.
    struct Shortcut {
        QString file;
        QString folder;
        QString name;
    };
    // The programs start in the user's folder. The Uninstall entry starts in the keep folder,
    // because it runs the copy kept there and not the one in the destination that is to be
    // removed.
    const std::vector<Shortcut> shortcuts{
        {menu + "planner.desktop", destination + "/user", "planner"},
        {menu + "dispatcher.desktop", destination + "/user", "dispatcher"},
        {menu + "Uninstall.desktop", keepFolder(), "Uninstall"},
        {menu + "Help File.desktop", destination, "Help File"},
        {desktop + "planner.desktop", destination + "/user", "planner"},
        {places.home() + "/.config/autostart/Halvex dispatcher.desktop", destination + "/user", "Halvex dispatcher"},
    };
    // Both checks match from line break to line break, so "planner" would not be satisfied by a
    // longer name that begins with it.
    for (const Shortcut& s : shortcuts) {
        const QString entry = QString::fromUtf8(readAll(s.file));
        EXPECT_TRUE(entry.contains("\nPath=" + s.folder + "\n")) << s.file.toStdString() << "\n" << entry.toStdString();
        EXPECT_TRUE(entry.contains("\nName=" + s.name + "\n")) << s.file.toStdString() << "\n" << entry.toStdString();
    }
    // The closing quote directly before the line break shows that the program is started without
    // arguments.
    EXPECT_TRUE(QString::fromUtf8(readAll(menu + "dispatcher.desktop")).contains("/dispatcher\"\n"));
    // The removal needs root: the entry starts it through pkexec, with an action of its own.
    EXPECT_TRUE(QString::fromUtf8(readAll(menu + "Uninstall.desktop"))
                    .contains("\nExec=\"/usr/bin/pkexec\" \"" + keepFolder() + "/uninstaller\"\n"))
        << readAll(menu + "Uninstall.desktop").toStdString();
    // pkexec looks for an action whose exec.path annotation names the program it is asked to run.
    // The path here therefore has to be the same as in the entry's Exec line above.
    const QString action = actionsFolder() + "/com.halvex.scheduler.uninstall.policy";
    EXPECT_TRUE(readAll(action).contains("<annotate key=\"org.freedesktop.policykit.exec.path\">" +
                                         QFile::encodeName(keepFolder()) + "/uninstaller</annotate>"))
        << readAll(action).toStdString();
    EXPECT_EQ(modeOf(action), 0644u);
    EXPECT_TRUE(QString::fromUtf8(readAll(menu + "Help File.desktop")).contains("Exec=xdg-open "));

    // The values name the places that entries were put in, not the entries: startMenu ends at
    // "applications", without Halvex/Mirelon, and schedulerShortcut is the home folder alone.
    const auto key = uninstallKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->readString("schedulerDir"), destination);
    EXPECT_EQ(key->readString("schedulerShortcut"), places.home());
    EXPECT_EQ(key->readString("engineShortcut"), places.home());
    EXPECT_EQ(key->readString("schedulerDesktop"), places.home() + "/Desktop");
    EXPECT_EQ(key->readString("startMenu"), places.home() + "/.local/share/applications");
    EXPECT_EQ(key->readString("databaseUser"), "HALVEX_FAKE0001");
    EXPECT_EQ(key->readString("autostart"), places.home() + "/.config/autostart");

    // The finished look.
    EXPECT_EQ(finishText(*wizard), kCompleted);
    EXPECT_TRUE(widget<QPushButton>(*wizard, "Finished")->isVisible());
    EXPECT_FALSE(widget<QPushButton>(*wizard, "install")->isVisible());
    EXPECT_FALSE(widget<QPushButton>(*wizard, "cancel")->isVisible());
    EXPECT_FALSE(widget<QPushButton>(*wizard, "Back")->isEnabled());
    auto* bar = widget<QProgressBar>(*wizard, "ProgressBar1");
    // Compared with its own maximum, as the bar's length depends on the size of the set.
    EXPECT_EQ(bar->value(), bar->maximum());

    click(*wizard, "Finished");
    EXPECT_TRUE((*wizard)->ended());
}

// One account per installation: a reinstall replaces the account it recorded for
// the same folder, and never the account of an installation in another folder.
TEST_F(InstallTest, AReinstallDropsOnlyTheAccountRecordedForTheSameFolder) {
    layOutSet();
    const QString first = target("target");
    const QString second = target("other");
    // Each round has a new wizard but the same registry, so the second and third find what the
    // round before recorded. The second may go into the existing folder because the first left its
    // mark there.
    for (const QString& destination : {first, first, second}) {
        auto wizard = makeWizard();
        toInstallPage(*wizard, destination);
        install(*wizard);
    }

    const QString madeFirst = first + "/Quillbase.DB as sysdba/admin-secret";
    const QString madeSecond = second + "/Quillbase.DB as sysdba/admin-secret";
    // The reinstall asks for its new account first and drops the old one afterwards. The requests
    // count 1, 2, 3 for the drop, and 4, so the accounts made are 0001, 0002 and 0004. The third
    // round goes to another folder and leaves 0002 alone.
    EXPECT_EQ(accountRequests, (QStringList{madeFirst, madeFirst, "drop HALVEX_FAKE0001", madeSecond}));
    const auto key = uninstallKey();
    ASSERT_TRUE(key);
    // Numbered by request, the drop included.
    EXPECT_EQ(key->readString("databaseUser"), "HALVEX_FAKE0004");
    // The first folder's installation still opens its database.
    EXPECT_TRUE(readAll(first + "/user/halvex.conf").contains("User_Name = HALVEX_FAKE0002"));
}

// The region national numbers are read in comes from the locale, unless the install
// set's settings chose one.
TEST_F(InstallTest, TheSettingsNameTheRegion) {
    struct Case {
        const char* name;
        QByteArray setSettings;
        QString region;
        QByteArray engineSection; // as written; empty: no [Engine] section at all
    };
    // In turn: without an [Engine] section one is added; a section without a region gets the line
    // directly below its heading, ahead of Modems; a region already chosen wins over AT, even in
    // lower case, and its lines stay as written; without a region from the locale no section
    // appears.
    const Case cases[] = {
        {"none in the set", "[Database]\nDatabase = Quillbase.DB\n", "AT", "[Engine]\nRegion = AT\n"},
        {"an [Engine] section without one", "[Engine]\nModems = COM4\n[Database]\n", "AT",
         "[Engine]\nRegion = AT\nModems = COM4\n"},
        {"the set's own", "[engine]\nregion=NZ\n[Database]\n", "AT", "[engine]\nregion=NZ\n"},
        {"a locale without a territory", "[Database]\n", "", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Writes the standard settings too, so the case's own settings have to be written after
        // it.
        layOutSet();
        scratch.write("set/user/halvex.conf", c.setSettings);
        region = c.region;
        // A folder of its own for each case, target-1 to target-4, so that none of them is a
        // reinstall over the settings of the case before.
        const QString destination = target(QStringLiteral("target-%1").arg(++n));
        auto wizard = makeWizard();
        toInstallPage(*wizard, destination);
        install(*wizard);
        const QByteArray written = readAll(destination + "/user/halvex.conf");
        if (c.engineSection.isEmpty())
            EXPECT_FALSE(written.toLower().contains("[engine]")) << written.constData();
        else
            EXPECT_TRUE(written.contains(c.engineSection)) << written.constData();
    }

    struct Locale {
        const char* name;
        const char* region;
    };
    // Only a locale that names a country yields a region. 419 is a numeric code for Latin America
    // as a whole, and "C" names no territory.
    for (const Locale& l : {Locale{"en_GB", "GB"}, Locale{"de_AT", "AT"}, Locale{"pt_BR", "BR"},
                            Locale{"es_419", ""}, Locale{"C", ""}})
        EXPECT_EQ(regionOf(QLocale(QString::fromLatin1(l.name))), QString::fromLatin1(l.region)) << l.name;
}

// Root's umask may be anything (077 under some sudo set-ups): every mode is given.
TEST_F(InstallTest, ModesDoNotFollowTheCallersUmask) {
    layOutSet();
    const QString destination = target("Mirelon");
    auto wizard = makeWizard();
    toInstallPage(*wizard, destination);
    // Set only around the installation, since the umask belongs to the whole process and would
    // also affect the files the test itself writes. install() returns here even when its wait
    // fails, so the old value is put back in that case too.
    const mode_t old = ::umask(077);

    install(*wizard);
    ::umask(old);

    struct Case {
        const char* path;
        unsigned mode;
    };
    // Under 077 a mode left to the umask would come out as 0700 instead of 0755, and 0600 instead
    // of 0644 or 0660. The user's folder, logs and settings have no bits that 077 takes away; they
    // are listed to show that they are not widened either. The empty path is the destination
    // itself.
    const Case cases[] = {
        {"", 0755u},         {"/dispatcher", 0755u}, {"/help.html", 0644u}, {"/database", 0755u},
        {"/database/bin/instreg", 0755u}, {"/.halvex-folder", 0644u}, {"/user", 0700u}, {"/user/logs", 0700u},
        {"/user/halvex.conf", 0600u}, {"/Quillbase.DB", 0660u},
    };
    for (const Case& c : cases) EXPECT_EQ(modeOf(destination + c.path), c.mode) << c.path;
    EXPECT_EQ(modeOf(scratch.path("opt")), 0755u) << "the folders made on the way too";
}

// The record names the top-level entries the installation created, its mark and the
// user's folder among them, so that the removal can take the folder away whole.
TEST_F(InstallTest, TheRecordNamesWhatTheInstallationCreated) {
    // `prepare` runs before the wizard is made and sets up what the installation finds: nothing,
    // or the record of an earlier one.
    struct Case {
        const char* name;
        std::function<void(const QString& destination)> prepare;
        QByteArray entries; // empty: allEntries
        QString finish;     // empty: kCompleted
    };
    // Names are written as they are, blanks and quotes included, and sorted by character code: the
    // dot comes first, then the capital Q, then the small letters. Only the top level is listed,
    // so "database" stands for the tools below it.
    const QByteArray allEntries = "created: .halvex-folder\ncreated: Quillbase.DB\ncreated: database\n"
                                  "created: dispatcher\ncreated: help.html\ncreated: planner\n"
                                  "created: read \"me\" now.txt\ncreated: uninstaller\ncreated: uninstaller-window\n"
                                  "created: user\n";
    const Case cases[] = {
        {"into a new folder", [](const QString&) {}, {}, {}},
        // A record of an installation elsewhere says nothing about this folder.
        {"after an installation elsewhere",
         [this](const QString&) {
             // This record says the folder was not created by the installation. Taken over by
             // mistake, it would turn the expected "folder: created" into "folder: existed".
             ASSERT_TRUE(writeInstallationRecord(keepFolder(), {false, {"planner"}, target("elsewhere")}));
         },
         {},
         {}},
        // What an earlier installation into the same folder created stays listed, as
        // does the folder's having been made by it.
        {"over an earlier installation",
         [this](const QString& destination) {
             {
                 // A real first installation, so that the folder, its mark and its files exist;
                 // the wizard is gone before the record is replaced below.
                 auto earlier = makeWizard();
                 toInstallPage(*earlier, destination);
                 install(*earlier);
             }
             // Replaces the record with a shorter one to show where the entries come from.
             // "planner" stays because it is recorded and still there, and "gone since" falls out
             // because no such file exists. "dispatcher" is not listed although it is there: it
             // was neither recorded nor newly created this time.
             ASSERT_TRUE(writeInstallationRecord(keepFolder(), {true, {"planner", "gone since"}, destination}));
         },
         "created: .halvex-folder\ncreated: planner\ncreated: user\n",
         kCompleted + " The database already in the folder was kept."},
    };
    layOutSet();
    scratch.write("set/data/read \"me\" now.txt", "text");
    // The record has one entry to a line, so a name with a line break in it would read as two
    // lines.
    scratch.write("set/data/line\nbreak", "text");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString destination = target(QStringLiteral("apps %1").arg(++n));
        c.prepare(destination);
        // `prepare` may have run a wizard of its own on the same boxes.
        boxes.clear();
        auto wizard = makeWizard();
        toInstallPage(*wizard, destination);

        install(*wizard);

        EXPECT_EQ(finishText(*wizard), c.finish.isEmpty() ? kCompleted : c.finish);
        const QString record = keepFolder() + "/.halvex-installation";
        // Compares the whole file, so an extra entry fails the test as much as a missing one.
        EXPECT_EQ(QString::fromUtf8(readAll(record)), "halvex-installation 1\nfolder: created\nplace: " + destination +
                                                          "\n" + QString::fromUtf8(c.entries.isEmpty() ? allEntries : c.entries));
        EXPECT_FALSE(QFileInfo::exists(destination + "/.halvex-installation")) << "never in the destination";
        EXPECT_EQ(modeOf(record), 0644u);
        EXPECT_TRUE(QFileInfo::exists(destination + "/line\nbreak")) << "copied, only left out of the record";
    }
}

// Only a folder root made for this product is installed into again: another folder
// below the prefix, whatever it holds, is no installation and stays as it was.
TEST_F(InstallTest, AnExistingFolderWithoutTheMarkIsRefusedAndLeftAsItWas) {
    layOutSet();
    // Writing a file into it is what makes the folder exist, without the mark that markedFolder()
    // would give it.
    scratch.write(QDir(scratch.path()).relativeFilePath(target("Theirs")) + "/notes.txt", "theirs");
    auto wizard = makeWizard();
    toInstallPage(*wizard, target("Theirs"));

    ASSERT_EQ(boxes.texts().size(), 1);
    EXPECT_TRUE(boxes.texts().front().contains("is not an installation of Halvex")) << boxes.texts().front().toStdString();
    EXPECT_FALSE(widget<QWidget>(*wizard, "installPage")->isVisible());
    // Hidden files are included, as the mark and the record both begin with a dot and would
    // otherwise go unnoticed.
    EXPECT_EQ(QDir(target("Theirs")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList{"notes.txt"});
    EXPECT_FALSE(uninstallKey());
}

// A write through the link would put the record into whatever file the link points at. The link is
// expected to survive, so in this case no record is written in its place.
TEST_F(InstallTest, ALinkInPlaceOfTheRecordIsNotWrittenThrough) {
    layOutSet();
    const QString victim = scratch.write("victim", "mine");
    const QString destination = target();
    QDir().mkpath(keepFolder());
    ASSERT_TRUE(QFile::link(victim, keepFolder() + "/.halvex-installation"));
    auto wizard = makeWizard();
    toInstallPage(*wizard, destination);

    install(*wizard);

    EXPECT_EQ(readAll(victim), "mine");
    EXPECT_TRUE(QFileInfo(keepFolder() + "/.halvex-installation").isSymLink());
}

TEST_F(InstallTest, AnEntryForAProgramNotCopiedYetStartsTheProgram) {
    // The entries are written while the copy runs.
    const QString program = scratch.path("later/planner");
    // Not even the program's folder exists, so the entry has to be written from the path alone,
    // without looking at the file.
    const QString entry = scratch.path("planner.desktop");
    ASSERT_TRUE(CreateShortCut(program, entry));
    EXPECT_TRUE(QString::fromUtf8(readAll(entry)).contains("\nExec=\"" + program + "\"\n"))
        << readAll(entry).toStdString();
}

// The set holds just these three files, 1500 + 700 + 5000 = 7200 bytes, which gives a bar of
// length 7. After a.bin 1500 bytes are done and the bar stands at 1; after b.bin it is 2200 and 2.
// Nothing is copied for pad.bin, so the last move jumps from 2 to 7.
TEST_F(InstallTest, TheBarCountsThousandsOfBytesAndEndsFull) {
    scratch.write("set/data/a.bin", QByteArray(1500, 'a'));
    scratch.write("set/data/b.bin", QByteArray(700, 'b'));
    // Outside data/: counted for the bar's length, not copied.
    scratch.write("set/pad.bin", QByteArray(5000, 'p'));
    auto wizard = makeWizard();
    toInstallPage(*wizard, target());
    auto* bar = widget<QProgressBar>(*wizard, "ProgressBar1");
    EXPECT_EQ(bar->maximum(), 310);
    // Attached before the installation starts, so that the first move is not missed. The signal
    // comes only when the value changes.
    QSignalSpy moves(bar, &QProgressBar::valueChanged);

    install(*wizard);

    EXPECT_EQ(bar->maximum(), 7);
    QList<int> positions;
    for (const QList<QVariant>& move : moves) positions << move.front().toInt();
    EXPECT_EQ(positions, (QList<int>{1, 2, 7}));
    EXPECT_EQ(widget<QLabel>(*wizard, "fileName")->text(), QStringLiteral("b.bin"));
}

// The tools are root's checked ones from the install set, whatever the destination
// holds, and run in a fixed folder, not one the operator browsed to.
TEST_F(InstallTest, TheToolsRunFromTheInstallSetInAFixedFolder) {
    layOutSet();
    // Lies outside the prefix, and is replaced by the typed folder before root sees it. Were the
    // tools run in the browsed folder, its path would stand in their log.
    picked = scratch.makeFolder("browsed here");
    auto wizard = makeWizard();
    toInstallPage(*wizard, target("typed"), true);

    install(*wizard);

    EXPECT_EQ(toolCalls(), toolCallsIn(kToolFolder));
    EXPECT_TRUE(QFileInfo::exists(target("typed/dispatcher")));
    for (const ToolCommand& command : databaseToolCommands(QDir(set())))
        EXPECT_TRUE(command.program.startsWith(set("data/database/bin/"))) << command.program.toStdString();
}

// Root's part does its work whatever becomes of the window: closed while a tool runs,
// the window ends at once, and root still runs every tool in turn and writes the record
// the removal needs.
TEST_F(InstallTest, TheWindowClosedWhileAToolRunsEndsAtOnceAndRootStillFinishes) {
    layOutSet();
    // The tool makes this file when it starts to wait and removes it when it leaves the wait. Its
    // presence means "held up now", and its absence at the end means the script ran through.
    const QString started = scratch.path("instreg.started");
    // The tool looks for this file every 0.05 seconds and gives up after 1200 rounds, which makes
    // 60 seconds.
    const QString release = scratch.path("instreg.release");
    // The tool waits for the release, a minute at the most, and is released however
    // the test ends, so that a failed check never leaves it running.
    scratch.write("set/data/database/bin/instreg",
                  stubTool("instreg", "touch '" + QFile::encodeName(started) + "'\nn=0\nwhile [ ! -e '" +
                                          QFile::encodeName(release) + "' ] && [ $n -lt 1200 ]; do sleep 0.05; "
                                          "n=$((n+1)); done\nrm '" + QFile::encodeName(started) + "'\n"),
                  true);
    struct Release {
        QString path;
        ~Release() {
            // Opening for writing is enough to create the file; the tool asks only whether it
            // exists.
            QFile file(path);
            file.open(QIODevice::WriteOnly);
        }
    } releaseAtTheEnd{release};
    auto wizard = makeWizard();
    toInstallPage(*wizard, target());

    // The button is clicked directly because install() would wait for the page to be done, which
    // cannot happen while the tool is held up.
    click(*wizard, "install");
    ASSERT_TRUE(testing::processEventsUntil([&] { return QFileInfo::exists(started); }));
    widget<QWidget>(*wizard, "installPage")->close();
    EXPECT_TRUE((*wizard)->ended());
    // The tool has not been released yet, so the window ended without waiting for root's part.
    EXPECT_FALSE(page(*wizard)->done());

    // The release has to come before endWindow(): the checks after that call count on root's part
    // having run to its end.
    scratch.write("instreg.release", "");
    wizard->endWindow();

    // instreg is the second of the five calls, so the three after it were made when the window had
    // already ended.
    EXPECT_EQ(toolCalls(), toolCallsIn(kToolFolder));
    ASSERT_TRUE(uninstallKey());
    EXPECT_EQ(uninstallKey()->readString("schedulerDir"), target());
    EXPECT_FALSE(QFileInfo::exists(started));
}

// The window's Cancel during the copy asks root's part to stop it; what root does then
// is root's own test (install_service_test).
TEST_F(InstallTest, EndingDuringTheCopyAsksRootToStop) {
    // Answers three verbs and then falls silent: after "started" no progress and no end follows,
    // so for the window the copy goes on until the test cancels it.
    testing::ScriptedRoot root([this](Channel& channel, const QJsonObject& request) {
        const QString verb = request.value("verb").toString();
        if (verb == "hello")
            channel.send({{"verb", "welcome"}, {"prefix", prefix()}, {"defaultName", "Mirelon"}});
        else if (verb == "check")
            channel.send({{"verb", "checked"}});
        else if (verb == "install")
            channel.send({{"verb", "started"}, {"maximum", 40}});
    });
    // Built by hand and not through makeWizard(), which would bring root's real part with it. The
    // wizard keeps a reference to the link, so the link is made first.
    auto link = std::make_unique<RootLink>(root.takeWindowEnd());
    auto wizard = std::make_unique<TSetupWizard>(WizardConfig{.serialPorts = testing::noSerialPorts(scratch),
                                                              .modemReplyTimeout = 300ms},
                                                 *link, boxes);
    wizard->FormActivate();
    toInstallPage(*wizard, target());
    auto* bar = widget<QProgressBar>(*wizard, "ProgressBar1");
    click(*wizard, "install");
    // The 40 comes from the scripted "started" message, so the window is known to have received it
    // and to be in the copy before Cancel is clicked.
    ASSERT_TRUE(testing::processEventsUntil([&] { return bar->maximum() == 40; }));

    // Cancel asks for confirmation. The answer is set beforehand, as the question comes up within
    // the click.
    boxes.setNextAnswer(QMessageBox::Yes);
    click(*wizard, "cancel");
    EXPECT_TRUE(wizard->ended());
    EXPECT_FALSE(page(*wizard)->done());
    // The wizard goes before the link it refers to. Dropping the link closes the window's end,
    // which the reading of the requests below waits for.
    wizard.reset();
    link.reset();

    QStringList verbs;
    for (const QJsonObject& request : root.requestsUntilClosed()) verbs << request.value("verb").toString();
    EXPECT_EQ(verbs, (QStringList{"hello", "check", "install", "cancel"}));
}

// Nothing runs on a copy that did not finish: no tool, no database, no account. The
// record is still written, so that the removal can take away what the copy made.
TEST_F(InstallTest, NoDataFolderIsReportedAndNothingAfterTheCopyRuns) {
    // The set holds this one file and no data folder, so the copy fails before it has anything to
    // copy.
    scratch.write("set/installer", "installer", true);
    auto wizard = makeWizard();
    toInstallPage(*wizard, target());

    install(*wizard);

    EXPECT_EQ(boxes.texts(), QStringList{set("data") + " does not exists"});
    EXPECT_EQ(finishText(*wizard), "The copy failed at " + set("data") + ": it does not exist. The setup is not complete.");
    EXPECT_TRUE(toolCalls().isEmpty());
    EXPECT_TRUE(accountRequests.isEmpty());
    // The key is there although the setup is not complete.
    EXPECT_TRUE(uninstallKey());
}

TEST_F(InstallTest, AFileThatCannotBeWrittenIsNamedInTheFinishText) {
    layOutSet();
    // The mark lets the existing folder past root's check, so the failure comes from the copy and
    // not from the folder page.
    const QString destination = markedFolder();
    // "dispatcher" comes before the tools' folder in the copy.
    ASSERT_TRUE(QFile::link(scratch.path("nowhere/dispatcher"), destination + "/dispatcher"));
    auto wizard = makeWizard();
    toInstallPage(*wizard, destination);

    install(*wizard);

    EXPECT_EQ(finishText(*wizard), "The copy failed at " + destination +
                                       "/dispatcher: it cannot be written. The setup is not complete.");
    // "planner" comes after "dispatcher", so its absence shows that the copy stops at the first
    // failure and does not go on to the next file.
    EXPECT_FALSE(QFileInfo::exists(destination + "/planner"));
    EXPECT_TRUE(toolCalls().isEmpty()) << "no tool runs after a failed copy";
    EXPECT_TRUE(accountRequests.isEmpty());
    // The record below says "existed" because the test made the folder. It lists neither user nor
    // the programs after dispatcher, as the copy never got to them.
    EXPECT_TRUE(uninstallKey());
    // What the copy made before it failed is the installation's all the same.
    EXPECT_EQ(readAll(keepFolder() + "/.halvex-installation"),
              "halvex-installation 1\nfolder: existed\nplace: " + QFile::encodeName(destination) +
                  "\ncreated: .halvex-folder\ncreated: Quillbase.DB\ncreated: database\n");
}

// Were the install set below the prefix, a folder inside it is refused: by root's
// check on the folder page when it exists (it is no installation), by the copy when
// root would make it there.
TEST_F(InstallTest, ADestinationInsideTheInstallSetIsRefusedAndTheSetStaysWhole) {
    layOutSet();
    {
        // With the set itself as prefix, its data folder is an allowed place but has no mark, so
        // it is refused on the folder page with one box.
        auto wizard = makeWizard(set());
        toInstallPage(*wizard, set("data"));
        EXPECT_FALSE(widget<QWidget>(*wizard, "installPage")->isVisible());
        EXPECT_EQ(boxes.texts().size(), 1);
    }
    boxes.clear();
    // The nested folder does not exist yet, so the page lets it pass and the refusal has to come
    // from the copy. Otherwise the copy would be writing into the tree it is reading.
    auto wizard = makeWizard(set("data"));
    toInstallPage(*wizard, set("data/nested"));

    install(*wizard);

    EXPECT_EQ(finishText(*wizard), "The copy failed at " + set("data/nested") +
                                       ": the destination lies inside the install set. The setup is not complete.");
    EXPECT_EQ(readAll(set("data/dispatcher")), "dispatcher");
    EXPECT_EQ(readAll(set("data/Quillbase.DB")), "database");
    EXPECT_FALSE(QFileInfo::exists(set("data/nested")));
    EXPECT_FALSE(QFileInfo::exists(set("data/.halvex-installation"))) << "no record in the install set";
}

TEST_F(InstallTest, TheUninstallerCopyReplacesALinkInItsFolderAndIgnoresPath) {
    layOutSet();
    const QString victim = scratch.write("victim", "mine");
    QDir().mkpath(keepFolder());
    // Unlike the record's link, which is left alone, this one is expected to be replaced by a real
    // file, as the Uninstall entry needs a program there.
    ASSERT_TRUE(QFile::link(victim, keepFolder() + "/uninstaller"));
    // A cp first on the PATH would be run as root if PATH chose.
    const QString planted = scratch.path("planted-cp-ran");
    scratch.write("bin/cp", "#!/bin/sh\ntouch '" + QFile::encodeName(planted) + "'\n", true);
    // Saved before the scratch folder is put in front, and restored right after the installation
    // so that later tests in the same process find the PATH as it was.
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(scratch.path("bin")) + ":" + path);
    auto wizard = makeWizard();
    toInstallPage(*wizard, target());

    install(*wizard);
    qputenv("PATH", path);

    EXPECT_EQ(readAll(victim), "mine");
    EXPECT_FALSE(QFileInfo(keepFolder() + "/uninstaller").isSymLink());
    EXPECT_EQ(readAll(keepFolder() + "/uninstaller"), "uninstaller");
    EXPECT_FALSE(QFileInfo::exists(planted));
}

TEST_F(InstallTest, ALinkInPlaceOfTheSettingsOrTheDatabaseIsNeitherWrittenNorGivenAway) {
    // The links are planted in the set, not in the destination. Each file is tried alone, and the
    // checks at the end cover both the settings and the database in either round.
    for (const QString& linked : {QStringLiteral("user/halvex.conf"), QStringLiteral("data/Quillbase.DB")}) {
        // Set and destination are both cleared, so that the second round is a new installation
        // with only its own link in place.
        QDir(set()).removeRecursively();
        QDir(target()).removeRecursively();
        layOutSet();
        // Holds proper settings, so an installer that followed the link would find lines to fill
        // in and the change would show.
        const QString victim = scratch.write("victim", "[Database]\nDatabase = Quillbase.DB\n");
        // The regular file has to go first: QFile::link() does not replace an existing one.
        ASSERT_TRUE(QFile::remove(set(linked)));
        ASSERT_TRUE(QFile::link(victim, set(linked)));
        boxes.clear();
        auto wizard = makeWizard();
        toInstallPage(*wizard, target());

        install(*wizard);

        EXPECT_EQ(boxes.texts(), QStringList{"error executing regsvr32"}) << linked.toStdString();
        EXPECT_EQ(readAll(victim), "[Database]\nDatabase = Quillbase.DB\n");
        // Still 0644: neither the 0600 of the settings nor the 0660 of the database was applied
        // through the link.
        EXPECT_EQ(modeOf(victim), 0644u);
        EXPECT_EQ(testing::ownerOf(victim), testing::ownerOf(set()));
        EXPECT_FALSE(readAll(target() + "/user/halvex.conf").contains("fake-secret")) << linked.toStdString();
        // Holds in the round with the linked settings too: the database is not handed to the
        // server there either, although it is a regular file.
        EXPECT_NE(testing::ownerOf(target() + "/Quillbase.DB"), QStringLiteral("firebird"));
    }
}

TEST_F(InstallTest, AFolderBrowsedToBelowThePrefixIsInstalledInto) {
    layOutSet();
    picked = target("Browsed");
    auto wizard = makeWizard();
    // The empty destination leaves the edit field as browsing filled it, so the picked folder
    // alone decides where the installation goes. It lies below the prefix, as root requires.
    toInstallPage(*wizard, {}, true);
    EXPECT_EQ(widget<QLabel>(*wizard, "destinationLabel")->text(), picked);

    install(*wizard);

    EXPECT_EQ(readAll(picked + "/dispatcher"), "dispatcher");
    EXPECT_EQ(toolCalls(), toolCallsIn(kToolFolder));
    const QString entry =
        QString::fromUtf8(readAll(places.home() + "/.local/share/applications/Halvex/Mirelon/planner.desktop"));
    EXPECT_TRUE(entry.contains("\nExec=\"" + picked + "/planner\"\n")) << entry.toStdString();
    ASSERT_TRUE(uninstallKey());
    EXPECT_EQ(uninstallKey()->readString("schedulerDir"), picked);
}

TEST_F(InstallTest, ARegistryThatCannotBeWrittenIsPassedOverInSilence) {
    layOutSet();
    // Root's own but not a store: it is read as empty and never overwritten.
    scratch.write("registry/registry.json", "not a store");
    auto wizard = makeWizard();
    toInstallPage(*wizard, target());

    install(*wizard);

    // The finish text is the ordinary one although no key was stored: a missing registry entry
    // alone does not count as a failed setup.
    EXPECT_TRUE(boxes.shown().empty());
    EXPECT_EQ(finishText(*wizard), kCompleted);
    EXPECT_FALSE(uninstallKey());
}

} // namespace
} // namespace halvex::setup
