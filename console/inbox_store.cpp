#include "console/inbox_store.h"

namespace halvex::console {

std::vector<InboxRow> InboxStore::page(const QString& text, const std::optional<InboxPageKey>& after, int limit) {
    QStringList where;
    db::Params params;
    if (isPhoneSearch(text)) {
        // A number finds the phone however it was written: by the sender matched to a
        // user, or by the sender's own number in any of its forms.
        where << samePhoneCondition(connection_, QStringLiteral("i"), text, params);
    } else if (!text.isEmpty()) {
        where << QStringLiteral("(i.SMSNUMBER CONTAINING ? OR (u.FIRSTNAME || ' ' || u.LASTNAME) CONTAINING ?)");
        params.add(text);
        params.add(text);
    }
    if (after) {
        where << QStringLiteral("i.RECEIVEDAT <= ? AND (i.RECEIVEDAT < ? OR i.INBOXID < ?)");
        params.add(after->receivedAt);
        params.add(after->receivedAt);
        params.add(after->inboxId);
    }
    params.add(std::int64_t(limit));
    std::vector<InboxRow> rows;
    rows.reserve(std::size_t(limit));
    connection_.forEachRow(
        QStringLiteral("SELECT i.INBOXID, i.RECEIVEDAT, i.SENTAT, i.SMSNUMBER, i.USERID, "
                       "TRIM(COALESCE(u.FIRSTNAME, '') || ' ' || COALESCE(u.LASTNAME, '')), i.SMSTEXT, i.OPTCHANGE, "
                       "i.NOTE, i.PARTS, i.ISREAD FROM SMSINBOX i LEFT JOIN USER_TBL u ON u.USERID = i.USERID ") +
            (where.isEmpty() ? QString() : QStringLiteral("WHERE ") + where.join(QStringLiteral(" AND "))) +
            QStringLiteral(" ORDER BY i.RECEIVEDAT DESC, i.INBOXID DESC ROWS ?"),
        params, [&](const db::Row& r) {
            InboxRow row;
            row.inboxId = r.toInt64(0);
            row.receivedAt = r.toDateTime(1);
            row.sentAt = r.toDateTime(2);
            row.number = r.toString(3);
            row.userId = r.optInt64(4);
            row.userName = row.userId ? r.toString(5) : QString();
            row.text = r.toString(6);
            row.optChange = r.toString(7);
            row.note = r.toString(8);
            row.parts = r.toInt(9);
            row.read = r.toInt(10) != 0;
            rows.push_back(std::move(row));
        });
    return rows;
}

void InboxStore::markRead(const std::vector<Id>& ids) {
    auto tx = connection_.begin();
    for (const Id id : ids)
        tx.execute(QStringLiteral("UPDATE SMSINBOX SET ISREAD = 1 WHERE INBOXID = ? AND ISREAD = 0"), {id});
    tx.commit();
}

} // namespace halvex::console
