/*
 * Drives the real set-up window through its pages with simulated clicks and compares the pages on
 * screen, the message boxes, the wizard's state and the registry file with what is expected. Most
 * tests get an InstallerRun from the fixture, call FormActivate to run the modem check, and then
 * work on widgets found by object name. Two tests instead put a scripted root at the other end of
 * the channel to play its failure. Message boxes and the folder dialog are answered from scripts
 * held in the fixture, so no test waits for a person. Because those scripts also collect what was
 * shown, they are cleared between steps that are judged separately.
 */
#include "setup/installer/setup_wizard.h"
#include "tests/setup/installer/installer_fixture.h"
#include "tests/support/simulated_modem.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <memory>

namespace halvex::setup {
namespace {

using namespace std::chrono_literals;
using testing::click;
using testing::widget;

// Compared as a whole with the box's text, so the uneven mix of \r\n and \r\n\r is part of what is
// checked: tidying a line break on one side alone fails the cancel test.
const QString kExitText = QStringLiteral(
    "Setup is not complete. If you quit now, Halvex \r\nMirelon will not be installed.\r\n\rYou may run Setup at a "
    "later time to complete\r\nthe installation.\r\n\rDo you wish to quit installing Mirelon?");
const QString kModemWarning = QStringLiteral(
    "You have not installed the required GPRS/GSM modem.\r\n\rFor demo purposes, you can still try out Mirelon. "
    "However, please note that you have to install the\r\nGPRS/GSM modem driver, before this software can send out "
    "any SMS.\r\n\rDo you wish to continue?");

// Holds what must outlive a wizard: the scratch folders, the port map and the scripted boxes.
// Tests keep their wizards as locals, which are destroyed before the fixture, so the references
// and the captured this stay good.
class WizardTest : public ::testing::Test {
protected:
    // The configuration in makeWizard names "set" as the install set, so the folder has to exist
    // before a wizard is made.
    void SetUp() override { scratch.makeFolder("set/data"); }

    // Builds a wizard that has not yet been activated. An empty prefix stands for the fixture's
    // own, which lies in the scratch folder, so a run that gets as far as checking a folder does
    // not touch the machine's real one.
    std::unique_ptr<testing::InstallerRun> makeWizard(const QString& prefix = {}) {
        // Root's side gets the same registry file that the tests open again afterwards to see what
        // was written.
        InstallerConfig root{
            .sources = {QDir(scratch.path("set")), SystemPlaces::fromEnvironment(),
                        platform::Registry(places.registryFile()), {}},
            .prefix = prefix.isEmpty() ? this->prefix() : prefix,
        };
        // Window's side. The ports are taken from the fixture at this moment, so a test that adds
        // a modem does so before calling makeWizard. The short reply timeout limits how long a
        // port without an answer can hold up a test.
        WizardConfig window{
            .serialPorts = ports,
            .modemReplyTimeout = 300ms,
            .pickFolder =
                [this](QWidget*, const QString& title, const QString& start) {
                    // Noted as "title|start" before the answer is looked up, so a dialog that is
                    // cancelled is on record too. With no answers left the result is an empty
                    // string, the same as a cancelled dialog.
                    pickerCalls << title + "|" + start;
                    return pickerAnswers.empty() ? QString() : pickerAnswers.takeFirst();
                },
        };
        return std::make_unique<testing::InstallerRun>(std::move(root), std::move(window), boxes);
    }

    // A wizard past the modem check (there is no modem; OK goes on).
    std::unique_ptr<testing::InstallerRun> startedWizard(const QString& prefix = {}) {
        auto wizard = makeWizard(prefix);
        (*wizard)->FormActivate();
        // Drops the modem warning, so that a test sees only the boxes its own steps bring up and
        // can compare the whole list.
        boxes.clear();
        return wizard;
    }

    QString prefix() const { return scratch.path("opt/Halvex"); }

    // Expects the welcome page on screen. The licence has to be accepted on the way, as Next on
    // that page is disabled until then and a click on it would do nothing.
    void toFolderPage(TSetupWizard& wizard) {
        click(wizard, "welcomeNext");
        QTest::mouseClick(widget<QRadioButton>(wizard, "licenceAccept"), Qt::LeftButton);
        click(wizard, "licenceNext");
    }

    // The names of the pages on screen.
    static QStringList visiblePages(TSetupWizard& wizard) {
        // Collected in this fixed order, whichever page came up first. A result of one name
        // therefore proves two things: that page is visible and the other three are hidden. An
        // empty list means the window shows no page at all.
        QStringList names;
        for (const char* name : {"welcomePage", "licencePage", "folderPage", "installPage"})
            if (widget<QWidget>(wizard, name)->isVisible()) names << name;
        return names;
    }

    static QString folderText(TSetupWizard& wizard) { return widget<QLineEdit>(wizard, "folderEdit")->text(); }

    // Declared first because places and ports are initialised from it; members are built in the
    // order of declaration and destroyed in reverse.
    testing::ScratchFolder scratch;
    testing::PlacesInScratch places{scratch};
    QMap<QString, QString> ports = testing::noSerialPorts(scratch);
    // Shared by all wizards a test makes, so boxes from one round are still listed in the next
    // unless they are cleared.
    gui::ScriptedMessageBoxes boxes;
    QStringList pickerCalls;
    QStringList pickerAnswers;
};

// Uses makeWizard and not startedWizard, which would have cleared the very warning that is
// examined here.
TEST_F(WizardTest, WithoutAModemTheWarningComesBeforeAnyPage) {
    auto wizard = makeWizard();
    boxes.setNextAnswer(QMessageBox::Ok);
    (*wizard)->FormActivate();

    // ASSERT and not EXPECT: front() on an empty list is undefined, so the test has to stop here
    // if no box came.
    ASSERT_EQ(boxes.shown().size(), 1u);
    const gui::MessageBoxRequest& warning = boxes.shown().front();
    EXPECT_EQ(warning.title, QStringLiteral("Warning"));
    EXPECT_EQ(warning.text, kModemWarning);
    EXPECT_EQ(warning.icon, QMessageBox::Warning);
    EXPECT_EQ(warning.buttons, QMessageBox::Ok | QMessageBox::Cancel);
    EXPECT_EQ(visiblePages(*wizard), QStringList{"welcomePage"});
    EXPECT_FALSE((*wizard)->ended());
}

// The registry file must not even exist, which is stronger than finding it empty: leaving at the
// warning has to come before the first write.
TEST_F(WizardTest, CancelInTheModemWarningEndsSetupWithNothingWritten) {
    auto wizard = makeWizard();
    boxes.setNextAnswer(QMessageBox::Cancel);
    (*wizard)->FormActivate();

    EXPECT_TRUE((*wizard)->ended());
    EXPECT_TRUE(visiblePages(*wizard).isEmpty());
    EXPECT_FALSE(QFile::exists(places.registryFile()));
}

TEST_F(WizardTest, AModemFoundLeadsStraightToTheWelcomePage) {
    testing::SimulatedModem modem;
    // Entered before the wizard is made, which takes its ports from this map. The modem object
    // stays alive to the end of the test, as it answers at the other end of this path.
    ports["COM3"] = modem.slavePath();
    auto wizard = makeWizard();
    (*wizard)->FormActivate();

    EXPECT_TRUE(boxes.shown().empty());
    EXPECT_EQ(visiblePages(*wizard), QStringList{"welcomePage"});
    // Opened through a new Registry on the same file, so the value is read from what was stored
    // and not from the wizard's memory.
    const auto key = platform::Registry(places.registryFile()).openKey("\\SOFTWARE\\Halvex\\Scheduler");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->readString("CommPort"), QStringLiteral("COM3"));
}

// The other tests call FormActivate themselves; this one calls start() and lets the event loop
// bring the check about, which shows that the backdrop really triggers it.
TEST_F(WizardTest, TheBackdropStartsTheModemCheckOnceItIsUp) {
    auto wizard = makeWizard();
    (*wizard)->start();
    // Waits for the condition and not for a fixed time, and stops the test if the warning never
    // comes.
    ASSERT_TRUE(testing::processEventsUntil([&] { return !boxes.shown().empty(); }));
    EXPECT_EQ(boxes.texts(), QStringList{kModemWarning});
    EXPECT_EQ(visiblePages(*wizard), QStringList{"welcomePage"});
}

TEST_F(WizardTest, PagesFollowEachOtherBothWays) {
    auto wizard = startedWizard();
    EXPECT_FALSE(widget<QPushButton>(*wizard, "welcomeBack")->isEnabled());

    click(*wizard, "welcomeNext");
    EXPECT_EQ(visiblePages(*wizard), QStringList{"licencePage"});
    click(*wizard, "licenceBack");
    EXPECT_EQ(visiblePages(*wizard), QStringList{"welcomePage"});

    // toFolderPage begins on the welcome page, which is why the steps above go back there first.
    toFolderPage(*wizard);
    EXPECT_EQ(visiblePages(*wizard), QStringList{"folderPage"});
    click(*wizard, "folderBack");
    EXPECT_EQ(visiblePages(*wizard), QStringList{"licencePage"});
    // No second click on the radio button is needed: the acceptance given in toFolderPage still
    // holds after going back. The folder page then passes with its default name.
    click(*wizard, "licenceNext");
    click(*wizard, "folderNext");
    EXPECT_EQ(visiblePages(*wizard), QStringList{"installPage"});
    click(*wizard, "Back");
    EXPECT_EQ(visiblePages(*wizard), QStringList{"folderPage"});
    EXPECT_TRUE(boxes.shown().empty());
}

TEST_F(WizardTest, NextOnTheLicencePageFollowsTheRadioButtons) {
    auto wizard = startedWizard();
    click(*wizard, "welcomeNext");
    // The three pointers are fetched once and used again after leaving the page and returning, so
    // the test also relies on the page being hidden and shown, not built anew.
    auto* next = widget<QPushButton>(*wizard, "licenceNext");
    auto* accept = widget<QRadioButton>(*wizard, "licenceAccept");
    auto* decline = widget<QRadioButton>(*wizard, "licenceDecline");
    // A fresh page starts on decline, so nobody can go on without making a choice.
    EXPECT_TRUE(decline->isChecked());
    EXPECT_FALSE(next->isEnabled());

    QTest::mouseClick(accept, Qt::LeftButton);
    EXPECT_TRUE(next->isEnabled());
    // The button and the state are checked together at each change, since the state is what
    // remains when the page is left.
    EXPECT_TRUE((*wizard)->state().licenceAccepted);
    QTest::mouseClick(decline, Qt::LeftButton);
    EXPECT_FALSE(next->isEnabled());
    EXPECT_FALSE((*wizard)->state().licenceAccepted);

    // The choice outlives a visit to the welcome page.
    QTest::mouseClick(accept, Qt::LeftButton);
    click(*wizard, "licenceBack");
    click(*wizard, "welcomeNext");
    EXPECT_TRUE(accept->isChecked());
    EXPECT_TRUE(next->isEnabled());
}

TEST_F(WizardTest, NextWithoutAcceptanceSaysSoAndStays) {
    auto wizard = startedWizard();
    click(*wizard, "welcomeNext");
    // Calls the handler directly because the disabled button would swallow a mouse click. The
    // handler has its own check of the licence, and this is the way to reach it.
    widget<TLicencePage>(*wizard, "licencePage")->NextClick();
    EXPECT_EQ(boxes.texts(), QStringList{"You have decline"});
    EXPECT_EQ(boxes.shown().front().title, QStringLiteral("installer"));
    EXPECT_EQ(visiblePages(*wizard), QStringList{"licencePage"});
}

TEST_F(WizardTest, TheDefaultFolderIsTheDefaultNameBelowRootsPrefixWithOneSeparator) {
    // The first two cases differ only in the trailing slash and must give the same folder; joining
    // prefix, "/" and name blindly would turn the second into "/srv/apps/Halvex//Mirelon".
    const std::vector<std::pair<QString, QString>> cases{
        {"/srv/apps/Halvex", "/srv/apps/Halvex/Mirelon"},
        {"/srv/apps/Halvex/", "/srv/apps/Halvex/Mirelon"},
        {prefix(), prefix() + "/Mirelon"},
    };
    for (const auto& [rootsPrefix, expected] : cases) {
        // A new wizard for each case, as the prefix is part of the configuration it is made with.
        // Nothing is created below /srv: the test stops on the folder page before Next.
        auto wizard = startedWizard(rootsPrefix);
        toFolderPage(*wizard);
        EXPECT_EQ(folderText(*wizard), expected) << rootsPrefix.toStdString();
    }
    // The tests run with a scratch prefix, so the constant itself is pinned separately here.
    EXPECT_EQ(kInstallationPrefix, QStringLiteral("/opt/Halvex"));
}

TEST_F(WizardTest, ATypedNameIsUsedOnceAndReplacedOnReEntry) {
    auto wizard = startedWizard();
    toFolderPage(*wizard);
    auto* edit = widget<QLineEdit>(*wizard, "folderEdit");
    edit->clear();
    // The name carries a blank inside and another at the end. The last one shows whether the text
    // is trimmed anywhere on its way to the state or to the label of the install page.
    QTest::keyClicks(edit, prefix() + "/Shop 2.halvex_b-1 ");
    click(*wizard, "folderNext");

    EXPECT_EQ((*wizard)->state().name, QStringLiteral("Shop 2.halvex_b-1 ")) << "taken exactly as typed";
    EXPECT_EQ((*wizard)->state().destinationFolder, prefix() + "/Shop 2.halvex_b-1 ");
    EXPECT_EQ(widget<QLabel>(*wizard, "destinationLabel")->text(), prefix() + "/Shop 2.halvex_b-1 ");
    // Coming back fills the field with the default again, not with the name typed before.
    click(*wizard, "Back");
    EXPECT_EQ(folderText(*wizard), prefix() + "/Mirelon");
}

// Anything but one plain name below the prefix is refused on the page, before root
// is asked: root makes the folder, the person only names it.
TEST_F(WizardTest, AFolderThatIsNotANameBelowThePrefixIsRefusedAndThePageStays) {
    // Used as the expected text in the loop; its own wording is compared with a literal further
    // down, so a change to the function is noticed as well.
    const QString outside = outsidePrefixText(prefix());
    // Some entries are near misses. prefix() + "Mirelon" begins with the prefix as text but names
    // a sibling of that folder. prefix() + "//a" would become acceptable if the path were cleaned
    // first. "/opt/Halvex/Mirelon" lies below the usual prefix but not below this run's. The name
    // of 65 letters is one over the limit.
    const QStringList typed{
        "/etc/modprobe.d",
        "/opt/Halvex/Mirelon",
        prefix(),
        prefix() + "/",
        prefix() + "/.",
        prefix() + "/..",
        prefix() + "/../../etc",
        prefix() + "/a/b",
        prefix() + "//a",
        prefix() + "Mirelon",
        prefix() + "/x;y",
        prefix() + "/" + QString(65, u'n'),
        "Mirelon",
    };
    auto wizard = startedWizard();
    toFolderPage(*wizard);
    for (const QString& text : typed) {
        // Cleared in each round, so the comparison shows that this text alone brought exactly one
        // box.
        boxes.clear();
        widget<QLineEdit>(*wizard, "folderEdit")->setText(text);
        click(*wizard, "folderNext");
        EXPECT_EQ(boxes.texts(), QStringList{outside}) << text.toStdString();
        EXPECT_EQ(visiblePages(*wizard), QStringList{"folderPage"}) << text.toStdString();
    }
    EXPECT_EQ(outside, "Installations go in " + prefix() + ": give the folder a name there.\nA name holds letters, "
                       "digits, blanks, \".\", \"_\" and \"-\", at most 64 characters.\nFor example: " + prefix() + "/Mirelon");
    // The longest name there may be is one.
    boxes.clear();
    // 64 letters, the upper bound itself, must pass the page's check and root's check too, since
    // the install page comes up.
    widget<QLineEdit>(*wizard, "folderEdit")->setText(prefix() + "/" + QString(64, u'n'));
    click(*wizard, "folderNext");
    EXPECT_TRUE(boxes.shown().empty()) << boxes.texts().join(" / ").toStdString();
    EXPECT_EQ(visiblePages(*wizard), QStringList{"installPage"});
}

// Root judges the name again and what is there already: a folder that is not one of
// its installations is not taken, whatever the window thought of the name.
TEST_F(WizardTest, AFolderRootRefusesIsNamedAndThePageStays) {
    // Makes the folder exist without the installer's marker file. "Theirs" is a valid name for the
    // window, so the refusal can only come from root's answer.
    scratch.write("opt/Halvex/Theirs/notes.txt", "theirs");
    auto wizard = startedWizard();
    toFolderPage(*wizard);
    widget<QLineEdit>(*wizard, "folderEdit")->setText(prefix() + "/Theirs");
    click(*wizard, "folderNext");

    ASSERT_EQ(boxes.texts().size(), 1);
    EXPECT_EQ(boxes.texts().front(), "Halvex cannot be installed in " + prefix() + "/Theirs: " + prefix() +
                                         "/Theirs exists and is not an installation of Halvex (it has no "
                                         ".halvex-folder of the installer's); choose another name.");
    EXPECT_EQ(visiblePages(*wizard), QStringList{"folderPage"});
}

// Root's part gone, the window has no one to ask: it says so and ends.
TEST_F(WizardTest, RootsPartGoneBeforeTheWelcomeEndsTheWindow) {
    // Throws at whatever request comes first, so the window never gets a welcome.
    testing::ScriptedRoot root([](Channel&, const QJsonObject&) { throw ChannelError("gone"); });
    // Declared before the wizard that uses it, so it is destroyed after it. The wizard is built
    // directly here because InstallerRun would bring a root of its own.
    RootLink link(root.takeWindowEnd());
    WizardConfig window{.serialPorts = ports, .modemReplyTimeout = 300ms};
    TSetupWizard wizard(std::move(window), link, boxes);
    wizard.FormActivate();

    EXPECT_TRUE(wizard.ended());
    // One box in all: the message about root came and the modem warning did not, although no port
    // has a modem.
    ASSERT_EQ(boxes.texts().size(), 1);
    EXPECT_TRUE(boxes.texts().front().startsWith("The setup cannot go on: ")) << boxes.texts().front().toStdString();
    EXPECT_TRUE(visiblePages(wizard).isEmpty());
}

// Root's part gone while it was asked about the name: the window says so once and ends.
TEST_F(WizardTest, RootsPartGoneDuringTheCheckEndsTheWindowWithOneBox) {
    // Answers "hello" with the prefix and default name that the folder page needs, and fails at
    // every other request. The channel therefore breaks only when Next asks about the folder.
    testing::ScriptedRoot root([this](Channel& channel, const QJsonObject& request) {
        if (request.value("verb").toString() == "hello")
            channel.send({{"verb", "welcome"}, {"prefix", prefix()}, {"defaultName", "Mirelon"}});
        else
            throw ChannelError("gone");
    });
    RootLink link(root.takeWindowEnd());
    TSetupWizard wizard(WizardConfig{.serialPorts = ports, .modemReplyTimeout = 300ms}, link, boxes);
    wizard.FormActivate();
    toFolderPage(wizard);
    // Removes the modem warning, so that the count of one below covers only what the broken
    // channel causes.
    boxes.clear();

    click(wizard, "folderNext");

    EXPECT_TRUE(wizard.ended());
    ASSERT_EQ(boxes.texts().size(), 1);
    EXPECT_TRUE(boxes.texts().front().startsWith("The setup cannot go on: ")) << boxes.texts().front().toStdString();
    EXPECT_TRUE(visiblePages(wizard).isEmpty());
}

// Blanks alone get a message of their own, not the longer one about names below the prefix.
TEST_F(WizardTest, ABlankFolderIsRefused) {
    auto wizard = startedWizard();
    toFolderPage(*wizard);
    auto* edit = widget<QLineEdit>(*wizard, "folderEdit");
    edit->clear();
    QTest::keyClicks(edit, "   ");
    click(*wizard, "folderNext");

    EXPECT_EQ(boxes.texts(), QStringList{"Choose a folder"});
    EXPECT_EQ(visiblePages(*wizard), QStringList{"folderPage"});
    EXPECT_TRUE((*wizard)->state().destinationFolder.isEmpty()) << "nothing accepted yet";
}

TEST_F(WizardTest, BrowseOpensOnTheFolderLastPicked) {
    auto wizard = startedWizard();
    toFolderPage(*wizard);
    // The empty second answer plays a cancelled dialog.
    pickerAnswers = {"/srv/first", "", "/srv/second"};

    click(*wizard, "folderBrowse");
    EXPECT_EQ(folderText(*wizard), QStringLiteral("/srv/first"));
    // Cancelling the dialog changes nothing.
    widget<QLineEdit>(*wizard, "folderEdit")->setText("/typed");
    click(*wizard, "folderBrowse");
    EXPECT_EQ(folderText(*wizard), QStringLiteral("/typed"));
    click(*wizard, "folderBrowse");

    // The first dialog opens on the prefix, as nothing was picked yet. The second opens on
    // /srv/first although "/typed" is in the field. The third does so again, because the cancelled
    // dialog in between left the remembered folder alone.
    const QStringList expected{"Select a folder|" + prefix(), "Select a folder|/srv/first", "Select a folder|/srv/first"};
    EXPECT_EQ(pickerCalls, expected);
    EXPECT_EQ(folderText(*wizard), QStringLiteral("/srv/second"));
    EXPECT_EQ((*wizard)->state().browsedFolder, QStringLiteral("/srv/second"));
}

TEST_F(WizardTest, CancelAsksFirstOnEveryPage) {
    const std::vector<std::pair<QString, QString>> pages{
        {"welcomePage", "welcomeCancel"},
        {"licencePage", "licenceCancel"},
        {"folderPage", "folderCancel"},
        {"installPage", "cancel"},
    };
    for (const auto& [page, cancel] : pages) {
        // Each page gets its own wizard, as the one before has ended by the time its round is
        // over.
        auto wizard = startedWizard();
        if (page != "welcomePage") click(*wizard, "welcomeNext");
        if (page == "folderPage" || page == "installPage") {
            QTest::mouseClick(widget<QRadioButton>(*wizard, "licenceAccept"), Qt::LeftButton);
            click(*wizard, "licenceNext");
        }
        // Passes with the default name, which nothing in the scratch folder has taken.
        if (page == "installPage") click(*wizard, "folderNext");

        // No comes first and must leave everything as it was, so the same wizard can then be
        // cancelled for good. That is why two boxes are counted below.
        boxes.setNextAnswer(QMessageBox::No);
        click(*wizard, cancel);
        EXPECT_EQ(visiblePages(*wizard), QStringList{page});
        EXPECT_FALSE((*wizard)->ended());

        boxes.setNextAnswer(QMessageBox::Yes);
        click(*wizard, cancel);
        EXPECT_TRUE((*wizard)->ended()) << page.toStdString();
        EXPECT_TRUE(visiblePages(*wizard).isEmpty());

        ASSERT_EQ(boxes.shown().size(), 2u);
        for (const gui::MessageBoxRequest& box : boxes.shown()) {
            EXPECT_EQ(box.title, QStringLiteral("Exit Setup"));
            EXPECT_EQ(box.text, kExitText);
            EXPECT_EQ(box.icon, QMessageBox::Information);
            EXPECT_EQ(box.buttons, QMessageBox::Yes | QMessageBox::No);
        }
        boxes.clear();
    }
}

TEST_F(WizardTest, TheCloseBoxEndsSetupWithoutAQuestion) {
    // The licence page is included to show that closing also ends the set-up after moving on from
    // the first page.
    for (const char* page : {"welcomePage", "licencePage"}) {
        auto wizard = startedWizard();
        if (QString(page) == "licencePage") click(*wizard, "welcomeNext");
        // Set up before the close, since a spy counts only the signals sent after it is connected.
        // The count of exactly one shows that ending is not announced twice.
        QSignalSpy ended(wizard->get(), &TSetupWizard::programEnded);
        widget<QWidget>(*wizard, page)->close();
        EXPECT_TRUE((*wizard)->ended());
        EXPECT_EQ(ended.count(), 1);
        EXPECT_TRUE(boxes.shown().empty());
    }
}

} // namespace
} // namespace halvex::setup
