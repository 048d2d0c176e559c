#pragma once

#include "common/db/database.h"

#include <QObject>
#include <QPointer>

#include <atomic>
#include <functional>
#include <memory>

class QThread;

namespace halvex::console {

// Reads whose cost grows with the data (a count scans every row: Firebird keeps no
// row counts) on a thread of their own with an attachment of their own, so the window
// shows its lists at once and takes the result when it comes.
//
// A read returns what is to be done with its result; that runs on the receiver's
// thread, and only for the newest request: one overtaken by a later request is
// skipped if it has not started, and its result is dropped if it has. A read that
// fails hands nothing over; the attachment is made afresh for the next one.
class BackgroundRead {
public:
    using Delivery = std::function<void()>;
    using Work = std::function<Delivery(db::Connection&)>;

    BackgroundRead(db::ConnectionParams params, QObject* receiver);
    // Waits for the read under way, if any; nothing more is handed over.
    ~BackgroundRead();
    BackgroundRead(const BackgroundRead&) = delete;
    BackgroundRead& operator=(const BackgroundRead&) = delete;

    void request(Work work);
    // A request whose result has not been handed over yet (nor failed).
    bool busy() const { return handed_ != requested_; }

private:
    struct Worker;

    QPointer<QObject> receiver_;
    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;   // lives on thread_: what is posted to it runs there
    std::shared_ptr<Worker> worker_;
    std::uint64_t requested_ = 0;   // the window's thread alone touches these two
    std::uint64_t handed_ = 0;
};

} // namespace halvex::console
