/*
 * Compares texts and phone numbers by reduced forms, so that spelling differences do not matter. A
 * text becomes upper-case letters and digits and is matched whole against two word lists. A number
 * goes through `numberKey`, and `sameNumber` decides whether two keys match. `NumberIndex` uses
 * hashes to narrow the candidates for that test, and `OptOutList` stores in its index the position
 * of each entry in its vector, so the two must grow together.
 */
#include "common/opt_out.h"

namespace halvex {

namespace {

constexpr int kTailDigits = 7;

QString wordForm(const QString& text) {
    QString form;
    form.reserve(text.size());
    for (const QChar c : text)
        if (c.isLetterOrNumber()) form += c.toUpper();
    return form;
}

bool isOneOf(const QString& form, const QStringList& words) {
    // Text made of blanks or punctuation alone, such as "!!!", has an empty form; without this
    // test it would match a listed word that is also blank.
    if (form.isEmpty()) return false;
    for (const QString& word : words)
        if (wordForm(word) == form) return true;
    return false;
}

bool isInternational(const QString& key) { return key.startsWith(u'+'); }

bool allDigits(QStringView s) {
    if (s.isEmpty()) return false;
    for (const QChar c : s)
        if (c < u'0' || c > u'9') return false;
    return true;
}

// Two numbers that `sameNumber` accepts despite different keys share this tail: both "07700900123"
// and "+447700900123" give "0900123". Keys with letters or fewer than seven digits give an empty
// tail and can be found by equal key alone.
QString tailOf(const QString& key) {
    const QStringView digits = isInternational(key) ? QStringView(key).mid(1) : QStringView(key);
    if (!allDigits(digits) || digits.size() < kTailDigits) return {};
    return digits.right(kTailDigits).toString();
}

} // namespace

OptChange optChangeOf(const QString& text, const QStringList& optOutWords, const QStringList& optInWords) {
    const QString form = wordForm(text);
    // Opt-out is tested first, so a word present in both lists stops messages.
    if (isOneOf(form, optOutWords)) return OptChange::OptOut;
    if (isOneOf(form, optInWords)) return OptChange::OptIn;
    return OptChange::None;
}

QString optChangeText(OptChange change) {
    switch (change) {
    case OptChange::OptOut: return QStringLiteral("opt-out");
    case OptChange::OptIn: return QStringLiteral("opt-in");
    case OptChange::None: break;
    }
    return {};
}

QString numberKey(const QString& number) {
    QString key;
    key.reserve(number.size());
    for (const QChar c : number) {
        if (c.isLetterOrNumber())
            key += c.toUpper();
        else if (c == u'+' && key.isEmpty())
            key += c;
    }
    // Runs after separators are dropped, so "00 44 7700" also becomes "+447700".
    if (key.startsWith(QLatin1String("00")) && allDigits(key)) key = u'+' + key.mid(2);
    return key;
}

bool sameNumber(const QString& a, const QString& b) {
    const QString ka = numberKey(a);
    const QString kb = numberKey(b);
    if (ka.isEmpty() || kb.isEmpty()) return false;
    if (ka == kb) return true;
    if (isInternational(ka) == isInternational(kb)) return false;
    const QString& international = isInternational(ka) ? ka : kb;
    QString national = isInternational(ka) ? kb : ka;
    while (national.startsWith(u'0')) national.remove(0, 1);
    if (!allDigits(national) || !allDigits(QStringView(international).mid(1))) return false;
    // The extra 1 stands for the "+", so at least one digit must remain in front of the national
    // part.
    return national.size() >= kTailDigits && international.size() > national.size() + 1 &&
           international.endsWith(national);
}

void NumberIndex::add(const QString& number, std::size_t value) {
    const QString key = numberKey(number);
    if (key.isEmpty() || byKey_.contains(key)) return;
    byKey_.insert(key, value);
    const QString tail = tailOf(key);
    if (!tail.isEmpty()) byTail_.insert(tail, {key, value});
}

std::optional<std::size_t> NumberIndex::find(const QString& number) const {
    // Most lists are empty: then no number need be put in its key form at all.
    if (byKey_.isEmpty()) return std::nullopt;
    const QString key = numberKey(number);
    if (const auto it = byKey_.constFind(key); it != byKey_.constEnd()) return *it;
    const QString tail = tailOf(key);
    if (tail.isEmpty()) return std::nullopt;
    // A shared tail is just a hint, since different numbers can end alike; `sameNumber` has the
    // last word.
    for (auto it = byTail_.constFind(tail); it != byTail_.constEnd() && it.key() == tail; ++it)
        if (sameNumber(it->first, key)) return it->second;
    return std::nullopt;
}

void OptOutList::add(const QString& number, const QDateTime& since) {
    const QString key = numberKey(number);
    // Also skips a number that reaches an existing entry in its other form, so the earlier entry
    // and its date stay.
    if (key.isEmpty() || find(key)) return;
    index_.add(key, entries_.size());
    entries_.push_back({key, since});
}

// The pointer leads into the vector, so a later `add` may invalidate it.
const OptOutList::Entry* OptOutList::find(const QString& number) const {
    const std::optional<std::size_t> at = index_.find(number);
    return at ? &entries_[*at] : nullptr;
}

} // namespace halvex
