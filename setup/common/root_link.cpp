#include "setup/common/root_link.h"

#include <QEventLoop>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvex::setup {

bool refuseRootRights(const char* program) {
    if (::geteuid() != 0) return false;
    std::fprintf(stderr, "%s: %s\n", program, kStartAdvice);
    return true;
}

RootLink::RootLink(FileHandle socket, QObject* parent) : QObject(parent), socket_(std::move(socket)) {
    ::fcntl(socket_.get(), F_SETFL, ::fcntl(socket_.get(), F_GETFL) | O_NONBLOCK);
    notifier_ = std::make_unique<QSocketNotifier>(socket_.get(), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &RootLink::readAvailable);
}

std::optional<int> RootLink::inheritedDescriptor() {
    const char* value = std::getenv(kChannelVariable);
    if (!value) return std::nullopt;
    char* end = nullptr;
    const long fd = std::strtol(value, &end, 10);
    if (end == value || *end != '\0' || fd < 0 || fd > 1024) return std::nullopt;
    if (::fcntl(static_cast<int>(fd), F_GETFD) < 0) return std::nullopt;
    // The window's own children get none of it.
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
}

bool RootLink::send(const QJsonObject& message) {
    if (!open_) return false;
    QByteArray frame;
    try {
        frame = frameOf(message);
    } catch (const ChannelError& e) {
        return false;
    }
    qsizetype sent = 0;
    while (sent < frame.size()) {
        const ssize_t n = ::send(socket_.get(), frame.constData() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Root reads as it works; a full socket empties soon.
            QEventLoop().processEvents(QEventLoop::ExcludeUserInputEvents, 10);
            continue;
        }
        close(QStringLiteral("the setup's root part has gone"));
        return false;
    }
    return true;
}

std::optional<QJsonObject> RootLink::waitFor(const QString& verb) {
    std::optional<QJsonObject> wanted;
    QEventLoop loop;
    const auto got = connect(this, &RootLink::received, &loop, [&](const QJsonObject& message) {
        if (!wanted && message.value(QStringLiteral("verb")).toString() == verb) {
            wanted = message;
            loop.quit();
        }
    });
    const auto gone = connect(this, &RootLink::closed, &loop, &QEventLoop::quit);
    // A message already read but not yet handed on is handed on first.
    readAvailable();
    if (!wanted && open_) loop.exec();
    disconnect(got);
    disconnect(gone);
    return wanted;
}

void RootLink::readAvailable() {
    if (!open_) return;
    for (;;) {
        char block[4096];
        const ssize_t n = ::recv(socket_.get(), block, sizeof block, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n <= 0) {
            // Whole messages that came before the end are still handed on.
            break;
        }
        try {
            reader_.append(QByteArray(block, n));
        } catch (const ChannelError& e) {
            close(e.text());
            return;
        }
    }
    for (;;) {
        std::optional<QJsonObject> message;
        try {
            message = reader_.next();
        } catch (const ChannelError& e) {
            close(e.text());
            return;
        }
        if (!message) break;
        emit received(*message);
        if (!open_) return;
    }
    char probe;
    const ssize_t left = ::recv(socket_.get(), &probe, 1, MSG_PEEK);
    if (left == 0) close(QStringLiteral("the setup's root part has ended"));
    else if (left < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        close(QStringLiteral("the setup's root part cannot be read"));
}

void RootLink::close(const QString& reason) {
    if (!open_) return;
    open_ = false;
    notifier_->setEnabled(false);
    emit closed(reason);
}

} // namespace halvex::setup
