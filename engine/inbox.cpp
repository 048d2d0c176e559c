/*
 * Stores incoming texts in the database, both raw PDUs from a modem and ready texts from a
 * gateway. Each call works through one Run, which holds one transaction until commit(). An entry
 * first leaves a row under its digest in SMSINBOXPARTS, which is how a repeat is recognised; a
 * single message then goes straight to store(), while parts of a long text wait there until join()
 * can put them together. store() writes the inbox row, links the part rows to it and applies any
 * opt-out or opt-in.
 */
#include "engine/inbox.h"

#include "common/message_composer.h"
#include "common/phonenumber.h"
#include "common/sms/deliver_pdu.h"

#include <QCryptographicHash>
#include <QSet>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

namespace halvex::engine {

namespace {

constexpr int kMaxText = 8000;
constexpr int kMaxRaw = 8000;
constexpr int kMaxNote = 255;
// Applied before the sender is written or used to group parts, so that a cut number still matches
// itself in join().
constexpr int kMaxNumber = 40;
const QString kUnknownSender = QStringLiteral("unknown");

// Trimming and upper case make the same PDU give the same digest however its hex was written.
QString digestOf(const QByteArray& hex) {
    return QString::fromLatin1(QCryptographicHash::hash(hex.trimmed().toUpper(), QCryptographicHash::Sha1).toHex());
}

// The sender's centre stamps in UTC; the database keeps local times like everything else.
QDateTime localTime(const QDateTime& utc) {
    return utc.isValid() ? utc.toLocalTime() : QDateTime();
}

// Tested on the numberKey() form. A sender that fails gets no user and cannot change the opt-out
// list.
bool isPhoneNumber(const QString& sender) { return isNormalisedPhoneNumber(numberKey(sender)); }

} // namespace

// One row of SMSINBOXPARTS as join() reads it back.
struct Inbox::Part {
    QString digest;
    int number = 1;
    QByteArray pdu;
    QDateTime receivedAt;
};

// A message as the database will keep it.
struct Inbox::Message {
    QString sender;
    QString text;
    QDateTime sentAt;       // local
    QDateTime receivedAt;   // local
    // The count the sender announced, even when some parts never came.
    int parts = 1;
    // Empty for a message read in full; any note keeps applyOptChange() from acting on the text.
    QString note;
    QByteArray raw;         // the parts' PDUs, one a line, when the text cannot be read
    // Every part row that store() must link to the inbox row, repeated parts included.
    QStringList digests;
};

// One call's work, in one transaction: what it loaded once (the users' numbers, the
// opt-out list) is loaded only when a message needs it.
class Inbox::Run {
public:
    // The time is fixed once, so all that one call writes bears the same moment.
    Run(db::Connection& db, const InboxSettings& settings, const QDateTime& now)
        : tx_(db.begin()), settings_(settings), now_(now) {}

    void add(const modem::ListedPdu& entry, InboxTake& take) {
        const QString digest = digestOf(entry.hex);
        // Comes before the test for repeats, so the slot of a PDU that is already in the database
        // is reported as stored too. take() hands the list out only after commit().
        take.stored.push_back({entry.storage, entry.index});
        // seen_ spares the query for a repeat within this call; known() finds those of earlier
        // calls.
        if (seen_.contains(digest) || known(digest)) return;
        seen_.insert(digest);
        const std::optional<sms::ReceivedSms> sms = sms::decodeDeliverPdu(entry.hex);
        const QString sender = sms && !sms->sender.isEmpty() ? sms->sender.left(kMaxNumber) : kUnknownSender;
        // A part that decodes with a problem is not held for joining: it is stored at once as an
        // unreadable message of its own.
        const bool isPart = sms && sms->problem.isEmpty() && sms->part.has_value();
        const sms::Concatenation concat = isPart ? *sms->part : sms::Concatenation{};
        // INBOXID is not set here. It stays open until store() fills it, and join() looks only at
        // rows where it is NULL.
        tx_.execute(QStringLiteral("INSERT INTO SMSINBOXPARTS (DIGEST, SMSNUMBER, CONCATREF, PARTCOUNT, PARTNO, "
                                   "RECEIVEDAT, PDU) VALUES (?, ?, ?, ?, ?, ?, ?)"),
                    {digest, sender, isPart ? db::Value(std::int64_t(concat.reference)) : db::Value(),
                     std::int64_t(concat.total), std::int64_t(concat.sequence), now_,
                     QString::fromLatin1(entry.hex.trimmed().toUpper())});
        if (isPart) {
            // Only noted, as further parts may follow in this call. Three parts of one text make a
            // single entry in the set.
            groups_.insert({sender, concat.reference, concat.total});
            return;
        }
        Message message{sender, {}, {}, now_, 1, {}, {}, {digest}};
        if (!sms) {
            message.note = QStringLiteral("cannot be read: no message a phone sends");
            message.raw = entry.hex.trimmed().toUpper();
        } else {
            message.sentAt = localTime(sms->sentAt);
            message.text = sms->text;
            // Whatever text and time the decoder did get are kept beside the note and the raw PDU.
            if (!sms->problem.isEmpty()) {
                message.note = QStringLiteral("cannot be read: ") + sms->problem;
                message.raw = entry.hex.trimmed().toUpper();
            }
        }
        store(std::move(message), take);
    }

    // The gateway's key alone decides what is a repeat: a second text with the same key is
    // dropped, whatever it says.
    void addText(const ReceivedText& received, InboxTake& take) {
        // A gateway's texts share the digests' column with the modem's PDUs, apart by
        // what is hashed.
        const QString digest = QString::fromLatin1(
            QCryptographicHash::hash("gateway " + received.key.toUtf8(), QCryptographicHash::Sha1).toHex());
        if (seen_.contains(digest) || known(digest)) return;
        seen_.insert(digest);
        const QString sender = received.sender.isEmpty() ? kUnknownSender : received.sender.left(kMaxNumber);
        // CONCATREF is NULL, and no comparison with NULL is true in SQL, so join() can never take
        // this row for a part.
        tx_.execute(QStringLiteral("INSERT INTO SMSINBOXPARTS (DIGEST, SMSNUMBER, CONCATREF, PARTCOUNT, PARTNO, "
                                   "RECEIVEDAT, PDU) VALUES (?, ?, NULL, 1, 1, ?, '')"),
                    {digest, sender, now_});
        store(Message{sender, received.text, received.sentAt, now_, 1, {}, {}, {digest}}, take);
    }

    // Joins every long text whose parts have all come, and, with `dayOld`, gives up
    // waiting on those whose first part came a day ago.
    void joinParts(InboxTake& take, bool dayOld) {
        // Without this, a long text is looked at only in a call that brings one of its parts, and
        // one whose last part is lost would wait for ever. The limit is the exact counterpart of
        // the one in join(), so no group chosen here is sent back to wait.
        if (dayOld) {
            for (const db::Row& r :
                 tx_.query(QStringLiteral("SELECT DISTINCT SMSNUMBER, CONCATREF, PARTCOUNT FROM SMSINBOXPARTS "
                                          "WHERE INBOXID IS NULL AND RECEIVEDAT < ?"),
                           {now_.addSecs(-3600LL * kWaitForPartsHours)}))
                groups_.insert({r.toString(0), r.toInt(1), r.toInt(2)});
        }
        for (const auto& [sender, reference, total] : groups_) join(sender, reference, total, take);
    }

    // Each statement removes at most kPruneStep rows, so a large backlog goes over several calls.
    // Parts still waiting to be joined are spared. Once a digest is gone, the same PDU would be
    // taken as new.
    void prune(int historyDays) {
        tx_.execute(QStringLiteral("DELETE FROM SMSINBOXPARTS WHERE DIGEST IN (SELECT FIRST %1 DIGEST FROM "
                                   "SMSINBOXPARTS WHERE INBOXID IS NOT NULL AND RECEIVEDAT < ?)")
                        .arg(kPruneStep),
                    {now_.addDays(-kKeepPartsDays)});
        // With historyDays at 30, a run on 31 March removes messages received before the same time
        // on 1 March, the oldest first.
        tx_.execute(QStringLiteral("DELETE FROM SMSINBOX WHERE INBOXID IN (SELECT FIRST %1 INBOXID FROM SMSINBOX "
                                   "WHERE RECEIVEDAT < ? ORDER BY RECEIVEDAT)")
                        .arg(kPruneStep),
                    {now_.addDays(-historyDays)});
    }

    void commit() { tx_.commit(); }

private:
    bool known(const QString& digest) {
        return tx_.queryOne(QStringLiteral("SELECT 1 FROM SMSINBOXPARTS WHERE DIGEST = ?"), {digest}).has_value();
    }

    // Rows already linked to a message are left out, so a sender may use a reference again later.
    // It also means that a part arriving after its text was given up starts a group of its own,
    // which ends as a second incomplete message.
    void join(const QString& sender, int reference, int total, InboxTake& take) {
        const auto rows = tx_.query(QStringLiteral("SELECT DIGEST, PARTNO, PDU, RECEIVEDAT FROM SMSINBOXPARTS "
                                                   "WHERE INBOXID IS NULL AND SMSNUMBER = ? AND CONCATREF = ? "
                                                   "AND PARTCOUNT = ? ORDER BY PARTNO, RECEIVEDAT"),
                                    {sender, std::int64_t(reference), std::int64_t(total)});
        if (rows.empty()) return;
        std::map<int, Part> parts;   // a part that came twice in two forms: the first is kept
        QStringList digests;
        // The rows are ordered by part number, not by time, so the earliest arrival has to be
        // sought among all of them.
        QDateTime firstCame = rows.front().toDateTime(3);
        for (const db::Row& r : rows) {
            digests << r.toString(0);
            parts.try_emplace(r.toInt(1), Part{r.toString(0), r.toInt(1), r.toString(2).toLatin1(), r.toDateTime(3)});
            firstCame = std::min(firstCame, r.toDateTime(3));
        }
        const bool whole = int(parts.size()) == total;
        // Returning leaves the rows as they are, for a later call to find.
        if (!whole && firstCame >= now_.addSecs(-3600LL * kWaitForPartsHours)) return;

        // receivedAt starts at the first arrival and moves in the loop to the latest among the
        // parts used.
        Message message{sender, {}, {}, firstCame, total, {}, {}, digests};
        QStringList missing;
        // If part 1 of 3 is missing, the text is parts 2 and 3 run together, sentAt comes from
        // part 2, and the note says "incomplete: part 1 of 3 never came".
        for (int n = 1, have = 0; n <= total; ++n) {
            const auto it = parts.find(n);
            if (it == parts.end()) {
                missing << QString::number(n);
                continue;
            }
            const std::optional<sms::ReceivedSms> sms = sms::decodeDeliverPdu(it->second.pdu);
            message.text += sms ? sms->text : QString();
            if (have++ == 0 && sms) message.sentAt = localTime(sms->sentAt);
            message.receivedAt = std::max(message.receivedAt, it->second.receivedAt);
        }
        if (!whole)
            message.note = QStringLiteral("incomplete: part %1 of %2 never came").arg(missing.join(QStringLiteral(", ")))
                               .arg(total);
        store(std::move(message), take);
    }

    // The user with the sender's number, as a key or NULL.
    db::Value userOf(const QString& sender) {
        // Loaded at the first sender that needs it and kept for the rest of the call. The order by
        // USERID makes users who share a number come in the same order each time.
        if (!users_) {
            users_.emplace();
            tx_.forEachRow(QStringLiteral("SELECT USERID, SMSNUMBER FROM USER_TBL ORDER BY USERID"), {},
                           [this](const db::Row& r) { users_->add(r.toString(1), std::size_t(r.toInt64(0))); });
        }
        const std::optional<std::size_t> id = users_->find(sender);
        return id ? db::Value(std::int64_t(*id)) : db::Value();
    }

    // The reference holds only until optOuts_ is reset, which an opt-in does; call this again
    // rather than keeping it.
    OptOutList& optOuts() {
        if (!optOuts_) {
            optOuts_.emplace();
            for (const db::Row& r : tx_.query(QStringLiteral("SELECT NUMBERKEY, OPTEDOUTAT FROM OPTOUT")))
                optOuts_->add(r.toString(0), r.toDateTime(1));
        }
        return *optOuts_;
    }

    // Applies what a reply asks of the opt-out list; None when it changes nothing (a
    // second STOP, a START from a number that never stopped).
    OptChange applyOptChange(const Message& message, std::int64_t inboxId, const db::Value& userId) {
        // A note means the text is unreadable, incomplete or cut, so what is at hand may not be
        // what the sender wrote.
        if (!message.note.isEmpty() || !isPhoneNumber(message.sender)) return OptChange::None;
        const OptChange change = optChangeOf(message.text, settings_.optOutWords, settings_.optInWords);
        if (change == OptChange::OptOut) {
            // Returning here also means that a second STOP gets no second reply.
            if (optOuts().contains(message.sender)) return OptChange::None;
            tx_.execute(QStringLiteral("INSERT INTO OPTOUT (NUMBERKEY, OPTEDOUTAT, INBOXID) VALUES (?, ?, ?)"),
                        {numberKey(message.sender), now_, inboxId});
            // Keeps the loaded list in step with the table, so a repeated STOP later in this call
            // is noticed. The contains() above has made sure that the list is loaded.
            optOuts_->add(message.sender, now_);
            queueReply(message.sender, userId);
            return change;
        }
        if (change == OptChange::OptIn) {
            if (!optOuts().contains(message.sender)) return OptChange::None;
            // Both forms of one number may be listed ("07..." and "+44..."); each goes.
            QStringList keys;
            // Read from the table, since the DELETE needs each key exactly as it is stored.
            for (const db::Row& r : tx_.query(QStringLiteral("SELECT NUMBERKEY FROM OPTOUT")))
                if (sameNumber(r.toString(0), message.sender)) keys << r.toString(0);
            if (keys.isEmpty()) return OptChange::None;
            for (const QString& key : keys)
                tx_.execute(QStringLiteral("DELETE FROM OPTOUT WHERE NUMBERKEY = ?"), {key});
            // The loaded list still has the deleted numbers; the next use reads the table afresh.
            optOuts_.reset();
            return change;
        }
        return OptChange::None;
    }

    // An empty reply text in the settings turns the answer off. The row is written in the same
    // transaction as the opt-out.
    void queueReply(const QString& sender, const db::Value& userId) {
        const QString number = numberKey(sender);
        if (settings_.optOutReply.isEmpty() || !isNormalisedPhoneNumber(number)) return;
        const QueueText text = splitForQueue(settings_.optOutReply);
        tx_.execute(QStringLiteral("INSERT INTO SMSQUEUE (QUEUEID, SMSNUMBER, SMSMESSAGE1, SMSMESSAGE2, USERID, "
                                   "QUEUEDAT) VALUES (-1, ?, ?, ?, ?, ?)"),
                    {number, text.part1, db::textOrNull(text.part2), userId, now_});
    }

    void store(Message message, InboxTake& take) {
        const db::Value userId = isPhoneNumber(message.sender) ? userOf(message.sender) : db::Value();
        // A text of 8200 characters keeps its first 8000. The remark is added behind an existing
        // note, so that the reason a text is incomplete is not lost.
        if (message.text.size() > kMaxText) {
            message.text.truncate(kMaxText);
            message.note = (message.note.isEmpty() ? QString() : message.note + QStringLiteral("; ")) +
                           QStringLiteral("the text is cut at %1 characters").arg(kMaxText);
        }
        // This row has to come first: the part rows and the OPTOUT entry both refer to its key,
        // which is read back from the insert.
        const std::int64_t inboxId =
            tx_.executeReturning(
                   QStringLiteral("INSERT INTO SMSINBOX (INBOXID, SMSNUMBER, USERID, SMSTEXT, SENTAT, RECEIVEDAT, "
                                  "PARTS, NOTE, RAWPDU) VALUES (-1, ?, ?, ?, ?, ?, ?, ?, ?) RETURNING INBOXID"),
                   {message.sender, userId, message.text,
                    message.sentAt.isValid() ? db::Value(message.sentAt) : db::Value(), message.receivedAt,
                    std::int64_t(message.parts), db::textOrNull(message.note.left(kMaxNote)),
                    db::textOrNull(QString::fromLatin1(message.raw.left(kMaxRaw)))})
                .toInt64(0);
        for (const QString& digest : message.digests)
            tx_.execute(QStringLiteral("UPDATE SMSINBOXPARTS SET INBOXID = ? WHERE DIGEST = ?"), {inboxId, digest});
        // Known only now, because applying it needs the inbox key; hence the separate UPDATE.
        const OptChange change = applyOptChange(message, inboxId, userId);
        if (change != OptChange::None)
            tx_.execute(QStringLiteral("UPDATE SMSINBOX SET OPTCHANGE = ? WHERE INBOXID = ?"),
                        {optChangeText(change), inboxId});
        // The caller gets the whole note, while the database keeps its first 255 characters.
        take.messages.push_back({message.sender, change, message.note});
    }

    db::Transaction tx_;
    // Refers to the settings of the Inbox, which must outlive the run.
    const InboxSettings& settings_;
    QDateTime now_;
    QSet<QString> seen_;
    std::set<std::tuple<QString, int, int>> groups_;   // long texts a part of which came
    std::optional<NumberIndex> users_;
    std::optional<OptOutList> optOuts_;
};

Inbox::Inbox(db::Connection& db, InboxSettings settings) : db_(db), settings_(std::move(settings)) {}

// Parts are joined after all entries are in, so their order within one call does not matter. With
// tidy set, the call also gives up on overdue long texts and prunes.
InboxTake Inbox::take(const std::vector<modem::ListedPdu>& received, const QDateTime& now, bool tidy) {
    InboxTake take;
    Run run(db_, settings_, now);
    for (const modem::ListedPdu& entry : received) run.add(entry, take);
    run.joinParts(take, tidy);
    if (tidy) run.prune(settings_.historyDays);
    run.commit();
    return take;
}

// Gives, for example, "received from unknown: cannot be read: no message a phone sends". Messages
// from store() never show both an opt change and a note, as a note rules the change out.
QString receivedLine(const ReceivedMessage& m) {
    QString line = QStringLiteral("received from ") + m.number;
    if (m.change == OptChange::OptOut)
        line += QStringLiteral(": opted out");
    else if (m.change == OptChange::OptIn)
        line += QStringLiteral(": opted in again");
    if (!m.note.isEmpty())
        line += QStringLiteral(": ") + m.note;
    return line;
}

// Needs no joining, since addText() stores each text whole. Unlike take(), it prunes on every
// call.
InboxTake Inbox::takeTexts(const std::vector<ReceivedText>& received, const QDateTime& now) {
    InboxTake take;
    Run run(db_, settings_, now);
    for (const ReceivedText& text : received) run.addText(text, take);
    run.prune(settings_.historyDays);
    run.commit();
    return take;
}

} // namespace halvex::engine
