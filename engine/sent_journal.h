#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>
#include <map>
#include <optional>

namespace halvex::engine {

class EngineStore;

// What the modem has taken but the queue does not know yet, because the database
// refused or could not be reached when it was to be written: a message sent whole
// (its row to be removed) or the parts sent of a long one. Kept in a small file
// (next to halvex.conf) so that not even a restart sends it again; settled into the
// database before anything else the engine does, and the file removed once empty.
// Without a path it lives in memory only.
class SentJournal {
public:
    static constexpr int kWhole = -1;

    explicit SentJournal(QString path = {});

    // Records that the modem took the message (kWhole) or its first `parts` parts.
    // Returns an error text when the record could not be made durable; it is kept
    // in memory all the same.
    std::optional<QString> record(std::int64_t queueId, int parts);

    // Writes every record to the database: removes the rows of whole messages,
    // stores the parts of the others. A record the database refuses is kept, and
    // the server's text returned; a lost connection propagates.
    QStringList settle(EngineStore& store);

    // What the journal says of a queue row: kWhole, the parts sent, or 0.
    int sentOf(std::int64_t queueId) const
    {
        const auto it = entries_.find(queueId);
        return it == entries_.end() ? 0 : it->second;
    }

    bool empty() const { return entries_.empty(); }
    const std::map<std::int64_t, int>& entries() const { return entries_; }
    // Why the file read at start could not be used, if it could not.
    const std::optional<QString>& loadProblem() const { return loadProblem_; }

private:
    void load();
    std::optional<QString> save();

    QString path_;
    std::map<std::int64_t, int> entries_;
    std::optional<QString> loadProblem_;
};

} // namespace halvex::engine
