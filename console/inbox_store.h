#pragma once

#include "console/console_store.h"

#include <QDateTime>

#include <optional>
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

private:
    db::Connection& connection_;
};

} // namespace halvex::console
