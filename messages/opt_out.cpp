/*
 * Decides what a reply asks for and whether two written numbers reach the same phone. Number
 * comparisons rest on numberKey, which turns a number into its E.164 form or, failing that, leaves
 * its written form; NumberIndex hashes those keys, and OptOutList keeps an entry with its date for
 * each. National numbers are read in one region, held for the whole process without a lock. It has
 * to be set before other threads compare numbers and before an index is filled, since keys already
 * stored are not worked out again.
 */
#include "messages/opt_out.h"

#include "common/settings.h"

#include <phonenumbers/phonenumberutil.h>

#include <QLocale>

#include <set>
#include <string>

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
    // A text of punctuation alone, such as "?!", has an empty form and must not match a configured
    // word that is itself empty once stripped.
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

// A number's last seven digits stay the same however its beginning is written: "07700900123" and
// "+447700900123" both give "0900123". Keys with letters or fewer than seven digits give an empty
// tail, which the index stores and looks up like any other.
QString tailOf(const QString& key) {
    const QStringView digits = isInternational(key) ? QStringView(key).mid(1) : QStringView(key);
    if (!allDigits(digits) || digits.size() < kTailDigits) return {};
    return digits.right(kTailDigits).toString();
}

} // namespace

OptChange optChangeOf(const QString& text, const QStringList& optOutWords, const QStringList& optInWords) {
    const QString form = wordForm(text);
    // A word on both lists counts as an opt-out, because that list is asked first.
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

namespace {

// The written form: letters upper-cased, digits, a leading "+"; "00" as "+".
QString writtenKey(const QString& number) {
    QString key;
    key.reserve(number.size());
    for (const QChar c : number) {
        // A "+" counts as long as only dropped characters came before it, so "(+44) 7700" becomes
        // "+447700".
        if (c.isLetterOrNumber())
            key += c.toUpper();
        else if (c == u'+' && key.isEmpty())
            key += c;
    }
    if (key.startsWith(QLatin1String("00")) && allDigits(key)) key = u'+' + key.mid(2);
    return key;
}

using i18n::phonenumbers::PhoneNumber;
using i18n::phonenumbers::PhoneNumberUtil;

std::optional<PhoneNumber> parsed(const std::string& text, const std::string& region) {
    PhoneNumber number;
    if (PhoneNumberUtil::GetInstance()->Parse(text, region, &number) != PhoneNumberUtil::NO_PARSING_ERROR)
        return std::nullopt;
    return number;
}

QString e164(const PhoneNumber& number) {
    std::string out;
    PhoneNumberUtil::GetInstance()->Format(number, PhoneNumberUtil::E164, &out);
    return QString::fromStdString(out);
}

QString& regionSetting() {
    static QString region = systemPhoneRegion();
    return region;
}

} // namespace

void setPhoneRegion(const QString& region) { regionSetting() = region.toUpper(); }

QString phoneRegion() { return regionSetting(); }

QString systemPhoneRegion() {
    const QLocale::Territory territory = QLocale::system().territory();
    if (territory == QLocale::AnyTerritory) return {};
    return QLocale::territoryToCode(territory);
}

bool isKnownPhoneRegion(const QString& region) {
    if (region.size() != 2) return false;
    std::set<std::string> regions;
    PhoneNumberUtil::GetInstance()->GetSupportedRegions(&regions);
    return regions.count(region.toUpper().toStdString()) > 0;
}

void usePhoneRegionSetting(const QString& configured, const QString& file) {
    const QString region = configured.trimmed().toUpper();
    if (region.isEmpty()) return setPhoneRegion(systemPhoneRegion());
    // Checked before anything is stored, so a refused value leaves the region in force as it was.
    if (!isKnownPhoneRegion(region))
        throw SettingsError(QStringLiteral("Region in the [Engine] section of %1 must be the two letters of a country, "
                                           "such as GB or NL; it is \"%2\".")
                                .arg(file, region));
    setPhoneRegion(region);
}

QString numberKey(const QString& number, const QString& region) {
    const QString written = writtenKey(number);
    const bool international = isInternational(written);
    if (!allDigits(international ? QStringView(written).mid(1) : QStringView(written))) return written;

    const PhoneNumberUtil& util = *PhoneNumberUtil::GetInstance();
    const std::string text = written.toStdString();
    // An international number carries its country code, so it is parsed under "ZZ",
    // libphonenumber's unknown region, and the region setting has no say in it.
    const std::optional<PhoneNumber> asWritten = parsed(text, international ? std::string("ZZ") : region.toStdString());
    // Digits that begin with a country code rather than a trunk "0" are often an
    // international number whose "+" was lost on the way (a spreadsheet, a form).
    std::optional<PhoneNumber> withPlus;
    if (!international && !written.startsWith(u'0')) withPlus = parsed('+' + text, "ZZ");
    // A number in use beats one that merely has the right length; the number as
    // written beats the guess.
    for (const auto& check : {&PhoneNumberUtil::IsValidNumber, &PhoneNumberUtil::IsPossibleNumber}) {
        // Both readings are tried for validity before either is tried for mere length, so a valid
        // number under the guessed "+" wins over an as-written one that is only possible.
        if (asWritten && (util.*check)(*asWritten)) return e164(*asWritten);
        if (withPlus && (util.*check)(*withPlus)) return e164(*withPlus);
    }
    return written;
}

bool sameNumber(const QString& a, const QString& b) {
    const QString ka = numberKey(a);
    // Two texts without a letter or digit, such as "-" and "", both have an empty key and still do
    // not count as the same number.
    return !ka.isEmpty() && ka == numberKey(b);
}

void NumberIndex::add(const QString& number, std::size_t value) {
    const QString key = numberKey(number);
    if (key.isEmpty() || byKey_.contains(key)) return;
    byKey_.insert(key, value);
    tails_.insert(tailOf(key));
}

std::optional<std::size_t> NumberIndex::find(const QString& number) const {
    // Most lists are empty or short: a number whose last digits match no entry's
    // cannot reach one, and needs no parsing.
    if (byKey_.isEmpty()) return std::nullopt;
    if (!tails_.contains(tailOf(writtenKey(number)))) return std::nullopt;
    if (const auto it = byKey_.constFind(numberKey(number)); it != byKey_.constEnd()) return *it;
    return std::nullopt;
}

void OptOutList::add(const QString& number, const QDateTime& since) {
    const QString key = numberKey(number);
    if (key.isEmpty() || find(key)) return;
    // The size before the append is the new entry's position. Entries are only ever appended, so
    // positions stay right, whereas a pointer from find holds only until the next add.
    index_.add(key, entries_.size());
    entries_.push_back({key, since});
}

const OptOutList::Entry* OptOutList::find(const QString& number) const {
    const std::optional<std::size_t> at = index_.find(number);
    return at ? &entries_[*at] : nullptr;
}

} // namespace halvex
