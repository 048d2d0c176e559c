/*
 * Decides, without touching a widget or the database, what the dialogs show, refuse and write.
 * Values come in as arguments and go out as results; DatePicks alone keeps state between calls,
 * starting from reset(). For the SMS count, partsForAll() sums up the plans of the filled texts,
 * and partsForAllText() and costNote() turn such sums into words for the operator.
 */
#include "console/dialogs/dialog_rules.h"

#include "common/sms/sms_parts.h"
#include "common/sms/text_cost.h"

#include <algorithm>

namespace halvex::console::dialogs {

QStringList titleChoices()
{
    return {QStringLiteral("Mr."), QStringLiteral("Ms."), QStringLiteral("Mrs."), QStringLiteral("Dr.")};
}

// Matches the first three characters or the title without its full stop, letter case counting.
// "Mrs" fails on "Mr." and "Mr", then equals the cut "Mrs." and gives 2; "Dr" matches without the
// stop and gives 3.
int titleChoiceFor(const QString& storedTitle)
{
    const QStringList choices = titleChoices();
    for (int i = 0; i < choices.size(); ++i)
        if (!storedTitle.isEmpty()
            && (choices[i].left(kTitleLength) == storedTitle || QString(choices[i]).remove(u'.') == storedTitle))
            return i;
    return -1;
}

QString titleToStore(int choice, const QString& storedTitle)
{
    const QStringList choices = titleChoices();
    if (choice < 0 || choice >= choices.size())
        return storedTitle;  // nothing chosen: whatever is stored stays
    // "Mr" with choice 0 stays "Mr" and does not become "Mr."; choosing 2 instead writes "Mrs".
    if (titleChoiceFor(storedTitle) == choice)
        return storedTitle;
    return choices[choice].left(kTitleLength);
}

const std::vector<UserColumnCaption>& userColumnCaptions()
{
    static const std::vector<UserColumnCaption> captions = {
        {UserColumn::Title, QStringLiteral("Title")},
        {UserColumn::FirstName, QStringLiteral("First Name")},
        {UserColumn::LastName, QStringLiteral("Last Name")},
        {UserColumn::Company, QStringLiteral("Company")},
        {UserColumn::SmsNumber, QStringLiteral("SMS Number")},
        {UserColumn::Remarks1, QStringLiteral("Remarks 1")},
        {UserColumn::Remarks2, QStringLiteral("Remarks 2")},
        {UserColumn::Remarks3, QStringLiteral("Remarks 3")},
    };
    return captions;
}

std::optional<UserColumn> userColumnForCaption(const QString& caption)
{
    for (const auto& c : userColumnCaptions())
        if (c.caption == caption)
            return c.column;
    return std::nullopt;
}

// The checks work on the trimmed name, so " number " is refused like "Number". Leave the event's
// own name out of otherEventNames, or keeping it would be refused as a duplicate.
std::optional<QString> checkEventName(const QString& name, const QStringList& otherEventNames)
{
    const QString trimmed = name.trimmed();
    if (trimmed.isEmpty())
        return QStringLiteral("Please enter the event's name.");
    QStringList fixed{kExportNumberTitle, kExportGroupTitle};
    for (const auto& c : userColumnCaptions())
        fixed << c.caption;
    if (fixed.contains(trimmed, Qt::CaseInsensitive))
        return QStringLiteral("\"%1\" is the title of a user column; please choose another name.").arg(trimmed);
    if (otherEventNames.contains(trimmed, Qt::CaseInsensitive))
        return QStringLiteral("An event named \"%1\" already exists; please choose another name.").arg(trimmed);
    return std::nullopt;
}

std::optional<Insertion> insertPlaceholder(const QString& text, int selectionStart, int selectionLength,
                                           const QString& placeholder, int maxLength)
{
    // The start is clamped first because the length's limit depends on it: in 10 characters, start
    // 8 and length 5 become 8 and 2, and a start of -1 becomes 0.
    const int start = std::clamp(selectionStart, 0, int(text.size()));
    const int length = std::clamp(selectionLength, 0, int(text.size()) - start);
    QString result = text;
    result.replace(start, length, placeholder);
    // Measured after the replacement, so the selected text makes room: with a limit of 255, a text
    // of 255 with 10 selected still takes a placeholder of 10.
    if (result.size() > maxLength)
        return std::nullopt;
    return Insertion{result, start + int(placeholder.size())};
}

MembershipChange membershipChange(const std::vector<MembershipEntry>& entries)
{
    MembershipChange change;
    for (const auto& e : entries) {
        if (e.ticked && !e.wasMember)
            change.add.push_back(e.userId);
        else if (!e.ticked && e.wasMember)
            change.remove.push_back(e.userId);
    }
    return change;
}

void DatePicks::reset(const std::map<std::int64_t, QDate>& stored)
{
    stored_ = stored;
    picked_.clear();
}

void DatePicks::pick(std::int64_t eventId, QDate date)
{
    picked_[eventId] = date;
}

// A picked invalid date counts as picked and hides the stored one, so a cleared date shows as
// empty.
QDate DatePicks::shown(std::int64_t eventId) const
{
    if (auto p = picked_.find(eventId); p != picked_.end())
        return p->second;
    if (auto s = stored_.find(eventId); s != stored_.end())
        return s->second;
    return {};
}

// Compares each pick with the stored date, so one picked and then set back is left out. With 3 May
// stored, picking 4 May yields 4 May and clearing yields an invalid date; clearing where nothing
// was stored yields no entry.
std::map<std::int64_t, QDate> DatePicks::changes() const
{
    std::map<std::int64_t, QDate> result;
    for (const auto& [id, date] : picked_) {
        auto s = stored_.find(id);
        const QDate before = s == stored_.end() ? QDate() : s->second;
        // An invalid date clears one that was stored.
        if (date != before && (date.isValid() || before.isValid()))
            result[id] = date;
    }
    return result;
}

// Tests whether hour, minute and ids are present, not their values, so a send time of 0:00 passes.
// Only the id for the chosen kind of target is looked at.
std::optional<ScheduleProblem> checkSchedule(const ScheduleInput& input)
{
    if (input.name.trimmed().isEmpty())
        return ScheduleProblem{ScheduleField::Name, QStringLiteral("Please enter the schedule's name.")};
    if (!input.hour)
        return ScheduleProblem{ScheduleField::Hour, QStringLiteral("Please choose the hour of the send time.")};
    if (!input.minute)
        return ScheduleProblem{ScheduleField::Minute, QStringLiteral("Please choose the minute of the send time.")};
    if (input.targetIsGroup && !input.groupId)
        return ScheduleProblem{ScheduleField::Group, QStringLiteral("Please choose the group the schedule sends to.")};
    if (!input.targetIsGroup && !input.userId)
        return ScheduleProblem{ScheduleField::User, QStringLiteral("Please choose the user the schedule sends to.")};
    return std::nullopt;
}

PartsForAll partsForAll(const QString& messageTemplate, const std::vector<UserFields>& people, QDate day,
                        const QLocale& locale)
{
    PartsForAll result;
    const MessageComposer composer(day, locale);
    for (const UserFields& person : people) {
        // What the queue holds of the text is what is sent.
        const QueueText halves = splitForQueue(composer.compose(messageTemplate, person));
        const sms::PartPlan plan = sms::planParts(halves.part1 + halves.part2);
        // The first person sets the minimum, since fewest starts at 0 and std::min would keep it
        // there; people must therefore be counted last. Plans of 1, 2 and 2 parts give fewest 1,
        // most 2 and total 5.
        result.fewest = result.people == 0 ? plan.parts : std::min(result.fewest, plan.parts);
        result.most = std::max(result.most, plan.parts);
        if (plan.coding == sms::Coding::Ucs2) ++result.unicode;
        result.total += plan.parts;
        ++result.people;
    }
    return result;
}

QString partsForAllText(const PartsForAll& parts)
{
    if (parts.people == 0)
        return {};
    const QString count = parts.fewest == parts.most ? QString::number(parts.most)
                                                     : QStringLiteral("%1\u2013%2").arg(parts.fewest).arg(parts.most);
    return QStringLiteral("%1 SMS; %2 of %3 need Unicode").arg(count).arg(parts.unicode).arg(parts.people);
}

QString costNote(const QString& messageTemplate, const PartsForAll& now, const PartsForAll& plain)
{
    const sms::TextCost cost = sms::textCost(messageTemplate);
    if (cost.characters.empty())
        return {};
    // Each character to blame once, named with the word it stands in so it can be
    // found in a long text; letters of a script by their word alone.
    QStringList blamed;
    QStringList seen;
    bool more = false;
    for (const sms::CostlyCharacter& c : cost.characters) {
        // Widens to the surrounding spaces, but at most 12 characters back and 12 on from the
        // character's position, so a long unbroken text cannot fill the note. For the dash in
        // "24–26", from goes from 2 to 0 and to from 3 to 5.
        int from = c.position, to = c.position + int(c.character.size());
        while (from > 0 && !messageTemplate.at(from - 1).isSpace() && c.position - from < 12)
            --from;
        while (to < messageTemplate.size() && !messageTemplate.at(to).isSpace() && to - c.position < 12)
            ++to;
        const QString word = messageTemplate.mid(from, to - from);
        const QString entry = !c.replaceable && c.character.front().isLetter() && word != c.character
                                  ? QStringLiteral("the letters of \u201c%1\u201d").arg(word)
                              : word == c.character ? QStringLiteral("\u201c%1\u201d").arg(c.character)
                                                    : QStringLiteral("\u201c%1\u201d in \u201c%2\u201d").arg(c.character, word);
        // Costly letters of one short word give the same entry and count once, so only a fifth
        // different entry brings the dots.
        if (seen.contains(entry))
            continue;
        seen << entry;
        if (blamed.size() == 4)
            more = true;
        else
            blamed << entry;
    }
    if (more)
        blamed << QStringLiteral("...");
    // Short: the editor is a small dialog of fixed size.
    const bool unicode = cost.characters.front().needsUnicode;
    QString note = (unicode ? QStringLiteral("Unicode for ") : QStringLiteral("An extra SMS for ")) +
                   blamed.join(QStringLiteral(", "));
    // The saving is named only when there is one: over everyone addressed or, with nobody
    // addressed, for the template as it stands, unfilled.
    if (now.people > 0 && plain.total < now.total)
        note += QStringLiteral("; plain characters: %1 SMS, not %2").arg(plain.total).arg(now.total);
    else if (now.people == 0 && cost.plainPlan.parts < cost.plan.parts)
        note += QStringLiteral("; plain characters: %1 SMS, not %2").arg(cost.plainPlan.parts).arg(cost.plan.parts);
    return note;
}

}  // namespace halvex::console::dialogs
