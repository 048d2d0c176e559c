#pragma once

#include "console/tab_kit.h"

namespace halvex::console {

class ScheduleModel;

// The Schedule tab: the schedules with the way to their editor and their deletion.
class ScheduleTab final : public ConsoleTab {
public:
    explicit ScheduleTab(WindowSession& session);

    ScheduleModel& model() const { return *schedules_; }

    // Reads the list again a page at a time, keeping as many rows as were shown.
    void reload();
    void addSchedule();
    void editSchedule();
    void deleteSchedules();

    void fitWindow(int windowWidth, int windowHeight) override;

protected:
    void placeButtons() override;

private:
    void applyColumns();
    void updateButtons();

    ScheduleModel* schedules_;
    QMenu* popup_;
    QAction *popEdit_, *popDelete_;
    QTableView* grid_;
    QPushButton *bnAdd_, *bnEdit_, *bnDelete_;
};

} // namespace halvex::console
