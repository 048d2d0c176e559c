#include "console/layout_rules.h"

namespace halvex::console {

ScheduleWidths scheduleColumnWidths(int g) {
    // C++ division truncates toward zero, as the rule asks for G from 605 to 614.
    const int r = g <= 604 ? 0 : (g - 615) / 4;
    return {r + 64, r + 64, 75, 64, 75, 35, r + 150, r + 64};
}

int groupNameWidth(int g) { return g - 120; }
int eventNameWidth(int g) { return g - 133; }

UserWidths userColumnWidths(int g, int n) {
    const int t = g - 80 * n - 665;
    int v = 0;
    int u = 80;
    if (t > 0) {
        v = t * 10 / 100;
        if (n >= 1) u = (t * 19 / 100) / n + 80;
    }
    return {v + 90, v + 90, v + 80, v + 60, v + 70, v + 80, u};
}

ButtonLefts buttonLefts(int g) { return {g - 360, g - 264, g - 168, g - 72}; }

} // namespace halvex::console
