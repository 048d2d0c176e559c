#include "console/background_read.h"

#include <QThread>

namespace halvex::console {

struct BackgroundRead::Worker {
    explicit Worker(db::ConnectionParams p) : params(std::move(p)) {}

    const db::ConnectionParams params;
    std::unique_ptr<db::Connection> connection;   // the reading thread's alone
    std::atomic<std::uint64_t> newest{0};
    bool closed = false;                          // the window's thread alone
};

BackgroundRead::BackgroundRead(db::ConnectionParams params, QObject* receiver)
    : receiver_(receiver), thread_(new QThread), worker_(std::make_shared<Worker>(std::move(params))) {
    thread_->setObjectName(QStringLiteral("background read"));
    context_ = new QObject;
    context_->moveToThread(thread_);
    thread_->start();
}

BackgroundRead::~BackgroundRead() {
    worker_->closed = true;
    worker_->newest = 0;   // reads not started yet are skipped
    thread_->quit();
    // A read under way ends with its statement; its attachment must be gone before the
    // program's database client is.
    thread_->wait();
    delete context_;
    delete thread_;
    worker_->connection.reset();
}

void BackgroundRead::request(Work work) {
    const std::uint64_t id = ++requested_;
    worker_->newest = id;
    QMetaObject::invokeMethod(
        context_,
        [worker = worker_, work = std::move(work), id, receiver = receiver_, handed = &handed_] {
            // A later request is queued behind this one: its read alone is worth doing.
            if (worker->newest != id) return;
            Delivery delivery;
            try {
                if (!worker->connection) worker->connection = std::make_unique<db::Connection>(worker->params);
                delivery = work(*worker->connection);
            } catch (const std::exception&) {
                // Nothing to show; the window's own attachment reports the server's
                // trouble at its next operation.
                worker->connection.reset();
            }
            if (!receiver) return;
            QMetaObject::invokeMethod(
                receiver.data(),
                [worker, id, delivery = std::move(delivery), handed] {
                    if (worker->closed || worker->newest != id) return;
                    *handed = id;
                    if (delivery) delivery();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

} // namespace halvex::console
