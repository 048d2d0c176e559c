#pragma once

#include "setup/common/root_folder.h"

#include <QFileInfo>
#include <QString>

namespace halvex::testing {

// Whether a user other than root may pass through every folder above `path` that
// exists.
inline bool othersMayPassThrough(const QString& path) {
    for (QFileInfo folder(QFileInfo(path).absoluteFilePath());;
         folder = QFileInfo(folder.absolutePath())) {
        if (folder.exists() && folder.isDir() && !(folder.permissions() & QFileDevice::ExeOther)) return false;
        if (folder.isRoot()) return true;
    }
}

// Where a test run keeps its folders. Root's set-up programs refuse folders another
// user could change, so the run's folders must be root's alone all the way up: the
// build tree normally is, but a clone below a folder all may write to (/tmp) is not.
// And the database server, as its own user, opens the test databases made there: a
// clone below a folder closed to others (root's home) will not do either. Then a
// folder of root's own below /var/lib takes its place.
inline QString scratchRoot(const QString& inBuildTree) {
    if (!setup::rootFolderRefusal(inBuildTree) && othersMayPassThrough(inBuildTree)) return inBuildTree;
    return QStringLiteral("/var/lib/halvex-tests");
}

} // namespace halvex::testing
