#pragma once

#include <QDate>
#include <QString>
#include <QStringList>

#include "common/message_composer.h"

#include <QLocale>

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

namespace halvex::console::dialogs {

// Widths of the text columns, as the database declares them.
inline constexpr int kTitleLength = 3;
inline constexpr int kNameLength = 40;        // FIRSTNAME, LASTNAME, GROUPNAME
inline constexpr int kCompanyLength = 200;
inline constexpr int kSmsNumberLength = 20;
inline constexpr int kRemarksLength = 255;
inline constexpr int kEventNameLength = 50;
inline constexpr int kScheduleNameLength = 100;
inline constexpr int kMessageLength = 255;

// The titles the user editor offers; the column keeps the first three characters.
QStringList titleChoices();
// The choice that shows a stored title ("Mrs" shows as "Mrs."), -1 for none.
int titleChoiceFor(const QString& storedTitle);
// What a save writes for the title: the stored text when the choice still shows it,
// so an unchanged title is never rewritten.
QString titleToStore(int choice, const QString& storedTitle);

// The user columns a file column or an export column can name, in the order of the
// import's default layout. Their captions are fixed.
enum class UserColumn { Title, FirstName, LastName, Company, SmsNumber, Remarks1, Remarks2, Remarks3 };
struct UserColumnCaption {
    UserColumn column;
    QString caption;
};
const std::vector<UserColumnCaption>& userColumnCaptions();
std::optional<UserColumn> userColumnForCaption(const QString& caption);
// Captions of the user list and its export that are not import captions.
inline const QString kExportNumberTitle = QStringLiteral("Number");
inline const QString kExportGroupTitle = QStringLiteral("Group");

// An event's name may not be empty, may not repeat another event's (letter case aside)
// and may not be one of the fixed column titles, so a caption in a file names one
// thing. Returns the message for a refused name, nothing for a good one.
std::optional<QString> checkEventName(const QString& name, const QStringList& otherEventNames);

// A placeholder put into a message at the caret or over the selection.
struct Insertion {
    QString text;
    int caret = 0;
};
// Nothing when the result would be longer than maxLength: a message is never cut.
std::optional<Insertion> insertPlaceholder(const QString& text, int selectionStart, int selectionLength,
                                           const QString& placeholder, int maxLength = kMessageLength);

// The membership difference: who to add to and who to remove from a group.
struct MembershipChange {
    std::vector<std::int64_t> add;
    std::vector<std::int64_t> remove;
    bool empty() const { return add.empty() && remove.empty(); }
};
struct MembershipEntry {
    std::int64_t userId = 0;
    bool wasMember = false;
    bool ticked = false;
};
MembershipChange membershipChange(const std::vector<MembershipEntry>& entries);

// The dates picked in one showing of the user editor, per event. Only dates that
// differ from what was stored when the editor opened are written.
class DatePicks {
public:
    void reset(const std::map<std::int64_t, QDate>& stored);
    void pick(std::int64_t eventId, QDate date);
    // The date shown for an event: the picked one, else the stored one.
    QDate shown(std::int64_t eventId) const;
    // Events whose date is to be written, with the date; an invalid date where one
    // was stored clears it.
    std::map<std::int64_t, QDate> changes() const;

private:
    std::map<std::int64_t, QDate> stored_;
    std::map<std::int64_t, QDate> picked_;
};

// What a schedule must have before it can send; the first missing thing, if any.
enum class ScheduleField { Name, Hour, Minute, Group, User };
struct ScheduleInput {
    QString name;
    std::optional<int> hour;
    std::optional<int> minute;
    bool targetIsGroup = true;
    std::optional<std::int64_t> groupId;
    std::optional<std::int64_t> userId;
};
struct ScheduleProblem {
    ScheduleField field;
    QString message;
};
std::optional<ScheduleProblem> checkSchedule(const ScheduleInput& input);

// A template's SMS count over everyone a schedule addresses, each text filled as the
// engine fills it on `day`.
struct PartsForAll {
    int people = 0;
    int fewest = 0;
    int most = 0;
    int unicode = 0;   // texts that need UCS-2
    int total = 0;     // SMS over everyone
};
PartsForAll partsForAll(const QString& messageTemplate, const std::vector<UserFields>& people, QDate day,
                        const QLocale& locale);
// "1–2 SMS; 3 of 250 need Unicode"; empty for nobody.
QString partsForAllText(const PartsForAll& parts);

// Why a template costs more, for the operator: each character to blame with where it
// stands, and what plain characters would save over everyone addressed ("Unicode for
// “–” in “24–26”; plain characters: 23 SMS, not 46"). Empty when nothing is to blame.
QString costNote(const QString& messageTemplate, const PartsForAll& now, const PartsForAll& plain);

}  // namespace halvex::console::dialogs
