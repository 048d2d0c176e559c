#pragma once

#include "console/tab_kit.h"

#include <atomic>
#include <memory>

class QLabel;
class QProgressBar;
class QPushButton;
class QSpinBox;
class QThread;
class QTimer;
class QTreeView;

namespace halvex::engine {
class PeopleCache;
}

namespace halvex::console {

class UpcomingModel;

// The Upcoming tab: what the engine will queue, minute by minute, over the next days,
// worked out by the engine's own rules without touching the queue. Expanding a row
// shows each person's text with its parts and coding. The work runs on a thread of its
// own with an attachment of its own, so the window answers meanwhile; a newer request
// or Cancel stops it, and only the newest run's figures are ever shown.
class UpcomingTab final : public ConsoleTab {
public:
    explicit UpcomingTab(WindowSession& session);
    ~UpcomingTab() override;

    UpcomingModel& model() const { return *model_; }

    // Starts the dry run again from the next minute for the chosen number of days;
    // one still running is stopped and its figures are never shown.
    void reload();
    // Stops the run in progress; the list stays empty until the next one.
    void cancel();
    // A run is under way or about to start.
    bool busy() const;
    // Runs whose threads have not ended yet, stopped ones included.
    bool runsLeft() const { return !threads_.empty(); }
    // The people the runs read, kept while the database says they have not changed.
    const engine::PeopleCache& people() const { return *people_; }

    // How long a change of the days waits for the next before the run starts again.
    static constexpr int kSettleMs = 300;

    void fitWindow(int, int) override {}
    void shown() override { reload(); }

private:
    struct Job;
    void finished(const std::shared_ptr<Job>& job);
    void setBusy(bool busy);

    UpcomingModel* model_;
    QSpinBox* days_;
    QTreeView* tree_;
    QLabel* summary_;
    QProgressBar* busyMark_;
    QPushButton* cancel_;
    QTimer* settle_;
    std::shared_ptr<engine::PeopleCache> people_;
    std::shared_ptr<Job> running_;
    std::vector<QThread*> threads_;   // every run's thread, until it has ended
};

} // namespace halvex::console
