#pragma once

#include "console/tab_kit.h"

class QLineEdit;

namespace halvex::console {

class InboxModel;

// The Inbox tab: messages received, newest first, with the sender's user, whether
// the text changed the opt-out list, the search and "mark as read".
class InboxTab final : public ConsoleTab {
public:
    explicit InboxTab(WindowSession& session);

    InboxModel& model() const { return *inbox_; }

    void reload();
    void markRead();
    void showMessage(int row);

    void fitWindow(int, int) override {}
    void shown() override { reload(); }

private:
    void updateButtons();

    InboxModel* inbox_;
    QLineEdit* search_;
    QTableView* grid_;
    QPushButton* bnMarkRead_;
};

} // namespace halvex::console
