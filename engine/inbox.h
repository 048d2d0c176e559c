#pragma once

#include "common/db/database.h"
#include "common/modem/modem_reports.h"
#include "messages/opt_out.h"

#include <QDateTime>
#include <QStringList>

#include <optional>
#include <vector>

namespace halvex::engine {

struct InboxSettings {
    QStringList optOutWords = kDefaultOptOutWords;
    QStringList optInWords = kDefaultOptInWords;
    // Queued to a number once it has opted out; empty sends nothing.
    QString optOutReply;
    int historyDays = 400;   // how long a received message is kept
};

// A message that became whole (or was given up on) in one call, for the log.
struct ReceivedMessage {
    QString number;
    OptChange change = OptChange::None;
    QString note;   // why it is incomplete or unreadable; empty when it is neither
};

// The log's line for a message received, whichever transport brought it.
QString receivedLine(const ReceivedMessage& m);

// A text a gateway has received and read already (Kannel's sms-service).
struct ReceivedText {
    QString key;       // the gateway's own name for it, so that one handed over twice is kept once
    QString sender;
    QString text;
    QDateTime sentAt;  // local; invalid when not known
};

struct InboxTake {
    // Where the taken messages are stored in the modem: the database has them now,
    // so the modem may forget them.
    std::vector<modem::StoredPlace> stored;
    std::vector<ReceivedMessage> messages;
};

// Keeps the messages people send to the modem. Each part is kept under a digest of
// its PDU, so one read twice (the engine stopped after committing it but before the
// modem deleted it) is stored once; the parts of a long text are joined once all
// have come, or after a day as far as they came. A reply that is an opt-out word
// puts its number on the opt-out list, an opt-in word takes it off.
class Inbox {
public:
    static constexpr int kWaitForPartsHours = 24;
    static constexpr int kKeepPartsDays = 7;
    static constexpr int kPruneStep = 500;

    Inbox(db::Connection& db, InboxSettings settings);

    // Stores the PDUs in one transaction (with what waited for them) and returns what
    // the modem may now delete. A database error propagates and nothing is deleted.
    // With `tidy`, also the long texts whose first part came a day ago are given up
    // on and old messages pruned: once a run, however many modems it works.
    InboxTake take(const std::vector<modem::ListedPdu>& received, const QDateTime& now, bool tidy = true);
    // The same for texts a gateway has read and joined already, each kept once under
    // its key, in one transaction; a database error propagates.
    InboxTake takeTexts(const std::vector<ReceivedText>& received, const QDateTime& now);

private:
    struct Part;
    struct Message;
    class Run;

    db::Connection& db_;
    InboxSettings settings_;
};

} // namespace halvex::engine
