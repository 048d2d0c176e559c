#pragma once

#include <QByteArray>
#include <QtGlobal>

#include <ctime>

namespace halvex::testing {

// Local time in another zone (a TZ name such as "Europe/London") while the object
// lives; the zone before is put back.
class LocalZone {
public:
    explicit LocalZone(const char* zone) : had_(qEnvironmentVariableIsSet("TZ")), before_(qgetenv("TZ")) {
        qputenv("TZ", zone);
        ::tzset();
    }
    ~LocalZone() {
        if (had_)
            qputenv("TZ", before_);
        else
            qunsetenv("TZ");
        ::tzset();
    }
    LocalZone(const LocalZone&) = delete;
    LocalZone& operator=(const LocalZone&) = delete;

private:
    bool had_;
    QByteArray before_;
};

} // namespace halvex::testing
