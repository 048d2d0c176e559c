#pragma once

#include <QString>

class QIODevice;

namespace halvex::console {

class UserModel;

// Writes every user of the model (whatever it shows), with the grid's visible
// columns in their order and under their titles: a header line, then one line per
// user, each value followed by a TAB, each line ended by CR LF, in UTF-8. A TAB, CR
// or LF inside a value is written as a blank, so every line keeps the header's
// fields. Returns false when the device refused a write.
bool writeUserExport(QIODevice& device, const UserModel& users);

inline const QString kExportDone = QStringLiteral("User data successfully exported to ");
inline const QString kExportFailed = QStringLiteral("User data export failed");

} // namespace halvex::console
