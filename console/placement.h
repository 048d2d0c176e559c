#pragma once

#include "platform/registry.h"

#include <QRect>
#include <QString>

class QWidget;

namespace halvex::console {

// Where the console's windows remember their place and size: the running user's own
// settings store, under the same key the machine-wide one would use.
QString userRegistryPath();  // $XDG_CONFIG_HOME/halvex/registry.json (~/.config/...)
inline constexpr const char* kPlacementKey = "\\SOFTWARE\\Halvex\\Scheduler";

// A window's remembered place (of its frame) and size (inside the frame). Each value stands alone: a missing one, or one
// stored as text, keeps the designed value. A window of fixed size keeps its size
// and takes only the place. Failures of the store are silent: placement is a comfort,
// never a reason to stop.
class Placement {
public:
    explicit Placement(platform::Registry store) : store_(std::move(store)) {}

    // Reads left, width, top, height in that order and applies them to the window;
    // call it before the window is first shown.
    void load(QWidget& window, const QString& name) const;
    // Writes top, height, left, width from the window's current place and size.
    void save(const QWidget& window, const QString& name) const;

private:
    platform::Registry store_;
};

}  // namespace halvex::console
