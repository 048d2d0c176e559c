#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

namespace halvex::engine {

// A record file the engine keeps beside its logs (what it handed over, what was
// accepted). Only a plain file of this user that nobody else can write may take
// messages off the queue, and it is read whole, however long: a line left out
// would send its message again.
struct OwnRecord {
    QByteArray content;               // empty when there is no file
    std::optional<QString> problem;   // why it could not be read, or was ignored
};
OwnRecord readOwnRecord(const QString& path);

} // namespace halvex::engine
