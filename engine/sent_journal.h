#pragma once

#include "messages/message_history.h"

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace halvex::engine {

// What the modem has taken, made durable before anything else happens: each part
// accepted is appended (and synced) to a small file the moment its "+CMGS" is read,
// then written to the database; once the database has it, it is settled. What the
// database refused or could not hear of stays in the file, so that not even a
// restart sends it again, and is settled before anything else the engine does.
// Replaying a record is harmless, so a crash between the database's commit and the
// settling costs nothing. The file is read whole, however long, and written afresh
// with the open records once most of its lines are settled. Safe to use from any thread. Without a path it lives in
// memory only.
class SentJournal {
public:
    explicit SentJournal(QString path = {});

    // Appends the acceptance and syncs it. Returns an error text when it could not
    // be made durable; it is kept in memory all the same.
    std::optional<QString> record(const Acceptance& acceptance);
    // The same for acceptances that came together: one append and one sync for all,
    // so a burst costs the disk one flush instead of one each.
    std::optional<QString> recordAll(const std::vector<Acceptance>& acceptances);

    // The database has the part: it leaves the record (and the file, when the last
    // one goes).
    void settled(std::int64_t queueId, int part);
    void settledAll(const std::vector<Acceptance>& acceptances);

    // Writes every record to the database. A record the database refuses is kept,
    // and the server's text returned; a lost connection propagates.
    QStringList settle(MessageHistory& history, ReportsAsked reports);

    // How many parts of a queued message the record says the modem has taken.
    int partsTaken(std::int64_t queueId) const;
    bool wholeTaken(std::int64_t queueId) const;

    bool empty() const;
    std::vector<Acceptance> entries() const;
    // Why the file read at start could not be used, if it could not.
    const std::optional<QString>& loadProblem() const { return loadProblem_; }

private:
    void load();
    std::optional<QString> append(const std::vector<Acceptance>& acceptances);
    void removeFileWhenEmpty();
    void compactWhenMostlySettled();

    QString path_;
    mutable std::mutex mutex_;
    std::map<std::pair<std::int64_t, int>, Acceptance> entries_;
    std::optional<QString> loadProblem_;
    std::size_t fileLines_ = 0;   // records in the file, settled or not
};

} // namespace halvex::engine
