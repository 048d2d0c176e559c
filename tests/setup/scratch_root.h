#pragma once

#include "setup/common/root_folder.h"

#include <QString>

namespace halvex::testing {

// Where a test run keeps its folders. Root's set-up programs refuse folders another
// user could change, so the run's folders must be root's alone all the way up: the
// build tree normally is, but a clone below a folder all may write to (/tmp) is not.
// Then a folder of root's own below /var/lib takes its place.
inline QString scratchRoot(const QString& inBuildTree) {
    if (!setup::rootFolderRefusal(inBuildTree)) return inBuildTree;
    return QStringLiteral("/var/lib/halvex-tests");
}

} // namespace halvex::testing
