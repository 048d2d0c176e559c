#pragma once

#include <QDateTime>
#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace halvex {

// The words a person texts back to stop or restart messages; a reply counts only when
// its whole content, ignoring case, blanks and punctuation, is one of them.
inline const QStringList kDefaultOptOutWords = {
    QStringLiteral("STOP"),   QStringLiteral("STOPALL"), QStringLiteral("UNSUBSCRIBE"),
    QStringLiteral("CANCEL"), QStringLiteral("END"),     QStringLiteral("QUIT"),
    QStringLiteral("STOP ALL"), QStringLiteral("REVOKE"), QStringLiteral("OPTOUT")};
inline const QStringList kDefaultOptInWords = {QStringLiteral("START"), QStringLiteral("UNSTOP")};

enum class OptChange { None, OptOut, OptIn };

// What a received text asks for. Blanks and punctuation are dropped from both sides,
// so "Stop!", " stop all " and "STOP-ALL" all match; "please don't stop" does not.
OptChange optChangeOf(const QString& text, const QStringList& optOutWords, const QStringList& optInWords);

// The value kept in the database for a change: "opt-out", "opt-in" or empty.
QString optChangeText(OptChange change);

// The region national numbers are read in ("GB": "07700 900123" is +447700900123),
// two letters as ISO 3166 writes them. Set once at start, before any thread compares
// numbers, from the installation's [Engine] Region.
void setPhoneRegion(const QString& region);
QString phoneRegion();

// The region of the system's locale, or empty where the locale names none (the C
// locale): then only numbers written with their country code can be compared.
QString systemPhoneRegion();

// Whether `region` is two letters naming a region whose numbers can be read ("GB").
bool isKnownPhoneRegion(const QString& region);

// Sets the region from the installation's [Engine] Region as written in `file`;
// empty means the system locale's. A value that names no country is a SettingsError.
void usePhoneRegionSetting(const QString& configured, const QString& file);

// The one rule for when two written numbers reach the same phone, shared by the
// engine and the console: both are put in their E.164 form ("+447700900123") by
// libphonenumber, national numbers read in `region`. Users' numbers are stored as
// typed, so "07700 900123", "+44 7700 900123" and "447700900123" (a spreadsheet that
// dropped the "+") all give the same key, while the French "+33612345678" and the
// Dutch "0612345678" do not. What does not parse as a phone number keeps its
// written form without blanks, an international "00" as "+"; alphanumeric senders
// ("BANK") keep their letters, upper-cased.
QString numberKey(const QString& number, const QString& region);
inline QString numberKey(const QString& number) { return numberKey(number, phoneRegion()); }

// Whether two numbers reach the same phone: their keys are equal.
bool sameNumber(const QString& a, const QString& b);

// Finds which of many numbers reaches a given one (by sameNumber) with a hash
// look-up, so checking every addressed user costs nothing next to queueing them:
// a number whose last digits match no entry's is answered without being parsed.
class NumberIndex {
public:
    // `value` is the caller's (a row, a position); of equal keys the first is kept.
    void add(const QString& number, std::size_t value);
    std::optional<std::size_t> find(const QString& number) const;
    std::size_t size() const { return byKey_.size(); }

private:
    QHash<QString, std::size_t> byKey_;
    QSet<QString> tails_;   // the last seven digits of every entry's key
};

// The opt-out list held in memory: every number on it, and since when.
class OptOutList {
public:
    struct Entry {
        QString key;
        QDateTime since;
    };

    void add(const QString& number, const QDateTime& since);
    // The entry reaching `number`, or nullptr.
    const Entry* find(const QString& number) const;
    bool contains(const QString& number) const { return find(number) != nullptr; }
    std::size_t size() const { return entries_.size(); }
    const std::vector<Entry>& entries() const { return entries_; }

private:
    std::vector<Entry> entries_;
    NumberIndex index_;
};

} // namespace halvex
