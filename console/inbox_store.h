#pragma once

#include "console/console_store.h"

#include <QDateTime>

#include <optional>
#include <stdexcept>
#include <vector>

namespace halvex::console {

struct InboxRow {
    Id inboxId = 0;
    QDateTime receivedAt, sentAt;
    QString number;
    std::optional<Id> userId;
    QString userName;        // "First Last" of the matched user; empty when none
    QString text;
    QString optChange;       // "opt-out", "opt-in" or empty
    QString note;
    int parts = 0;
    bool read = false;
};

// Why a reply cannot be queued, in words for the operator.
class ReplyRefused : public std::runtime_error {
public:
    explicit ReplyRefused(const QString& why) : std::runtime_error(why.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

// The most a queued text holds: its two columns of 255.
inline constexpr int kReplyLength = 510;

struct InboxPageKey {
    QDateTime receivedAt;
    Id inboxId = 0;
};

// What the Inbox tab reads and marks: received messages newest first, a page at a
// time, found by the sender's name or number.
class InboxStore {
public:
    explicit InboxStore(db::Connection& connection) : connection_(connection) {}

    std::vector<InboxRow> page(const QString& text, const std::optional<InboxPageKey>& after, int limit);
    void markRead(const std::vector<Id>& ids);
    int unreadCount();
    // Why `number` cannot be answered (a name such as "BANK", a number on the opt-out
    // list, whose only text is the engine's confirmation), or nothing when it can.
    std::optional<QString> replyProblem(const QString& number);
    // Queues `text` to `number` as a one-off message, with no schedule, for the
    // engine's next send run; the opt-out list is read in the same transaction.
    // Throws ReplyRefused.
    Id queueReply(const QString& number, std::optional<Id> userId, const QString& text, const QDateTime& now);

private:
    db::Connection& connection_;
};

} // namespace halvex::console
