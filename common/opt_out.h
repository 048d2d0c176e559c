#pragma once

#include <QDateTime>
#include <QHash>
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

// The key an opt-out is stored under: the number as it came, without blanks, with an
// international "00" written as "+". Alphanumeric senders ("BANK") keep their letters,
// upper-cased.
QString numberKey(const QString& number);

// Whether two numbers reach the same phone. Equal keys do; so do an international
// number and a national one whose digits, without the trunk "0", end it (at least
// seven digits), since users are often typed as "07700 900123" while the network
// reports "+447700900123". Two national or two international numbers must be equal.
bool sameNumber(const QString& a, const QString& b);

// Finds which of many numbers reaches a given one (by sameNumber) with a hash
// look-up, so checking every addressed user costs nothing next to queueing them.
class NumberIndex {
public:
    // `value` is the caller's (a row, a position); of equal keys the first is kept.
    void add(const QString& number, std::size_t value);
    std::optional<std::size_t> find(const QString& number) const;
    std::size_t size() const { return byKey_.size(); }

private:
    QHash<QString, std::size_t> byKey_;
    QMultiHash<QString, std::pair<QString, std::size_t>> byTail_;   // last seven digits -> key, value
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
