// Root's part of the removal, spoken to as a hostile window would: through the real
// socket pair, with requests out of turn, unknown, ill-typed, broken or carrying
// values root must never take.
#include "setup/uninstaller/removal_service.h"
#include "tests/setup/uninstaller/fake_installation.h"
#include "tests/setup/uninstaller/served_removal.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <optional>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>

namespace halvex::uninstaller {
namespace {

using test::FakeInstallation;
using test::Remover;

QJsonObject request(const QString& verb, const QJsonObject& values = {}) {
    QJsonObject object = values;
    object.insert(QStringLiteral("verb"), verb);
    return object;
}

// A message as the tests compare it: its verb, and for a refusal what was refused and why.
QString described(const QJsonObject& message) {
    const QString verb = message.value(QStringLiteral("verb")).toString();
    if (verb == QStringLiteral("refused"))
        return QStringLiteral("refused %1: %2")
            .arg(message.value(QStringLiteral("request")).toString(), message.value(QStringLiteral("reason")).toString());
    if (verb == QStringLiteral("welcome") && message.contains(QStringLiteral("problem")))
        return QStringLiteral("welcome with a problem");
    return verb;
}

// The window's end of the conversation, held by the test.
struct Conversation {
    explicit Conversation(RemovalOptions options)
        : ends(setup::socketPair()), root(std::move(ends.first), std::move(options)), window(std::move(ends.second)) {}

    void send(const QJsonObject& message) { window.send(message); }
    void sendBytes(const QByteArray& bytes) {
        ASSERT_EQ(::send(window.descriptor(), bytes.constData(), bytes.size(), MSG_NOSIGNAL), bytes.size());
    }
    // Root's next message; nullopt once root has closed its end.
    std::optional<QJsonObject> next() {
        bool timedOut = false;
        std::optional<QJsonObject> message = window.receive(test::kCeiling, timedOut);
        EXPECT_FALSE(timedOut) << "root's part said nothing";
        return message;
    }
    QString nextDescribed() {
        const std::optional<QJsonObject> message = next();
        return message ? described(*message) : QStringLiteral("(nothing)");
    }
    void hangUp() { ::shutdown(window.descriptor(), SHUT_RDWR); }

    std::pair<setup::FileHandle, setup::FileHandle> ends;
    test::ServedRemoval root;
    setup::Channel window;
};

QByteArray sizeBytes(quint32 size) {
    QByteArray bytes;
    for (int shift = 24; shift >= 0; shift -= 8) bytes.append(static_cast<char>((size >> shift) & 0xff));
    return bytes;
}

TEST(RemovalService, RequestsOutOfTurnUnknownOrIllTypedAreRefusedAndNothingIsTouched) {
    const QJsonObject hello = request(QStringLiteral("hello"));
    const QJsonObject remove = request(QStringLiteral("remove"));
    struct Case {
        const char* name;
        std::vector<QJsonObject> requests;
        QStringList replies;
        bool untrustedStore = false;
    };
    const QString longVerb(10000, u'x');
    const Case cases[] = {
        {"remove before hello", {remove}, {"refused remove: the removal starts only after hello"}},
        {"no verb", {QJsonObject{}}, {"refused : a request without a verb"}},
        {"a verb that is no text", {QJsonObject{{"verb", 7}}}, {"refused : a request without a verb"}},
        {"a verb that is a list", {QJsonObject{{"verb", QJsonArray{"remove"}}}}, {"refused : a request without a verb"}},
        {"an unknown verb naming a path",
         {request("delete", {{"path", "/etc"}})},
         {"refused delete: not a request of the removal"}},
        {"a verb of another program", {request("install")}, {"refused install: not a request of the removal"}},
        {"hello twice", {hello, hello}, {"welcome", "refused hello: the window was already welcomed"}},
        {"an answer to no question",
         {hello, request("answer", {{"id", 1}, {"button", "Yes"}})},
         {"welcome", "refused answer: no question was asked"}},
        // Repeated only in part, so that the refusal itself still fits a frame.
        {"a verb too long to repeat", {request(longVerb)}, {"refused " + longVerb.left(64) + "...: not a request of the removal"}},
        {"a store another user could have written",
         {hello, remove, remove},
         {"welcome with a problem", "refused remove: the settings store cannot be trusted: nothing is done",
          "refused remove: the settings store cannot be trusted: nothing is done"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstallation install;
        if (c.untrustedStore) {
            ASSERT_EQ(::chmod(QFile::encodeName(install.registryPath()).constData(), 0664), 0);
        }
        const QStringList files = install.files();
        const QStringList registry = install.registryContents();
        Conversation conversation(install.options(Remover::Deletes));

        for (const QJsonObject& message : c.requests) conversation.send(message);
        QStringList replies;
        for (qsizetype i = 0; i < c.replies.size(); ++i) replies << conversation.nextDescribed();
        conversation.hangUp();

        EXPECT_EQ(replies, c.replies);
        EXPECT_TRUE(conversation.root.ended());
        EXPECT_TRUE(install.calls().isEmpty()) << install.calls().join(" / ").toStdString();
        EXPECT_EQ(install.files(), files);
        EXPECT_EQ(install.registryContents(), registry);
    }
}

TEST(RemovalService, ABrokenFrameEndsTheConversationWithNothingDone) {
    struct Case {
        const char* name;
        QByteArray bytes;
        bool hangUpAfter; // the window goes once the bytes are sent
        QString reply;    // root's last word, empty for none
    };
    const Case cases[] = {
        {"a body that is no JSON", sizeBytes(8) + "not json", false,
         "refused : a message that is not a JSON object"},
        {"a JSON list", sizeBytes(10) + "[\"remove\"]", false, "refused : a message that is not a JSON object"},
        {"a frame announced too long", sizeBytes(setup::kMaxFrame + 1), false,
         QStringLiteral("refused : a message announced as %1 bytes is too long").arg(setup::kMaxFrame + 1)},
        {"a window that leaves mid-frame", sizeBytes(40) + "{\"verb\":", true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeInstallation install;
        const QStringList files = install.files();
        const QStringList registry = install.registryContents();
        Conversation conversation(install.options(Remover::Deletes));
        conversation.send(request(QStringLiteral("hello")));
        ASSERT_EQ(conversation.nextDescribed(), QStringLiteral("welcome"));

        conversation.sendBytes(c.bytes);
        if (c.hangUpAfter) conversation.hangUp();

        if (!c.reply.isEmpty()) {
            EXPECT_EQ(conversation.nextDescribed(), c.reply);
        }
        // Root's part has stopped listening: a request now is never acted on.
        ASSERT_TRUE(conversation.root.ended());
        if (!c.hangUpAfter) {
            conversation.send(request(QStringLiteral("remove")));
            conversation.hangUp();
        }
        EXPECT_TRUE(install.calls().isEmpty()) << install.calls().join(" / ").toStdString();
        EXPECT_EQ(install.files(), files);
        EXPECT_EQ(install.registryContents(), registry);
    }
}

// Whatever the window adds to its request, root takes what the installation recorded;
// and the work is done once, however often the window asks.
TEST(RemovalService, TheRemovalRunsOnceOnWhatWasRecordedWhateverTheWindowSends) {
    FakeInstallation install;
    // Bait with the marks of an installation, named in the request as if it were one.
    const QString bait = install.root() + QStringLiteral("/bait");
    for (const char* file : {"planner", "database/bin/instsvc", "keep.txt"}) {
        const QString path = bait + u'/' + QString::fromLatin1(file);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
        QFile made(path);
        ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    }
    const QStringList baitFiles = QDir(bait).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
    Conversation conversation(install.options(Remover::Deletes));
    conversation.send(request(QStringLiteral("hello")));
    ASSERT_EQ(conversation.nextDescribed(), QStringLiteral("welcome"));

    conversation.send(request(QStringLiteral("remove"), {{"schedulerDir", bait}, {"path", bait}, {"desktopUser", 0}}));
    conversation.send(request(QStringLiteral("remove")));

    // The second remove is refused, during the work or after it.
    QStringList rows;
    QStringList refusals;
    std::optional<QJsonObject> finished;
    while (!finished || refusals.isEmpty()) {
        const std::optional<QJsonObject> message = conversation.next();
        ASSERT_TRUE(message) << "root's part ended early";
        const QString verb = message->value(QStringLiteral("verb")).toString();
        if (verb == QStringLiteral("row"))
            rows << QString::number(message->value(QStringLiteral("n")).toInt());
        else if (verb == QStringLiteral("finished"))
            finished = message;
        else
            refusals << described(*message);
    }
    EXPECT_EQ(rows, (QStringList{"1", "2", "3", "4", "5", "6", "7", "8"}));
    ASSERT_EQ(refusals.size(), 1);
    EXPECT_TRUE(refusals[0] == QStringLiteral("refused remove: the removal is under way") ||
                refusals[0] == QStringLiteral("refused remove: the removal has already run"))
        << refusals[0].toStdString();
    EXPECT_EQ(finished->value(QStringLiteral("outcome")).toString(), QStringLiteral("finished"));
    EXPECT_EQ(finished->value(QStringLiteral("completion")).toString(), QStringLiteral("completed"));
    EXPECT_EQ(finished->value(QStringLiteral("details")).toArray(), QJsonArray());

    conversation.send(request(QStringLiteral("remove")));
    EXPECT_EQ(conversation.nextDescribed(), QStringLiteral("refused remove: the removal has already run"));
    conversation.hangUp();
    EXPECT_TRUE(conversation.root.ended());

    EXPECT_EQ(install.calls().count(QStringLiteral("instsvc [stop]")), 1);
    EXPECT_FALSE(QFileInfo::exists(install.schedulerDir()));
    EXPECT_EQ(QDir(bait).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), baitFiles);
    EXPECT_TRUE(QFileInfo::exists(bait + QStringLiteral("/database/bin/instsvc")));
    for (const QString& call : install.calls()) EXPECT_FALSE(call.contains(bait)) << call.toStdString();
}

// A forged record can make the details longer than a frame: they are cut, and the
// window still hears how the removal ended.
TEST(RemovalService, DetailsTooLongForOneMessageAreCutAndSaySo) {
    FakeInstallation install;
    QByteArray forged;
    const int names = 3000;
    for (int i = 0; i < names; ++i) forged += "created: ../" + QByteArray(60, 'n') + QByteArray::number(i) + '\n';
    install.appendToRecord(forged);
    Conversation conversation(install.options(Remover::Deletes));
    conversation.send(request(QStringLiteral("hello")));
    ASSERT_EQ(conversation.nextDescribed(), QStringLiteral("welcome"));

    conversation.send(request(QStringLiteral("remove")));
    std::optional<QJsonObject> finished;
    while (!finished) {
        const std::optional<QJsonObject> message = conversation.next();
        ASSERT_TRUE(message) << "root's part ended without a word";
        if (message->value(QStringLiteral("verb")).toString() == QStringLiteral("finished")) finished = message;
    }
    conversation.hangUp();

    EXPECT_EQ(finished->value(QStringLiteral("completion")).toString(), QStringLiteral("someRemain"));
    const QJsonArray details = finished->value(QStringLiteral("details")).toArray();
    ASSERT_GT(details.size(), 100);
    ASSERT_LT(details.size(), names);
    EXPECT_TRUE(details.first().toString().startsWith(QStringLiteral("skipped '../nnn")));
    // Every skipped name is told of, or counted in the last line.
    const QString last = details.last().toString();
    ASSERT_TRUE(last.startsWith(QStringLiteral("... and ")) && last.endsWith(QStringLiteral(" more lines")))
        << last.toStdString();
    EXPECT_GE(details.size() - 1 + last.section(u' ', 2, 2).toInt(), names);
    EXPECT_TRUE(conversation.root.ended());
}

TEST(RemovalService, DetailsThatFitAreLeftAsTheyAre) {
    const QStringList few{QStringLiteral("unable to delete folder '/opt/a'"), QStringLiteral("\"quoted\"\t\u00e9")};
    EXPECT_EQ(fittingDetails(few), few);
    EXPECT_EQ(fittingDetails({}), QStringList());
    // Escapes count as JSON writes them: a line of control characters is six times its length.
    const QStringList escaped(12, QString(1000, QChar(1)));
    const QStringList cut = fittingDetails(escaped);
    EXPECT_LT(QJsonDocument(QJsonArray::fromStringList(cut)).toJson(QJsonDocument::Compact).size(), setup::kMaxFrame);
    EXPECT_EQ(cut.last(), QStringLiteral("... and %1 more lines").arg(12 - cut.size() + 1));
}

TEST(RemovalService, NoticesReachTheWindowAndAWindowThatWentHearsNothing) {
    auto [rootEnd, windowEnd] = setup::socketPair();
    setup::Channel root(std::move(rootEnd));
    setup::Channel window(std::move(windowEnd));
    const setup::Notice notice = noticeTo(root);

    notice(QStringLiteral("instreg could not be started"));
    notice(QString(100000, u'n'));

    bool timedOut = false;
    const auto first = window.receive(test::kCeiling, timedOut);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (QJsonObject{{"verb", "notice"}, {"text", "instreg could not be started"}}));
    const auto second = window.receive(test::kCeiling, timedOut);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value(QStringLiteral("text")).toString(), QString(8 * 1024, u'n'));

    window = setup::Channel(setup::FileHandle());
    EXPECT_NO_THROW(notice(QStringLiteral("nobody hears this")));
}

} // namespace
} // namespace halvex::uninstaller
