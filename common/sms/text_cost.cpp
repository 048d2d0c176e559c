#include "common/sms/text_cost.h"

#include "common/sms/sms_pdu.h"

namespace halvex::sms {

namespace {

// Typography that keyboards and word processors put in for plain characters.
QString replacementFor(char32_t c) {
    switch (c) {
    case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2015: case 0x2212:
        return QStringLiteral("-");   // hyphens, en and em dashes, the minus sign
    case 0x2018: case 0x2019: case 0x201A: case 0x201B: case 0x2032: case 0x00B4: case 0x0060:
        return QStringLiteral("'");
    case 0x201C: case 0x201D: case 0x201E: case 0x201F: case 0x2033: case 0x00AB: case 0x00BB:
        return QStringLiteral("\"");
    case 0x2026: return QStringLiteral("...");
    case 0x00A0: case 0x2002: case 0x2003: case 0x2007: case 0x2009: case 0x200A: case 0x202F:
        return QStringLiteral(" ");   // no-break, thin and other blanks
    case 0x2022: case 0x00B7: return QStringLiteral("*");
    case 0x00D7: return QStringLiteral("x");
    // Extension characters with a one-septet equivalent.
    case u'[': case u'{': return QStringLiteral("(");
    case u']': case u'}': return QStringLiteral(")");
    case u'~': return QStringLiteral("-");
    case u'|': case u'\\': return QStringLiteral("/");
    default: return {};
    }
}

// Characters the plain text drops: they show nothing.
bool invisible(char32_t c) { return c == 0x200B || c == 0x00AD || c == 0xFEFF || c == 0x2060; }

template <typename Take>
void eachCharacter(const QString& text, Take take) {
    for (int i = 0; i < text.size();) {
        const int length = text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate() ? 2 : 1;
        take(i, text.mid(i, length));
        i += length;
    }
}

}  // namespace

TextCost textCost(const QString& text) {
    TextCost cost;
    cost.plan = planParts(text);
    std::vector<CostlyCharacter> unicode, extension;
    eachCharacter(text, [&](int position, const QString& c) {
        const char32_t code = c.toUcs4().value(0);
        const auto septets = toGsmSeptets(c);
        const QString replacement = replacementFor(code);
        CostlyCharacter costly{position, c, invisible(code) || !replacement.isEmpty(), replacement, !septets};
        if (!septets)
            unicode.push_back(costly);
        else if (septets->size() > 1)
            extension.push_back(costly);
    });
    if (cost.plan.coding == Coding::Ucs2) {
        cost.characters = std::move(unicode);
    } else if (!extension.empty()) {
        // Two septets each: marked only when they take a part of their own.
        QString single = text;
        for (auto e = extension.rbegin(); e != extension.rend(); ++e) single.replace(e->position, e->character.size(), u'-');
        if (planParts(single).parts < cost.plan.parts) cost.characters = std::move(extension);
    }
    cost.plain = text;
    for (auto c = cost.characters.rbegin(); c != cost.characters.rend(); ++c)
        if (c->replaceable) cost.plain.replace(c->position, c->character.size(), c->replacement);
    cost.plainPlan = planParts(cost.plain);
    return cost;
}

}  // namespace halvex::sms
