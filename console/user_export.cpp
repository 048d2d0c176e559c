#include "console/user_export.h"

#include "console/list_models.h"

#include <QIODevice>

namespace halvex::console {

namespace {

void appendField(QString& line, QString value) {
    for (QChar& c : value)
        if (c == u'\t' || c == u'\r' || c == u'\n') c = u' ';
    line += value;
    line += u'\t';
}

} // namespace

bool writeUserExport(QIODevice& device, const UserModel& users) {
    std::vector<const UserColumn*> columns;
    for (const UserColumn& c : users.columns())
        if (c.kind != UserColumn::Kind::Id) columns.push_back(&c);

    // Written in blocks: one write per line would cost more than the text itself.
    QString block;
    auto flush = [&](bool force) {
        if (!force && block.size() < 1 << 20) return true;
        const QByteArray bytes = block.toUtf8();
        block.clear();
        return device.write(bytes) == bytes.size();
    };

    for (const UserColumn* c : columns) appendField(block, c->title);
    block += QStringLiteral("\r\n");
    for (const UserRow& user : users.allRows()) {
        for (const UserColumn* c : columns) appendField(block, users.text(user, *c));
        block += QStringLiteral("\r\n");
        if (!flush(false)) return false;
    }
    return flush(true);
}

} // namespace halvex::console
