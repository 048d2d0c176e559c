// Messages people send to the modem: read each minute, joined from their parts,
// kept once, deleted from the modem only once the database has them; and replies
// of STOP and START, which decide who the schedules may address.
#include "engine/schedule_run.h"
#include "tests/engine/send_run_fixture.h"

#include <gtest/gtest.h>

namespace halvex::engine {
namespace {

using testing::DeliverOptions;

// The three numbers go into the part header in this order: reference, total, sequence. A reference
// above 255, such as 0x1234, does not fit the 8-bit form and needs sixteenBit.
DeliverOptions partOf(int reference, int total, int sequence, bool sixteenBit = false) {
    DeliverOptions o;
    o.part = std::array{reference, total, sequence};
    o.sixteenBitReference = sixteenBit;
    return o;
}

// Tests put PDUs into the simulated modem with receive(), where they stay until a run reads them,
// and then look at what the run left in the tables, in the modem and in the window's lines.
class InboxTest : public SendRunTest {
protected:
    struct Row {
        QString number;
        QString text;
        // Empty when USERID is NULL, that is, when the sender was matched to no user.
        std::optional<std::int64_t> userId;
        int parts = 0;
        QString optChange;
        QString note;
        // True when RAWPDU is not NULL; the tests look for it on messages that could not be
        // decoded.
        bool hasRaw = false;
    };

    // Ordered by INBOXID, so that tests can take got[0], got[1] or back() as the order in which
    // messages were stored.
    std::vector<Row> inbox() {
        std::vector<Row> result;
        for (const db::Row& r : db->query(QStringLiteral("SELECT SMSNUMBER, SMSTEXT, USERID, PARTS, OPTCHANGE, NOTE, "
                                                         "RAWPDU FROM SMSINBOX ORDER BY INBOXID")))
            result.push_back({r.toString(0), r.toString(1),
                              r.isNull(2) ? std::nullopt : std::optional<std::int64_t>(r.toInt64(2)), r.toInt(3),
                              r.toString(4), r.toString(5), !r.isNull(6)});
        return result;
    }
    // The table name is put into the SQL as it stands, since a name cannot be bound as a
    // parameter; pass literals only.
    int count(const char* table) {
        return int(db->query(QStringLiteral("SELECT COUNT(*) FROM %1").arg(QLatin1String(table))).at(0).toInt64(0));
    }
    void receive(const QString& sender, const QString& text, const DeliverOptions& options = {}) {
        modem.receive(SimulatedModem::deliverPdu(sender, text, options));
    }
};

// Ten PDUs become six rows: four make the long text (one is a repeat), two the Greek one, and the
// other four stand alone. Of those, two are readable, one of them empty, and two are not.
TEST_F(InboxTest, ReceivedMessagesOfEveryKindAreKeptOnceAndLeaveTheModem) {
    const std::int64_t ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("07700900123"));
    // 88 UTF-16 units, cut below at 67 into 67 and 21. The emoji takes two units near the start,
    // so the cut falls among the λs and does not split it.
    const QString greek = QStringLiteral("Καλημέρα! Θα έρθω στις 5 😀 ") + QString(60, u'λ');
    // 153 characters is what one part of a joined 7-bit text holds, so the parts are 153, 153 and
    // the five of "end €". Distinct letters make a wrong joining order show up in the comparison.
    const QString long7 = QString(153, u'a') + QString(153, u'b') + QStringLiteral("end €");
    // A long text whose parts come out of order, one of them twice; a long Greek one
    // with a 16-bit reference; and what cannot be read.
    receive("+447700900123", long7.mid(306), partOf(42, 3, 3));
    receive("+447700900123", long7.left(153), partOf(42, 3, 1));
    receive("+447700900123", long7.left(153), partOf(42, 3, 1));
    receive("+306900000001", greek.left(67), partOf(0x1234, 2, 1, true));
    receive("+447700900123", long7.mid(153, 153), partOf(42, 3, 2));
    receive("+306900000001", greek.mid(67), partOf(0x1234, 2, 2, true));
    receive("BANK", "Your code is 1234");
    receive("+447700900999", "");
    DeliverOptions binary;
    binary.dcs = 0xF4;
    receive("+447700900999", "\x01\x02", binary);
    modem.receive("0004");   // no message a phone sends

    send();
    const std::vector<Row> got = inbox();
    ASSERT_EQ(got.size(), 6u);
    // No match gives an empty Row rather than reading through end(), so a missing message shows as
    // a failed text comparison. Number and part count together tell the joined text from others by
    // the same sender.
    auto find = [&](const QString& number, int parts) {
        const auto it = std::find_if(got.begin(), got.end(),
                                     [&](const Row& r) { return r.number == number && r.parts == parts; });
        return it == got.end() ? Row{} : *it;
    };
    EXPECT_EQ(find(QStringLiteral("+447700900123"), 3).text, long7);
    // The user row has 07700900123 and the network gave +447700900123: the match must hold across
    // both spellings.
    EXPECT_EQ(find(QStringLiteral("+447700900123"), 3).userId, ann);
    EXPECT_EQ(find(QStringLiteral("+306900000001"), 2).text, greek);
    EXPECT_FALSE(find(QStringLiteral("+306900000001"), 2).userId);
    EXPECT_EQ(find(QStringLiteral("BANK"), 1).text, QStringLiteral("Your code is 1234"));
    const auto unreadable = std::count_if(got.begin(), got.end(), [](const Row& r) {
        return r.hasRaw && r.note.startsWith(QStringLiteral("cannot be read: "));
    });
    EXPECT_EQ(unreadable, 2);
    // An empty text is a valid message: it is kept without a note, unlike the binary one from the
    // same number.
    EXPECT_TRUE(std::any_of(got.begin(), got.end(), [](const Row& r) {
        return r.number == QStringLiteral("+447700900999") && r.text.isEmpty() && r.note.isEmpty();
    }));
    // The repeated part and the two unreadable messages must be deleted as well, or they would be
    // read again on every run and fill the modem's storage.
    EXPECT_EQ(modem.storedReceived(), 0);
    EXPECT_TRUE(window.contains(QStringLiteral("received from +447700900123")));
    EXPECT_TRUE(window.contains(QStringLiteral("received from +447700900999: cannot be read: 8-bit data, not a text "
                                               "(coding 0xF4)")));

    // Nothing new: nothing more is stored.
    send();
    EXPECT_EQ(inbox().size(), 6u);
}

// The engine stopped after committing a message but before the modem deleted it:
// read again, it is known by its PDU and kept once.
TEST_F(InboxTest, AMessageReadAgainAfterACrashIsKeptOnce) {
    const QByteArray pdu = SimulatedModem::deliverPdu("+447700900123", "See you at 5");
    const QByteArray part = SimulatedModem::deliverPdu("+447700900123", "first half", partOf(9, 2, 1));
    // take() is called directly, with the same places both times, because a run through the modem
    // would delete the messages after the first reading.
    Inbox inbox(*db, {});
    for (int reading = 0; reading < 2; ++reading) {
        const InboxTake take = inbox.take({{1, 0, pdu, {}}, {2, 0, part, {}}}, clock.now());
        // Both places are reported as stored on the second reading too, although it yields no new
        // message. Without that the leftover copies would never be deleted from the modem.
        EXPECT_EQ(take.stored, (std::vector<modem::StoredPlace>{{{}, 1}, {{}, 2}}));
        EXPECT_EQ(take.messages.size(), reading == 0 ? 1u : 0u);
    }
    EXPECT_EQ(count("SMSINBOX"), 1);
    // Four PDUs were handed in, two of them distinct. The whole text has its row here as well as
    // the waiting half, and that is how a second reading is recognised.
    EXPECT_EQ(count("SMSINBOXPARTS"), 2);
}

TEST_F(InboxTest, AnIncompleteTextWaitsADayAndIsThenKeptAsFarAsItCame) {
    receive("+447700900123", "one ", partOf(5, 3, 1));
    receive("+447700900123", "three", partOf(5, 3, 3));
    send();
    EXPECT_TRUE(inbox().empty());
    EXPECT_EQ(modem.storedReceived(), 0);   // the parts wait in the database, not in the modem

    // The two runs stand on either side of the one-day limit: at 8:30 the next day the parts still
    // wait, at 8:32 they are given up and joined.
    at(8, 30, 1);
    send();
    EXPECT_TRUE(inbox().empty());
    at(8, 32, 1);
    send();
    const std::vector<Row> got = inbox();
    ASSERT_EQ(got.size(), 1u);
    // The parts are joined in sequence with nothing put in the gap; the space is the one that ends
    // "one ".
    EXPECT_EQ(got[0].text, QStringLiteral("one three"));
    EXPECT_EQ(got[0].note, QStringLiteral("incomplete: part 2 of 3 never came"));
}

TEST_F(InboxTest, ADatabaseThatRefusesTheMessagesLeavesThemInTheModem) {
    receive("+447700900123", "STOP");
    receive("+447700900123", "half", partOf(3, 2, 1));
    // Only the table for whole messages goes. The half text could still have been written to
    // SMSINBOXPARTS, so finding nothing there shows that the messages are stored together or not
    // at all.
    db->execute(QStringLiteral("DROP TABLE SMSINBOX"));
    EXPECT_THROW(send(), db::DbError);
    EXPECT_EQ(modem.storedReceived(), 2);
    EXPECT_EQ(count("SMSINBOXPARTS"), 0);
    EXPECT_EQ(count("OPTOUT"), 0);
}

// STOP keeps a person's number from every schedule, whatever becomes of the user
// row; START gives it back. A reply of several words is a reply, not an opt-out.
TEST_F(InboxTest, StopKeepsANumberFromTheSchedulesUntilStart) {
    const std::int64_t group = rows.group(QStringLiteral("Club"));
    std::int64_t ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("07700900123"));
    const std::int64_t bob = rows.user(QStringLiteral("Bob"), QStringLiteral("Ray"), QStringLiteral("+447700900456"));
    rows.member(group, ann);
    rows.member(group, bob);
    testing::ScheduleSpec daily;
    daily.hour = 9;
    daily.minute = 0;
    daily.groupId = group;
    rows.schedule(daily);
    // Compares the number exactly as queued, which is the user row's spelling: 07700900123 for
    // Ann, not the +44 form her replies come from.
    auto queuedFor = [&](const QString& number) {
        int n = 0;
        for (const auto& q : rows.queue()) n += q.number == number ? 1 : 0;
        return n;
    };
    // Only queues, sends nothing. The window is cleared first so that the lines checked afterwards
    // belong to this evaluation alone.
    auto evaluateAt = [&](int days) {
        at(9, 0, days);
        window.clear();
        ScheduleRun(store, clock, *log).run();
    };
    auto sendAt = [&](int days, int minute) {
        at(9, minute, days);
        send();
        db->execute(QStringLiteral("DELETE FROM SMSQUEUE WHERE SMSNUMBER <> '+447700900123'"));
    };

    receive("+447700900123", "please don't stop");
    receive("+447700900123", "Stop!");
    sendAt(0, 1);
    EXPECT_EQ(count("OPTOUT"), 1);
    EXPECT_TRUE(window.contains(QStringLiteral("received from +447700900123: opted out")));
    std::vector<Row> got = inbox();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].optChange, QString());
    EXPECT_EQ(got[1].optChange, QStringLiteral("opt-out"));
    EXPECT_EQ(got[1].userId, ann);

    evaluateAt(1);
    const QString annLine = QStringLiteral("  msg to user %1: 07700900123").arg(ann);
    ASSERT_TRUE(window.contains(annLine));
    EXPECT_EQ(window.value(window.indexOf(annLine) + 1), QStringLiteral("  opted out"));
    EXPECT_TRUE(window.contains(QStringLiteral("not queued, opted out: 1")));
    EXPECT_EQ(queuedFor(QStringLiteral("07700900123")), 0);
    // Bob's text shows that the schedule did fire, so Ann's zero comes from the opt-out and not
    // from a run that queued nothing.
    EXPECT_EQ(queuedFor(QStringLiteral("+447700900456")), 1);

    // Deleted and imported again, the person is still opted out.
    db->execute(QStringLiteral("DELETE FROM GROUPMEMBERS WHERE USERID = ?"), {ann});
    db->execute(QStringLiteral("DELETE FROM USER_TBL WHERE USERID = ?"), {ann});
    // The new row's id replaces the old one for the membership. The opt-out has to be found by the
    // number, since the user it was first matched to is gone.
    ann = rows.user(QStringLiteral("Ann"), QStringLiteral("Lee"), QStringLiteral("07700 900123").remove(u' '));
    rows.member(group, ann);
    db->execute(QStringLiteral("DELETE FROM SMSQUEUE"));
    evaluateAt(2);
    EXPECT_EQ(queuedFor(QStringLiteral("07700900123")), 0);

    // A second STOP changes nothing; START takes the number off the list.
    receive("+447700900123", "STOP");
    sendAt(2, 1);
    // OPTCHANGE records a change of the list, not the word received, so a repeated STOP is stored
    // as a message with nothing there.
    EXPECT_EQ(inbox().back().optChange, QString());
    receive("+447700900123", "start");
    sendAt(2, 2);
    EXPECT_EQ(inbox().back().optChange, QStringLiteral("opt-in"));
    EXPECT_EQ(count("OPTOUT"), 0);
    db->execute(QStringLiteral("DELETE FROM SMSQUEUE"));
    evaluateAt(3);
    EXPECT_EQ(queuedFor(QStringLiteral("07700900123")), 1);

    // START from a number that never stopped changes nothing either.
    receive("+447700900999", "START");
    sendAt(3, 1);
    EXPECT_EQ(inbox().back().optChange, QString());
}

// The reply belongs to the change, not to the word: the second STOP finds the number already on
// the list and queues nothing.
TEST_F(InboxTest, TheConfirmationIsQueuedOncePerOptOut) {
    SendRunSettings s = settings();
    // Set before the SendRun is made from these settings.
    s.inbox.optOutReply = QStringLiteral("You will get no more messages. Text START to receive them again.");
    SendRun sendRun(store, *log, clock, s);
    receive("+447700900123", "STOP");
    receive("BANK", "STOP");   // no number to answer, nor to keep from anything
    sendRun.run();
    receive("+447700900123", "STOP");
    at(8, 32);
    sendRun.run();
    EXPECT_EQ(count("OPTOUT"), 1);
    // A reply may still be queued or already be in the history, so both are read. UNION ALL keeps
    // duplicates; a plain UNION would merge two replies to one number and hide the second.
    const auto replies = db->query(QStringLiteral("SELECT SMSNUMBER FROM SMSQUEUE UNION ALL SELECT SMSNUMBER FROM "
                                                  "SMSHISTORY"));
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].toString(0), QStringLiteral("+447700900123"));
}

} // namespace
} // namespace halvex::engine
