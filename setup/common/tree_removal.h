#pragma once

#include <QString>

namespace halvex::setup {

// Deletion that cannot be led astray. Root deletes in folders others may change while
// it works (an installation under a user's home, the user's menu): every folder is
// opened without following a link, from the root down, and everything inside it is
// deleted relative to that open folder. A folder swapped for a link at any moment is
// then at most a link that is deleted itself; what it points to is never reached.

// An open descriptor of `path` reached without following any link, or -1.
int openFolderNoFollow(const QString& path);

// Deletes `name` (one component) in `folder`: a file or link is unlinked, a folder is
// emptied and removed. True when nothing of that name is left.
bool removeTreeIn(const QString& folder, const QString& name);

// Deletes `name` in `folder` only when it is no folder (a file or a link). True when
// nothing of that name is left.
bool removeFileIn(const QString& folder, const QString& name);

// Removes `name` in `folder` when it is an empty folder; true when it is gone.
bool removeEmptyFolderIn(const QString& folder, const QString& name);

// The same three relative to an open folder descriptor.
bool removeTreeAt(int folderFd, const QByteArray& name);
bool removeFileAt(int folderFd, const QByteArray& name);
bool removeEmptyFolderAt(int folderFd, const QByteArray& name);

} // namespace halvex::setup
