#pragma once

// The window's end of the channel to root's part: messages come in through the event
// loop, so the window stays responsive while root works.
#include "setup/common/root_channel.h"

#include <QJsonObject>
#include <QObject>
#include <QSocketNotifier>

#include <memory>
#include <optional>

namespace halvex::setup {

// What a set-up window says when it was not started by root's part.
inline constexpr const char* kStartAdvice = "Start the setup through sudo or pkexec.";

// First thing in a window program's main, before Qt starts: true, after saying so on
// standard error as "`program`: kStartAdvice", when it runs with root's rights. Root's
// part starts its window as the desktop user; a window with root's rights was started
// some other way, and no window runs as root.
bool refuseRootRights(const char* program);

class RootLink : public QObject {
    Q_OBJECT
public:
    explicit RootLink(FileHandle socket, QObject* parent = nullptr);

    // The descriptor named by kChannelVariable, when this process was started as a
    // window of root's part; nullopt otherwise.
    static std::optional<int> inheritedDescriptor();

    // False when root's part has gone (closed() has been or will be emitted).
    bool send(const QJsonObject& message);

    // Waits, answering the window's events meanwhile, for the next message whose verb
    // is `verb` (others are emitted as received() on the way); nullopt when root's
    // part went away first.
    std::optional<QJsonObject> waitFor(const QString& verb);

    bool open() const { return open_; }

signals:
    void received(const QJsonObject& message);
    // Root's part went away, or sent what breaks the rules; nothing more comes.
    void closed(const QString& reason);

private:
    void readAvailable();
    void close(const QString& reason);

    FileHandle socket_;
    FrameReader reader_;
    std::unique_ptr<QSocketNotifier> notifier_;
    bool open_ = true;
};

} // namespace halvex::setup
