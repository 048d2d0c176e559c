// What a local user can prepare for root's set-up programs, each tried as that user
// would: a throwaway account owns what it controls, and root's own folders in the
// scratch folder stand in for the system's (/etc/modprobe.d, /etc/shadow). Each attack
// is refused with its message or has no effect, and nothing outside the installation
// changes owner or mode.
#include "platform/registry_trust.h"
#include "setup/common/execute_command.h"
#include "setup/installer/setup_wizard.h"
#include "tests/setup/installer/installer_fixture.h"

#include <QDate>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QRadioButton>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {
namespace {

using namespace std::chrono_literals;
using testing::click;
using testing::ownershipOf;
using testing::readAll;
using testing::widget;

const QString kUninstallKey = QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler\\unstl");

void setMode(const QString& path, mode_t mode) { ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), mode), 0); }

// Each test gets a new fixture. The members are initialised in the order they are declared and
// several later ones use scratch, so scratch must stay first; it is also destroyed last, after the
// account is removed and the environment restored. The tests need to run as root, since useradd
// and giving files to another user do.
class LocalUserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(user.made()) << "useradd failed";
        scratch.write("set/data/dispatcher", "dispatcher", true);
        scratch.write("set/data/uninstaller", "uninstaller", true);
        scratch.write("set/data/help.html", "<html></html>");
        scratch.write("set/data/Quillbase.DB", "empty database");
        // The relative database name is expected to become an absolute path when installed, while
        // the COM3 line must come through unchanged; RootTakesNoPathFromTheUsersSettings looks for
        // both.
        scratch.write("set/user/halvex.conf", "[Database]\nDatabase = Quillbase.DB\n\n[SerialPorts]\nCOM3 = /dev/ttyUSB0\n");
        // These scripts append their name and arguments to tools.log and answer status with a
        // running service. The final exit 0 is needed, because for install the test before && is
        // false and would otherwise become the script's exit code.
        for (const QByteArray tool : {"instreg", "instsvc", "instclient"})
            scratch.write("set/data/database/bin/" + QString::fromLatin1(tool),
                          "#!/bin/sh\necho '" + tool + "' \"$*\" >> '" + QFile::encodeName(scratch.path("tools.log")) +
                              "'\n[ \"$1\" = status ] && echo 'enabled running'\nexit 0\n",
                          true);
        setMode(secret, 0640);
    }

    // Installed for `desktopUser` when given, else for whoever runs the test.
    std::unique_ptr<testing::InstallerRun> makeWizard(const QString& rootsPrefix = {},
                                                      std::optional<DesktopUser> desktopUser = {}) {
        const QString passwordFile = scratch.write("SYSDBA.password", "ISC_PASSWORD=\"admin-secret\"\n");
        // The account callbacks contact no server: asking for an account notes the database path
        // and returns a made-up one, dropping notes the user. They hold this, so a run must end
        // before the fixture does; the tests keep it as a local.
        ServerAccess server{passwordFile, "firebird",
                            [this](const QString& database, const DatabaseAccount&) {
                                accountRequests << database;
                                return DatabaseAccount{"HALVEX_FAKE0001", "fakesecret"};
                            },
                            [this](const DatabaseAccount&, const QString& user) { accountRequests << "drop " + user; }};
        InstallerConfig root{.sources = {QDir(scratch.path("set")), SystemPlaces::fromEnvironment(),
                                         platform::Registry(places.registryFile()), server},
                             .prefix = rootsPrefix.isEmpty() ? prefix() : rootsPrefix};
        if (desktopUser) root.sources.user = *desktopUser;
        // The ports lead to paths that do not exist, so the modem scan reaches no real device and
        // the outcome does not depend on the machine's hardware.
        auto wizard = std::make_unique<testing::InstallerRun>(
            std::move(root), WizardConfig{.serialPorts = testing::noSerialPorts(scratch), .modemReplyTimeout = 300ms},
            boxes);
        (*wizard)->FormActivate();
        // The window is already activated; messages from that stay in boxes until chooseFolder
        // clears them.
        return wizard;
    }

    QString prefix() const { return scratch.path("opt/Halvex"); }
    // An installation folder an earlier installation left below the prefix, with
    // root's mark.
    QString markedFolder(const QString& name) const {
        const QString folder = scratch.makeFolder("opt/Halvex/" + name);
        scratch.write("opt/Halvex/" + name + "/.halvex-folder", "made by the installer");
        return folder;
    }

    // Through the pages to the folder page's "Next >" with `destination` typed in.
    void chooseFolder(TSetupWizard& wizard, const QString& destination) {
        // From here on, boxes holds what the pages say: nothing for an accepted destination, one
        // text for a refused one.
        boxes.clear();
        click(wizard, "welcomeNext");
        QTest::mouseClick(widget<QRadioButton>(wizard, "licenceAccept"), Qt::LeftButton);
        click(wizard, "licenceNext");
        widget<QLineEdit>(wizard, "folderEdit")->setText(destination);
        click(wizard, "folderNext");
    }

    void install(TSetupWizard& wizard) {
        click(wizard, "install");
        auto* page = widget<TInstallPage>(wizard, "installPage");
        ASSERT_TRUE(testing::processEventsUntil([&] { return page->done(); }));
    }

    static QString finishText(TSetupWizard& wizard) { return widget<QLabel>(wizard, "finishLabel")->text(); }

    testing::ScratchFolder scratch;
    testing::PlacesInScratch places{scratch};
    testing::TestAccount user{scratch.path("users/attacker")};
    const QString home = scratch.path("users/attacker");
    // Root's folder that root reads from (/etc/modprobe.d) and root's secret (/etc/shadow).
    const QString rootFolder = scratch.makeFolder("etc/modprobe.d");
    const QString secret = scratch.write("etc/shadow", "root:$y$secret");
    gui::ScriptedMessageBoxes boxes;
    QStringList accountRequests;
};

// Root makes installations below a prefix of its own: where another user could change
// that prefix or a folder above it, root's check refuses on the folder page and
// nothing is made.
TEST_F(LocalUserTest, APrefixTheUserControlsIsRefusedOnTheFolderPage) {
    // Does not exist yet, so its absence afterwards shows that nothing was made.
    const QString inHome = home + "/Halvex";
    const QString homeLink = home + "/modprobe";
    ASSERT_TRUE(QFile::link(rootFolder, homeLink));
    user.give(homeLink);
    const QString rootLink = scratch.path("to-modprobe");
    ASSERT_TRUE(QFile::link(rootFolder, rootLink));
    const QString sticky = scratch.makeFolder("tmp-like");
    // The sticky bit keeps users from removing each other's entries, but not from creating Halvex
    // here before root does.
    setMode(sticky, 01777);
    const QString groupShared = scratch.makeFolder("shared");
    // Root owns this folder, so the group's write bit is what gives the user a hold on it.
    ASSERT_EQ(::chown(QFile::encodeName(groupShared).constData(), 0, user.gid()), 0);
    setMode(groupShared, 0775);
    const QString file = scratch.write("in-the-way", "x");
    const QString uid = QString::number(user.uid());
    struct Case {
        const char* name;
        QString prefix;
        QString reason;
    };
    // The reason names the folder that is to blame, which may lie above the prefix. homeLink is
    // refused for the home above it, whereas rootLink has root-owned folders above and is refused
    // as a link itself. Where Halvex does not exist yet, as below sticky, the nearest existing
    // parent is judged.
    const Case cases[] = {
        {"a folder in the user's home", inHome, home + " belongs to another user (uid " + uid + ")"},
        {"the user's link to a root folder", homeLink, home + " belongs to another user (uid " + uid + ")"},
        {"a link to a root folder", rootLink, rootLink + " is a symbolic link"},
        {"below a sticky folder all may write to", sticky + "/Halvex", sticky + " is writable by group or others"},
        {"below a folder the user's group may write to", groupShared + "/Halvex",
         groupShared + " is writable by group or others"},
        {"a file", file, file + " is not a folder"},
        {"below a file", file + "/Halvex", file + " is not a folder"},
    };
    const testing::Ownership rootFolderBefore = ownershipOf(rootFolder);
    const testing::Ownership homeBefore = ownershipOf(home);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto wizard = makeWizard(c.prefix);

        chooseFolder(*wizard, c.prefix + "/Mirelon");

        ASSERT_EQ(boxes.texts().size(), 1);
        EXPECT_EQ(boxes.texts().front(), "Halvex cannot be installed in " + c.prefix + "/Mirelon: " + c.reason + ".");
        EXPECT_TRUE(widget<QWidget>(*wizard, "folderPage")->isVisible());
        EXPECT_FALSE(widget<QWidget>(*wizard, "installPage")->isVisible());
    }
    EXPECT_FALSE(QFileInfo::exists(inHome));
    EXPECT_FALSE(QFileInfo::exists(sticky + "/Halvex"));
    EXPECT_TRUE(QDir(rootFolder).isEmpty());
    EXPECT_EQ(ownershipOf(rootFolder), rootFolderBefore);
    EXPECT_EQ(ownershipOf(home), homeBefore);
    EXPECT_EQ(readAll(file), "x");
}

// The folder page accepts the destination while it does not exist; the link appears between that
// check and the installation. The copy therefore has to look at the destination again when it
// starts, and stop there.
TEST_F(LocalUserTest, AFolderSwappedForALinkAfterTheCheckIsNeverFollowed) {
    const QString destination = prefix() + "/Mirelon";
    const testing::Ownership before = ownershipOf(rootFolder);
    auto wizard = makeWizard();
    chooseFolder(*wizard, destination);
    ASSERT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join(" / ").toStdString();
    scratch.makeFolder("opt/Halvex");
    ASSERT_TRUE(QFile::link(rootFolder, destination));

    install(*wizard);

    EXPECT_EQ(finishText(*wizard), "The copy failed at " + destination + ": " + destination +
                                       " is a symbolic link. The setup is not complete.");
    EXPECT_TRUE(QDir(rootFolder).isEmpty());
    EXPECT_EQ(ownershipOf(rootFolder), before);
    // readAll gives an empty array for a missing file, so this holds when the log was not even
    // created.
    EXPECT_TRUE(readAll(scratch.path("tools.log")).isEmpty()) << "no tool runs";
    EXPECT_TRUE(accountRequests.isEmpty());
    EXPECT_FALSE(platform::Registry(places.registryFile()).openKey(kUninstallKey));
}

// An earlier installation's settings are the user's, in the user's own folder:
// whatever they name, root never reads a path from them, and what the user put there
// never turns a write of root's elsewhere.
TEST_F(LocalUserTest, RootTakesNoPathFromTheUsersSettings) {
    // The mark and a root-owned database make this look like a repeated installation, so the
    // earlier data is to be kept and the settings are what the user controls.
    const QString destination = markedFolder("Mirelon");
    scratch.write("opt/Halvex/Mirelon/Quillbase.DB", "earlier data");
    const QString own = scratch.makeFolder("opt/Halvex/Mirelon/user");
    // The settings point the database at root's secret. Were that path used, an account would be
    // requested for it, or its owner changed to firebird; the checks below look for both.
    const QString settings = scratch.write("opt/Halvex/Mirelon/user/halvex.conf", "[Database]\nDatabase = " +
                                                                                      QFile::encodeName(secret) + "\n");
    setMode(settings, 0600);
    user.give(settings);
    const QString logs = scratch.makeFolder("opt/Halvex/Mirelon/user/logs");
    user.give(logs);
    // Where root would write the new settings first, were it root that wrote them.
    ASSERT_TRUE(QFile::link(secret, own + "/.halvex.conf.new"));
    user.give(own + "/.halvex.conf.new");
    user.give(own);
    const testing::Ownership before = ownershipOf(secret);
    auto wizard = makeWizard({}, DesktopUser{user.uid(), user.gid(), user.name(), home});
    chooseFolder(*wizard, destination);

    install(*wizard);

    EXPECT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join(" / ").toStdString();
    EXPECT_EQ(ownershipOf(secret), before);
    EXPECT_EQ(readAll(secret), "root:$y$secret");
    // Exactly one request, for the database in the destination: none for the secret, and no
    // account dropped.
    EXPECT_EQ(accountRequests, QStringList{destination + "/Quillbase.DB"});
    EXPECT_EQ(readAll(destination + "/Quillbase.DB"), "earlier data");
    // The file was written by root and changes hands during the installation; the machine needs a
    // firebird account for this to hold.
    EXPECT_EQ(testing::ownerOf(destination + "/Quillbase.DB"), "firebird");
    const QByteArray written = readAll(own + "/halvex.conf");
    EXPECT_TRUE(written.contains("Database = " + QFile::encodeName(destination) + "/Quillbase.DB\n"))
        << written.toStdString();
    EXPECT_FALSE(written.contains(QFile::encodeName(secret))) << written.toStdString();
    EXPECT_TRUE(written.contains("COM3 = /dev/ttyUSB0")) << "the install set's own settings stay";
    EXPECT_EQ(testing::ownerOf(own + "/halvex.conf"), user.name());
    EXPECT_EQ(testing::ownerOf(own), user.name());
}

// A database file root cannot vouch for may hold triggers that would run with the
// administrator's rights: root never logs in to it.
TEST_F(LocalUserTest, AnEarlierDatabaseRootCannotTrustIsMovedAsideAndAFreshOneInstalled) {
    struct Case {
        const char* name;
        std::function<void(const QString& database)> plant;
        QString reason; // after the database's path
    };
    const QString uid = QString::number(user.uid());
    // Each plant leaves something at the database's path that fails a different test: owner, link,
    // number of names, file type. The reasons start with a space because the path is put before
    // them.
    const Case cases[] = {
        {"the user's own file, made with the embedded engine",
         [&](const QString& database) {
             // write takes a path relative to the scratch folder, so the absolute one is turned
             // back: opt/Halvex/Mirelon1/Quillbase.DB in the first case.
             scratch.write(QDir(scratch.path()).relativeFilePath(database), "a trigger of the user's");
             user.give(database);
         },
         " belongs to another user (uid " + uid + ")"},
        {"a link to a root file", [&](const QString& database) { ASSERT_TRUE(QFile::link(secret, database)); },
         " is a symbolic link"},
        {"a second name of a root file",
         [&](const QString& database) {
             // A hard link shares the secret's owner and mode, so the link count of 2 is what
             // gives it away.
             ASSERT_EQ(::link(QFile::encodeName(secret).constData(), QFile::encodeName(database).constData()), 0);
         },
         " has more than one name"},
        {"a fifo", [&](const QString& database) { ASSERT_EQ(::mkfifo(QFile::encodeName(database).constData(), 0600), 0); },
         " is not a plain file"},
    };
    const testing::Ownership before = ownershipOf(secret);
    const QString kept = "Quillbase.DB.kept-" + QDate::currentDate().toString("yyyy-MM-dd");
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case, Mirelon1 to Mirelon4: the kept name is the same in all of them,
        // and one case's leftovers would stand in the next one's way.
        const QString destination = markedFolder(QStringLiteral("Mirelon%1").arg(++n));
        const QString database = destination + "/Quillbase.DB";
        c.plant(database);
        accountRequests.clear();
        auto wizard = makeWizard();
        chooseFolder(*wizard, destination);

        install(*wizard);

        EXPECT_EQ(finishText(*wizard), "The setup is completed. Thank you for choosing Halvex. The database already in "
                                       "the folder was not used (" + database + c.reason + "): it was kept as " + kept +
                                           " and a fresh one installed.");
        EXPECT_TRUE(QFileInfo::exists(destination + "/" + kept) || QFileInfo(destination + "/" + kept).isSymLink());
        EXPECT_EQ(readAll(database), "empty database");
        EXPECT_EQ(testing::ownerOf(database), "firebird");
        // The filter leaves out drop entries but would let a request for the kept file through, as
        // its name also contains Quillbase.DB; equality then rules that out.
        EXPECT_EQ(accountRequests.filter("Quillbase.DB"), QStringList{database}) << "the fresh one only";
        EXPECT_EQ(ownershipOf(secret), before);
        EXPECT_EQ(readAll(secret), "root:$y$secret");
    }
}

TEST_F(LocalUserTest, AnInstallSetTheUserCouldChangeIsNotCopied) {
    const QString set = home + "/build/installset";
    ASSERT_TRUE(QDir().mkpath(home + "/build") && QDir().rename(scratch.path("set"), set));
    user.giveHome();
    const QString passwordFile = scratch.write("SYSDBA.password", "ISC_PASSWORD=\"admin-secret\"\n");
    // Built directly, since makeWizard takes its set from the scratch folder. No account callbacks
    // are given, as the run ends before a database is touched.
    testing::InstallerRun wizard({.sources = {QDir(set), SystemPlaces::fromEnvironment(),
                                              platform::Registry(places.registryFile()), ServerAccess{passwordFile}},
                                  .prefix = prefix()},
                                 {.serialPorts = testing::noSerialPorts(scratch), .modemReplyTimeout = 300ms}, boxes);

    wizard->FormActivate();

    ASSERT_EQ(boxes.texts().size(), 1);
    // The reason names the home, a folder above the set, so the whole path to the set counts and
    // not just the set.
    EXPECT_TRUE(boxes.texts().front().startsWith("The install set in " + set + " cannot be trusted: " + home +
                                                 " belongs to another user"))
        << boxes.texts().front().toStdString();
    EXPECT_TRUE(wizard->ended());
}

// The store is opened anew on every call: it is checked each time it is used, not
// only at the start.
TEST_F(LocalUserTest, AStoreOpenedToOthersAfterTheStartIsNotWritten) {
    const QString folder = QFileInfo(places.registryFile()).absolutePath();
    auto wizard = makeWizard();
    chooseFolder(*wizard, prefix() + "/Mirelon");
    ASSERT_TRUE(boxes.texts().isEmpty()) << boxes.texts().join(" / ").toStdString();
    // Changed after the start and the folder page have passed, so the refusal must come from the
    // check at the time of writing.
    setMode(folder, 01777);

    install(*wizard);
    // Put back before the key is looked up; otherwise the lookup could fail over the folder's mode
    // and say nothing about the record.
    setMode(folder, 0755);

    // The leading space shows that this follows the installation's own result instead of replacing
    // it.
    EXPECT_TRUE(finishText(*wizard).endsWith(" The uninstall record was not written: " + folder +
                                             " is writable by group or others."))
        << finishText(*wizard).toStdString();
    EXPECT_FALSE(platform::Registry(places.registryFile()).openKey(kUninstallKey));
}

// Sets an environment variable for as long as it lives.
class VariableSet {
public:
    // The members take the old state before the body overwrites it. was_ tells an unset variable
    // from an empty one, and name is kept as a pointer, so it must outlive the object; string
    // literals do.
    VariableSet(const char* name, const QByteArray& value) : name_(name), old_(qgetenv(name)), was_(qEnvironmentVariableIsSet(name)) {
        qputenv(name, value);
    }
    ~VariableSet() {
        if (was_)
            qputenv(name_, old_);
        else
            qunsetenv(name_);
    }
    VariableSet(const VariableSet&) = delete;
    VariableSet& operator=(const VariableSet&) = delete;

private:
    const char* name_;
    QByteArray old_;
    bool was_;
};

// A database tool is checked on the open file that then runs; nothing planted in its
// place, and nothing of the caller's environment, reaches what root runs.
TEST_F(LocalUserTest, AToolRunsOnlyAsRootsOwnFileAndWithAFixedEnvironment) {
    const QString bin = scratch.makeFolder("bin");
    const QString tool = bin + "/instreg";
    const QString ran = scratch.path("ran");
    auto plantTool = [&] {
        // Bash, because it reads BASH_ENV when it runs a script. The script leaves a trace in ran
        // and prints its environment for the checks on output.
        scratch.write("bin/instreg", "#!/bin/bash\ntouch '" + QFile::encodeName(ran) + "'\nenv\n", true);
    };
    struct Case {
        const char* name;
        std::function<void()> prepare;
        QString refusal; // empty: it runs
    };
    const QString uid = QString::number(user.uid());
    // The link to /usr/bin/true is refused although its target is a system program, and the
    // dangling link is reported as a link and not as missing. In the last two cases the tool
    // itself is root's with mode 0755, and the folder around it is what others could change.
    const Case cases[] = {
        {"root's own", plantTool, {}},
        {"missing", [] {}, tool + " is missing"},
        {"a dangling link", [&] { ASSERT_TRUE(QFile::link(bin + "/later", tool)); }, tool + " is a symbolic link"},
        {"a link to a root program", [&] { ASSERT_TRUE(QFile::link("/usr/bin/true", tool)); },
         tool + " is a symbolic link"},
        {"the user's", [&] { plantTool(); user.give(tool); }, tool + " belongs to another user (uid " + uid + ")"},
        {"writable by the group", [&] { plantTool(); setMode(tool, 0775); }, tool + " is writable by group or others"},
        {"in the user's folder", [&] { plantTool(); user.give(bin); }, bin + " belongs to another user (uid " + uid + ")"},
        {"in a sticky folder all may write to", [&] { plantTool(); setMode(bin, 01777); },
         bin + " is writable by group or others"},
    };
    // What sudo may carry over from the user: a file bash reads first, the tools' overrides.
    const QString bashEnv = scratch.write("bash-env", "touch '" + QFile::encodeName(scratch.path("bash-env-ran")) + "'\n");
    const VariableSet bashEnvSet("BASH_ENV", QFile::encodeName(bashEnv));
    const VariableSet override("HALVEX_SERVICE_COMMAND", QFile::encodeName(scratch.path("service")));
    const VariableSet port("FIREBIRD_PORT", "3051");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the folder clears the last case's owner, mode and leftovers, and remaking it as
        // root starts from the same state; chmod makes the mode independent of the umask.
        QDir(bin).removeRecursively();
        scratch.makeFolder("bin");
        setMode(bin, 0755);
        QFile::remove(ran);
        c.prepare();
        boxes.clear();
        CommandRunner runner([this](const QString& text) { boxes.plain(nullptr, text); });
        QByteArray output;

        const int exitCode = runner.executeCommand(tool, {"install"}, {}, "Database install failed", &output);

        EXPECT_EQ(runner.lastRefusal(), c.refusal);
        if (c.refusal.isEmpty()) {
            EXPECT_EQ(exitCode, 0);
            EXPECT_TRUE(QFileInfo::exists(ran));
            EXPECT_TRUE(boxes.texts().isEmpty());
            // Whole lines are compared. The full list is not, because bash adds variables of its
            // own, such as PWD and SHLVL.
            const QStringList variables = QString::fromUtf8(output).split(u'\n', Qt::SkipEmptyParts);
            EXPECT_TRUE(variables.contains("PATH=/usr/sbin:/usr/bin:/sbin:/bin")) << output.toStdString();
            EXPECT_TRUE(variables.contains("LANG=C.UTF-8")) << output.toStdString();
            // Matched at the start of a line, so HOME= inside another variable's name or value
            // does not count. HOME is set in this process by places, so its absence shows that it
            // was not passed on.
            for (const char* name : {"BASH_ENV=", "HALVEX_SERVICE_COMMAND=", "FIREBIRD_PORT=", "HOME="})
                EXPECT_FALSE(output.contains(QByteArray("\n") + name) || output.startsWith(name)) << name;
        } else {
            // A refusal shows the caller's message in the box; the reason is available from
            // lastRefusal.
            EXPECT_EQ(exitCode, -1);
            EXPECT_FALSE(QFileInfo::exists(ran));
            EXPECT_EQ(boxes.texts(), QStringList{"Database install failed"});
        }
    }
    // The bash that ran in the first case would have made this file had BASH_ENV reached it.
    EXPECT_FALSE(QFileInfo::exists(scratch.path("bash-env-ran")));
}

// A file system the user brought along: an image of the user's own, loop-mounted as
// a desktop's udisks does it, whose files all say "root, 0755". Unmounted at the end.
class UserImageMount {
public:
    UserImageMount(const QString& image, const QString& mountPoint) : mountPoint_(mountPoint) {
        QFile file(image);
        // 8 << 20 is 8 MiB. An early return leaves mounted_ false, which the test takes as a
        // reason to skip.
        if (!file.open(QIODevice::WriteOnly) || !file.resize(8 << 20)) return;
        file.close();
        if (!run("mkfs.ext4", {"-q", "-F", image}) || !QDir().mkpath(mountPoint)) return;
        mounted_ = run("mount", {"-o", "loop", image, mountPoint});
    }
    ~UserImageMount() {
        // Must happen before the scratch folder is removed; a local in the test body is destroyed
        // before the fixture's members.
        if (mounted_) run("umount", {mountPoint_});
    }
    UserImageMount(const UserImageMount&) = delete;
    UserImageMount& operator=(const UserImageMount&) = delete;
    bool mounted() const { return mounted_; }

private:
    static bool run(const QString& program, const QStringList& arguments) {
        QProcess process;
        process.start(program, arguments);
        // False as well when the program cannot be started, crashes or takes over two minutes.
        return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
               process.exitCode() == 0;
    }
    QString mountPoint_;
    bool mounted_ = false;
};

// Owners and modes on a file system root did not mount for itself prove nothing: a
// destination, an install set, a tool or a store on it is refused with the reason.
TEST_F(LocalUserTest, AFileSystemTheUserMountedIsNeverRootsAlone) {
    // The image lies in the user's home but is mounted outside it, below root-owned folders, so
    // the refusals stem from the file system and not from the path.
    const QString image = home + "/stick.img";
    const QString stick = scratch.makeFolder("mnt/stick");
    UserImageMount mount(image, stick);
    if (!mount.mounted()) GTEST_SKIP() << "no loop mounts here (mkfs.ext4, mount -o loop)";
    // Handed over after mounting; root wrote the image, and the expected reason depends on the
    // user owning it.
    user.give(image);
    const QString reason = stick + " lies on a file system root did not mount for itself: the file system on " + stick +
                           " is an image that root cannot vouch for: " + image + " belongs to another user (uid " +
                           QString::number(user.uid()) + ")";
    // Everything inside is root's and closed to others, as the user's image can say.
    ASSERT_EQ(ownershipOf(stick).uid, 0u);
    scratch.write("mnt/stick/set/data/dispatcher", "dispatcher", true);
    scratch.write("mnt/stick/bin/instreg", "#!/bin/sh\ntouch '" + QFile::encodeName(scratch.path("ran")) + "'\n", true);
    scratch.makeFolder("mnt/stick/halvex");

    {
        SCOPED_TRACE("the prefix");
        auto wizard = makeWizard(stick + "/Halvex");
        chooseFolder(*wizard, stick + "/Halvex/Mirelon");
        ASSERT_EQ(boxes.texts().size(), 1);
        EXPECT_EQ(boxes.texts().front(), "Halvex cannot be installed in " + stick + "/Halvex/Mirelon: " + reason + ".");
        EXPECT_FALSE(QFileInfo::exists(stick + "/Halvex"));
    }
    {
        // Root's prefix, and in it an installation folder with root's mark, as the
        // user's image can say: it is another file system, so it is not taken.
        SCOPED_TRACE("an installation folder");
        scratch.write("mnt/stick/.halvex-folder", "made by the installer");
        // The prefix is mnt, outside the image, and the mount point is the destination. The
        // refusal compares it with the folder above, which is why the reason differs from the
        // other cases.
        auto wizard = makeWizard(scratch.path("mnt"));
        chooseFolder(*wizard, scratch.path("mnt/stick"));
        ASSERT_EQ(boxes.texts().size(), 1);
        EXPECT_EQ(boxes.texts().front(), "Halvex cannot be installed in " + stick + ": " + stick +
                                             " is on another file system than the folder above it.");
        EXPECT_TRUE(QDir(stick).entryList({"dispatcher"}).isEmpty());
    }
    {
        SCOPED_TRACE("the install set");
        // Called directly, without a wizard. The colon before and the full stop after show that
        // the reason stands whole within a longer message.
        const auto problem = installSetProblem(QDir(stick + "/set"));
        ASSERT_TRUE(problem);
        EXPECT_TRUE(problem->contains(": " + reason + ". ")) << problem->toStdString();
    }
    {
        SCOPED_TRACE("a tool");
        CommandRunner runner([this](const QString& text) { boxes.plain(nullptr, text); });
        EXPECT_EQ(runner.executeCommand(stick + "/bin/instreg", {"remove"}), -1);
        EXPECT_EQ(runner.lastRefusal(), reason);
        EXPECT_FALSE(QFileInfo::exists(scratch.path("ran")));
    }
    {
        SCOPED_TRACE("the store");
        // No registry.json exists there; the folder that would hold it is enough for the refusal.
        EXPECT_EQ(platform::untrustedStoreReason(stick + "/halvex/registry.json"), reason);
    }
}

} // namespace
} // namespace halvex::setup
