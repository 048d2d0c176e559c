// The removal window driven as real widgets against root's part, which runs the
// removal on a thread of its own at the other end of a real socket pair.
#include "setup/uninstaller/removal_windows.h"
#include "setup/installer/installation_record.h"
#include "tests/setup/uninstaller/fake_installation.h"
#include "tests/setup/uninstaller/served_removal.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QEvent>
#include <QJsonArray>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <functional>

#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace halvex::uninstaller {
namespace {

using test::FakeInstallation;
using test::InstallationOptions;
using test::Remover;

const QString kConfirmText =
    QStringLiteral("Are you sure you want to completely remove 'Halvex Mirelon Demo v1.0' and all of its components?");
const QString kWithErrorsText = QStringLiteral("Uninstall Completed. Some elements could not be removed. You should "
                                               "manually remove items related to the application.");
const QString kCompletedText = QStringLiteral("Uninstalled Completed.");

// The two programs as their mains put them together: root's part, from the environment
// the installation set (HOME, HALVEX_REGISTRY) and with the stand-in for "rm", and the
// window with scripted message boxes, joined by a socket pair.
struct Wizard {
    explicit Wizard(RemovalOptions options)
        : channel(setup::socketPair()), root(std::move(channel.first), std::move(options)),
          window(std::move(channel.second), boxes, [this] { ++ends; }) {
        backdrop.keepInFront([this] { window.bringToFront(); });
    }

    template <typename T = QWidget>
    T& find(const QString& name) const {
        T* widget = window.findChild<T*>(name);
        if (!widget) throw std::runtime_error("no widget " + name.toStdString());
        return *widget;
    }
    bool shown(const QString& name) const { return !find(name).isHidden(); }
    void click(const QString& name) const { QTest::mouseClick(&find<QPushButton>(name), Qt::LeftButton); }

    // Shows the window; its first showing hears from root and asks for confirmation,
    // answered by `boxes`. Back once OK may be pressed or the program has ended.
    void open() {
        window.show();
        EXPECT_TRUE(QTest::qWaitFor([this] { return find("startBut").isEnabled() || window.ended(); }, test::kCeiling));
    }

    // Presses OK and waits for root's answer.
    void start() {
        click("startBut");
        EXPECT_TRUE(QTest::qWaitFor([this] { return !window.awaitingRoot(); }, test::kCeiling));
    }

    std::vector<int> ticksShown() const {
        std::vector<int> rows;
        for (int row = 1; row <= kRowCount; ++row)
            if (shown(QStringLiteral("tick%1").arg(row))) rows.push_back(row);
        return rows;
    }

    gui::ScriptedMessageBoxes boxes;
    int ends = 0;
    std::pair<setup::FileHandle, setup::FileHandle> channel;
    test::ServedRemoval root;
    TBackdrop backdrop;
    TRemovalWindow window;
};

const std::vector<int> kAllTicks{1, 2, 3, 4, 5, 6, 7, 8};

// Each call and tick of a full removal in order, with the recorded value it is made from.
std::vector<std::pair<QString, QString>> fullRemoval(const FakeInstallation& install) {
    const QString dir = install.schedulerDir();
    const QString scheduler = QStringLiteral("schedulerDir");
    std::vector<std::pair<QString, QString>> calls = {
        {scheduler, QStringLiteral("instsvc [stop]")},
        {{}, QStringLiteral("tick 1")},
        {scheduler, QStringLiteral("instsvc [remove]")},
        {{}, QStringLiteral("tick 2")},
        {scheduler, QStringLiteral("instreg [remove]")},
        {{}, QStringLiteral("tick 3")},
        {scheduler, QStringLiteral("instclient [remove] [g]")},
        {scheduler, QStringLiteral("drop [HALVEX_FAKEUSER1]")},
        {{}, QStringLiteral("tick 4")},
        {{}, QStringLiteral("tick 5")},
        {{}, QStringLiteral("tick 6")},
    };
    // What the record names; without one, the files an install set holds are deleted
    // one by one. An unreadable record has nothing of the folder deleted.
    if (install.hasRecord() && !install.recordDamaged()) {
        for (const QString& entry : install.installedEntries())
            calls.push_back({scheduler, QStringLiteral("rm [%1/%2]").arg(dir, entry)});
    }
    calls.push_back({{}, QStringLiteral("tick 7")});
    calls.push_back({{}, QStringLiteral("tick 8 (maker's key gone)")});
    return calls;
}

// The full removal's lines, without those made from `refused` or starting with `skip`.
// The window shows its ticks after root sent them, so only the removal itself tells
// where among the calls each row ends: the window's tests leave the ticks out.
QStringList expectedCalls(const FakeInstallation& install, const QString& refused = {}, const QString& skip = {},
                          bool withTicks = false) {
    QStringList lines;
    for (const auto& [value, line] : fullRemoval(install))
        if ((refused.isEmpty() || value != refused) && (skip.isEmpty() || !line.startsWith(skip)) &&
            (withTicks || !line.startsWith(QStringLiteral("tick "))))
            lines << line;
    return lines;
}

// What a full removal takes away, relative to the installation's root, by the value it comes from.
std::vector<std::pair<QString, QString>> installedPlaces(const FakeInstallation& install) {
    const QDir root(install.root());
    return {{QStringLiteral("schedulerDir"), root.relativeFilePath(install.schedulerDir())},
            {QStringLiteral("schedulerDesktop"), root.relativeFilePath(install.desktopShortcut())},
            {QStringLiteral("startMenu"), root.relativeFilePath(install.menuGroup())}};
}

QStringList removedPlaces(const FakeInstallation& install, const QString& refused = {}) {
    QStringList removed;
    for (const auto& [value, path] : installedPlaces(install))
        if (value != refused) removed << path;
    return removed;
}

// --- The order of the work ------------------------------------------------------

// Each row ends after its own step and before the next one's; the maker's key is gone
// by the last. Told by the removal itself, where rows end in step with the commands.
TEST(RemovalOrder, EachRowEndsAfterItsStepAndTheMakersKeyGoesLast) {
    for (const bool withRecord : {true, false}) {
        SCOPED_TRACE(withRecord ? "with a record" : "without a record");
        FakeInstallation install;
        if (!withRecord) install.dropRecord();
        setup::CommandRunner runner;
        Removal removal(install.registry(), runner, install.options(Remover::Deletes));

        const RemovalReport report = removal.run([&install](int row) {
            const bool keyGone = !install.registry().keyExists(kMakerKey);
            install.record(QStringLiteral("tick %1").arg(row) + (keyGone ? QStringLiteral(" (maker's key gone)") : QString()));
        });

        EXPECT_EQ(install.calls(), expectedCalls(install, {}, {}, true));
        EXPECT_EQ(report.outcome, RemovalReport::Outcome::Finished);
    }
}

// --- Start-up -----------------------------------------------------------------

TEST(RemovalWindow, AsksBeforeAnythingElseAndNoLeavesEverythingInPlace) {
    FakeInstallation install;
    Wizard wizard(install.options(Remover::Deletes));
    const QStringList files = install.files();
    const QStringList registry = install.registryContents();

    wizard.boxes.setNextAnswer(QMessageBox::No);
    EXPECT_FALSE(wizard.find("startBut").isEnabled());
    wizard.open();

    ASSERT_EQ(wizard.boxes.shown().size(), 1u);
    const gui::MessageBoxRequest& box = wizard.boxes.shown().front();
    EXPECT_EQ(box.title, QStringLiteral("Confirm File Deletion"));
    EXPECT_EQ(box.text, kConfirmText);
    EXPECT_EQ(box.icon, QMessageBox::Question);
    EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No);
    EXPECT_EQ(wizard.ends, 1);
    EXPECT_TRUE(wizard.window.isHidden());
    // The window hung up, and root's part is done.
    EXPECT_TRUE(wizard.root.ended());
    EXPECT_TRUE(install.calls().isEmpty());
    EXPECT_EQ(install.files(), files);
    EXPECT_EQ(install.registryContents(), registry);
}

TEST(RemovalWindow, YesShowsTheEightRowsWithoutTicksAndWaitsForOk) {
    FakeInstallation install;
    Wizard wizard(install.options(Remover::Deletes));
    wizard.open();

    EXPECT_EQ(wizard.boxes.texts(), QStringList{kConfirmText});
    EXPECT_EQ(wizard.ends, 0);
    EXPECT_EQ(wizard.window.windowTitle(), QStringLiteral("Remove Programs From Your Computer"));
    EXPECT_EQ(wizard.window.size(), QSize(390, 326));
    EXPECT_EQ(wizard.find<QLabel>("intro").text(),
              QStringLiteral("Uninstaller Wizard will remove the software 'Halvex Mirelon Demo v1.0' from your "
                             "computer. Please wait while each of the following components is removed..."));
    const QStringList rows = {
        QStringLiteral("Stopping Firebird Service..."),  QStringLiteral("Removing Firebird Services..."),
        QStringLiteral("Removing Firebird Registry..."), QStringLiteral("Removing Firebird Client..."),
        QStringLiteral("Deleting Desktop Shortcuts..."), QStringLiteral("Deleting Start Menu Shortcuts..."),
        QStringLiteral("Removing Registry Entries..."),  QStringLiteral("Deleting All Files..."),
    };
    for (int row = 1; row <= kRowCount; ++row) {
        SCOPED_TRACE(row);
        const auto& label = wizard.find<QLabel>(QStringLiteral("rowLabel%1").arg(row));
        EXPECT_EQ(label.text(), rows[row - 1]);
        EXPECT_EQ(label.pos(), QPoint(56, 56 + 24 * (row - 1)));
        EXPECT_EQ(wizard.find(QStringLiteral("tick%1").arg(row)).geometry(), QRect(32, 56 + 24 * (row - 1), 17, 17));
    }
    EXPECT_TRUE(wizard.ticksShown().empty());
    EXPECT_TRUE(wizard.shown("startBut"));
    EXPECT_TRUE(wizard.find("startBut").isEnabled());
    for (const char* hidden : {"detailBut", "finishedBut", "completed", "completedWithErrors", "details"})
        EXPECT_FALSE(wizard.shown(QString::fromLatin1(hidden))) << hidden;
    EXPECT_EQ(wizard.find<QLabel>("completed").text(), kCompletedText);
    EXPECT_EQ(wizard.find<QLabel>("completedWithErrors").text(), kWithErrorsText);
    EXPECT_TRUE(install.calls().isEmpty());
}

// --- The removal ----------------------------------------------------------------

TEST(RemovalWindow, RemovesWhatTheInstallationMadeInOrderAndNothingElse) {
    FakeInstallation install;
    Wizard wizard(install.options(Remover::Deletes));
    const QStringList files = install.files();
    const QStringList registry = install.registryContents();
    for (const QString& place : removedPlaces(install)) ASSERT_TRUE(files.contains(place)) << place.toStdString();
    wizard.open();

    wizard.start();

    EXPECT_EQ(install.calls(), expectedCalls(install));
    EXPECT_EQ(install.files(), test::without(files, removedPlaces(install)));
    EXPECT_EQ(install.registryContents(), test::outsideMakersKey(registry));
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("PWNED"))) << "a folder name was run as shell text";
    EXPECT_EQ(wizard.boxes.texts(), QStringList{kConfirmText});

    EXPECT_EQ(wizard.ticksShown(), kAllTicks);
    EXPECT_TRUE(wizard.shown("completed"));
    EXPECT_FALSE(wizard.shown("completedWithErrors"));
    EXPECT_FALSE(wizard.shown("startBut"));
    EXPECT_TRUE(wizard.shown("detailBut"));
    EXPECT_TRUE(wizard.shown("finishedBut"));

    wizard.click("detailBut");
    EXPECT_TRUE(wizard.shown("details"));
    EXPECT_EQ(wizard.find<QPlainTextEdit>("detailsText").toPlainText(), QString());
    wizard.click("detailsOk");
    EXPECT_FALSE(wizard.shown("details"));
    EXPECT_TRUE(wizard.window.isVisible());
    EXPECT_EQ(wizard.ends, 0);

    wizard.click("finishedBut");
    EXPECT_EQ(wizard.ends, 1);
}

TEST(RemovalWindow, FoldersThatRemainAreNamedInTheDetails) {
    struct Case {
        const char* name;
        Remover remover;
        bool keepIntl;
        bool withErrors; // "Uninstall Completed. Some elements..." shown; otherwise no completion label
        QStringList details;
    };
    const QString dir = QStringLiteral("<dir>");
    const Case cases[] = {
        {"nothing deleted", Remover::Fails, true, true,
         {QStringLiteral("unable to delete folder '<dir>'"), QStringLiteral("unable to delete folder '<dir>/database/bin'"),
          QStringLiteral("unable to delete folder '<dir>/database/intl'")}},
        {"nothing deleted, no intl", Remover::Fails, false, true,
         {QStringLiteral("unable to delete folder '<dir>'"),
          QStringLiteral("unable to delete folder '<dir>/database/bin'")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstallation install;
        if (!c.keepIntl) {
            ASSERT_TRUE(QDir(install.schedulerDir() + QStringLiteral("/database/intl")).removeRecursively());
        }
        Wizard wizard(install.options(c.remover));
        const QStringList registry = install.registryContents();
        wizard.open();

        wizard.start();

        EXPECT_EQ(wizard.ticksShown(), kAllTicks);
        EXPECT_EQ(wizard.shown("completedWithErrors"), c.withErrors);
        EXPECT_FALSE(wizard.shown("completed"));
        EXPECT_EQ(install.registryContents(), test::outsideMakersKey(registry));
        EXPECT_EQ(wizard.boxes.texts(), QStringList{kConfirmText});
        wizard.click("detailBut");
        EXPECT_EQ(wizard.find<QPlainTextEdit>("detailsText").toPlainText(),
                  QStringList(c.details).replaceInStrings(dir, install.schedulerDir()).join(u'\n'));
    }
}

// --- Bad input and failures -------------------------------------------------------

TEST(RemovalWindow, WithoutTheMakersKeyItSaysSoAndEndsWithoutTouchingAnything) {
    const std::vector<std::pair<const char*, std::function<void(const FakeInstallation&)>>> cases = {
        {"no registry store", [](const FakeInstallation& i) { ASSERT_TRUE(QFile::remove(i.registryPath())); }},
        {"only others' keys", [](const FakeInstallation& i) { ASSERT_TRUE(i.registry().deleteKey(kMakerKey)); }},
    };
    for (const auto& [name, prepare] : cases) {
        SCOPED_TRACE(name);
        FakeInstallation install;
        prepare(install);
        Wizard wizard(install.options(Remover::Deletes));
        const QStringList files = install.files();
        const QStringList registry = install.registryContents();
        wizard.open();

        wizard.start();

        ASSERT_EQ(wizard.boxes.shown().size(), 2u);
        EXPECT_EQ(wizard.boxes.shown()[1].text, QStringLiteral("Scheduler not installed!!"));
        EXPECT_EQ(wizard.boxes.shown()[1].title, QApplication::applicationName());
        EXPECT_EQ(wizard.boxes.shown()[1].buttons, QMessageBox::Ok);
        EXPECT_EQ(wizard.ends, 1);
        EXPECT_TRUE(wizard.ticksShown().empty());
        EXPECT_TRUE(install.calls().isEmpty());
        EXPECT_EQ(install.files(), files);
        EXPECT_EQ(install.registryContents(), registry);
    }
}

TEST(RemovalWindow, WithoutTheUninstallSubKeyOkComesBackAndNothingIsTouched) {
    FakeInstallation install;
    ASSERT_TRUE(install.registry().deleteKey(QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler\\unstl")));
    Wizard wizard(install.options(Remover::Deletes));
    const QStringList files = install.files();
    const QStringList registry = install.registryContents();
    wizard.open();

    for (int press = 1; press <= 2; ++press) {
        SCOPED_TRACE(press);
        wizard.start();
        EXPECT_TRUE(wizard.shown("startBut"));
        EXPECT_TRUE(wizard.find("startBut").isEnabled());
        EXPECT_FALSE(wizard.shown("detailBut"));
        EXPECT_FALSE(wizard.shown("completed"));
        EXPECT_FALSE(wizard.shown("completedWithErrors"));
        EXPECT_TRUE(wizard.ticksShown().empty());
    }
    EXPECT_EQ(wizard.boxes.texts(), QStringList{kConfirmText});
    EXPECT_EQ(wizard.ends, 0);
    EXPECT_TRUE(install.calls().isEmpty());
    EXPECT_EQ(install.files(), files);
    EXPECT_EQ(install.registryContents(), registry);
}

TEST(RemovalWindow, AStoreThatCannotBeWrittenKeepsTheKeyWithoutAWord) {
    // The tests run as root, where permission bits stop nothing. A store whose lock
    // file's name is too long for the file system can be read but never changed.
    InstallationOptions options;
    options.registryFileName = QString(246, u'r') + QStringLiteral(".json");
    FakeInstallation install(options);
    ASSERT_TRUE(install.registry().keyExists(QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler\\unstl")));
    ASSERT_FALSE(install.registry().createKey(QStringLiteral("\\SOFTWARE\\Probe")));
    Wizard wizard(install.options(Remover::Deletes));
    const QStringList files = install.files();
    const QStringList registry = install.registryContents();
    wizard.open();

    wizard.start();

    EXPECT_EQ(install.files(), test::without(files, removedPlaces(install)));
    EXPECT_EQ(install.registryContents(), registry);
    EXPECT_EQ(wizard.boxes.texts(), QStringList{kConfirmText});
    EXPECT_EQ(wizard.ticksShown(), kAllTicks);
    EXPECT_TRUE(wizard.shown("completed"));
}

TEST(RemovalWindow, ToolsThatFailGoUnnoticedAndToolsRootCannotTrustAreNotRun) {
    struct Case {
        const char* name;
        int exitCode;
        std::function<void(const QString& tool)> prepare; // for each of the three tools
        QString skipped;                                   // the calls left out
        QString detail;                                    // how the details name a tool not run
    };
    const Case cases[] = {
        {"tools fail", 3, [](const QString&) {}, {}, {}},
        {"tools missing", 0, [](const QString& tool) { ASSERT_TRUE(QFile::remove(tool)); }, "inst", " is missing"},
        // A tool swapped in by another user would run as root with that user's contents.
        {"tools another user put there", 0,
         [](const QString& tool) { ASSERT_EQ(::chown(QFile::encodeName(tool).constData(), 65534, 65534), 0); }, "inst",
         " belongs to another user (uid 65534)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstallation install(InstallationOptions{c.exitCode});
        const QString bin = install.schedulerDir() + QStringLiteral("/database/bin/");
        for (const char* tool : {"instsvc", "instreg", "instclient"}) c.prepare(bin + tool);
        Wizard wizard(install.options(Remover::Deletes));
        const QStringList files = install.files();
        const QStringList registry = install.registryContents();
        wizard.open();

        wizard.start();

        EXPECT_EQ(install.calls(), expectedCalls(install, {}, c.skipped));
        EXPECT_EQ(install.files(), test::without(files, removedPlaces(install)));
        EXPECT_EQ(install.registryContents(), test::outsideMakersKey(registry));
        EXPECT_EQ(wizard.boxes.texts(), QStringList{kConfirmText});
        EXPECT_TRUE(wizard.shown("completed"));
        const QString details = wizard.find<QPlainTextEdit>("detailsText").toPlainText();
        for (const char* tool : {"instsvc", "instreg", "instclient"}) {
            const QString line = QStringLiteral("the database tool %1 was not run: %2%1%3").arg(tool, bin, c.detail);
            EXPECT_EQ(details.contains(line), !c.detail.isEmpty()) << details.toStdString();
        }
    }
}

// A recorded value that would have a deletion reach beyond what the installation
// made is refused: nothing is deleted from it, the rest of the work goes on, and
// the details name the value.
TEST(RemovalWindow, RefusedValuesDeleteNothingThereAndAreNamedInTheDetails) {
    struct Case {
        QString value;                   // the value's name
        std::optional<QString> recorded; // what it holds, nullopt for missing; "<home>", "<sibling>" stand in
        QString reason;
    };
    const QString installationMissing =
        QStringLiteral("no installation there (database/bin with planner or dispatcher)");
    const QString dir = QStringLiteral("schedulerDir");
    const QString desktop = QStringLiteral("schedulerDesktop");
    const QString menu = QStringLiteral("startMenu");
    const Case cases[] = {
        {dir, std::nullopt, QStringLiteral("missing or empty")},
        {dir, QString(), QStringLiteral("missing or empty")},
        {dir, QStringLiteral("/"), QStringLiteral("the root folder")},
        {dir, QStringLiteral("<home>"), QStringLiteral("the home folder")},
        {dir, QStringLiteral("/usr"), QStringLiteral("a top-level system folder")},
        {dir, QStringLiteral("/opt"), QStringLiteral("a top-level system folder")},
        {dir, QStringLiteral("<sibling>"), installationMissing},
        {desktop, std::nullopt, QStringLiteral("missing or empty")},
        {desktop, QStringLiteral("/"), QStringLiteral("the root folder")},
        {desktop, QStringLiteral("/etc"), QStringLiteral("a top-level system folder")},
        {menu, QString(), QStringLiteral("missing or empty")},
        {menu, QStringLiteral("<home>"), QStringLiteral("the home folder")},
        {menu, QStringLiteral("/var/.."), QStringLiteral("the root folder")},
    };
    for (const Case& c : cases) {
        FakeInstallation install;
        QString recorded = c.recorded.value_or(QString());
        recorded.replace(QStringLiteral("<home>"), install.home()).replace(QStringLiteral("<sibling>"), install.sibling());
        SCOPED_TRACE((c.value + QStringLiteral(" = ") + recorded).toStdString());
        const auto unstl = install.registry().openKey(kUninstallKey);
        ASSERT_TRUE(unstl);
        ASSERT_TRUE(c.recorded ? unstl->writeString(c.value, recorded) : unstl->deleteValue(c.value));
        Wizard wizard(install.options(Remover::Deletes));
        const QStringList files = install.files();
        const QStringList registry = install.registryContents();
        wizard.open();

        wizard.start();

        EXPECT_EQ(install.calls(), expectedCalls(install, c.value));
        EXPECT_EQ(install.files(), test::without(files, removedPlaces(install, c.value)));
        EXPECT_EQ(install.registryContents(), test::outsideMakersKey(registry));
        EXPECT_EQ(wizard.boxes.texts(), QStringList{kConfirmText});
        EXPECT_EQ(wizard.ticksShown(), kAllTicks);
        EXPECT_TRUE(wizard.shown("completedWithErrors"));
        EXPECT_FALSE(wizard.shown("completed"));
        wizard.click("detailBut");
        EXPECT_EQ(wizard.find<QPlainTextEdit>("detailsText").toPlainText(),
                  QStringLiteral("refused %1 '%2': %3").arg(c.value, recorded, c.reason));
    }
}

// --- What the installation created ------------------------------------------------

// Only what the installer's record names is deleted from the installation folder, the
// folder itself only when the installation made it and it is empty then. Without a
// record (an installation made before records) only the files an install set holds go.
TEST(RemovalWindow, OnlyWhatTheRecordNamesIsDeleted) {
    enum class Label { Completed, WithErrors, None };
    struct Case {
        const char* name;
        bool intoExistingFolder;
        std::function<void(FakeInstallation&)> prepare;
        bool folderGone;
        Label label;
        QStringList details; // "<dir>" stands for the installation folder
    };
    const auto noChange = [](FakeInstallation&) {};
    const QString unreadable = QStringLiteral("refused schedulerDir '<dir>': its installation record "
                                              "(.halvex-installation) cannot be read");
    const QStringList remains{QStringLiteral("unable to delete folder '<dir>'"),
                              QStringLiteral("unable to delete folder '<dir>/database/bin'"),
                              QStringLiteral("unable to delete folder '<dir>/database/intl'")};
    auto skipped = [](const QString& name) {
        return QStringLiteral("skipped '%1' in the installation record of '<dir>': not a name inside the folder")
            .arg(name);
    };
    const Case cases[] = {
        {"into an existing folder", true, noChange, false, Label::Completed, {}},
        {"into a new folder", false, noChange, true, Label::Completed, {}},
        {"names that leave the folder", false,
         [](FakeInstallation& i) {
             // Bait where each name would lead if it were followed.
             for (const QString& bait : {QStringLiteral("/../x"), QStringLiteral("/a/b")}) {
                 QDir().mkpath(QFileInfo(i.schedulerDir() + bait).absolutePath());
                 QFile file(i.schedulerDir() + bait);
                 ASSERT_TRUE(file.open(QIODevice::WriteOnly));
             }
             i.appendToRecord("created: ../x\ncreated: /etc\ncreated: a/b\ncreated: \ncreated: .\ncreated: ..\n");
         },
         false, Label::WithErrors,
         {skipped("../x"), skipped("/etc"), skipped("a/b"), skipped(""), skipped("."), skipped("..")}},
        // Without a record only what an install set holds goes; the server's other
        // files keep database/bin and the folder.
        {"no record, new folder", false, [](FakeInstallation& i) { i.dropRecord(); }, false, Label::WithErrors,
         remains},
        {"a record that is no record", true, [](FakeInstallation& i) { i.damageRecord(false); }, false,
         Label::WithErrors, QStringList{unreadable} + remains},
        {"a link in the record's place", true, [](FakeInstallation& i) { i.damageRecord(true); }, false,
         Label::WithErrors, QStringList{unreadable} + remains},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InstallationOptions options;
        options.intoExistingFolder = c.intoExistingFolder;
        FakeInstallation install(options);
        c.prepare(install);
        Wizard wizard(install.options(Remover::Deletes));
        const QStringList files = install.files();
        wizard.open();

        wizard.start();

        const QString folder = QDir(install.root()).relativeFilePath(install.schedulerDir());
        QStringList removed = removedPlaces(install, QStringLiteral("schedulerDir")); // the shortcuts
        if (!install.hasRecord()) {
            for (const QString& known : knownInstallSetFiles())
                if (!known.endsWith(u'/')) removed << folder + u'/' + known;
        } else if (install.recordDamaged()) {
        } else {
            for (const QString& entry : install.installedEntries()) removed << folder + u'/' + entry;
        }
        if (c.folderGone) removed << folder;
        EXPECT_EQ(install.calls(), expectedCalls(install));
        EXPECT_EQ(install.files(), test::without(files, removed));
        if (c.intoExistingFolder) {
            for (const QString& entry : FakeInstallation::foreignEntries())
                EXPECT_TRUE(install.files().contains(folder + u'/' + entry)) << entry.toStdString();
            EXPECT_FALSE(install.installedEntries().contains(QStringLiteral("help.html")))
                << "an entry only overwritten is not the installation's";
        }
        EXPECT_EQ(wizard.ticksShown(), kAllTicks);
        EXPECT_EQ(wizard.shown("completed"), c.label == Label::Completed);
        EXPECT_EQ(wizard.shown("completedWithErrors"), c.label == Label::WithErrors);
        wizard.click("detailBut");
        EXPECT_EQ(wizard.find<QPlainTextEdit>("detailsText").toPlainText(),
                  QStringList(c.details).replaceInStrings(QStringLiteral("<dir>"), install.schedulerDir()).join(u'\n'));
    }
}

// --- Ending -------------------------------------------------------------------

TEST(RemovalWindow, ClosingDuringTheWorkRunsTheRestWithoutWaitsAndEnds) {
    FakeInstallation install;
    install.holdServiceStop();
    Wizard wizard(install.options(Remover::Deletes));
    const QStringList files = install.files();
    const QStringList registry = install.registryContents();
    wizard.open();

    // The window goes while root's part works; its first command, "instsvc stop", is held.
    wizard.click("startBut");
    EXPECT_TRUE(wizard.window.close());

    EXPECT_EQ(wizard.ends, 1);
    EXPECT_TRUE(wizard.window.isHidden());
    EXPECT_FALSE(wizard.shown("completed"));
    EXPECT_FALSE(wizard.shown("completedWithErrors"));
    EXPECT_FALSE(wizard.shown("detailBut"));
    // Root's part ends while "instsvc stop" is still held: nothing was waited for
    // after the window went, and the maker's key is gone.
    ASSERT_TRUE(wizard.root.ended());
    EXPECT_EQ(install.registryContents(), test::outsideMakersKey(registry));

    // The commands started without waiting finish on their own; collect them all.
    install.release();
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    // The held tool notes its call itself, so its line may come after what the removal
    // did in the meantime.
    EXPECT_TRUE(install.calls().contains(QStringLiteral("instsvc [stop]"))) << install.calls().join(" / ").toStdString();
    // The deletions inside the folder were not waited for, so the folder itself, which
    // only goes once empty, stays; nothing else does.
    const QString folder = QDir(install.root()).relativeFilePath(install.schedulerDir());
    QStringList remaining = test::without(files, removedPlaces(install));
    remaining << folder;
    remaining.sort();
    EXPECT_EQ(install.files(), remaining);
    EXPECT_EQ(wizard.boxes.texts(), QStringList{kConfirmText});
}

TEST(RemovalWindow, CloseBoxesAndTheBackdrop) {
    FakeInstallation install;
    Wizard wizard(install.options(Remover::Deletes));
    const QStringList files = install.files();
    wizard.open();

    // The backdrop brings the removal window back whenever it becomes active.
    wizard.window.hide();
    QEvent activate(QEvent::WindowActivate);
    QApplication::sendEvent(&wizard.backdrop, &activate);
    EXPECT_TRUE(wizard.window.isVisible());

    // The details window's close box only hides it.
    auto& details = wizard.find("details");
    details.show();
    EXPECT_TRUE(details.close());
    EXPECT_TRUE(details.isHidden());
    EXPECT_EQ(wizard.ends, 0);

    // The removal window's close box ends the program at once.
    EXPECT_TRUE(wizard.window.close());
    EXPECT_EQ(wizard.ends, 1);
    QApplication::sendEvent(&wizard.backdrop, &activate);
    EXPECT_TRUE(wizard.window.isHidden());
    EXPECT_TRUE(install.calls().isEmpty());
    EXPECT_EQ(install.files(), files);
}


// --- What root's part may say besides -------------------------------------------

// The window against a root's part the test plays itself, for what the real one says
// only when something is amiss.
struct ScriptedRoot {
    ScriptedRoot() : channel(setup::socketPair()), root(std::move(channel.first)),
                     window(std::move(channel.second), boxes, [this] { ++ends; }) {}

    // The window's next request, answered by the window's own event loop meanwhile.
    QString nextRequest() {
        std::optional<QJsonObject> message;
        bool gone = false;
        EXPECT_TRUE(QTest::qWaitFor(
            [&] {
                bool timedOut = false;
                message = root.receive(0, timedOut);
                gone = !message && !timedOut;
                return message || gone;
            },
            test::kCeiling));
        return message ? message->value(QStringLiteral("verb")).toString() : QStringLiteral("(gone)");
    }
    void say(const QJsonObject& message) { root.send(message); }
    // Waits until the window has ended or `ready` holds.
    void settle(const std::function<bool()>& ready) {
        EXPECT_TRUE(QTest::qWaitFor([&] { return window.ended() || ready(); }, test::kCeiling));
    }
    bool ticked(int row) const { return !window.findChild<QWidget*>(QStringLiteral("tick%1").arg(row))->isHidden(); }

    gui::ScriptedMessageBoxes boxes;
    int ends = 0;
    std::pair<setup::FileHandle, setup::FileHandle> channel;
    setup::Channel root;
    TRemovalWindow window;
};

TEST(RemovalWindow, NoticesRefusalsAndARootPartThatGoesAreShown) {
    const QJsonObject welcome{{"verb", "welcome"}};
    const QString stopped = QStringLiteral("The removal has stopped: the setup's root part has ended.");
    struct Case {
        const char* name;
        std::function<void(ScriptedRoot&)> play;
        QStringList boxes;
        bool ended;
        std::vector<int> ticks;
    };
    const Case cases[] = {
        {"a notice before the welcome",
         [&](ScriptedRoot& r) {
             ASSERT_EQ(r.nextRequest(), QStringLiteral("hello"));
             r.say({{"verb", "notice"}, {"text", "instreg could not be started"}});
             r.say(welcome);
             r.settle([&] { return r.window.findChild<QWidget*>(QStringLiteral("startBut"))->isEnabled(); });
         },
         {QStringLiteral("instreg could not be started"), kConfirmText}, false, {}},
        {"root's part goes before the welcome",
         [&](ScriptedRoot& r) {
             ASSERT_EQ(r.nextRequest(), QStringLiteral("hello"));
             r.root = setup::Channel(setup::FileHandle());
             r.settle([] { return false; });
         },
         {stopped}, true, {}},
        {"root's part goes during the work",
         [&](ScriptedRoot& r) {
             ASSERT_EQ(r.nextRequest(), QStringLiteral("hello"));
             r.say(welcome);
             r.settle([&] { return r.window.findChild<QWidget*>(QStringLiteral("startBut"))->isEnabled(); });
             QTest::mouseClick(r.window.findChild<QPushButton*>(QStringLiteral("startBut")), Qt::LeftButton);
             ASSERT_EQ(r.nextRequest(), QStringLiteral("remove"));
             r.say({{"verb", "row"}, {"n", 1}});
             r.say({{"verb", "row"}, {"n", 2}});
             r.root = setup::Channel(setup::FileHandle());
             r.settle([] { return false; });
         },
         {kConfirmText, stopped}, true, {1, 2}},
        {"a refusal",
         [&](ScriptedRoot& r) {
             ASSERT_EQ(r.nextRequest(), QStringLiteral("hello"));
             r.say(welcome);
             r.settle([&] { return r.window.findChild<QWidget*>(QStringLiteral("startBut"))->isEnabled(); });
             QTest::mouseClick(r.window.findChild<QPushButton*>(QStringLiteral("startBut")), Qt::LeftButton);
             ASSERT_EQ(r.nextRequest(), QStringLiteral("remove"));
             r.say({{"verb", "refused"}, {"request", "remove"}, {"reason", "the removal has already run"}});
             r.settle([] { return false; });
             // The window hung up.
             EXPECT_EQ(r.nextRequest(), QStringLiteral("(gone)"));
         },
         {kConfirmText, QStringLiteral("The removal refused the request: the removal has already run")}, true, {}},
        {"rows that are no rows",
         [&](ScriptedRoot& r) {
             ASSERT_EQ(r.nextRequest(), QStringLiteral("hello"));
             r.say(welcome);
             r.settle([&] { return r.window.findChild<QWidget*>(QStringLiteral("startBut"))->isEnabled(); });
             QTest::mouseClick(r.window.findChild<QPushButton*>(QStringLiteral("startBut")), Qt::LeftButton);
             ASSERT_EQ(r.nextRequest(), QStringLiteral("remove"));
             for (const QJsonValue& n : {QJsonValue(0), QJsonValue(9), QJsonValue("3"), QJsonValue(-1), QJsonValue(4)})
                 r.say({{"verb", "row"}, {"n", n}});
             r.say({{"verb", "finished"}, {"outcome", "finished"}, {"completion", "completed"}, {"details", QJsonArray{}}});
             r.settle([&] { return !r.window.awaitingRoot(); });
         },
         {kConfirmText}, false, {4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRoot root;
        root.window.show();

        c.play(root);

        EXPECT_EQ(root.boxes.texts(), c.boxes);
        EXPECT_EQ(root.window.ended(), c.ended);
        EXPECT_EQ(root.ends, c.ended ? 1 : 0);
        std::vector<int> ticks;
        for (int row = 1; row <= kRowCount; ++row)
            if (root.ticked(row)) ticks.push_back(row);
        EXPECT_EQ(ticks, c.ticks);
    }
}

// --- What root relies on ------------------------------------------------------------

// The store is opened anew for every value, so it is checked where it is used: before
// the question and again when the work starts.
TEST(RemovalWindow, AStoreAnotherUserCouldHaveWrittenStopsTheRemovalBeforeAnything) {
    for (const bool afterTheQuestion : {false, true}) {
        SCOPED_TRACE(afterTheQuestion ? "opened to others after the question" : "before the question");
        FakeInstallation install;
        const QByteArray store = QFile::encodeName(install.registryPath());
        if (!afterTheQuestion) {
            ASSERT_EQ(::chmod(store.constData(), 0664), 0);
        }
        Wizard wizard(install.options(Remover::Deletes));
        const QStringList files = install.files();
        const QStringList registry = install.registryContents();
        wizard.open();
        if (afterTheQuestion) {
            ASSERT_EQ(wizard.boxes.texts(), QStringList{kConfirmText});
            ASSERT_EQ(::chmod(store.constData(), 0664), 0);
            wizard.start();
        }

        ASSERT_EQ(wizard.boxes.texts().size(), afterTheQuestion ? 2 : 1);
        EXPECT_TRUE(wizard.boxes.texts().back().startsWith("The settings store " + install.registryPath() +
                                                           " cannot be trusted: "));
        EXPECT_EQ(wizard.ends, 1);
        EXPECT_TRUE(install.calls().isEmpty());
        EXPECT_EQ(install.files(), files);
        EXPECT_EQ(install.registryContents(), registry);
    }
}

// The shared database server is stopped or taken off the start-up only when this
// installation turned it on and no database is in use.
TEST(RemovalWindow, TheServiceIsLeftAsTheInstallationFoundIt) {
    struct Case {
        const char* name;
        quint32 enabled;
        quint32 started;
        std::optional<int> attachments;
        QStringList serviceCalls;
    };
    const Case cases[] = {
        {"running before the installation", 0, 0, 0, {}},
        {"turned on by the installation", 1, 1, 0, {"instsvc [stop]", "instsvc [remove]"}},
        {"only started by it", 0, 1, 0, {"instsvc [stop]"}},
        {"only enabled by it", 1, 0, 0, {"instsvc [disable]"}},
        {"turned on by it but in use", 1, 1, 2, {}},
        {"turned on by it, use unknown", 1, 1, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstallation install;
        const auto unstl = install.registry().openKey(kUninstallKey);
        ASSERT_TRUE(unstl && unstl->writeDword("serviceEnabled", c.enabled) &&
                    unstl->writeDword("serviceStarted", c.started));
        Wizard wizard(install.options(Remover::Deletes, c.attachments));
        wizard.open();

        wizard.start();

        QStringList serviceCalls;
        for (const QString& call : install.calls())
            if (call.startsWith("instsvc")) serviceCalls << call;
        EXPECT_EQ(serviceCalls, c.serviceCalls);
        EXPECT_EQ(wizard.ticksShown(), kAllTicks);
    }
}

// Folders swapped for links while the removal runs (here by the client tool, which
// runs before the files go) lead nowhere: the link itself goes, what it points to stays.
TEST(RemovalWindow, AFolderSwappedForALinkDuringTheRemovalDeletesNothingOutside) {
    for (const char* swapped : {"database", "logs", ""}) {
        SCOPED_TRACE(swapped);
        FakeInstallation install;
        const QString outside = install.root() + QStringLiteral("/outside");
        QDir().mkpath(outside + QStringLiteral("/database/bin"));
        for (const char* bait : {"keep.txt", "planner", "dispatcher", "database/bin/instsvc", "halvex.conf"}) {
            QFile file(outside + u'/' + QString::fromLatin1(bait));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("outside");
        }
        const QString target = install.schedulerDir() + (*swapped ? u'/' + QString::fromLatin1(swapped) : QString());
        const QString tool = install.schedulerDir() + QStringLiteral("/database/bin/instclient");
        QFile script(tool);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // The installation folder's name holds quotes of its own.
        auto quoted = [](QString path) { return u'\'' + path.replace(u'\'', QStringLiteral("'\\''")) + u'\''; };
        const QString away = install.root() + QStringLiteral("/swapped.away");
        script.write(QStringLiteral("#!/bin/sh\nmv -- %1 %2 && ln -s %3 %1\n")
                         .arg(quoted(target), quoted(away), quoted(outside))
                         .toUtf8());
        script.close();
        Wizard wizard(install.options(Remover::Deletes));
        wizard.open();

        wizard.start();

        ASSERT_TRUE(QFileInfo::exists(away)) << "the tool swapped nothing";
        QStringList left;
        QDirIterator it(outside, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) left << QDir(outside).relativeFilePath(it.next());
        left.sort();
        EXPECT_EQ(left, (QStringList{"database/bin/instsvc", "dispatcher", "halvex.conf", "keep.txt", "planner"}));
        EXPECT_EQ(wizard.ticksShown(), kAllTicks);
    }
}

TEST(RemovalWindow, OnlyTheProductsMenuFolderGoesAndTheMakersGroupOnlyWhenEmpty) {
    FakeInstallation install;
    const QString other = install.menuGroup() + QStringLiteral("/Other Product/tool.desktop");
    QDir().mkpath(QFileInfo(other).absolutePath());
    QFile file(other);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    Wizard wizard(install.options(Remover::Deletes));
    wizard.open();

    wizard.start();

    EXPECT_FALSE(QFileInfo::exists(install.menuGroup() + QStringLiteral("/Mirelon")));
    EXPECT_TRUE(QFileInfo::exists(other));
    EXPECT_TRUE(wizard.shown("completed"));
}


TEST(RemovalWindow, TheRecordAndTheUninstallActionAreKeptByRootAndGoWithTheInstallation) {
    FakeInstallation install;
    ASSERT_TRUE(QFileInfo::exists(install.recordFile()));
    ASSERT_TRUE(QFileInfo::exists(install.actionFile()));
    EXPECT_FALSE(QFileInfo::exists(install.schedulerDir() + u'/' + setup::kInstallationRecordName));
    Wizard wizard(install.options(Remover::Deletes));
    wizard.open();

    wizard.start();

    EXPECT_FALSE(QFileInfo::exists(install.recordFile()));
    EXPECT_FALSE(QFileInfo::exists(install.actionFile()));
    EXPECT_TRUE(wizard.shown("completed"));
}

TEST(RemovalWindow, ARecordAboutAnotherFolderIsNotTaken) {
    FakeInstallation install;
    // A later installation went elsewhere; its record names other things.
    setup::InstallationRecord other{true, {"planner", "Projects"}, install.root() + QStringLiteral("/elsewhere")};
    ASSERT_TRUE(setup::writeInstallationRecord(QFileInfo(install.recordFile()).absolutePath(), other));
    Wizard wizard(install.options(Remover::Deletes));
    wizard.open();

    wizard.start();

    // Without a record of its own, only the files an install set holds are deleted.
    for (const QString& call : install.calls()) EXPECT_FALSE(call.startsWith("rm [")) << call.toStdString();
    EXPECT_FALSE(QFileInfo::exists(install.schedulerDir() + QStringLiteral("/planner")));
    EXPECT_TRUE(QFileInfo::exists(install.schedulerDir() + QStringLiteral("/database/bin/fbguard")));
}


// The removal may run from the installation folder it deletes (the install set puts
// both programs there): a running program's file and folder can go, the program runs
// on from what it has open.
TEST(RemovalWindow, AProgramRunningFromTheInstallationFolderDoesNotKeepItThere) {
    FakeInstallation install;
    const QString program = install.schedulerDir() + QStringLiteral("/uninstaller-window");
    ASSERT_TRUE(QFile::remove(program) && QFile::copy(QStringLiteral("/bin/cat"), program));
    QProcess running;
    running.start(program, {});
    ASSERT_TRUE(running.waitForStarted(test::kCeiling));
    Wizard wizard(install.options(Remover::Deletes));
    wizard.open();

    wizard.start();

    EXPECT_FALSE(QFileInfo::exists(install.schedulerDir()));
    EXPECT_TRUE(wizard.shown("completed"));
    running.write("still running\n");
    running.closeWriteChannel();
    ASSERT_TRUE(running.waitForFinished(test::kCeiling));
    EXPECT_EQ(running.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(running.exitCode(), 0);
    EXPECT_EQ(running.readAllStandardOutput(), QByteArray("still running\n"));
}

} // namespace
} // namespace halvex::uninstaller
