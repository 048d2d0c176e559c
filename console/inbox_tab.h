#pragma once

#include "console/background_read.h"
#include "console/tab_kit.h"

#include <functional>
#include <memory>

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
    // Shows the whole message and marks it read.
    void showMessage(int row);
    // Opens the reply dialog for the message on `row`; an opted-out number is refused.
    void reply(int row);
    // Counts the unread messages afresh, beside the window (the count walks the whole
    // inbox), and tells `onUnread` when it comes.
    void countUnread();
    bool countingUnread() const { return unread_->busy(); }
    std::function<void(int)> onUnread = [](int) {};

    void fitWindow(int, int) override {}
    void shown() override { reload(); }

private:
    void updateButtons();

    InboxModel* inbox_;
    QLineEdit* search_;
    QTableView* grid_;
    void markRead(const std::vector<Id>& ids);

    QPushButton* bnMarkRead_;
    QPushButton* bnReply_;
    std::unique_ptr<BackgroundRead> unread_;
};

} // namespace halvex::console
