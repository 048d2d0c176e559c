#pragma once

#include "console/tab_kit.h"

namespace halvex::console {

class EventModel;
class UserModel;

// The Event tab: the events with their editor and deletion; each event's column in
// the user grid comes and goes with it.
class EventTab final : public ConsoleTab {
public:
    EventTab(WindowSession& session, UserModel& users);

    EventModel& model() const { return *events_; }

    void addEvent();
    void editEvent();
    void deleteEvents();

    void fitWindow(int windowWidth, int windowHeight) override;

protected:
    void placeButtons() override;

private:
    void addEventAndRead();
    void applyColumns();
    void updateButtons();

    UserModel& users_;
    EventModel* events_;
    QMenu* popup_;
    QAction *popAdd_, *popEdit_, *popDelete_;
    QTableView* grid_;
    QPushButton *bnAdd_, *bnEdit_, *bnDelete_;
};

} // namespace halvex::console
