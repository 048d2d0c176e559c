#pragma once

// What root's part of a set-up program and its window say to each other over the
// socket pair that joins them. The window runs as the desktop user, so root reads
// every message as if a stranger wrote it: a frame is a four-byte length (network
// order) and a JSON object, never longer than kMaxFrame, and anything else ends the
// conversation.
#include "setup/common/root_folder.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <optional>
#include <stdexcept>

namespace halvex::setup {

inline constexpr qsizetype kMaxFrame = 64 * 1024;

// The name of the variable that tells a window which descriptor joins it to root's part.
inline constexpr const char* kChannelVariable = "HALVEX_ROOT_CHANNEL";

// A frame that breaks the rules, or a peer that went away mid-frame.
class ChannelError : public std::runtime_error {
public:
    explicit ChannelError(const QString& text) : std::runtime_error(text.toStdString()), text_(text) {}
    const QString& text() const { return text_; }

private:
    QString text_;
};

// `message` as the bytes of one frame. Throws ChannelError when it would be longer
// than kMaxFrame.
QByteArray frameOf(const QJsonObject& message);

// Bytes as they arrive, in any pieces, to messages.
class FrameReader {
public:
    // Throws ChannelError as soon as a frame announces more than kMaxFrame, before its
    // body is kept.
    void append(const QByteArray& bytes);
    // The next whole message, or nullopt until more bytes come. Throws ChannelError on
    // a body that is not a JSON object.
    std::optional<QJsonObject> next();
    bool midFrame() const { return !buffer_.isEmpty(); }

private:
    QByteArray buffer_;
};

// One end of the socket pair, used with blocking reads (root's side, and tests).
class Channel {
public:
    explicit Channel(FileHandle socket) : socket_(std::move(socket)) {}

    // Throws ChannelError when the peer is gone.
    void send(const QJsonObject& message);
    // Waits for the next message; nullopt when the peer closed its end between frames.
    // Throws ChannelError on a broken frame or a peer that closed mid-frame.
    std::optional<QJsonObject> receive();
    // As receive(), but gives up after `milliseconds` with nullopt and `timedOut` set.
    std::optional<QJsonObject> receive(int milliseconds, bool& timedOut);

    int descriptor() const { return socket_.get(); }

private:
    FileHandle socket_;
    FrameReader reader_;
};

// A connected pair of stream sockets, both ends closed on exec.
std::pair<FileHandle, FileHandle> socketPair();

// A message's text value `key`, or nullopt when it is missing or not text.
std::optional<QString> textValue(const QJsonObject& message, const QString& key);

} // namespace halvex::setup
