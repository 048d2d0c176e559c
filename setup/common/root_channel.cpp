#include "setup/common/root_channel.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvex::setup {

QByteArray frameOf(const QJsonObject& message) {
    const QByteArray body = QJsonDocument(message).toJson(QJsonDocument::Compact);
    if (body.size() > kMaxFrame) throw ChannelError(QStringLiteral("a message of %1 bytes is too long").arg(body.size()));
    const auto size = static_cast<quint32>(body.size());
    QByteArray frame;
    frame.reserve(4 + body.size());
    for (int shift = 24; shift >= 0; shift -= 8) frame.append(static_cast<char>((size >> shift) & 0xff));
    frame.append(body);
    return frame;
}

namespace {

quint32 announcedSize(const QByteArray& buffer) {
    quint32 size = 0;
    for (int i = 0; i < 4; ++i) size = (size << 8) | static_cast<unsigned char>(buffer[i]);
    return size;
}

} // namespace

void FrameReader::append(const QByteArray& bytes) {
    buffer_.append(bytes);
    if (buffer_.size() >= 4 && announcedSize(buffer_) > static_cast<quint32>(kMaxFrame))
        throw ChannelError(QStringLiteral("a message announced as %1 bytes is too long").arg(announcedSize(buffer_)));
}

std::optional<QJsonObject> FrameReader::next() {
    if (buffer_.size() < 4) return std::nullopt;
    const quint32 size = announcedSize(buffer_);
    if (size > static_cast<quint32>(kMaxFrame))
        throw ChannelError(QStringLiteral("a message announced as %1 bytes is too long").arg(size));
    if (static_cast<quint32>(buffer_.size()) < 4 + size) return std::nullopt;
    const QByteArray body = buffer_.mid(4, size);
    buffer_.remove(0, 4 + size);
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        throw ChannelError(QStringLiteral("a message that is not a JSON object"));
    return document.object();
}

void Channel::send(const QJsonObject& message) {
    const QByteArray frame = frameOf(message);
    qsizetype sent = 0;
    while (sent < frame.size()) {
        // MSG_NOSIGNAL: a window that went away is an error to report, not a signal that ends root's part.
        const ssize_t n = ::send(socket_.get(), frame.constData() + sent, frame.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw ChannelError(QStringLiteral("the other side has gone"));
        sent += n;
    }
}

std::optional<QJsonObject> Channel::receive() {
    bool timedOut = false;
    return receive(-1, timedOut);
}

std::optional<QJsonObject> Channel::receive(int milliseconds, bool& timedOut) {
    timedOut = false;
    for (;;) {
        if (auto message = reader_.next()) return message;
        pollfd wait{socket_.get(), POLLIN, 0};
        const int ready = ::poll(&wait, 1, milliseconds);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            timedOut = true;
            return std::nullopt;
        }
        char block[4096];
        const ssize_t n = ::recv(socket_.get(), block, sizeof block, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw ChannelError(QStringLiteral("the other side cannot be read"));
        if (n == 0) {
            if (reader_.midFrame()) throw ChannelError(QStringLiteral("the other side went away mid-message"));
            return std::nullopt;
        }
        reader_.append(QByteArray(block, n));
    }
}

std::pair<FileHandle, FileHandle> socketPair() {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        throw ChannelError(QStringLiteral("no socket pair could be made"));
    return {FileHandle(ends[0]), FileHandle(ends[1])};
}

std::optional<QString> textValue(const QJsonObject& message, const QString& key) {
    const QJsonValue value = message.value(key);
    if (!value.isString()) return std::nullopt;
    return value.toString();
}

} // namespace halvex::setup
