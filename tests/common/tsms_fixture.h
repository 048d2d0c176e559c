// What the driver tests share: settings with short time-outs for the simulated modem.
#pragma once

#include "common/modem/tsms.h"
#include "tests/support/simulated_modem.h"

#include <chrono>

namespace halvex::modem {

// Short time-outs keep the failing cases quick; the simulated modem answers at once.
inline ModemSettings quickSettings(const QString& devicePath)
{
    using namespace std::chrono_literals;
    ModemSettings settings;
    settings.portMap.insert(QStringLiteral("COM3"), devicePath);
    settings.commandTimeout = 300ms;
    settings.promptTimeout = 300ms;
    settings.resultTimeout = 500ms;
    settings.registrationWait = 300ms;
    return settings;
}

inline ModemSettings quickSettings(const testing::SimulatedModem& modem)
{
    return quickSettings(modem.slavePath());
}

} // namespace halvex::modem
