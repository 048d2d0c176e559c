#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QIODevice;

namespace halvex::console {

class UserModel;
struct UserRow;

// The export's file format, for any list: one line of titles, then one line per row,
// each value followed by a TAB, each line ended by CR LF, in UTF-8. A TAB, CR or LF
// inside a value is written as a blank, so every line keeps the header's fields.
class ExportWriter {
public:
    explicit ExportWriter(QIODevice& device) : device_(device) {}
    // False once the device has refused a write.
    bool line(const QStringList& values);
    bool finish();

private:
    bool flush(bool force);

    QIODevice& device_;
    QString block_;
};

// Writes every user `forEach` hands over, with the grid's columns (but the opt-out
// mark) in their order and under their titles, in the export's format. Returns false
// when the device refused a write; the rest of the users are then passed over.
bool writeUserExport(QIODevice& device, const UserModel& users,
                     const std::function<void(const std::function<void(const UserRow&)>&)>& forEach);

inline const QString kExportDone = QStringLiteral("User data successfully exported to ");
inline const QString kExportFailed = QStringLiteral("User data export failed");
inline const QString kSentExportDone = QStringLiteral("Sent messages successfully exported to ");
inline const QString kSentExportFailed = QStringLiteral("Sent messages export failed");

} // namespace halvex::console
