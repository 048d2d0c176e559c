// Every test program reads national numbers as British, whatever the machine's
// locale, so that "07700 900123" in a test means the same phone on every machine.
#include "messages/opt_out.h"

namespace {
const bool kRegionSet = [] {
    halvex::setPhoneRegion(QStringLiteral("GB"));
    return true;
}();
} // namespace
