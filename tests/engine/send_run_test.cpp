// The send run against a real database and the simulated modem on a pseudo-terminal.
#include "tests/engine/send_run_fixture.h"

#include "common/sms/sms_pdu.h"
#include "tests/support/wait_until.h"

#include <QFileInfo>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>

namespace halvex::engine {
namespace {

// Reading what people sent needs the port each minute; without that, an empty
// queue leaves it alone. The log is the same three lines either way.
TEST_F(SendRunTest, EmptyQueueLogsThreeLinesAndOpensThePortOnlyToReadReplies) {
    for (const bool read : {false, true}) {
        SCOPED_TRACE(read);
        readReceived = read;
        // The modem lives through both passes and its list of commands keeps growing, so this
        // count marks where the current pass begins. With reading off, not one command may follow
        // it.
        const std::size_t before = modem.commands().size();
        const auto result = send();
        EXPECT_EQ(window, (QStringList{QStringLiteral("process send queue"),
                                       QStringLiteral("Send queue cleared, 0 messages sent"), QString()}));
        EXPECT_EQ(result.sent, 0);
        const std::vector<QByteArray> commands = modem.commands();
        const bool listed = std::count(commands.begin() + before, commands.end(), QByteArray("AT+CMGL=4")) == 1;
        EXPECT_EQ(listed, read);
        EXPECT_EQ(commands.size() > before, read);
    }
}

TEST_F(SendRunTest, AbsentModemWithNothingToSendIsSaidOnceAndEndsNothing) {
    // This insert replaces the mapping made in SetUp. It has to come before settings(), which
    // copies modemSettings into the run.
    modemSettings.portMap.insert(QStringLiteral("COM3"), folder.filePath(QStringLiteral("no-such-port")));
    // One SendRun serves both minutes, where send() would build a new one for each. The window is
    // cleared in each pass, so the expected 1 and then 0 are counts for that minute alone.
    SendRun sendRun(store, *log, clock, settings());
    for (int minute = 0; minute < 2; ++minute) {
        window.clear();
        const auto result = sendRun.run();
        EXPECT_FALSE(result.portFailure);
        EXPECT_EQ(window.filter(QStringLiteral("modem not ready: ")).size(), minute == 0 ? 1 : 0);
    }
}

TEST_F(SendRunTest, AcceptedMessagesLeaveTheQueueRejectedOnesStay) {
    rows.queued(QStringLiteral("5551"), QStringLiteral("first"));
    rows.queued(QStringLiteral("+445552"), QStringLiteral("second"));
    rows.queued(QStringLiteral("5553"), QStringLiteral("third"));
    // The second message is refused once, for a reason that may pass.
    modem.scriptReplies({Fault::None, Fault::CmsError, Fault::None});

    const auto result = send();
    EXPECT_EQ(result.sent, 2);
    EXPECT_EQ(window.filter(QStringLiteral("modem: ")).size(), 1);
    // The one modem line has been counted above; taking it out lets the exact list below hold
    // whatever its wording is.
    window.removeIf([](const QString& line) { return line.startsWith(QStringLiteral("modem: ")); });
    EXPECT_EQ(window, (QStringList{"process send queue", "start sending", "to: 5551", "  first", "send ok",
                                   "to: +445552", "  second", "send fail: +CMS ERROR: 500 (unknown error)",
                                   "  tried again from 14/12/2026 8:32", "to: 5553", "  third", "send ok",
                                   "Send queue cleared, 2 messages sent", ""}));
    EXPECT_EQ(remainingTexts(), QStringList{QStringLiteral("second")});
    ASSERT_EQ(modem.messages().size(), 2u);
    EXPECT_EQ(modem.messages()[0].number, QByteArray("5551"));
    EXPECT_EQ(modem.messages()[1].text, QByteArray("third"));

    // Not before its time; a minute later it is tried again, and goes.
    send();
    EXPECT_EQ(modem.messages().size(), 2u);
    // The refusal came at 8:31 and the log named 8:32, so the clock now stands exactly on the
    // retry time: a time equal to now counts as due.
    clock.set(QDateTime(QDate(2026, 12, 14), QTime(8, 32)));
    send();
    EXPECT_TRUE(rows.queue().empty());
    EXPECT_EQ(modem.messages().back().number, QByteArray("+445552"));
}

TEST_F(SendRunTest, BothHalvesAreSentAsOneText) {
    // The two halves make 265 characters. That is over the 160 of a single text, so they travel as
    // joined parts of 153 and 112.
    rows.queued(QStringLiteral("5551"), QString(255, u'a'), QString(10, u'b'));
    send();
    ASSERT_EQ(modem.delivered().size(), 1u);
    EXPECT_EQ(modem.delivered()[0].text, QString(255, u'a') + QString(10, u'b'));
    EXPECT_EQ(modem.delivered()[0].parts, 2);
}

// Repeats the unit as a whole, not its bytes: "€" is three bytes in UTF-8 but counts as one
// character here, so n is the length in characters for the units used below.
QString times(const char* unit, int n) { return QString::fromUtf8(unit).repeated(n); }

// Every kind of text, queued together, reaches the handset once and exactly as
// composed; the plain ones in text mode with the usual bytes.
TEST_F(SendRunTest, TextsInEveryScriptAndAtEveryBorderArriveOnceAsComposed) {
    // The lengths sit on both sides of each limit. In the GSM alphabet 160 fit alone and 153 in
    // each joined part: 306 is two full parts, 307 needs a third. "€" takes two places, so 80 fill
    // a single text and 81 do not. In UCS-2 the limits are 70 and 67: 134 is two parts, 135 three.
    // The emoji takes two units, so 66 + 2 + 2 is exactly 70.
    const QStringList texts = {
        QStringLiteral("Dear Dr. Tan, your appointment is at 10:30."),
        QString::fromUtf8("Liebe Zoë, herzlichen Glückwunsch!"),
        QString::fromUtf8("Ångström says: 5 € off [today] {only} ~ \\ ^ |"),
        QString::fromUtf8("Здравствуйте, Анна! Ваш заказ готов."),
        QString::fromUtf8("Καλημέρα, Νίκο"),
        QString::fromUtf8("您好，您的预约已确认。"),
        QString::fromUtf8("Happy birthday 🎂🎉 from all of us"),
        times("a", 160), times("a", 161), times("b", 306) , times("c", 307),
        times("€", 80), times("€", 81), times("@", 153) + times("@", 1),
        times("Ж", 70), times("Ж", 71), times("Ж", 134), times("Ж", 135), times("Ж", 67) + times("Ж", 1),
        times("Ж", 66) + QString::fromUtf8("😀") + times("Ж", 2),
        times("x", 255) + times("y", 255),
        times("漢", 255) + times("字", 255),
    };
    for (int i = 0; i < texts.size(); ++i) {
        const QueueText q = splitForQueue(texts[i]);
        // The index is padded to five digits, so text 3 goes to +447700900003. The number ties
        // each delivery to its text when they are compared below.
        rows.queued(QStringLiteral("+4477009%1").arg(i, 5, 10, QChar(u'0')), q.part1, q.part2);
    }
    const auto result = send();
    EXPECT_EQ(result.sent, texts.size());
    EXPECT_TRUE(rows.queue().empty());
    const auto delivered = modem.delivered();
    ASSERT_EQ(delivered.size(), std::size_t(texts.size()));
    for (int i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].toStdString());
        EXPECT_EQ(delivered[std::size_t(i)].text, texts[i]);
        EXPECT_EQ(delivered[std::size_t(i)].number, QStringLiteral("+4477009%1").arg(i, 5, 10, QChar(u'0')).toLatin1());
        // The expected mode and number of parts are taken from planParts, so these two checks hold
        // what the modem saw against the plan. Text and number are compared with the input itself.
        EXPECT_EQ(delivered[std::size_t(i)].pdu, sms::planParts(texts[i]).coding != sms::Coding::TextMode);
        EXPECT_EQ(delivered[std::size_t(i)].parts, sms::planParts(texts[i]).parts);
    }
    // The plain texts went as they always did, byte for byte.
    EXPECT_EQ(modem.messages()[0], (SimulatedModem::ReceivedMessage{"+447700900000", texts[0].toLatin1()}));
    EXPECT_TRUE(modem.rejected().empty());
}

TEST_F(SendRunTest, RefusedPartIsSentAgainFromThatPartNextRun) {
    const QString text = times("Ж", 200);   // three parts
    const QueueText q = splitForQueue(text);
    rows.queued(QStringLiteral("5551"), q.part1, q.part2);
    // The 200 characters split into 67, 67 and 66. The first part is accepted and the second
    // refused. The count of sent messages stays at 0, because only a message whose parts have all
    // gone is counted.
    modem.scriptReplies({Fault::None, Fault::CmsError});

    auto result = send();
    EXPECT_EQ(result.sent, 0);
    EXPECT_TRUE(window.contains(QStringLiteral("send fail: +CMS ERROR: 500 (unknown error)")));
    EXPECT_TRUE(window.contains(QStringLiteral("  1 of 3 parts sent; the rest follows")));
    ASSERT_EQ(rows.queue().size(), 1u);

    clock.set(QDateTime(QDate(2026, 12, 14), QTime(8, 32)));
    result = send();
    EXPECT_EQ(result.sent, 1);
    EXPECT_TRUE(rows.queue().empty());
    // Here delivered() holds the joined text and messages() the accepted parts: one from the first
    // run and two from the second give 3. A run that began again from part one would give 4.
    ASSERT_EQ(modem.delivered().size(), 1u);
    EXPECT_EQ(modem.delivered()[0].text, text);
    EXPECT_EQ(modem.messages().size(), 3u);   // no part went twice
}

TEST_F(SendRunTest, LateAnswerCountsForItsOwnMessageAndNothingGoesTwice) {
    const auto first = rows.queued(QStringLiteral("5551"), QStringLiteral("first"));
    const auto second = rows.queued(QStringLiteral("5552"), QString::fromUtf8("second, Zoë"));
    // The first answer takes 600 ms: past the ordinary limit of 250 ms, but well within the 30
    // seconds allowed for a late one. It must be matched to the first message before the second is
    // sent, or the second would be credited with it.
    modemSettings.resultTimeout = std::chrono::milliseconds(250);
    modemSettings.lateAnswerTimeout = std::chrono::seconds(30);
    // Only the first answer is late; the modem is quick again for the second.
    modem.scriptAnswers({{Fault::None, 0, std::chrono::milliseconds(600)}, {Fault::None, 0, std::chrono::milliseconds(0)}});
    auto result = send();
    EXPECT_EQ(result.unknown, 0);
    EXPECT_EQ(result.sent, 2);
    EXPECT_EQ(window.filter(QStringLiteral("send ok")).size(), 2);
    ASSERT_EQ(modem.delivered().size(), 2u);
    EXPECT_EQ(modem.delivered()[0].text, QStringLiteral("first"));
    EXPECT_EQ(modem.delivered()[1].text, QString::fromUtf8("second, Zoë"));
    EXPECT_TRUE(rows.queue().empty());
    EXPECT_EQ(statusOf(first), kStatusPending);
    EXPECT_EQ(statusOf(second), kStatusPending);
    // Nine minutes on, any retry set for a minute later would be due. The number of deliveries
    // must not change.
    clock.set(QDateTime(QDate(2026, 12, 14), QTime(8, 40)));
    send();
    EXPECT_EQ(modem.delivered().size(), 2u);
}

TEST_F(SendRunTest, ModemWithoutPduModeKeepsTheTextsThatNeedItSaysWhyOnce) {
    modem.setTextModeOnly(true);
    // The letters ë and Ж are outside the GSM alphabet, so these two texts need PDU mode. The
    // plain text queued between them shows that a message failing for this reason does not end the
    // run.
    rows.queued(QStringLiteral("5551"), QString::fromUtf8("Zoë"));
    rows.queued(QStringLiteral("5552"), QStringLiteral("plain"));
    rows.queued(QStringLiteral("5553"), QString::fromUtf8("Ж"));
    const auto result = send();
    EXPECT_EQ(result.sent, 1);
    EXPECT_EQ(window.filter(QStringLiteral("send fail")).size(), 2);
    // Both texts log a failure, but the explanation appears once for the whole run, not once for
    // each message.
    EXPECT_EQ(window.filter(QStringLiteral("text mode only")).size(), 1);
    EXPECT_EQ(remainingTexts(), (QStringList{QString::fromUtf8("Zoë"), QString::fromUtf8("Ж")}));
    EXPECT_EQ(modem.rejected().size(), 0u);
}

TEST_F(SendRunTest, SentMessageWhoseRowIsRefusedIsNeverSentAgainNotEvenAfterARestart) {
    const QString journal = QDir(folder.path()).filePath(QStringLiteral("halvex.sent"));
    const auto kept = rows.queued(QStringLiteral("5551"), QStringLiteral("once only"));
    // The trigger makes the database refuse to delete this one row. The modem then has the message
    // while the queue still lists it, which is the state the journal has to cover.
    db->execute(QStringLiteral("CREATE EXCEPTION KEEP_ROW 'this row stays'"));
    db->execute(QStringLiteral("CREATE TRIGGER SMSQUEUE_KEEP FOR SMSQUEUE BEFORE DELETE AS "
                               "BEGIN IF (OLD.QUEUEID = %1) THEN EXCEPTION KEEP_ROW; END").arg(kept));
    window.clear();
    // The run is built by hand because send() passes no journal path.
    SendRun(store, *log, clock, settings(journal)).run();
    EXPECT_EQ(modem.messages().size(), 1u);
    EXPECT_EQ(window.filter(QStringLiteral("this row stays")).size(), 1) << window.join(u'|').toStdString();
    EXPECT_TRUE(QFileInfo::exists(journal));
    EXPECT_EQ(QFileInfo(journal).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther), 0);

    // A restart: the record is read back, and the message is not sent again.
    SendRun(store, *log, clock, settings(journal)).run();
    EXPECT_EQ(modem.messages().size(), 1u);
    EXPECT_EQ(rows.queue().size(), 1u);

    db->execute(QStringLiteral("DROP TRIGGER SMSQUEUE_KEEP"));
    SendRun restarted(store, *log, clock, settings(journal));
    // Settling does only the database side: with the trigger gone the row leaves the queue and the
    // status is set, and nothing goes to the modem. The file is removed once no entry is left
    // open.
    restarted.settleJournal();
    EXPECT_TRUE(rows.queue().empty());
    EXPECT_FALSE(QFileInfo::exists(journal));
    EXPECT_EQ(modem.messages().size(), 1u);
    EXPECT_EQ(statusOf(kept), kStatusPending);
}

// The record of sent messages is read whole, however long it has grown, and kept
// short: one entry the database keeps refusing does not make it grow for ever.
TEST_F(SendRunTest, RecordOfSentMessagesIsReadWholeAndKeptShort) {
    const QString journal = QDir(folder.path()).filePath(QStringLiteral("halvex.sent"));
    const auto id = rows.queued(QStringLiteral("5551"), QStringLiteral("sent before a crash"));
    {
        QFile file(journal);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A torn line of 17 MB (a crash in the middle of a very long append), then
        // the acceptance that must not be lost.
        const QByteArray torn(1 << 20, 'x');
        for (int i = 0; i < 17; ++i) file.write(torn);
        // The leading newline ends the torn line, so this entry is read as a line of its own. Its
        // fields stand in the order of the Acceptance values built further down, from the queue id
        // to the port.
        file.write("\n" + QByteArray::number(qint64(id)) + " 1 1 7 5551 2026-12-14T08:31:00.000 COM3\n");
        file.close();
        // The permissions are narrowed to the owner because a record that others may write to is
        // taken as empty, as the next test shows.
        QFile::setPermissions(journal, QFile::ReadOwner | QFile::WriteOwner);
    }
    SendRun restarted(store, *log, clock, settings(journal));
    // The record is read when the SendRun is constructed, so the entry is known before anything is
    // settled.
    EXPECT_TRUE(restarted.journal().wholeTaken(id));
    restarted.settleJournal();
    EXPECT_EQ(statusOf(id), kStatusPending);
    EXPECT_FALSE(QFileInfo::exists(journal));

    SentJournal record(journal);
    const Acceptance refused{999999, 1, 1, 3, QStringLiteral("5559"), clock.now(), QStringLiteral("COM3")};
    // A false result means that the entry was stored. This one is never settled, so it has to
    // outlast every later rewrite of the file.
    ASSERT_FALSE(record.record(refused));
    // In the line format used above an entry takes at least 42 bytes, so 2000 of them left in
    // place would come to more than 80,000, far over the limit checked below. Each is settled at
    // once, which leaves 999999 as the only open entry. The remainder keeps the fourth field
    // between 0 and 255.
    for (int i = 0; i < 2000; ++i) {
        const Acceptance a{i + 1, 1, 1, i % 256, QStringLiteral("5552"), clock.now(), QStringLiteral("COM3")};
        ASSERT_FALSE(record.record(a));
        record.settled(a.queueId, a.part);
    }
    // Written afresh now and then with what is open: the refused one survives it.
    EXPECT_LT(QFileInfo(journal).size(), 10'000);
    // A new SentJournal has only the file to go by, so this shows that the open entry is on disk
    // and not just in the memory of the first object.
    EXPECT_TRUE(SentJournal(journal).wholeTaken(999999));
}

TEST_F(SendRunTest, RecordOfSentMessagesIsTrustedOnlyAsAPlainFileOfOurOwn) {
    const QString journal = QDir(folder.path()).filePath(QStringLiteral("halvex.sent"));
    const auto id = rows.queued(QStringLiteral("5551"), QStringLiteral("stays queued"));
    QFile other(QDir(folder.path()).filePath(QStringLiteral("elsewhere")));
    ASSERT_TRUE(other.open(QIODevice::WriteOnly));
    // This line ends after the time and names no port. The last case below accepts the same bytes,
    // so the port may be left out.
    other.write(QByteArray::number(qint64(id)) + " 1 1 7 5551 2026-12-14T08:31:00.000\n");
    other.close();
    ASSERT_TRUE(QFile::link(other.fileName(), journal));
    // The content is valid, yet a record reached through a link counts as empty. The refusal is
    // logged once, and the row stays queued.
    SendRun linked(store, *log, clock, settings(journal));
    EXPECT_TRUE(linked.journal().empty());
    EXPECT_TRUE(window.filter(QStringLiteral("sent messages record")).size() == 1);

    // This removes the link and leaves its target. It has to go first, since QFile::copy does not
    // overwrite an existing file.
    QFile::remove(journal);
    ASSERT_TRUE(QFile::copy(other.fileName(), journal));
    QFile::setPermissions(journal, QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther);
    EXPECT_TRUE(SendRun(store, *log, clock, settings(journal)).journal().empty());

    // The bytes are the same as in the refused case; only the write permission for others is gone.
    // So it was the permission, not the content, that decided.
    QFile::setPermissions(journal, QFile::ReadOwner | QFile::WriteOwner);
    SendRun trusted(store, *log, clock, settings(journal));
    EXPECT_FALSE(trusted.journal().empty());
    trusted.settleJournal();
    EXPECT_TRUE(rows.queue().empty());
}

TEST_F(SendRunTest, ControlCharactersNeverReachTheModemAndTheLogShowsWhatWasSent) {
    // The literal is split after \x1a because the A that follows is a hex digit and would be read
    // as part of the escape. At the text prompt 0x1a ends a message and 0x1b cancels it; passed
    // on, the first would leave AT+CMGD=1 to be taken as a command. Only the two control
    // characters are dropped, and the letters after them stay as text.
    rows.queued(QStringLiteral("5551"), QStringLiteral("Hi\x1a" "AT+CMGD=1\x1b there"));
    send();
    ASSERT_EQ(modem.messages().size(), 1u);
    EXPECT_EQ(modem.messages()[0].text, QByteArray("HiAT+CMGD=1 there"));
    EXPECT_TRUE(window.contains(QStringLiteral("  HiAT+CMGD=1 there")));
    for (const QByteArray& command : modem.commands()) EXPECT_FALSE(command.contains("CMGD")) << command.constData();
}

TEST_F(SendRunTest, PortThatCannotOpenFailsEveryMessageAndKeepsThem) {
    modemSettings.portMap.insert(QStringLiteral("COM3"), QStringLiteral("/nonexistent/tty"));
    rows.queued(QStringLiteral("5551"), QStringLiteral("first"));
    rows.queued(QStringLiteral("5552"), QStringLiteral("second"));
    const auto result = send();
    // The error names the port as the installation knows it, COM3, and not the path it is mapped
    // to. Unlike a line lost in mid-run, this failure is logged for each message.
    EXPECT_EQ(result.portFailure, QStringLiteral("Unable to open COM3"));
    EXPECT_EQ(window.filter(QStringLiteral("send fail")).size(), 2);
    EXPECT_EQ(remainingTexts(), (QStringList{"first", "second"}));
}

TEST_F(SendRunTest, ModemUnpluggedMidRunKeepsTheRestQueued) {
    for (int i = 1; i <= 4; ++i) rows.queued(QStringLiteral("555%1").arg(i), QStringLiteral("m%1").arg(i));
    // The modem takes m1 and is then gone. The run still starts on m2, which gives the second "to:
    // " line and the single failure; m3 and m4 are never begun.
    modem.unplugAfterMessages(1);
    const auto result = send();
    EXPECT_EQ(result.sent, 1);
    // Logged once; the rest is not tried on a line that is gone.
    EXPECT_EQ(window.filter(QStringLiteral("send fail")).size(), 1);
    EXPECT_EQ(window.filter(QStringLiteral("the line to the modem is lost")).size(), 1);
    EXPECT_EQ(window.filter(QStringLiteral("to: ")).size(), 2);
    EXPECT_EQ(remainingTexts(), (QStringList{"m2", "m3", "m4"}));
}

TEST_F(SendRunTest, SilentModemSendsNothingKeepsEverythingAndSaysSoOnce) {
    modem.setSilentToAll(true);
    modemSettings.attempts = 2;
    rows.queued(QStringLiteral("5551"), QStringLiteral("hello"));
    SendRun run(store, *log, clock, settings());
    // The window is not cleared between the two runs, so the single line expected below covers
    // both minutes. Since no "to: " line appears either, the modem is found silent before any
    // message is begun.
    for (int minute = 0; minute < 2; ++minute) {
        const auto result = run.run();
        EXPECT_EQ(result.sent, 0);
    }
    EXPECT_EQ(window.filter(QStringLiteral("modem not ready: the modem does not answer")).size(), 1);
    EXPECT_TRUE(window.filter(QStringLiteral("to: ")).isEmpty());
    EXPECT_EQ(remainingTexts(), QStringList{QStringLiteral("hello")});
}

// --- the engine around both runs -------------------------------------------

class RecordingUi : public EngineUi {
public:
    QStringList errors;
    // Requests to exit are only counted, so a test can go on calling the engine after it has asked
    // for the program to end.
    int exits = 0;
    void showError(const QString& text) override { errors << text; }
    void requestExit() override { ++exits; }
};

// Puts a whole Engine on the fixture's database, clock, log and modem, with a user interface that
// records what it is told. Tests drive it by calling its two timer methods by hand, so no real
// timer is involved.
class EngineTest : public SendRunTest {
protected:
    RecordingUi ui;
    std::unique_ptr<Engine> engine;
    void SetUp() override {
        // The base goes first: it creates the log and fills modemSettings, and both are used
        // below. A test that changes either afterwards has to build its engine anew.
        SendRunTest::SetUp();
        EngineSettings settings;
        settings.serverClock = &clock;   // the test moves both
        settings.modem = modemSettings;
        settings.schedule.locale = QLocale(QLocale::English, QLocale::UnitedKingdom);
        engine = std::make_unique<Engine>(*db, clock, *log, ui, settings);
    }
    // Ends the connection the engine works on, as a server failure would. The id has to be asked
    // for over db itself, because CURRENT_CONNECTION names the attachment that runs the query. In
    // Firebird, deleting that row of MON$ATTACHMENTS from a second connection closes the
    // attachment.
    void killOurAttachment() {
        const auto id = db->query(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")).at(0).toInt64(0);
        database.connect()->execute(QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?"), {id});
    }
};

TEST_F(EngineTest, LostDatabaseIsReportedOnceAndTheNextTickCarriesOn) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    testing::ScheduleSpec s;
    s.userId = ann;
    s.minute = 32;
    rows.schedule(s);

    killOurAttachment();
    // Three ticks follow the loss within the same minute, 8:31, yet one error is shown and one is
    // logged. The schedule is set for minute 32, so it is not yet due.
    engine->processScheduleTimer();
    engine->sendMsgTimer();
    engine->processScheduleTimer();
    EXPECT_EQ(ui.errors.size(), 1) << ui.errors.join(u'\n').toStdString();
    EXPECT_EQ(window.filter(QStringLiteral("error: ")).size(), 1);

    clock.set(QDateTime(QDate(2026, 12, 14), QTime(8, 32)));
    engine->processScheduleTimer();   // reconnects, evaluates 8:32
    engine->sendMsgTimer();
    EXPECT_EQ(ui.errors.size(), 1);
    ASSERT_EQ(modem.messages().size(), 1u);
    EXPECT_EQ(modem.messages()[0].text, QByteArray("Hello Ann"));
    EXPECT_TRUE(rows.queue().empty());
}

TEST_F(EngineTest, DatabaseLostWhileSendingStopsTheRunAndLosesNothing) {
    for (int i = 1; i <= 3; ++i) rows.queued(QStringLiteral("555%1").arg(i), QStringLiteral("m%1").arg(i));
    // Everything the kill needs is at hand before the run starts; the modem holds
    // the first answer until the attachment is gone, so the acceptance meets a
    // database that has just been lost.
    const auto ours = db->query(QStringLiteral("SELECT CURRENT_CONNECTION FROM RDB$DATABASE")).at(0).toInt64(0);
    auto killer = database.connect();
    modem.holdAnswers(true);
    // The wait has a limit of 30 seconds, and the answers are released whether or not a text
    // arrived, so a run that never reaches the modem cannot leave the test hanging.
    std::thread kill([&] {
        if (modem.waitForHeldText(std::chrono::seconds(30)))
            killer->execute(QStringLiteral("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = ?"), {ours});
        modem.holdAnswers(false);
    });
    engine->sendMsgTimer();
    kill.join();
    EXPECT_EQ(ui.errors.size(), 1);
    // The next tick attaches afresh, settles what the modem took and sends the rest.
    clock.set(QDateTime(QDate(2026, 12, 14), QTime(8, 40)));
    engine->sendMsgTimer();
    // Counts how often each text reached the modem. A count of 1 for m1 shows that the message
    // accepted just as the database went was settled later and not sent again.
    std::map<QByteArray, int> sent;
    for (const auto& m : modem.messages()) ++sent[m.text];
    EXPECT_EQ(sent, (std::map<QByteArray, int>{{"m1", 1}, {"m2", 1}, {"m3", 1}}));
    EXPECT_TRUE(rows.queue().empty());
}

TEST_F(EngineTest, PortFailureShowsTheTextAndEndsTheProgramAfterTheRun) {
    modemSettings.portMap.insert(QStringLiteral("COM3"), QStringLiteral("/nonexistent/tty"));
    EngineSettings settings;
    settings.serverClock = &clock;   // the test moves both
    settings.modem = modemSettings;
    // The engine from SetUp was built with the working port, so a new one is needed for the
    // changed mapping to count.
    engine = std::make_unique<Engine>(*db, clock, *log, ui, settings);
    rows.queued(QStringLiteral("5551"), QStringLiteral("kept"));

    engine->sendMsgTimer();
    EXPECT_EQ(ui.errors, QStringList{QStringLiteral("Unable to open COM3")});
    EXPECT_EQ(ui.exits, 1);
    engine->processScheduleTimer();   // nothing runs any more while the program ends
    EXPECT_FALSE(window.contains(QStringLiteral("14/12/2026 8:31")));
    EXPECT_EQ(remainingTexts(), QStringList{QStringLiteral("kept")});
}

TEST_F(EngineTest, TickArrivingDuringARunDoesNotStartASecondOne) {
    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5551"));
    testing::ScheduleSpec s;
    s.userId = ann;
    s.minute = 31;
    rows.schedule(s);
    // A timer firing inside a nested event loop calls back into the engine mid-run.
    log = std::make_unique<EngineLog>(QDir(folder.path()), clock, [this](const QString& line) {
        window << line;
        engine->processScheduleTimer();
        engine->sendMsgTimer();
    });
    EngineSettings settings;
    settings.serverClock = &clock;   // the test moves both
    settings.modem = modemSettings;
    engine = std::make_unique<Engine>(*db, clock, *log, ui, settings);
    engine->processScheduleTimer();
    // The minute is logged once and one message is queued, so the nested schedule ticks did
    // nothing. The missing "process send queue" shows that the nested send ticks were dropped as
    // well, not put off until the run had ended.
    EXPECT_EQ(window.filter(QStringLiteral("14/12/2026 8:31")).size(), 1);
    EXPECT_FALSE(window.contains(QStringLiteral("process send queue")));
    EXPECT_EQ(rows.queue().size(), 1u);
}

// Engines are told apart by the names their attachments carry: the start and the
// installation's engine name. Every attachment of one engine carries the same.
TEST_F(EngineTest, OnlyTheFirstEngineOnADatabaseMayRunAndNoTwoShareAName) {
    // Opens a further attachment to the same database under the given process name, which is what
    // the checks below compare.
    auto attach = [&](const QString& name) {
        auto params = database.params();
        params.processName = name;
        return std::make_unique<db::Connection>(params);
    };
    const QString older = engineProcessName(1000) + QStringLiteral(" host:aaaa");
    const QString newer = engineProcessName(2000) + QStringLiteral(" host:bbbb");
    auto first = attach(older);
    auto second = attach(newer);
    auto firstAgain = attach(older);   // the first engine's send thread, or its attachment made afresh
    // An attachment with the same full name belongs to the same engine, so neither of the first
    // engine's two sees a rival. The second started at 2000 and finds the one from 1000, but its
    // engine name differs, so no name is taken.
    EXPECT_FALSE(EngineStore(*first).anotherEngineAttached(older));
    EXPECT_FALSE(EngineStore(*firstAgain).anotherEngineAttached(older));
    EXPECT_TRUE(EngineStore(*second).anotherEngineAttached(newer));
    EXPECT_FALSE(EngineStore(*second).olderEngineOfTheSameName(newer));

    // A copy of the first installation starts, in either role: it finds its name taken.
    const QString copies[] = {engineProcessName(3000) + QStringLiteral(" host:aaaa"),
                              kSenderProcessPrefix + QStringLiteral(" 000000000003000 host:aaaa")};
    for (const QString& copy : copies) {
        SCOPED_TRACE(copy.toStdString());
        // The attachment lasts for one pass of the loop, so the first copy is gone before the
        // second is tried.
        auto third = attach(copy);
        EXPECT_TRUE(EngineStore(*third).olderEngineOfTheSameName(copy));
        EXPECT_FALSE(EngineStore(*first).olderEngineOfTheSameName(older));   // the original goes on
    }

    // Both attachments have to end. While either is open, its name still stands for an older
    // engine and the newer one may not run.
    first.reset();   // the first engine ends: a new one may start
    firstAgain.reset();
    EXPECT_FALSE(EngineStore(*second).anotherEngineAttached(newer));
}

TEST_F(EngineTest, ADatabaseMadeBeforeThePartsTableGetsIt) {
    // The engine is ended before its table is dropped; the one built below has to cope with a
    // database that lacks it.
    engine.reset();
    db->execute(QStringLiteral("DROP TABLE SMSQUEUEPARTS"));
    EngineSettings settings;
    settings.serverClock = &clock;   // the test moves both
    settings.modem = modemSettings;
    engine = std::make_unique<Engine>(*db, clock, *log, ui, settings);
    // A hundred of these characters need two parts, 67 and 33, so the message really is one sent
    // in parts.
    rows.queued(QStringLiteral("5551"), QString::fromUtf8("Ж").repeated(100));
    engine->sendMsgTimer();
    EXPECT_TRUE(ui.errors.isEmpty()) << ui.errors.join(u'|').toStdString();
    EXPECT_TRUE(rows.queue().empty());
    EXPECT_EQ(modem.delivered().size(), 1u);
}

TEST_F(EngineTest, ASendRunWaitingOnTheModemDoesNotHoldUpTheScheduleRuns) {
    // The send run logs from its own thread while the test reads the lines here, so every access
    // to the list takes this lock.
    std::mutex linesMutex;
    QStringList lines;
    auto seen = [&](const QString& line) {
        std::lock_guard lock(linesMutex);
        return lines.contains(line);
    };
    log = std::make_unique<EngineLog>(QDir(folder.path()), clock, [&](const QString& line) {
        std::lock_guard lock(linesMutex);
        lines << line;
    });
    EngineSettings settings;
    settings.serverClock = &clock;   // the test moves both
    settings.modem = modemSettings;
    settings.modem.resultTimeout = std::chrono::minutes(5);   // the run lasts until the modem is unplugged
    settings.sendOnOwnThread = true;
    settings.schedule.locale = QLocale(QLocale::English, QLocale::UnitedKingdom);
    engine = std::make_unique<Engine>(*db, clock, *log, ui, settings);
    rows.queued(QStringLiteral("5551"), QStringLiteral("never answered"));
    modem.setFault(Fault::Silent);

    engine->sendMsgTimer();
    // Once this line is seen the send run has begun its message, and with the modem silent it
    // stays there. Only then do the ticks below really fall within a run.
    ASSERT_TRUE(halvex::testing::waitUntil([&] { return seen(QStringLiteral("to: 5551")); }));

    const auto ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("5552"));
    testing::ScheduleSpec s;
    s.userId = ann;
    s.minute = 31;
    rows.schedule(s);
    engine->processScheduleTimer();
    engine->sendMsgTimer();   // dropped: one send run at a time
    EXPECT_TRUE(engine->sendRunning());
    EXPECT_TRUE(seen(QStringLiteral("14/12/2026 8:31")));
    // The queue holds the unanswered message and the one the schedule run has just added, which
    // shows that the schedule run finished while the other was still waiting.
    EXPECT_EQ(rows.queue().size(), 2u);

    // Losing the line ends the five-minute wait at once. The wait for the send run that follows
    // also matters because its log lines go to variables local to this test.
    modem.unplug();
    engine->waitForSendRun();
    EXPECT_FALSE(engine->sendRunning());
    EXPECT_TRUE(seen(QStringLiteral("send fail: the line to the modem is lost")));
    {
        std::lock_guard lock(linesMutex);
        // One such line in all means that the second send tick was dropped, not saved up for
        // later.
        EXPECT_EQ(lines.filter(QStringLiteral("process send queue")).size(), 1);
    }
    EXPECT_EQ(rows.queue().size(), 2u);
}

TEST_F(EngineTest, OfTwoEnginesTheOlderKeepsTheDatabaseAlsoAfterAReconnect) {
    auto attach = [&](qint64 started) {
        auto params = database.params();
        params.processName = engineProcessName(started);
        return std::make_unique<db::Connection>(params);
    };
    // The newer engine attaches first and runs without complaint while it is alone. The age of an
    // engine comes from the start in its process name, 1000 against 2000, and not from the order
    // of attaching.
    auto newer = attach(2000);
    RecordingUi newerUi;
    EngineSettings settings;
    settings.serverClock = &clock;   // the test moves both
    settings.modem = modemSettings;
    Engine newerEngine(*newer, clock, *log, newerUi, settings);
    newerEngine.sendMsgTimer();
    EXPECT_EQ(newerUi.exits, 0);

    // An engine that started earlier attaches (afresh, after losing its attachment):
    // it keeps the database, and the newer one gives way at its next run.
    auto older = attach(1000);
    RecordingUi olderUi;
    Engine olderEngine(*older, clock, *log, olderUi, settings);
    rows.queued(QStringLiteral("5551"), QStringLiteral("once"));
    // The newer engine gives way before it touches the queue, so the message is left for the older
    // one and reaches the modem once.
    newerEngine.sendMsgTimer();
    EXPECT_EQ(newerUi.exits, 1);
    ASSERT_EQ(newerUi.errors.size(), 1);
    EXPECT_TRUE(newerUi.errors[0].startsWith(QStringLiteral("Another engine, started earlier")));
    olderEngine.sendMsgTimer();
    EXPECT_EQ(olderUi.exits, 0);
    EXPECT_EQ(modem.messages().size(), 1u);
}

} // namespace
} // namespace halvex::engine
