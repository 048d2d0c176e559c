#pragma once

namespace halvex::console {

// The main window's column widths as functions of the grids' width G (the same for
// every grid) and, for users, the number of event columns.

struct ScheduleWidths {
    int name, event, startDate, frequency, endDate, time, message, target;
};
ScheduleWidths scheduleColumnWidths(int gridWidth);

int groupNameWidth(int gridWidth);
int eventNameWidth(int gridWidth);

struct UserWidths {
    int firstName, lastName, company, number, group, remarks;   // remarks: each of the three
    int event;                                                    // each event column
};
UserWidths userColumnWidths(int gridWidth, int eventColumns);

// Where the Add, Edit and Delete buttons (and the Groups tab's Member) go: their left
// edges for a grid of width G.
struct ButtonLefts {
    int member, add, edit, remove;
};
ButtonLefts buttonLefts(int gridWidth);

} // namespace halvex::console
