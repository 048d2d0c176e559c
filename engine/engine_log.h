#pragma once

#include "platform/clock.h"

#include <QByteArray>
#include <QDir>
#include <QString>
#include <QStringList>

#include <functional>
#include <mutex>
#include <sys/types.h>

namespace halvex::engine {

// The engine's record of every step: shown in its window and kept in one file a
// month, <folder>/logs/<yyyymm>.log, as UTF-8 lines ended by CR LF, always appended. The console reads
// that file while the engine runs, so every line is on disk as soon as it is written.
//
// Logging never stops the engine: when the file cannot be written (no logs folder,
// which is never created here, a file that refuses writing, a full disk) the line
// still reaches the window and the engine goes on. Lines may come from more than one
// thread (the send run has its own); the window sink is then called on theirs.
class EngineLog {
public:
    // Appends a line to the window's text list; may be empty.
    using WindowSink = std::function<void(const QString&)>;

    // Takes the current month as the month already being logged, so a restart
    // within a month goes on appending to that month's file.
    EngineLog(QDir folder, const platform::Clock& clock, WindowSink window = {});
    ~EngineLog();

    EngineLog(const EngineLog&) = delete;
    EngineLog& operator=(const EngineLog&) = delete;

    // Lines are appended to the month's file, which is created if missing; if the
    // first line of a new month cannot open its file, it is not shown in the window
    // either. A carriage return or line feed inside the text is written as "\r" or
    // "\n", in the window and the file alike.
    void writeLog(const QString& text);

    // Lines logged together: the same as one writeLog each, with one write to the file.
    void writeLines(const QStringList& texts);

    // "yyyymm" of the month whose file lines go to.
    QString lastLogMonth() const;

private:
    void startMonth(QDate today);
    bool openFile();
    bool fileStillAtPath() const;
    void closeFile();
    void appendToFile(const QByteArray& bytes);
    bool enterMonth();

    mutable std::mutex mutex_;
    QDir folder_;
    const platform::Clock& clock_;
    WindowSink window_;
    QString lastLogMonth_;
    int monthKey_ = 0;       // year * 100 + month of lastLogMonth_, compared per line
    QByteArray path_;        // of lastLogMonth_'s file, in the file system's encoding
    int fd_ = -1;
    dev_t device_ = 0;       // identity of the open file, to notice it deleted or renamed
    ino_t inode_ = 0;
};

}  // namespace halvex::engine
