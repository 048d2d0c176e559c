#pragma once

#include <QString>

#include <optional>

namespace halvex::platform {

// The set-up programs run as root and must not take a value, or run a program, that
// another user could have put in place. A path is trusted when it and every folder
// above it is owned by root (or by this process's own user) and writable by no one
// else. A folder writable by all does not count even with the sticky bit: others
// cannot replace what root owns there, but they can put a file where root expects
// one that is missing. Links are judged by what they are, never followed.
//
// Why `path` is not to be trusted, or nullopt when it is. A missing last component
// passes when `mayBeMissing` (what root is about to create there).
std::optional<QString> untrustedPathReason(const QString& path, bool mayBeMissing = false);

// Why the machine-wide settings store at `storeFile` is not to be used by root, or
// nullopt when it may: the file (when it exists) and its folder pass
// untrustedPathReason. Ordinary callers of Registry do not ask; the wizards ask
// each time before they read or write it, as the file is opened anew on every call.
std::optional<QString> untrustedStoreReason(const QString& storeFile);

} // namespace halvex::platform
