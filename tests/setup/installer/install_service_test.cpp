// Root's part of the installer, spoken to as its window would, over a real socket
// pair, by a window that does what it likes: requests out of order, values of the
// wrong kind, names that lead elsewhere, folders root did not make, a link swapped in
// after the check, broken frames. Root serves on a thread of the test process.
#include "setup/installer/install_service.h"
#include "tests/setup/installer/installer_fixture.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvex::setup {
namespace {

using testing::readAll;

// Tests open this key to see that a refused or stopped run left no entry behind.
const QString kUninstallKey = QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler\\unstl");

// A conversation runs open(), serve(), stop(), and a test may go through that more than once. Each
// open() makes a new socket pair, while the scratch folder and the registry file carry over, so a
// test that repeats clears what it must.
class InstallServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch.write("set/data/dispatcher", "dispatcher", true);
        scratch.write("set/data/planner", "planner", true);
        scratch.write("set/data/Quillbase.DB", "database");
        scratch.write("set/user/halvex.conf", "[Database]\nDatabase = Quillbase.DB\n");
        // Each tool is a shell script that appends its own name and arguments to tools.log, one
        // line a call. The name and the log's path are fixed here; "$*" is filled in when the
        // script runs.
        for (const char* tool : {"instreg", "instsvc", "instclient"})
            scratch.write(QStringLiteral("set/data/database/bin/") + tool,
                          "#!/bin/sh\necho \"" + QByteArray(tool) + " $*\" >> '" +
                              QFile::encodeName(scratch.path("tools.log")) + "'\n",
                          true);
        scratch.makeFolder("opt/Halvex");
    }

    // Also covers a test that an ASSERT left early: destroying a std::thread that is still
    // joinable ends the whole process.
    void TearDown() override { stop(); }

    InstallerConfig config() {
        const QString passwordFile = scratch.write("SYSDBA.password", "ISC_PASSWORD=\"admin-secret\"\n");
        // No account is made on a real server. The first function hands back the same account
        // whatever it is asked, so a test can look for HALVEX_FAKE0001 in the written halvex.conf;
        // the second does nothing.
        ServerAccess server{passwordFile, "firebird",
                            [](const QString&, const DatabaseAccount&) { return DatabaseAccount{"HALVEX_FAKE0001", "pw"}; },
                            [](const DatabaseAccount&, const QString&) {}};
        return {.sources = {QDir(scratch.path("set")), SystemPlaces::fromEnvironment(),
                            platform::Registry(places.registryFile()), server},
                .prefix = prefix()};
    }

    // The window's end is made first; root starts serving when asked, so a test can
    // have requests waiting before root reads any.
    void open() {
        auto [rootEnd, windowEnd] = socketPair();
        rootEnd_ = std::move(rootEnd);
        window = std::make_unique<Channel>(std::move(windowEnd));
    }
    void serve() {
        // The configuration is built on the test's thread, before root's starts, so its writes to
        // the scratch folder are done by then. The socket moves into a channel local to the thread
        // and goes with it once serve() returns. An earlier thread must have been joined by
        // stop(), since assigning over a joinable std::thread ends the process.
        service = std::thread([this, end = std::move(rootEnd_), config = config()]() mutable {
            Channel channel(std::move(end));
            InstallService(std::move(config)).serve(channel);
        });
    }
    void start() {
        open();
        serve();
    }
    // The window goes; root is waited for.
    void stop() {
        // The window must go before the join: root may be waiting for the next request, and only
        // the closed socket ends that wait. A second call does nothing, so TearDown() may follow a
        // test's own stop().
        window.reset();
        if (service.joinable()) service.join();
    }

    // Reads exactly one message, so it suits requests that get a single answer. An installation
    // that gets under way says more than that and is read with until().
    QJsonObject ask(const QJsonObject& request) {
        window->send(request);
        const std::optional<QJsonObject> answer = window->receive();
        // When root has hung up, this made-up verb turns a comparison into a readable failure.
        return answer.value_or(QJsonObject{{"verb", "(root went away)"}});
    }
    // What root says until `verb` (that one included).
    std::vector<QJsonObject> until(const QString& verb) {
        std::vector<QJsonObject> said;
        // Ends as well when root hangs up, so the result can be empty or end on a different verb;
        // callers look at the last message to tell.
        while (const std::optional<QJsonObject> message = window->receive()) {
            said.push_back(*message);
            if (message->value("verb").toString() == verb) break;
        }
        return said;
    }
    QJsonObject hello() { return ask({{"verb", "hello"}}); }

    // The request is root's echo of the verb, and is empty where the message had no usable one.
    // Answers are compared whole, so a further field would fail a test too.
    static QJsonObject refused(const QString& request, const QString& reason) {
        return {{"verb", "refused"}, {"request", request}, {"reason", reason}};
    }

    QString prefix() const { return scratch.path("opt/Halvex"); }
    QStringList inPrefix() const {
        // Hidden and System make dot files and dangling links count, so an empty list means that
        // nothing at all was made.
        return QDir(prefix()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }
    QStringList toolCalls() const {
        // Skipping empty parts drops the piece after the last newline; without it even an empty
        // log would count as one call.
        return QString::fromUtf8(readAll(scratch.path("tools.log"))).split(u'\n', Qt::SkipEmptyParts);
    }
    std::optional<platform::RegistryKey> uninstallKey() const {
        return platform::Registry(places.registryFile()).openKey(kUninstallKey);
    }

    // Must stay above places, which is built from it; members are made in the order they are
    // declared.
    testing::ScratchFolder scratch;
    testing::PlacesInScratch places{scratch};
    std::unique_ptr<Channel> window;
    std::thread service;

private:
    // Holds root's end between open() and serve(), which moves it into the thread.
    FileHandle rootEnd_;
};

TEST_F(InstallServiceTest, RequestsOutOfOrderOrOfTheWrongKindAreRefusedWithAReason) {
    start();
    struct Case {
        const char* name;
        QJsonObject request;
        QJsonObject answer;
    };
    const QString first = "hello comes first";
    const Case before[] = {
        {"check before hello", {{"verb", "check"}, {"name", "Mirelon"}}, refused("check", first)},
        {"install before hello", {{"verb", "install"}, {"name", "Mirelon"}}, refused("install", first)},
        {"no verb", {{"name", "Mirelon"}}, refused("", "a request names what it asks for in \"verb\"")},
        {"a verb that is no text", {{"verb", 7}}, refused("", "a request names what it asks for in \"verb\"")},
    };
    // All cases share one conversation, so a refusal must neither end it nor count as the hello
    // that is still due.
    for (const Case& c : before) EXPECT_EQ(ask(c.request), c.answer) << c.name;

    EXPECT_EQ(hello(), (QJsonObject{{"verb", "welcome"}, {"prefix", prefix()}, {"defaultName", "Mirelon"}}));

    // A name of the wrong kind gets "needs a name as text", not the "the installation needs a
    // name" that an empty text gets: it is refused before it is turned into text. A port goes the
    // same way, first its kind, then whether it is one of those looked for.
    const Case after[] = {
        {"hello again", {{"verb", "hello"}}, refused("hello", "hello was said already")},
        {"check without a name", {{"verb", "check"}}, refused("check", "check needs a name as text")},
        {"check with a number", {{"verb", "check"}, {"name", 5}}, refused("check", "check needs a name as text")},
        {"install with a list", {{"verb", "install"}, {"name", QJsonArray{"Mirelon"}}},
         refused("install", "install needs a name as text")},
        {"install with an object", {{"verb", "install"}, {"name", QJsonObject{{"path", "/etc"}}}},
         refused("install", "install needs a name as text")},
        {"cancel with nothing under way", {{"verb", "cancel"}}, refused("cancel", "no installation is under way")},
        {"an unknown verb", {{"verb", "chown"}, {"path", "/etc/shadow"}},
         refused("chown", "\"chown\" is no request of the installer's")},
        {"a port that is a device", {{"verb", "modem"}, {"port", "/dev/sda"}},
         refused("modem", "/dev/sda is not a port the modem is looked for on")},
        {"a port that is no text", {{"verb", "modem"}, {"port", 3}}, refused("modem", "modem needs a port as text")},
    };
    for (const Case& c : after) EXPECT_EQ(ask(c.request), c.answer) << c.name;

    // After all that root still answers, and nothing was made.
    EXPECT_EQ(ask({{"verb", "check"}, {"name", "Mirelon"}}), (QJsonObject{{"verb", "checked"}}));
    EXPECT_TRUE(inPrefix().isEmpty()) << inPrefix().join(", ").toStdString();
    EXPECT_FALSE(uninstallKey());
}

TEST_F(InstallServiceTest, AModemPortOfTheScanIsNoted) {
    start();
    hello();
    EXPECT_EQ(ask({{"verb", "modem"}, {"port", "COM4"}}), (QJsonObject{{"verb", "noted"}}));
    // Root is still serving here. The read relies on the value being stored before root answers
    // "noted".
    const auto key = platform::Registry(places.registryFile()).openKey("\\SOFTWARE\\Halvex\\Scheduler");
    ASSERT_TRUE(key);
    EXPECT_EQ(key->readString("CommPort"), QStringLiteral("COM4"));
}

// The window names an installation; anything that is not one plain name leads
// elsewhere and is refused by root whatever the window let through.
TEST_F(InstallServiceTest, ANameThatIsNotOnePlainFolderIsRefusedAndNothingIsMade) {
    // From opt/Halvex in the scratch folder, "../../etc" leads to the etc made here, so a name
    // that got through would leave its trace inside the test's own folder.
    const QString etc = scratch.makeFolder("etc/modprobe.d");
    const struct {
        QString name;
        QString reason;
    } cases[] = {
        {"/etc/modprobe.d", "the name must be one folder, without \"/\""},
        {"../../etc", "the name must be one folder, without \"/\""},
        {"..", "\"..\" is no name for a folder"},
        {".", "\".\" is no name for a folder"},
        {"", "the installation needs a name"},
        {"a/b", "the name must be one folder, without \"/\""},
        {"line\nbreak", "the name may hold only letters, digits, blanks, \".\", \"_\" and \"-\""},
        {"tab\there", "the name may hold only letters, digits, blanks, \".\", \"_\" and \"-\""},
        {"x;rm -rf y", "the name may hold only letters, digits, blanks, \".\", \"_\" and \"-\""},
        {"$HOME", "the name may hold only letters, digits, blanks, \".\", \"_\" and \"-\""},
        {"~root", "the name may hold only letters, digits, blanks, \".\", \"_\" and \"-\""},
        {QString(65, u'n'), "the name is longer than 64 characters"},
    };
    start();
    hello();
    // The reasons also show the order of the rules: "a/b" is told about the slash, not about its
    // characters, so the slash is looked for first. ".." holds only permitted characters and needs
    // a rule of its own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(installationNameRefusal(c.name), c.reason);
        EXPECT_EQ(ask({{"verb", "check"}, {"name", c.name}}), (QJsonObject{{"verb", "checked"}, {"refusal", c.reason}}));
        // A bad name is refused outright, without "finished", and does not use up the run's one
        // installation: the next case in the same conversation still gets its own reason.
        EXPECT_EQ(ask({{"verb", "install"}, {"name", c.name}}), refused("install", c.reason));
    }
    EXPECT_TRUE(inPrefix().isEmpty()) << inPrefix().join(", ").toStdString();
    EXPECT_TRUE(QDir(etc).isEmpty());
    EXPECT_TRUE(toolCalls().isEmpty());
    // The other side of each limit: 64 characters pass where 65 do not, "..." passes where ".."
    // does not, and a letter outside ASCII counts as a letter.
    for (const QString& name : {QString("Mirelon"), QString("Shop 2"), QString("a.b_c-d"), QString::fromUtf8("Zürich"),
                                QString(64, u'n'), QString("..."), QString(".hidden")})
        EXPECT_EQ(installationNameRefusal(name), std::nullopt) << name.toStdString();
}

// An existing folder below the prefix is installed into only when root made it for
// this product; otherwise root says why and leaves it as it was.
TEST_F(InstallServiceTest, AFolderRootDidNotMakeForThisProductIsRefusedAndLeftAsItWas) {
    const QString victim = scratch.makeFolder("victim");
    // The victim carries a mark of its own, so the cases that link to it are refused for the link
    // and not for a missing mark.
    scratch.write("victim/.halvex-folder", "made by the installer");
    auto folder = [this](const QString& name) { return scratch.makeFolder("opt/Halvex/" + name); };
    // Writing the mark makes the folder as well, which is why some cases below call mark() alone.
    auto mark = [this](const QString& name) { return scratch.write("opt/Halvex/" + name + "/.halvex-folder", "x"); };
    const struct {
        const char* name;
        std::function<void()> prepare;
        QString reason; // after the folder's path
    } cases[] = {
        {"someone's files",
         [&] { scratch.write("opt/Halvex/Theirs/notes.txt", "theirs"); },
         " exists and is not an installation of Halvex (it has no .halvex-folder of the installer's); choose another name"},
        {"a mark of another user's",
         [&] {
             folder("Theirs");
             // Giving a file to another user needs root's rights, so this test has to run as root.
             // A failed ASSERT leaves only this lambda; the test is marked as failed, and the case
             // still runs.
             ASSERT_EQ(::chown(QFile::encodeName(mark("Theirs")).constData(), 65534, 65534), 0);
         },
         "/.halvex-folder belongs to another user (uid 65534)"},
        {"a mark that is a link",
         [&] {
             folder("Theirs");
             // A linked mark counts as no mark, so the reason is the same as for a folder without
             // one.
             ASSERT_TRUE(QFile::link(victim + "/.halvex-folder", prefix() + "/Theirs/.halvex-folder"));
         },
         " exists and is not an installation of Halvex (it has no .halvex-folder of the installer's); choose another name"},
        {"a folder the group may write to",
         [&] {
             mark("Theirs");
             // The mark is in order here; the group's write bit in 0775 is the one thing wrong.
             ASSERT_EQ(::chmod(QFile::encodeName(prefix() + "/Theirs").constData(), 0775), 0);
         },
         " is writable by group or others"},
        {"another user's folder",
         [&] {
             mark("Theirs");
             ASSERT_EQ(::chown(QFile::encodeName(prefix() + "/Theirs").constData(), 65534, 65534), 0);
         },
         " belongs to another user (uid 65534)"},
        {"a link to an installation elsewhere", [&] { ASSERT_TRUE(QFile::link(victim, prefix() + "/Theirs")); },
         " is a symbolic link"},
        {"a file", [&] { scratch.write("opt/Halvex/Theirs", "x"); }, " is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters. QFile::remove() takes away a link or a file and fails on a folder,
        // which the next line clears. The other way round, removeRecursively() would go through
        // the link and empty the victim.
        QFile::remove(prefix() + "/Theirs");
        QDir(prefix() + "/Theirs").removeRecursively();
        c.prepare();
        // Taken after prepare(), as the state root has to leave. For the linked folder this lists
        // the victim, for the plain file nothing.
        const QStringList before = QDir(prefix() + "/Theirs").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        const QString reason = prefix() + "/Theirs" + c.reason;
        start();
        hello();

        EXPECT_EQ(ask({{"verb", "check"}, {"name", "Theirs"}}), (QJsonObject{{"verb", "checked"}, {"refusal", reason}}));
        // The name itself is in order, so the refusal comes as "finished" with a path and a
        // reason, not as "refused". It being the only message shows that root never said
        // "started".
        const std::vector<QJsonObject> said = (window->send({{"verb", "install"}, {"name", "Theirs"}}), until("finished"));
        ASSERT_FALSE(said.empty());
        // failurePath is the folder even when the mark is at fault; only the reason then goes on
        // to name .halvex-folder.
        EXPECT_EQ(said.back(), (QJsonObject{{"verb", "finished"}, {"failurePath", prefix() + "/Theirs"},
                                            {"failureReason", reason}}));
        EXPECT_EQ(said.size(), 1u) << "nothing copied";
        // Root's thread is joined before the folders are looked at, so nothing can still change,
        // and the next case can start a new one.
        stop();

        EXPECT_EQ(QDir(prefix() + "/Theirs").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        EXPECT_EQ(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                  QStringList{".halvex-folder"});
        EXPECT_TRUE(toolCalls().isEmpty());
        EXPECT_FALSE(uninstallKey());
    }
}

// Checked and then swapped for a link to a folder of root's: root makes its folder
// without following a link, so it refuses; swapped once root has opened its folder,
// root goes on in the folder it opened.
TEST_F(InstallServiceTest, ALinkSwappedInAfterTheCheckHasNoEffect) {
    const QString victim = scratch.makeFolder("etc/modprobe.d");
    start();
    hello();
    ASSERT_EQ(ask({{"verb", "check"}, {"name", "Mirelon"}}), (QJsonObject{{"verb", "checked"}}));
    // The check has passed by now, so the installation must look again for itself and not rely on
    // that answer.
    ASSERT_TRUE(QFile::link(victim, prefix() + "/Mirelon"));

    window->send({{"verb", "install"}, {"name", "Mirelon"}});
    const std::vector<QJsonObject> said = until("finished");

    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said.back(), (QJsonObject{{"verb", "finished"}, {"failurePath", prefix() + "/Mirelon"},
                                        {"failureReason", prefix() + "/Mirelon is a symbolic link"}}));
    EXPECT_TRUE(QDir(victim).isEmpty());
    EXPECT_TRUE(toolCalls().isEmpty());
    stop();

    QFile::remove(prefix() + "/Mirelon");
    // The failed try belonged to the first conversation; this is a new one and needs its own
    // hello.
    start();
    hello();
    window->send({{"verb", "install"}, {"name", "Mirelon"}});
    // By "started" root must already hold its folder open; the swap below depends on that.
    std::vector<QJsonObject> copying = until("started");
    ASSERT_EQ(copying.back().value("verb").toString(), "started");
    // Only root could do this to its own prefix; a test can.
    ASSERT_TRUE(QDir().rename(prefix() + "/Mirelon", prefix() + "/moved"));
    // The opened folder keeps its identity under the name "moved", while the old name now leads to
    // the victim. Were root to go by path from here on, its files would land in the victim.
    ASSERT_TRUE(QFile::link(victim, prefix() + "/Mirelon"));
    copying = until("finished");

    EXPECT_FALSE(copying.back().toVariantMap().contains("failurePath")) << QJsonDocument(copying.back()).toJson().toStdString();
    EXPECT_TRUE(QDir(victim).isEmpty()) << QDir(victim).entryList().join(", ").toStdString();
    EXPECT_EQ(readAll(prefix() + "/moved/dispatcher"), "dispatcher");
    // The account's name in the moved halvex.conf shows that the settings, too, were written
    // through the opened folder.
    EXPECT_TRUE(readAll(prefix() + "/moved/user/halvex.conf").contains("User_Name = HALVEX_FAKE0001"));
}

TEST_F(InstallServiceTest, OneInstallationPerRun) {
    start();
    hello();
    window->send({{"verb", "install"}, {"name", "Mirelon"}});
    const std::vector<QJsonObject> said = until("finished");
    ASSERT_FALSE(said.empty());
    // The maximum is taken from the message itself, so its value is left open and only the verb
    // and the absence of other fields are tested.
    EXPECT_EQ(said.front(), (QJsonObject{{"verb", "started"}, {"maximum", said.front().value("maximum")}}));
    EXPECT_FALSE(said.back().contains("failurePath"));

    // The same name and a new one get the same answer: the limit is on the run, not on the name.
    for (const char* name : {"Mirelon", "Other"})
        EXPECT_EQ(ask({{"verb", "install"}, {"name", name}}), refused("install", "the installation has been made already"));
    EXPECT_EQ(inPrefix(), QStringList{"Mirelon"});
    // Counted after the two refusals, so these five calls all come from the one installation.
    EXPECT_EQ(toolCalls().size(), 5);
}

// A window that cancels, or goes, while root copies stops the copy there: no tool
// runs, no account is made, no uninstall key is written; the record names what was
// made so the removal can take it away.
TEST_F(InstallServiceTest, ACancelOrTheWindowGoingStopsTheCopyAndNothingAfterItRuns) {
    for (const bool cancel : {true, false}) {
        SCOPED_TRACE(cancel ? "cancelled" : "the window went");
        // The first pass may leave a folder behind, and the second must start from an empty
        // prefix.
        QDir(prefix()).removeRecursively();
        scratch.makeFolder("opt/Halvex");
        // open() and serve() are apart here so that the cancel, or the end of the stream, already
        // waits in the socket when root begins to copy. With start() the outcome would depend on
        // which thread is faster.
        open();
        // Both are there before root reads the first.
        window->send({{"verb", "hello"}});
        window->send({{"verb", "install"}, {"name", "Mirelon"}});
        if (cancel) window->send({{"verb", "cancel"}});
        else ::shutdown(window->descriptor(), SHUT_WR);
        serve();

        // Nobody has read the welcome yet, so it comes first here and keeps the list from being
        // empty even when root says nothing more.
        const std::vector<QJsonObject> said = until("finished");
        ASSERT_FALSE(said.empty());
        if (cancel)
            EXPECT_EQ(said.back(), (QJsonObject{{"verb", "finished"}, {"cancelled", true}}));
        else
            EXPECT_NE(said.back().value("verb"), "finished") << "nobody is left to tell";
        stop();

        EXPECT_TRUE(toolCalls().isEmpty());
        EXPECT_FALSE(uninstallKey());
        EXPECT_FALSE(QFileInfo::exists(prefix() + "/Mirelon/dispatcher"));
        // The record lies beside the registry file, outside the prefix, and gives the
        // installation's full path on its "place:" line.
        EXPECT_TRUE(readAll(QFileInfo(places.registryFile()).absolutePath() + "/.halvex-installation")
                        .contains("place: " + QFile::encodeName(prefix()) + "/Mirelon\n"));
    }
}

// A frame that breaks the rules ends the conversation before anything is done.
TEST_F(InstallServiceTest, ABrokenFrameEndsTheConversation) {
    // A frame is a length of four bytes, highest first, and then a JSON object. 00 01 00 01
    // announces 65537 bytes; 00 00 00 30 announces 48, of which only 17 follow. "hello" and "[]"
    // have the right length and fail on their content. The size 4 is passed because QByteArray
    // would otherwise stop at the first zero byte.
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"too long", QByteArray("\x00\x01\x00\x01", 4) + QByteArray(16, 'x')},
        {"the longest length there is", QByteArray("\xff\xff\xff\xff", 4)},
        {"no JSON", QByteArray("\x00\x00\x00\x05", 4) + "hello"},
        {"a JSON list", QByteArray("\x00\x00\x00\x02", 4) + "[]"},
        {"cut off", QByteArray("\x00\x00\x00\x30", 4) + "{\"verb\":\"install\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        // A good frame goes first, so the welcome proves that the conversation worked until the
        // broken one.
        window->send({{"verb", "hello"}});
        // Sent past the channel, which would put a correct length in front. Closing the sending
        // side afterwards lets root see that the cut-off frame will never be completed, where it
        // would otherwise go on waiting.
        ASSERT_EQ(::send(window->descriptor(), c.bytes.constData(), c.bytes.size(), MSG_NOSIGNAL), c.bytes.size());
        ::shutdown(window->descriptor(), SHUT_WR);
        serve();

        EXPECT_EQ(window->receive().value_or(QJsonObject{}).value("verb").toString(), "welcome");
        // Root does not even send a refusal: after a broken frame it cannot tell where the next
        // one would begin.
        EXPECT_EQ(window->receive(), std::nullopt) << "root has ended the conversation";
        stop();
        EXPECT_TRUE(inPrefix().isEmpty());
    }
}

} // namespace
} // namespace halvex::setup
