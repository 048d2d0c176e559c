/*
 * Turns the console's lists of schedules, groups, events and users into table models that answer
 * views with display text. The first three have fixed columns and share the helpers for headers
 * and index checks. The user model differs: its columns are data, with one for each event between
 * Group and Remarks 1, and its rows are read in pages from a source function. Each page continues
 * after the last id held, so the source has to deliver users in ascending id order.
 */
#include "console/list_models.h"

#include "platform/dateformat.h"


#include <algorithm>

namespace halvex::console {

namespace {

QString shortDate(QDate date) { return platform::formatDate(date, platform::DateStyle::Short); }

// Titles are picked by section number, so each model's list must stand in the order of its column
// enum.
QVariant header(const QStringList& titles, int section, Qt::Orientation orientation, int role) {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= titles.size())
        return {};
    return titles.at(section);
}

// Roles other than display get an empty value from data(), which leaves the view to its defaults.
// The bounds are checked here because the callers then index their rows directly.
bool valid(const QAbstractItemModel& model, const QModelIndex& index, int role) {
    return role == Qt::DisplayRole && index.isValid() && index.row() < model.rowCount() &&
           index.column() < model.columnCount();
}

} // namespace

// ---- schedules ---------------------------------------------------------------

QVariant ScheduleModel::data(const QModelIndex& index, int role) const {
    if (!valid(*this, index, role)) return {};
    const ScheduleRow& s = rows_[std::size_t(index.row())];
    switch (index.column()) {
    case IdColumn: return QString::number(s.id);
    case Name: return s.name;
    case Event: return s.eventName;
    case StartDate: return shortDate(s.startDate);
    case Frequency: return s.frequency;
    case EndDate: return shortDate(s.endDate);
    case Time: return s.time;
    case Message: return s.message;
    case Target: return s.target;
    default: return {};
    }
}

QVariant ScheduleModel::headerData(int section, Qt::Orientation orientation, int role) const {
    static const QStringList titles = {QStringLiteral("SCHEDULEID"), QStringLiteral("Name"),
                                       QStringLiteral("Event"),      QStringLiteral("Start Date"),
                                       QStringLiteral("Frequency"),  QStringLiteral("End Date"),
                                       QStringLiteral("Time"),       QStringLiteral("Message"),
                                       QStringLiteral("Target")};
    return header(titles, section, orientation, role);
}

// ---- groups ------------------------------------------------------------------

QVariant GroupModel::data(const QModelIndex& index, int role) const {
    if (!valid(*this, index, role)) return {};
    const GroupRow& g = rows_[std::size_t(index.row())];
    switch (index.column()) {
    case IdColumn: return QString::number(g.id);
    case Name: return g.name;
    // A negative count means the members have not been counted yet and shows as blank, unlike a
    // counted group without members, which shows 0.
    case MemberCount: return g.memberCount < 0 ? QString() : QString::number(g.memberCount);
    default: return {};
    }
}

// Takes the counts for the groups with ids from `first` to `last`, both included. A group in that
// range but missing from `counts` has no members and gets 0; groups outside it keep what they had.
// For rows with ids 4, 9, 6 and the range 4 to 6, counts of {4: 2} give the first row 2 and the
// third 0.
void GroupModel::setMemberCounts(const std::map<Id, std::int64_t>& counts, Id first, Id last) {
    int top = -1, bottom = -1;
    for (int r = 0; r < int(rows_.size()); ++r) {
        GroupRow& g = rows_[std::size_t(r)];
        if (g.id < first || g.id > last) continue;
        const auto counted = counts.find(g.id);
        g.memberCount = counted == counts.end() ? 0 : counted->second;
        if (top < 0) top = r;
        bottom = r;
    }
    // One signal spans the topmost to the bottommost changed row. Rows between them that did not
    // change are merely redrawn, and nothing is sent when no group was in range.
    if (top >= 0) emit dataChanged(index(top, MemberCount), index(bottom, MemberCount));
}

QVariant GroupModel::headerData(int section, Qt::Orientation orientation, int role) const {
    static const QStringList titles = {QStringLiteral("Group ID"), QStringLiteral("Group Name"),
                                       QStringLiteral("Members Count")};
    return header(titles, section, orientation, role);
}

// ---- events ------------------------------------------------------------------

QVariant EventModel::data(const QModelIndex& index, int role) const {
    if (!valid(*this, index, role)) return {};
    const EventRow& e = rows_[std::size_t(index.row())];
    switch (index.column()) {
    case IdColumn: return QString::number(e.id);
    case TypeColumn: return e.type ? QString::number(*e.type) : QString();
    case Name: return e.name;
    case Occurance: return e.typeName;
    default: return {};
    }
}

QVariant EventModel::headerData(int section, Qt::Orientation orientation, int role) const {
    static const QStringList titles = {QStringLiteral("FIELDID"), QStringLiteral("FIELDTYPE"),
                                       QStringLiteral("Event Name"), QStringLiteral("Occurance")};
    return header(titles, section, orientation, role);
}

// ---- users -------------------------------------------------------------------

UserModel::UserModel(QObject* parent) : QAbstractTableModel(parent) {
    using K = UserColumn::Kind;
    // The fixed columns. Group and Remarks 1 must both stay, and stay adjacent here: event columns
    // are placed by searching for them, without a check that they were found.
    columns_ = {{K::Id, QStringLiteral("USERID")},         {K::Title, QStringLiteral("Title")},
                {K::FirstName, QStringLiteral("First Name")}, {K::LastName, QStringLiteral("Last Name")},
                {K::Company, QStringLiteral("Company")},      {K::Number, QStringLiteral("Number")},
                {K::OptedOut, QStringLiteral("Opted out")},  {K::Group, QStringLiteral("Group")},          {K::Remarks1, QStringLiteral("Remarks 1")},
                {K::Remarks2, QStringLiteral("Remarks 2")},   {K::Remarks3, QStringLiteral("Remarks 3")}};
}

// Replaces all event columns at once, as a full reset because their number may change either way.
// Old ones are removed first, so calling this again does not double them. The rows already read
// are kept.
void UserModel::setEventColumns(const std::vector<EventRow>& events) {
    beginResetModel();
    std::erase_if(columns_, [](const UserColumn& c) { return c.kind == UserColumn::Kind::Event; });
    auto at = std::find_if(columns_.begin(), columns_.end(),
                           [](const UserColumn& c) { return c.kind == UserColumn::Kind::Group; }) + 1;
    // insert can move the vector's storage, so the position is taken from its result each time.
    // Stepping past the new column keeps the order given: events A and B end up as Group, A, B,
    // Remarks 1.
    for (const EventRow& e : events) at = columns_.insert(at, {UserColumn::Kind::Event, e.name, e.id}) + 1;
    endResetModel();
}

// The new column goes just before Remarks 1, which is after the last event column. Being an
// insertion and not a reset, it lets views keep their selection and scroll position.
void UserModel::addEventColumn(Id eventId, const QString& title) {
    const auto at = std::find_if(columns_.begin(), columns_.end(),
                                 [](const UserColumn& c) { return c.kind == UserColumn::Kind::Remarks1; });
    const int position = int(at - columns_.begin());
    beginInsertColumns({}, position, position);
    columns_.insert(at, {UserColumn::Kind::Event, title, eventId});
    endInsertColumns();
}

bool UserModel::removeEventColumn(Id eventId) {
    const auto at = std::find_if(columns_.begin(), columns_.end(), [&](const UserColumn& c) {
        return c.kind == UserColumn::Kind::Event && c.eventId == eventId;
    });
    // An event without a column ends here, before any signal is sent.
    if (at == columns_.end()) return false;
    const int position = int(at - columns_.begin());
    beginRemoveColumns({}, position, position);
    columns_.erase(at);
    endRemoveColumns();
    return true;
}

int UserModel::eventColumnCount() const {
    return int(std::count_if(columns_.begin(), columns_.end(),
                             [](const UserColumn& c) { return c.kind == UserColumn::Kind::Event; }));
}

// Starts over with a new source. The first read comes after endResetModel because it announces its
// own row insertion, which must not fall inside the reset. At least a full page is read, even when
// `atLeast` is smaller.
void UserModel::reset(Source source, int atLeast) {
    beginResetModel();
    source_ = std::move(source);
    rows_.clear();
    ended_ = false;
    endResetModel();
    read(std::max(atLeast, kPageRows));
}

void UserModel::fetchMore(const QModelIndex& parent) {
    if (canFetchMore(parent)) read(kPageRows);
}

// Loads rows until the user `id` is among them, and tells whether it exists. The last row held has
// an id no smaller than `id` when the search is made, so lower_bound always finds a row: with 3, 5
// and 9 loaded, 5 is found, while 4 lands on 5 and gives false.
bool UserModel::readUpTo(Id id) {
    // Rows come in key order: once the last read is past `id`, it is not there.
    for (;;) {
        if (!rows_.empty() && rows_.back().id >= id) {
            const auto at = std::lower_bound(rows_.begin(), rows_.end(), id,
                                             [](const UserRow& u, Id key) { return u.id < key; });
            return at->id == id;
        }
        if (!canFetchMore({})) return false;
        // Ten pages at a time, so reaching a distant user takes fewer reads.
        read(kPageRows * 10);
    }
}

// Asks the source for up to `limit` rows after the last one held, or from the start when there are
// none. Fewer than asked for means the end. If the last page happens to be full, the next read
// comes back empty and marks the end then.
void UserModel::read(int limit) {
    std::vector<UserRow> more = source_(rows_.empty() ? std::nullopt : std::optional<Id>(rows_.back().id), limit);
    ended_ = int(more.size()) < limit;
    if (more.empty()) return;
    // Both row numbers are inclusive: 100 rows held and 50 new ones announce 100 to 149. An empty
    // page has returned above, as it would give a last row before the first.
    beginInsertRows({}, int(rows_.size()), int(rows_.size() + more.size()) - 1);
    rows_.insert(rows_.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
    endInsertRows();
}

// Works from the column's kind, not its position, so the text stays right as event columns come
// and go. An event column finds the user's date by its event id.
QString UserModel::text(const UserRow& u, const UserColumn& column) const {
    using K = UserColumn::Kind;
    switch (column.kind) {
    case K::Id: return QString::number(u.id);
    case K::Title: return u.title;
    case K::FirstName: return u.firstName;
    case K::LastName: return u.lastName;
    case K::Company: return u.company;
    case K::Number: return u.number;
    case K::OptedOut: return shortDate(u.optedOut);
    case K::Group: return u.groupNames;
    case K::Event: return shortDate(u.dateOf(column.eventId));
    case K::Remarks1: return u.remarks1;
    case K::Remarks2: return u.remarks2;
    case K::Remarks3: return u.remarks3;
    }
    return {};
}

// A table has no child rows, so a valid parent has a count of 0, here and for the columns.
int UserModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(rows_.size()); }
int UserModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : int(columns_.size()); }

QVariant UserModel::data(const QModelIndex& index, int role) const {
    if (!valid(*this, index, role)) return {};
    return text(rows_[std::size_t(index.row())], columns_[std::size_t(index.column())]);
}

// Titles come from the current columns, not from a static list as in the other models, because
// event columns bring their own.
QVariant UserModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= int(columns_.size()))
        return {};
    return columns_[std::size_t(section)].title;
}

} // namespace halvex::console
