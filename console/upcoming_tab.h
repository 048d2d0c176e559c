#pragma once

#include "console/tab_kit.h"

class QLabel;
class QSpinBox;
class QTreeView;

namespace halvex::console {

class UpcomingModel;

// The Upcoming tab: what the engine will queue, minute by minute, over the next days,
// worked out by the engine's own rules without touching the queue. Expanding a row
// shows each person's text with its parts and coding.
class UpcomingTab final : public ConsoleTab {
public:
    explicit UpcomingTab(WindowSession& session);

    UpcomingModel& model() const { return *model_; }

    // Runs the dry run again from the next minute for the chosen number of days.
    void reload();

    void fitWindow(int, int) override {}
    void shown() override { reload(); }

private:
    UpcomingModel* model_;
    QSpinBox* days_;
    QTreeView* tree_;
    QLabel* summary_;
};

} // namespace halvex::console
