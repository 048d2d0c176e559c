/*
 * Reads the inbox a page at a time, queues replies and marks messages read, all through the
 * connection the store was given. The page query is assembled from the search text and the last
 * row already shown, with positional parameters, so values must be added in the order their marks
 * stand in the SQL. A reply must pass the checks of problemIn: replyProblem runs them ahead of
 * time, and queueReply runs them again in the transaction that inserts.
 */
#include "console/inbox_store.h"

#include "common/message_composer.h"
#include "messages/opt_out.h"
#include "common/person_name.h"
#include "common/phonenumber.h"

namespace halvex::console {

namespace {

// Works in the caller's transaction, so a reply is checked and inserted in the same one. The
// number's form is tested first: a sender that is no phone number is refused without reading the
// opt-out table.
std::optional<QString> problemIn(db::Transaction& tx, const QString& number) {
    if (!isNormalisedPhoneNumber(numberKey(number)))
        return QStringLiteral("%1 is not a phone number: it cannot be answered.").arg(number);
    OptOutList optOuts;
    tx.forEachRow(QStringLiteral("SELECT NUMBERKEY, OPTEDOUTAT FROM OPTOUT"), {},
                  [&](const db::Row& r) { optOuts.add(r.toString(0), r.toDateTime(1)); });
    if (optOuts.contains(number))
        return QStringLiteral("%1 is on the opt-out list: nothing is sent to it but the confirmation of its opt-out.")
            .arg(number);
    return std::nullopt;
}

} // namespace

std::vector<InboxRow> InboxStore::page(const QString& text, const std::optional<InboxPageKey>& after, int limit) {
    QStringList where;
    db::Params params;
    if (isPhoneSearch(text)) {
        // A number finds the phone however it was written: by the sender matched to a
        // user, or by the sender's own number in any of its forms.
        where << samePhoneCondition(connection_, QStringLiteral("i"), text, params);
    } else if (!text.isEmpty()) {
        // The whole name either way round: "Ann Smith", and "王小明" family name first.
        where << QStringLiteral("(i.SMSNUMBER CONTAINING ? OR (u.FIRSTNAME || ' ' || u.LASTNAME) CONTAINING ? "
                                "OR (u.LASTNAME || u.FIRSTNAME) CONTAINING ?)");
        // One value for each mark above, in that order: the number column is compared with the
        // storedNumberPart form, the two name forms with the text as typed.
        params.add(storedNumberPart(text));
        params.add(text);
        params.add(text);
    }
    // A phone's few rows are found by its indexes and sorted, rather than by walking
    // the time index past every row before them.
    const QString at = isPhoneSearch(text) ? QStringLiteral("(i.RECEIVEDAT + 0)") : QStringLiteral("i.RECEIVEDAT");
    // The id breaks ties between equal times, so no row is repeated or skipped at a page's edge.
    // After the key (10:00, 57), the row (10:00, 56) passes by its smaller id, (09:59, 90) by its
    // earlier time, and (10:00, 57) itself fails both. This has to match the ORDER BY below, which
    // is why both use the same expression.
    if (after) {
        where << QStringLiteral("%1 <= ? AND (%1 < ? OR i.INBOXID < ?)").arg(at);
        params.add(after->receivedAt);
        params.add(after->receivedAt);
        params.add(after->inboxId);
    }
    // The limit goes in last because ROWS ? ends the statement.
    params.add(std::int64_t(limit));
    std::vector<InboxRow> rows;
    rows.reserve(std::size_t(limit));
    connection_.forEachRow(
        QStringLiteral("SELECT i.INBOXID, i.RECEIVEDAT, i.SENTAT, i.SMSNUMBER, i.USERID, u.FIRSTNAME, i.SMSTEXT, "
                       "i.OPTCHANGE, i.NOTE, i.PARTS, i.ISREAD, u.LASTNAME "
                       "FROM SMSINBOX i LEFT JOIN USER_TBL u ON u.USERID = i.USERID ") +
            (where.isEmpty() ? QString() : QStringLiteral("WHERE ") + where.join(QStringLiteral(" AND "))) +
            QStringLiteral(" ORDER BY %1 DESC, i.INBOXID DESC ROWS ?").arg(at),
        params, [&](const db::Row& r) {
            InboxRow row;
            row.inboxId = r.toInt64(0);
            row.receivedAt = r.toDateTime(1);
            row.sentAt = r.toDateTime(2);
            row.number = r.toString(3);
            row.userId = r.optInt64(4);
            row.userName = row.userId ? personName(r.toString(5), r.toString(11)) : QString();
            row.text = r.toString(6);
            row.optChange = r.toString(7);
            row.note = r.toString(8);
            row.parts = r.toInt(9);
            row.read = r.toInt(10) != 0;
            rows.push_back(std::move(row));
        });
    return rows;
}

// The answer holds for the moment it is asked; the list can change before the reply is sent, so
// queueReply does not rely on it.
std::optional<QString> InboxStore::replyProblem(const QString& number) {
    auto tx = connection_.begin();
    return problemIn(tx, number);
}

Id InboxStore::queueReply(const QString& number, std::optional<Id> userId, const QString& text, const QDateTime& now) {
    if (text.trimmed().isEmpty()) throw ReplyRefused(QStringLiteral("The reply has no text."));
    if (text.size() > kReplyLength)
        throw ReplyRefused(QStringLiteral("A reply holds at most %1 characters.").arg(kReplyLength));
    auto tx = connection_.begin();
    if (const auto problem = problemIn(tx, number)) throw ReplyRefused(*problem);
    const QueueText halves = splitForQueue(text);
    // The id is read back from the stored row through RETURNING, not taken from the -1 passed in.
    const Id id = tx.executeReturning(
                        QStringLiteral("INSERT INTO SMSQUEUE (QUEUEID, SMSNUMBER, SMSMESSAGE1, SMSMESSAGE2, USERID, "
                                       "QUEUEDAT) VALUES (-1, ?, ?, ?, ?, ?) RETURNING QUEUEID"),
                        {numberKey(number), halves.part1, db::textOrNull(halves.part2),
                         userId ? db::Value(*userId) : db::Value(), now})
                        .toInt64(0);
    tx.commit();
    return id;
}

int InboxStore::unreadCount() {
    int count = 0;
    connection_.forEachRow(QStringLiteral("SELECT COUNT(*) FROM SMSINBOX WHERE ISREAD = 0"), {},
                           [&](const db::Row& r) { count = r.toInt(0); });
    return count;
}

void InboxStore::markRead(const std::vector<Id>& ids) {
    auto tx = connection_.begin();
    // The ISREAD test leaves rows already read untouched, so a repeated id does no harm. One
    // commit covers the whole list.
    for (const Id id : ids)
        tx.execute(QStringLiteral("UPDATE SMSINBOX SET ISREAD = 1 WHERE INBOXID = ? AND ISREAD = 0"), {id});
    tx.commit();
}

} // namespace halvex::console
