#include "console/user_export.h"

#include "console/list_models.h"

#include <QIODevice>

namespace halvex::console {

bool ExportWriter::line(const QStringList& values) {
    for (const QString& value : values) {
        const qsizetype start = block_.size();
        block_ += value;
        for (qsizetype i = start; i < block_.size(); ++i)
            if (block_[i] == u'\t' || block_[i] == u'\r' || block_[i] == u'\n') block_[i] = u' ';
        block_ += u'\t';
    }
    block_ += QStringLiteral("\r\n");
    return flush(false);
}

bool ExportWriter::finish() { return flush(true); }

// Written in blocks: one write per line would cost more than the text itself.
bool ExportWriter::flush(bool force) {
    if (!force && block_.size() < 1 << 20) return true;
    const QByteArray bytes = block_.toUtf8();
    block_.clear();
    return device_.write(bytes) == bytes.size();
}

bool writeUserExport(QIODevice& device, const UserModel& users,
                     const std::function<void(const std::function<void(const UserRow&)>&)>& forEach) {
    std::vector<const UserColumn*> columns;
    QStringList titles;
    // The opt-out mark is the list's own and not the user's data: an export read back
    // by the import, or by whatever reads these files, sees the columns it always has.
    for (const UserColumn& c : users.columns())
        if (c.kind != UserColumn::Kind::Id && c.kind != UserColumn::Kind::OptedOut) {
            columns.push_back(&c);
            titles << c.title;
        }
    ExportWriter writer(device);
    if (!writer.line(titles)) return false;
    QStringList values;
    bool written = true;
    forEach([&](const UserRow& user) {
        if (!written) return;
        values.clear();
        for (const UserColumn* c : columns) values << users.text(user, *c);
        written = writer.line(values);
    });
    return written && writer.finish();
}

} // namespace halvex::console
