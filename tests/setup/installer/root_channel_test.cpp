// The channel between root's part and its window, and the window's start as the
// desktop user: what a hostile window can send, and what of root's reaches it.
#include "setup/common/database_account.h"
#include "setup/common/execute_command.h"
#include "setup/common/root_channel.h"
#include "setup/common/root_link.h"
#include "setup/common/window_start.h"

#include <gtest/gtest.h>

#include <QJsonArray>

#include <cerrno>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvex::setup {
namespace {

// Builds a frame by hand: four length bytes, highest first, then the body. `size` is independent
// of the body's real length, so a test can announce a length that frameOf would refuse or that the
// body does not have. A size of 5 gives the bytes 0, 0, 0, 5.
QByteArray rawFrame(quint32 size, const QByteArray& body) {
    QByteArray frame;
    for (int shift = 24; shift >= 0; shift -= 8) frame.append(static_cast<char>((size >> shift) & 0xff));
    return frame + body;
}

TEST(RootChannel, MessagesArriveWholeHoweverTheBytesAreCut) {
    const QJsonObject first{{"verb", "install"}, {"name", QStringLiteral("Mirelon Ωμέγα 北京")}};
    const QJsonObject second{{"verb", "cancel"}};
    const QByteArray bytes = frameOf(first) + frameOf(second);
    // Pieces of 1 and 3 cut through the four length bytes, and single bytes also split the
    // multi-byte characters of the name. A piece of 1000 holds both frames, so one append has to
    // yield two messages, which is why next() is called until it comes back empty.
    for (int piece : {1, 3, 7, 1000}) {
        FrameReader reader;
        std::vector<QJsonObject> got;
        for (qsizetype at = 0; at < bytes.size(); at += piece) {
            reader.append(bytes.mid(at, piece));
            while (auto message = reader.next()) got.push_back(*message);
        }
        ASSERT_EQ(got.size(), 2u) << "pieces of " << piece;
        EXPECT_EQ(got[0], first);
        EXPECT_EQ(got[1], second);
        EXPECT_FALSE(reader.midFrame());
    }
}

TEST(RootChannel, WhatBreaksTheRulesEndsTheConversation) {
    struct Case {
        const char* what;
        QByteArray bytes;
    };
    // The first row sends no body at all, so the refusal has to come from the length alone. In the
    // last row the length of 4 covers both objects, so the frame is complete and only its content
    // is wrong.
    const std::vector<Case> cases{
        {"a frame announced past the limit, refused before its body comes", rawFrame(kMaxFrame + 1, "")},
        {"a length of four gigabytes", rawFrame(0xffffffffu, "x")},
        {"a body that is not JSON", rawFrame(5, "hello")},
        {"a JSON array, not an object", rawFrame(2, "[]")},
        {"a JSON text with bytes after it", rawFrame(4, "{}{}")},
    };
    for (const Case& c : cases) {
        FrameReader reader;
        EXPECT_THROW(
            {
                reader.append(c.bytes);
                while (reader.next()) {
                }
            },
            ChannelError)
            << c.what;
    }
    // The sender keeps the same limit: the text alone has kMaxFrame characters, and the JSON
    // around it takes the body past that.
    EXPECT_THROW(frameOf(QJsonObject{{"text", QString(kMaxFrame, QLatin1Char('x'))}}), ChannelError);
}

TEST(RootChannel, APeerThatGoesAwayIsToldApartFromOneThatBreaksOffMidMessage) {
    {
        auto [root, window] = socketPair();
        Channel rootEnd(std::move(root));
        Channel windowEnd(std::move(window));
        windowEnd.send(QJsonObject{{"verb", "hello"}});
        // Replacing the channel with one that has no descriptor closes the window's end. The
        // message sent before stays in the socket, so root receives it first and only then the
        // empty result that means the peer has gone.
        windowEnd = Channel(FileHandle());
        EXPECT_EQ(rootEnd.receive(), (QJsonObject{{"verb", "hello"}}));
        EXPECT_EQ(rootEnd.receive(), std::nullopt);
    }
    {
        auto [root, window] = socketPair();
        Channel rootEnd(std::move(root));
        // Six bytes are the four of the length and two of the body, so the close that follows
        // falls inside a message and has to throw instead of giving an empty result.
        const QByteArray half = frameOf(QJsonObject{{"verb", "install"}}).left(6);
        ASSERT_EQ(::send(window.get(), half.constData(), half.size(), 0), half.size());
        window.reset();
        EXPECT_THROW(rootEnd.receive(), ChannelError);
    }
    {
        auto [root, window] = socketPair();
        Channel rootEnd(std::move(root));
        bool timedOut = false;
        // An empty result alone could also mean that the peer has gone; `timedOut` tells the two
        // apart.
        EXPECT_EQ(rootEnd.receive(50, timedOut), std::nullopt);
        EXPECT_TRUE(timedOut);
        window.reset();
        EXPECT_THROW(rootEnd.send(QJsonObject{{"verb", "done"}}), ChannelError);
    }
}

TEST(RootLink, TheWindowHearsRootThroughItsEventLoopUntilRootGoes) {
    auto [root, window] = socketPair();
    Channel rootEnd(std::move(root));
    RootLink link(std::move(window));
    std::vector<QString> heard;
    QString closedBecause;
    QObject::connect(&link, &RootLink::received, [&](const QJsonObject& m) { heard.push_back(m.value("verb").toString()); });
    QObject::connect(&link, &RootLink::closed, [&](const QString& why) { closedBecause = why; });

    ASSERT_TRUE(link.send(QJsonObject{{"verb", "hello"}}));
    EXPECT_EQ(rootEnd.receive(), (QJsonObject{{"verb", "hello"}}));
    rootEnd.send(QJsonObject{{"verb", "progress"}});
    rootEnd.send(QJsonObject{{"verb", "finished"}, {"ok", true}});
    // The test runs no event loop of its own, so waitFor has to deliver the messages. It passes
    // over "progress" on its way to "finished", yet `received` is emitted for both, as `heard`
    // shows.
    const auto finished = link.waitFor(QStringLiteral("finished"));
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->value("ok").toBool());
    EXPECT_EQ(heard, (std::vector<QString>{"progress", "finished"}));

    // Root breaking the rules ends the link as surely as root going away.
    const QByteArray bad = rawFrame(kMaxFrame + 1, "");
    ASSERT_EQ(::send(rootEnd.descriptor(), bad.constData(), bad.size(), 0), bad.size());
    // No such verb is ever sent: the wait ends because the oversized length closes the link.
    EXPECT_EQ(link.waitFor(QStringLiteral("never")), std::nullopt);
    EXPECT_FALSE(link.open());
    EXPECT_FALSE(closedBecause.isEmpty());
    // On a closed link send reports false, where Channel::send throws.
    EXPECT_FALSE(link.send(QJsonObject{{"verb", "cancel"}}));
}

// getpwnam returns storage that later calls may overwrite, so the fields are copied out at once.
// Without such an account the result is an empty DesktopUser.
DesktopUser nobody() {
    const passwd* account = ::getpwnam("nobody");
    if (!account) return {};
    return DesktopUser{account->pw_uid, account->pw_gid, QStringLiteral("nobody"), QString::fromLocal8Bit(account->pw_dir)};
}

// What the started program says about itself, read from its end of the channel.
QByteArray readAll(Channel& channel) {
    QByteArray text;
    char block[1024];
    for (;;) {
        // Reads the socket directly because the script writes plain text, not frames. An
        // interrupted call is repeated; the end of the stream or another error returns what has
        // come so far.
        const ssize_t n = ::recv(channel.descriptor(), block, sizeof block, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(block, n);
    }
}

TEST(WindowStart, TheWindowRunsAsTheDesktopUserWithNothingOfRootsButItsChannel) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    const DesktopUser user = nobody();
    ASSERT_NE(user.uid, 0u);
    // DISPLAY and LANG are expected to reach the window unchanged, LD_PRELOAD and QT_PLUGIN_PATH
    // to be dropped, and HOME to become the user's own.
    const char* rootEnvironment[] = {"DISPLAY=:7", "LANG=de_DE.UTF-8", "LD_PRELOAD=/tmp/evil.so",
                                     "QT_PLUGIN_PATH=/tmp/plug", "HOME=/root", nullptr};
    const auto environment = windowEnvironment(rootEnvironment, user);
    // The script moves its output to descriptor 3, the channel, and then reports any of the
    // descriptors 4 to 12 that are open. The closing `true` is needed for exit status 0: when
    // descriptor 12 is closed, the loop's last test fails and would become the script's status.
    const QString script = QStringLiteral(
        "exec >&3; echo \"ids $(id -u) $(id -g) $(id -G)\"; echo \"cwd $(pwd)\"; echo \"home $HOME\"; "
        "echo \"channel $HALVEX_ROOT_CHANNEL\"; echo \"display $DISPLAY\"; echo \"lang $LANG\"; "
        "echo \"preload <$LD_PRELOAD> plugins <$QT_PLUGIN_PATH>\"; "
        "for f in 4 5 6 7 8 9 10 11 12; do [ -e /proc/$$/fd/$f ] && echo \"open $f\"; done; true");
    // A descriptor of root's open in the parent must not reach the window.
    FileHandle roots(::open("/etc/shadow", O_RDONLY));
    // Without an open descriptor here, the later check that none is inherited would prove nothing.
    ASSERT_TRUE(roots.valid());
    WindowProcess window =
        startWindow(QStringLiteral("/usr/bin/dash"), {QStringLiteral("dash"), QStringLiteral("-c"), script},
                    user, environment);
    Channel channel(std::move(window.channel));
    // Reading runs until the script closes its end, so its output is drained before the wait for
    // its exit.
    const QString said = QString::fromLocal8Bit(readAll(channel));
    EXPECT_EQ(waitForWindow(window.pid), 0);
    const QString uid = QString::number(user.uid), gid = QString::number(user.gid);
    // The group stands twice because `id -G` lists every group: a supplementary group kept from
    // root would add a number and break the match.
    EXPECT_TRUE(said.contains(QStringLiteral("ids %1 %2 %2\n").arg(uid, gid))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("channel 3\n"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("display :7\n"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("lang de_DE.UTF-8\n"))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("home %1\n").arg(user.home))) << said.toStdString();
    EXPECT_TRUE(said.contains(QStringLiteral("preload <> plugins <>"))) << said.toStdString();
    EXPECT_FALSE(said.contains(QStringLiteral("open "))) << said.toStdString();
    // nobody's home does not exist: the window starts in "/" rather than in root's folder.
    EXPECT_TRUE(said.contains(QStringLiteral("cwd /\n"))) << said.toStdString();
}

TEST(WindowStart, RefusesToRunTheWindowAsRootOrAProgramRootCannotVouchFor) {
    // The test above starts this same program as an ordinary user, so here it is the empty
    // DesktopUser that is refused.
    EXPECT_THROW(startWindow(QStringLiteral("/usr/bin/dash"), {QStringLiteral("dash")}, DesktopUser{}, {}), SetupError);
    DesktopUser user = nobody();
    // A link, and a program in a folder everyone may write to.
    EXPECT_THROW(startWindow(QStringLiteral("/usr/bin/sh"), {QStringLiteral("sh")}, user, {}), SetupError);
    EXPECT_THROW(startWindow(QStringLiteral("/tmp/window"), {QStringLiteral("window")}, user, {}), SetupError);
}

} // namespace
} // namespace halvex::setup
