#pragma once

#include <QString>

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

namespace halvex::engine::gateway {

// The requests handed to Kannel whose outcome the engine may not know yet: each
// key is appended and synced before its request goes out, and marked done once
// Kannel's answer said it was not taken (it stays queued, or is tried again) or
// its acceptance is in the sent journal, or the history has its outcome. A key
// still open at the next start went out and its answer was lost (Kannel killed,
// the database away, the engine stopped): the run records it as unknown instead of
// sending it again. Without a path it lives in memory only. Used from one thread.
class HandedJournal {
public:
    explicit HandedJournal(QString path = {});

    // Appends the keys and syncs them, in one write. An error text when they could
    // not be made durable (they are kept in memory all the same).
    std::optional<QString> handing(const std::vector<std::int64_t>& queueIds);
    // Not synced: a lost mark only makes a request that Kannel refused count as
    // unknown, never one sent twice.
    void done(const std::vector<std::int64_t>& queueIds);

    const std::set<std::int64_t>& open() const { return open_; }
    const std::optional<QString>& loadProblem() const { return loadProblem_; }

private:
    void append(const QByteArray& lines, bool sync, std::optional<QString>& problem);

    QString path_;
    std::set<std::int64_t> open_;
    std::optional<QString> loadProblem_;
};

} // namespace halvex::engine::gateway
