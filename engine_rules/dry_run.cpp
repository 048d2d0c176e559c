#include "engine_rules/dry_run.h"

#include "common/person_name.h"

#include <QStringList>

#include <algorithm>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_map>

namespace halvex::engine {

// Everything read of the people at one value of the change counter. Entries are only
// ever added, never changed or removed, so a reference handed out stays good while
// other runs add to it; the mutex keeps those runs apart.
struct PeopleCache::People {
    std::optional<std::int64_t> changes;
    std::chrono::steady_clock::time_point readAt = std::chrono::steady_clock::now();
    std::mutex mutex;
    std::map<std::pair<std::int64_t, std::int64_t>, std::optional<Recipient>> users;
    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<Recipient>> members;
    std::optional<OptOutList> optOuts;
    std::set<std::int64_t> usersRead;    // events whose scheduled users are all read
    std::set<std::int64_t> groupsRead;
};

PeopleCache::PeopleCache(std::chrono::milliseconds keepFor) : keepFor_(keepFor) {}
PeopleCache::~PeopleCache() = default;

std::shared_ptr<PeopleCache::People> PeopleCache::at(std::optional<std::int64_t> changes) {
    std::lock_guard lock(mutex_);
    if (changes && kept_ && kept_->changes == changes && std::chrono::steady_clock::now() - kept_->readAt < keepFor_)
        return kept_;
    // The runs still showing the old ones keep them alive; nothing more does.
    kept_ = std::make_shared<People>();
    kept_->changes = changes;
    ++freshReads_;
    return kept_;
}

const std::vector<QString>& peopleTables() {
    static const std::vector<QString> tables = {QStringLiteral("USER_TBL"), QStringLiteral("GROUPMEMBERS"),
                                                QStringLiteral("USERDATEVALUE"), QStringLiteral("OPTOUT"),
                                                QStringLiteral("SCHEDULES")};
    return tables;
}

std::optional<std::int64_t> peopleChanges(db::Transaction& tx) {
    // Without every trigger a change could pass unseen: then nothing is reused.
    QStringList names{QString::fromLatin1(kPeopleCommitTrigger)};
    for (const QString& table : peopleTables()) names << table + QStringLiteral("_PEOPLE_CHANGED");
    const auto found = tx.queryOne(
        QStringLiteral("SELECT (SELECT COUNT(*) FROM RDB$TRIGGERS WHERE RDB$TRIGGER_NAME IN (%1) AND "
                       "COALESCE(RDB$TRIGGER_INACTIVE, 0) = 0), (SELECT COUNT(*) FROM RDB$GENERATORS WHERE "
                       "RDB$GENERATOR_NAME = 'SEQ_PEOPLE_CHANGED') FROM RDB$DATABASE")
            .arg(QStringLiteral("'") + names.join(QStringLiteral("', '")) + QStringLiteral("'")));
    if (!found || found->toInt64(0) != names.size() || found->toInt64(1) != 1) return std::nullopt;
    try {
        const auto value = tx.queryOne(QStringLiteral("SELECT GEN_ID(SEQ_PEOPLE_CHANGED, 0) FROM RDB$DATABASE"));
        if (value) return value->toInt64(0);
    } catch (const db::DbError& e) {
        // An account the sequence was never granted to: it reads afresh each time.
        if (e.connectionLost()) throw;
    }
    return std::nullopt;
}

// Reads each schedule's people once for the whole span (or takes them from the cache);
// lists for a minute only the schedules set for its hour and minute, so an idle minute
// costs nothing.
class DryRun::Source final : public DueSource {
public:
    Source(const std::vector<ScheduleRow>& all, std::shared_ptr<PeopleCache::People> people)
        : people_(std::move(people)) {
        for (const ScheduleRow& s : all) byTime_[s.hour * 60 + s.minute].push_back(s);
    }

    void attach(db::Transaction* tx) { tx_ = tx; }
    // `minuteOfDay`: hour * 60 + minute of the wall clock.
    bool anyAt(int minuteOfDay) const { return byTime_.count(minuteOfDay) > 0; }
    void setMinute(int minuteOfDay) {
        auto found = byTime_.find(minuteOfDay);
        current_ = found == byTime_.end() ? &none_ : &found->second;
    }
    void only(const ScheduleRow& schedule) {
        single_ = {schedule};
        current_ = &single_;
    }

    const std::vector<ScheduleRow>& schedules() override { return *current_; }
    std::optional<Recipient> user(std::int64_t userId, std::int64_t eventId) override {
        PeopleCache::People& p = *people_;
        std::lock_guard lock(p.mutex);
        const auto k = std::make_pair(userId, eventId);
        // One query reads every single user the schedules of this event address: a
        // round trip per schedule would cost more than all the composing of the span.
        if (tx_ && !p.usersRead.count(eventId)) {
            for (auto& [id, recipient] : reader_.scheduledUsers(*tx_, eventId))
                p.users.emplace(std::make_pair(id, eventId), std::move(recipient));
            p.usersRead.insert(eventId);
        }
        auto found = p.users.find(k);
        if (found == p.users.end()) {
            // Only what was read may be kept: after the run, a miss is nobody for now.
            if (!tx_) return std::nullopt;
            found = p.users.emplace(k, reader_.user(*tx_, userId, eventId)).first;
        }
        return found->second;
    }
    const std::vector<Recipient>& groupMembers(std::int64_t groupId, std::int64_t eventId) override {
        PeopleCache::People& p = *people_;
        std::lock_guard lock(p.mutex);
        const auto k = std::make_pair(groupId, eventId);
        if (tx_ && !p.groupsRead.count(eventId)) {
            for (auto& [id, members] : reader_.scheduledGroupMembers(*tx_, eventId))
                p.members.emplace(std::make_pair(id, eventId), std::move(members));
            p.groupsRead.insert(eventId);
        }
        auto found = p.members.find(k);
        if (found == p.members.end()) {
            if (!tx_) return noMembers_;
            found = p.members.emplace(k, reader_.groupMembers(*tx_, groupId, eventId)).first;
        }
        return found->second;
    }
    const OptOutList& optOuts() override {
        PeopleCache::People& p = *people_;
        std::lock_guard lock(p.mutex);
        if (!p.optOuts && tx_) p.optOuts = reader_.optOuts(*tx_);
        if (!p.optOuts) return noOptOuts_;
        return *p.optOuts;
    }

private:
    ScheduleReader reader_;
    db::Transaction* tx_ = nullptr;
    std::shared_ptr<PeopleCache::People> people_;
    std::map<int, std::vector<ScheduleRow>> byTime_;
    std::vector<ScheduleRow> none_;
    std::vector<ScheduleRow> single_;
    const std::vector<ScheduleRow>* current_ = &none_;
    const std::vector<Recipient> noMembers_;
    const OptOutList noOptOuts_;
};

namespace {

// A schedule's entry without its minute.
struct DayTotals {
    int messages = 0;
    int optedOut = 0;
    int parts = 0;
    int largestParts = 0;
    int unicode = 0;
};

// A local time's date and time as a time in UTC, as the engine hands a minute to the
// rule: the rule reads them for every schedule, and for a local time each read is a
// conversion by the C library.
QDateTime wallClockOf(const QDateTime& local) {
    return QDateTime(local.date(), local.time(), Qt::UTC);
}

// What the queue will hold of a text: both halves of the row, joined.
QString queuedText(const QString& text) {
    QueueText halves = splitForQueue(text);
    return halves.part2.isEmpty() ? halves.part1 : halves.part1 + halves.part2;
}

// Whether a person's fields could bring a placeholder into a text: a brace in any of
// them. Rare, and then the text is worked out afresh each day.
bool hasBrace(const UserFields& f) {
    for (const QString* field : {&f.firstName, &f.lastName, &f.title, &f.company, &f.smsNumber, &f.remarks1,
                                 &f.remarks2, &f.remarks3})
        if (field->contains(u'{')) return true;
    return false;
}

class Tally final : public DueVisitor {
public:
    Tally(std::vector<UpcomingEntry>& entries, const std::vector<ScheduleRow>& all, const QDateTime& minute,
          std::unordered_map<std::int64_t, DayTotals>& sameEachDay)
        : entries_(entries), all_(all), minute_(minute), sameEachDay_(sameEachDay) {}

    // Ends the minute: what the last schedule's people got is kept for its next days.
    void finish() { keepTotals(); }
    // The wall-clock minute the rule is asked about next: this minute's own, or one
    // the clocks skipped that is caught up in it.
    void setWallClock(const QDateTime& wallClock) { wallClock_ = wallClock; }

    void considering(const ScheduleRow&) override { keepTotals(); }
    bool takesWhole(const ScheduleRow& schedule) override {
        const auto known = sameEachDay_.find(schedule.id);
        if (known == sameEachDay_.end()) {
            // A plain schedule's people are the same every day of the span, and so is
            // each one's text unless it names a date: one day's totals do for all.
            watched_ = &schedule;
            watchedFrom_ = entries_.size();
            watchedSame_ = !schedule.messageTemplate.contains(QLatin1String("{d"), Qt::CaseInsensitive);
            return false;
        }
        const DayTotals& t = known->second;
        if (t.messages + t.optedOut == 0) return true;
        UpcomingEntry& entry = entryFor(schedule);
        entry.messages = t.messages;
        entry.optedOut = t.optedOut;
        entry.parts = t.parts;
        entry.largestParts = t.largestParts;
        entry.unicode = t.unicode;
        minuteMessages_ += t.messages;
        entry.minuteMessages = minuteMessages_;
        return true;
    }
    void optedOut(const ScheduleRow& schedule, const Recipient&) override { ++entryFor(schedule).optedOut; }
    void due(const ScheduleRow& schedule, const Recipient& recipient, const QString& text) override {
        if (watched_ && watchedSame_ && hasBrace(recipient.fields)) watchedSame_ = false;
        UpcomingEntry& entry = entryFor(schedule);
        const sms::PartPlan plan = sms::planParts(queuedText(text));
        ++entry.messages;
        entry.parts += plan.parts;
        entry.largestParts = std::max(entry.largestParts, plan.parts);
        if (plan.coding == sms::Coding::Ucs2) ++entry.unicode;
        ++minuteMessages_;
        entry.minuteMessages = minuteMessages_;
    }

private:
    UpcomingEntry& entryFor(const ScheduleRow& schedule) {
        if (current_ != schedule.id) {
            current_ = schedule.id;
            const auto at = std::lower_bound(all_.begin(), all_.end(), schedule.id,
                                             [](const ScheduleRow& s, std::int64_t id) { return s.id < id; });
            UpcomingEntry entry;
            entry.minute = minute_;
            entry.wallClock = wallClock_;
            entry.schedule = std::size_t(at - all_.begin());
            entry.minuteMessages = minuteMessages_;
            entries_.push_back(entry);
        }
        return entries_.back();
    }

    // Called before the next schedule is looked at, so an entry made since the watched
    // schedule began is its own.
    void keepTotals() {
        if (!watched_) return;
        if (watchedSame_) {
            DayTotals t;
            if (entries_.size() > watchedFrom_) {
                const UpcomingEntry& e = entries_.back();
                t = {e.messages, e.optedOut, e.parts, e.largestParts, e.unicode};
            }
            sameEachDay_.emplace(watched_->id, t);
        }
        watched_ = nullptr;
    }

    std::vector<UpcomingEntry>& entries_;
    const std::vector<ScheduleRow>& all_;
    QDateTime minute_;
    QDateTime wallClock_;
    std::unordered_map<std::int64_t, DayTotals>& sameEachDay_;
    std::int64_t current_ = -1;
    int minuteMessages_ = 0;
    const ScheduleRow* watched_ = nullptr;   // the plain schedule whose totals are being made
    std::size_t watchedFrom_ = 0;
    bool watchedSame_ = false;
};

class Collect final : public DueVisitor {
public:
    explicit Collect(std::vector<UpcomingMessage>& out) : out_(out) {}
    void optedOut(const ScheduleRow&, const Recipient& user) override {
        UpcomingMessage m;
        m.userId = user.userId;
        m.name = personName(user.fields.firstName, user.fields.lastName);
        m.number = user.fields.smsNumber;
        m.optedOut = true;
        out_.push_back(std::move(m));
    }
    void due(const ScheduleRow&, const Recipient& user, const QString& text) override {
        UpcomingMessage m;
        m.userId = user.userId;
        m.name = personName(user.fields.firstName, user.fields.lastName);
        m.number = user.fields.smsNumber;
        m.text = queuedText(text);
        m.plan = sms::planParts(m.text);
        out_.push_back(std::move(m));
    }

private:
    std::vector<UpcomingMessage>& out_;
};

} // namespace

DryRun::DryRun(QLocale locale, std::shared_ptr<PeopleCache> cache)
    : locale_(std::move(locale)), cache_(std::move(cache)) {}

DryRun::~DryRun() = default;

std::vector<UpcomingEntry> DryRun::run(db::Connection& connection, const QDateTime& from, const QDateTime& to,
                                       const std::atomic<bool>* stop) {
    auto tx = connection.begin();
    ScheduleReader reader;
    schedules_ = reader.schedules(tx);   // in key order, as the engine takes them
    groupNames_.clear();
    eventNames_.clear();
    tx.forEachRow(QStringLiteral("SELECT GROUPID, GROUPNAME FROM GROUP_TBL"), {},
                  [&](const db::Row& r) { groupNames_.insert(r.toInt64(0), r.toString(1)); });
    tx.forEachRow(QStringLiteral("SELECT FIELDID, FIELDNAME FROM DATEFIELDS"), {},
                  [&](const db::Row& r) { eventNames_.insert(r.toInt64(0), r.toString(1)); });
    // Counted before the people are read, in their transaction: a change committed
    // meanwhile moves the counter past this value, so the next run reads again.
    std::shared_ptr<PeopleCache::People> people;
    if (cache_) people = cache_->at(peopleChanges(tx));
    else people = std::make_shared<PeopleCache::People>();
    source_ = std::make_unique<Source>(schedules_, std::move(people));
    source_->attach(&tx);

    std::vector<UpcomingEntry> entries;
    std::unordered_map<std::int64_t, DayTotals> sameEachDay;
    QDate composerDay;
    std::optional<MessageComposer> composer;
    // The C library reads the zone file again for each conversion to local time, and
    // most minutes of a span have no schedule: their wall-clock time comes from the UTC
    // offset instead, checked at both ends of each hour. Where the ends differ (a clock
    // change) every minute of the hour is converted.
    constexpr qint64 kMinute = 60'000;
    const qint64 begin = from.toMSecsSinceEpoch();
    const qint64 end = from.isValid() && to.isValid() ? to.toMSecsSinceEpoch() : begin;   // no span without both ends
    qint64 checkedUntil = std::numeric_limits<qint64>::min();   // up to here the offset is `offset`, if set
    std::optional<int> offset;
    // The engine evaluates each wall-clock minute once, in order: when the clocks go
    // forward it catches the skipped minutes up at the first minute after them, and
    // when they go back it leaves the repeated ones alone. So does this walk, by the
    // wall clock's minute (minutes since the epoch, read as UTC) last evaluated.
    const auto wallMinuteAt = [](qint64 ms, int offsetSecs) {
        const qint64 wall = ms + qint64(offsetSecs) * 1000;
        return wall / kMinute - (wall % kMinute < 0 ? 1 : 0);
    };
    const auto wallMinuteOf = [&](qint64 ms) {
        return wallMinuteAt(ms, QDateTime::fromMSecsSinceEpoch(ms).offsetFromUtc());
    };
    std::optional<qint64> lastWall;
    if (begin < end) {
        // Before the span the engine has got as far as the wall clock ever showed: past
        // the minute before `from` when the clocks went back in the last two hours.
        lastWall = wallMinuteOf(begin - kMinute);
        if (QDateTime::fromMSecsSinceEpoch(begin - 120 * kMinute).offsetFromUtc() !=
            QDateTime::fromMSecsSinceEpoch(begin).offsetFromUtc())
            for (qint64 back = 2; back <= 120; ++back)
                lastWall = std::max(*lastWall, wallMinuteOf(begin - back * kMinute));
    }
    for (qint64 at = begin; at < end; at += kMinute) {
        if (stop && stop->load(std::memory_order_relaxed)) break;
        if (at >= checkedUntil) {
            checkedUntil = std::min(end, at + 60 * kMinute);
            const qint64 last = at + (checkedUntil - 1 - at) / kMinute * kMinute;
            const int first = QDateTime::fromMSecsSinceEpoch(at).offsetFromUtc();
            offset = first == QDateTime::fromMSecsSinceEpoch(last).offsetFromUtc() ? std::optional<int>(first)
                                                                                     : std::nullopt;
        }
        QDateTime minute;
        qint64 wallMinute;
        if (offset) {
            wallMinute = wallMinuteAt(at, *offset);
        } else {
            minute = QDateTime::fromMSecsSinceEpoch(at);
            wallMinute = wallMinuteAt(at, minute.offsetFromUtc());
        }
        if (wallMinute <= *lastWall) continue;   // shown before: the clocks went back
        const qint64 firstWall = *lastWall + 1;   // earlier than this minute after the clocks went forward
        lastWall = wallMinute;
        const auto minuteOfDay = [](qint64 wall) { return int(((wall % 1440) + 1440) % 1440); };
        bool any = false;
        for (qint64 w = firstWall; w <= wallMinute && !any; ++w) any = source_->anyAt(minuteOfDay(w));
        if (!any) continue;
        if (!minute.isValid()) minute = QDateTime::fromMSecsSinceEpoch(at);
        // The minutes caught up are queued in this one, one after the other.
        Tally tally(entries, schedules_, minute, sameEachDay);
        for (qint64 w = firstWall; w <= wallMinute; ++w) {
            if (!source_->anyAt(minuteOfDay(w))) continue;
            const QDateTime wallClock = w == wallMinute && offset
                                            ? QDateTime::fromMSecsSinceEpoch(at + qint64(*offset) * 1000, Qt::UTC)
                                        : w == wallMinute ? wallClockOf(minute)
                                                          : QDateTime::fromMSecsSinceEpoch(w * kMinute, Qt::UTC);
            if (wallClock.date() != composerDay) {
                composerDay = wallClock.date();
                composer.emplace(composerDay, locale_);
            }
            source_->setMinute(minuteOfDay(w));
            tally.setWallClock(wallClock);
            forEachDue(*source_, wallClock, *composer, tally);
        }
        tally.finish();
    }
    source_->attach(nullptr);
    tx.commit();
    return entries;
}

std::vector<UpcomingMessage> DryRun::messages(const UpcomingEntry& entry) {
    std::vector<UpcomingMessage> out;
    if (!source_ || entry.schedule >= schedules_.size()) return out;
    out.reserve(std::size_t(entry.messages));
    source_->only(schedules_[entry.schedule]);
    Collect collect(out);
    const QDateTime wallClock = entry.wallClock.isValid() ? entry.wallClock : wallClockOf(entry.minute);
    forEachDue(*source_, wallClock, MessageComposer(wallClock.date(), locale_), collect);
    return out;
}

QString DryRun::targetOf(const ScheduleRow& schedule) const {
    QString target;
    if (schedule.userId) {
        target = QStringLiteral("User ");
        if (source_) {
            if (auto user = source_->user(*schedule.userId, schedule.eventId))
                target += (user->fields.firstName + QLatin1Char(' ') + user->fields.lastName).trimmed();
        }
    } else if (schedule.groupId) {
        target = QStringLiteral("Group ") + groupNames_.value(*schedule.groupId);
    }
    if (schedule.eventId > 0) target += QStringLiteral(" (") + eventNames_.value(schedule.eventId) + QLatin1Char(')');
    return target;
}

double measuredSendRate(db::Transaction& tx, double fallback) {
    std::vector<qint64> times;
    tx.forEachRow(QStringLiteral("SELECT FIRST 2000 SENTAT FROM SMSHISTORY WHERE SENTAT IS NOT NULL "
                                 "ORDER BY FINISHEDAT DESC"),
                  {}, [&](const db::Row& r) {
                      const QDateTime at = r.toDateTime(0);
                      if (at.isValid()) times.push_back(at.toMSecsSinceEpoch());
                  });
    // A count per minute says only how much was waiting; the time from one message to
    // the next while a queue was being sent says what the modem manages. Gaps of a
    // minute or more lie between runs, and the median is deaf to the odd retry.
    std::sort(times.begin(), times.end());
    std::vector<qint64> gaps;
    for (std::size_t i = 1; i < times.size(); ++i) {
        const qint64 gap = times[i] - times[i - 1];
        if (gap > 0 && gap < 60'000) gaps.push_back(gap);
    }
    if (gaps.size() < 2) return fallback;
    std::nth_element(gaps.begin(), gaps.begin() + gaps.size() / 2, gaps.end());
    return 60'000.0 / double(gaps[gaps.size() / 2]);
}

} // namespace halvex::engine
