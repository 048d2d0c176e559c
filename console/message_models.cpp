/*
 * Turns sent and received message rows into what two tables show. The paging base class fetches
 * rows from a source and asks text() for each displayed cell, so the column switches here decide
 * the wording. InboxModel also steps in ahead of the base for fonts and tooltips, which depend on
 * a row's read flag and note. Marking messages read changes the held rows and signals the view,
 * without asking the source again.
 */
#include "console/message_models.h"

#include "platform/dateformat.h"

#include <QFont>

#include <algorithm>

namespace halvex::console {

// An invalid time gives an empty string, so a time that was not set shows as a blank cell.
QString shortDateTime(const QDateTime& time) {
    if (!time.isValid()) return {};
    return platform::formatDate(time.date(), platform::DateStyle::Short) + u' ' + time.time().toString(u"HH:mm");
}

// The titles stand in the order of the Column enum. text() picks a field by the same number, so
// the two must change together.
SentModel::SentModel(QObject* parent)
    : PagedModel({QStringLiteral("Time"), QStringLiteral("User"), QStringLiteral("Number"), QStringLiteral("Schedule"),
                  QStringLiteral("Status"), QStringLiteral("Detail"), QStringLiteral("Parts"), QStringLiteral("Text")},
                 parent) {}

QString SentModel::text(const SentRow& row, int column) const {
    switch (column) {
    case Time: return shortDateTime(row.finishedAt);
    case User: return row.userName;
    case Number: return row.number;
    case Schedule: return row.scheduleName;
    case Status: return row.status;
    case Detail: return row.detail;
    case Parts: return QString::number(row.parts);
    case Text: return row.text;
    default: return {};
    }
}

QString SentModel::record(const SentRow& row) {
    const auto line = [](const QString& caption, const QString& value) {
        return caption + QStringLiteral(": ") + value + u'\n';
    };
    QString text;
    text += line(QStringLiteral("User"), row.userName.isEmpty() ? QStringLiteral("(none)") : row.userName);
    text += line(QStringLiteral("Number"), row.number);
    text += line(QStringLiteral("Schedule"), row.scheduleName.isEmpty() ? QStringLiteral("(none)") : row.scheduleName);
    text += line(QStringLiteral("Status"), row.status);
    // Detail is the one line left out when empty; an unset time still gets its caption, with
    // nothing after it.
    if (!row.detail.isEmpty()) text += line(QStringLiteral("Detail"), row.detail);
    text += line(QStringLiteral("Parts"), QString::number(row.parts));
    text += line(QStringLiteral("Queued"), shortDateTime(row.queuedAt));
    text += line(QStringLiteral("Sent"), shortDateTime(row.sentAt));
    text += line(QStringLiteral("Left the queue"), shortDateTime(row.finishedAt));
    text += line(QStringLiteral("Delivered"), shortDateTime(row.deliveredAt));
    // Each line above ends in a newline, so this one leaves a blank line before the message text.
    text += u'\n' + row.text;
    return text;
}

InboxModel::InboxModel(QObject* parent)
    : PagedModel({QStringLiteral("Received"), QStringLiteral("Number"), QStringLiteral("User"), QStringLiteral("Text"),
                  QStringLiteral("Opt-out")},
                 parent) {}

QString InboxModel::text(const InboxRow& row, int column) const {
    switch (column) {
    case Received: return shortDateTime(row.receivedAt);
    case Number: return row.number;
    case User: return row.userName.isEmpty() ? row.number : row.userName;
    case Text:
        if (row.text.isEmpty()) return row.note;
        // Parts that never came: what is shown is not all that was sent.
        if (row.note.startsWith(QLatin1String("incomplete"))) return QStringLiteral("[incomplete] ") + row.text;
        return row.text;
    case OptChange:
        if (row.optChange == QLatin1String("opt-out")) return QStringLiteral("opted out");
        if (row.optChange == QLatin1String("opt-in")) return QStringLiteral("opted in");
        return {};
    default: return {};
    }
}

QVariant InboxModel::data(const QModelIndex& index, int role) const {
    if (role == Qt::FontRole && index.isValid() && index.row() < int(rows_.size()) && !rows_[std::size_t(index.row())].read) {
        QFont bold;
        bold.setBold(true);
        return bold;
    }
    // An empty note answers with a null variant, which Qt takes as no tooltip.
    if (role == Qt::ToolTipRole && index.isValid() && index.column() == Text && index.row() < int(rows_.size()))
        return rows_[std::size_t(index.row())].note.isEmpty() ? QVariant() : QVariant(rows_[std::size_t(index.row())].note);
    return PagedModel::data(index, role);
}

// Ids whose rows have not been paged in are passed over, and rows already read send no signal. For
// row 3 the signal spans (3, 0) to (3, 4), the full row, because the bold font applies to each
// cell.
void InboxModel::markedRead(const std::vector<Id>& ids) {
    for (std::size_t r = 0; r < rows_.size(); ++r) {
        if (rows_[r].read || std::find(ids.begin(), ids.end(), rows_[r].inboxId) == ids.end()) continue;
        rows_[r].read = true;
        emit dataChanged(index(int(r), 0), index(int(r), ColumnCount - 1));
    }
}

} // namespace halvex::console
