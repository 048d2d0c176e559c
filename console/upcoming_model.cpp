/*
 * Presents a finished dry run as a tree of two levels, with entries on top and the messages of
 * each entry beneath. setRun() takes the run and its entries together, because the run is asked
 * again later for schedules, targets and messages. When a row opens, fetchMore() leads to
 * expand(), which has the run compose the messages and inserts them as children. data() tells the
 * levels apart by the index's internal id and passes the work to entryData() or messageData().
 */
#include "console/upcoming_model.h"

#include "common/sms/text_cost.h"

#include <QColor>
#include <QLocale>

#include <cmath>

namespace halvex::console {

namespace {

// Child indexes carry their parent's row plus one; top-level rows carry 0.
constexpr quintptr kTop = 0;

QString codingText(sms::Coding coding) {
    switch (coding) {
    case sms::Coding::TextMode: return QStringLiteral("text");
    case sms::Coding::Gsm7: return QStringLiteral("GSM 7-bit");
    case sms::Coding::Ucs2: return QStringLiteral("UCS-2");
    }
    return {};
}

} // namespace

// The run must belong to these entries: each entry's `schedule` is a position in that run's
// schedules().
void UpcomingModel::setRun(std::unique_ptr<engine::DryRun> run, std::vector<engine::UpcomingEntry> entries, double rate) {
    beginResetModel();
    run_ = std::move(run);
    rows_.clear();
    rows_.reserve(entries.size());
    for (auto& e : entries) rows_.push_back(Row{std::move(e), {}, false});
    // A rate of zero or less falls back to 120, which keeps the divisor in queueTime() above zero.
    rate_ = rate > 0 ? rate : 120.0;
    endResetModel();
}

// The rows go together with the run, since entryData() uses run_ without testing it. When there is
// nothing to drop, no reset is signalled.
void UpcomingModel::clear() {
    if (rows_.empty() && !run_) return;
    beginResetModel();
    rows_.clear();
    run_.reset();
    endResetModel();
}

// `rate` must be above zero. Seconds are rounded up: at 120 a minute, 7 messages take 3.5 s and
// give "4 s", and 130 take 65 s and give "1 min 05 s". From an hour on the leftover seconds are
// dropped, so 3650 s gives "1 h 00 min".
QString UpcomingModel::queueTime(int messages, double rate) {
    const auto seconds = qint64(std::ceil(double(messages) * 60.0 / rate));
    if (seconds < 60) return QStringLiteral("%1 s").arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1 min %2 s").arg(seconds / 60).arg(seconds % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1 h %2 min").arg(seconds / 3600).arg((seconds % 3600) / 60, 2, 10, QLatin1Char('0'));
}

QModelIndex UpcomingModel::index(int row, int column, const QModelIndex& parent) const {
    if (column < 0 || column >= ColumnCount || row < 0) return {};
    if (!parent.isValid()) return row < int(rows_.size()) ? createIndex(row, column, kTop) : QModelIndex();
    if (parent.internalId() != kTop) return {};
    const Row& owner = rows_[std::size_t(parent.row())];
    if (row >= int(owner.messages.size())) return {};
    // The id stores the parent's row plus one, as zero marks the top level: a message under entry
    // 2 carries 3.
    return createIndex(row, column, quintptr(parent.row()) + 1);
}

QModelIndex UpcomingModel::parent(const QModelIndex& child) const {
    if (!child.isValid() || child.internalId() == kTop) return {};
    // Undoes the encoding made in index(): id 3 leads back to row 2. Parents are given in column
    // 0, the only column that has children.
    return createIndex(int(child.internalId() - 1), 0, kTop);
}

int UpcomingModel::rowCount(const QModelIndex& parent) const {
    if (!parent.isValid()) return int(rows_.size());
    if (parent.internalId() != kTop || parent.column() != 0) return 0;
    return int(rows_[std::size_t(parent.row())].messages.size());
}

bool UpcomingModel::hasChildren(const QModelIndex& parent) const {
    if (!parent.isValid()) return !rows_.empty();
    const auto& entry = rows_[std::size_t(parent.row())].entry;
    // The counts come from the entry, so a row can show its expander before its messages are
    // composed. People who opted out count too, as they are listed among the messages.
    return parent.internalId() == kTop && parent.column() == 0 && entry.messages + entry.optedOut > 0;
}

bool UpcomingModel::canFetchMore(const QModelIndex& parent) const {
    return parent.isValid() && parent.internalId() == kTop && !rows_[std::size_t(parent.row())].expanded;
}

void UpcomingModel::fetchMore(const QModelIndex& parent) {
    if (canFetchMore(parent)) expand(parent.row());
}

void UpcomingModel::expand(int row) {
    Row& r = rows_[std::size_t(row)];
    if (r.expanded || !run_) return;
    auto messages = run_->messages(r.entry);
    // Set even when no messages come back, so that an empty entry is not asked for again.
    r.expanded = true;
    // An empty result must stop here, because beginInsertRows() does not accept a last row of -1.
    if (messages.empty()) return;
    beginInsertRows(index(row, 0), 0, int(messages.size()) - 1);
    // The messages are stored only between the begin and end calls, so rowCount() still gives the
    // old count when the insertion is announced.
    r.messages = std::move(messages);
    endInsertRows();
}

QVariant UpcomingModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid()) return {};
    // Figures are aligned right, but on a message row the Unicode column holds words such as "GSM
    // 7-bit", which go left.
    if (role == Qt::TextAlignmentRole && index.column() >= People && index.column() <= QueueDone)
        return index.internalId() != kTop && index.column() == Unicode ? QVariant(Qt::AlignLeft | Qt::AlignVCenter)
                                                                       : QVariant(Qt::AlignRight | Qt::AlignVCenter);
    if (role == Qt::ForegroundRole && index.internalId() != kTop &&
        rows_[std::size_t(index.internalId() - 1)].messages[std::size_t(index.row())].optedOut)
        return QColor(Qt::gray);
    // The tooltip repeats the cell's text, so a value cut off by a narrow column can still be
    // read.
    if (role != Qt::DisplayRole && role != Qt::ToolTipRole) return {};
    if (index.internalId() == kTop) return entryData(rows_[std::size_t(index.row())], index.column());
    const Row& owner = rows_[std::size_t(index.internalId() - 1)];
    return messageData(owner.messages[std::size_t(index.row())], index.column());
}

QVariant UpcomingModel::entryData(const Row& row, int column) const {
    const engine::UpcomingEntry& e = row.entry;
    const engine::ScheduleRow& s = run_->schedules()[e.schedule];
    switch (column) {
    case Time:
        return QLocale().toString(e.minute.date(), QLocale::ShortFormat) + u' ' +
               e.minute.time().toString(QStringLiteral("HH:mm"));
    case Schedule: return s.name;
    case Target: return run_->targetOf(s);
    case People: return e.messages;
    case OptedOut: return e.optedOut;
    case Parts:
        // With 12 parts in all and 3 in the longest message this reads "12 (up to 3 each)"; when
        // none exceeds one part, the total stands alone.
        return e.largestParts > 1 ? QStringLiteral("%1 (up to %2 each)").arg(e.parts).arg(e.largestParts)
                                  : QString::number(e.parts);
    case Unicode: return e.unicode;
    case QueueDone: return queueTime(e.minuteMessages, rate_);
    case Text: return s.messageTemplate;
    default: return {};
    }
}

// Message rows reuse the columns of the entries: the person's name stands under Time and the
// number under Schedule.
QVariant UpcomingModel::messageData(const engine::UpcomingMessage& m, int column) {
    if (m.optedOut) {
        switch (column) {
        case Time: return m.name;
        case Schedule: return m.number;
        case OptedOut: return QStringLiteral("opted out");
        case Text: return QStringLiteral("(opted out: nothing is sent)");
        default: return {};
        }
    }
    switch (column) {
    case Time: return m.name;
    case Schedule: return m.number;
    case Parts: return m.plan.parts;
    case Unicode: {
        // What made it dearer, so the template can be put right.
        // Those the template could do without first, then the letters of a name.
        QStringList blamed;
        const auto characters = sms::textCost(m.text).characters;
        // Two passes over the characters, stopping at three different ones. If a text holds ł,
        // which cannot be replaced, and then – “ ”, which can, the first pass fills the list and ł
        // is not named.
        for (const bool replaceable : {true, false})
            for (const sms::CostlyCharacter& c : characters)
                if (c.replaceable == replaceable && !blamed.contains(c.character) && blamed.size() < 3)
                    blamed << c.character;
        return blamed.isEmpty() ? codingText(m.plan.coding)
                                : QStringLiteral("%1 for %2").arg(codingText(m.plan.coding), blamed.join(u' '));
    }
    case Text: return m.text;
    default: return {};
    }
}

QVariant UpcomingModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // The titles follow the order of the Column enum, so a column added or moved there needs the
    // same change here.
    static const char* const titles[ColumnCount] = {"Time",  "Schedule", "Target",       "People", "Opted out",
                                                    "SMS",   "Unicode",  "Queue done in", "Text"};
    return QString::fromLatin1(titles[section]);
}

} // namespace halvex::console
