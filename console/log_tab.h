#pragma once

#include "console/tab_kit.h"

class QComboBox;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QListView;

namespace halvex::console {

class LogLinesModel;

// The Logs tab: the engine's monthly log files, newest first, and the chosen one's lines.
// Opening the tab shows the newest file at its end; lines the engine adds appear while
// the file is shown; the find box highlights the lines holding its text and steps
// through them.
class LogTab final : public ConsoleTab {
public:
    explicit LogTab(WindowSession& session);

    void fillLogList();
    void showLog(int entry);
    // The next (or previous) line holding the find box's text; false when none does.
    bool findNext(bool forward = true);
    // Reads what was added to the file shown.
    void takeNewLines();

    void fitWindow(int windowWidth, int windowHeight) override;
    void shown() override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void setLineSize();
    bool atEnd() const;

    LogLinesModel* logLines_;
    QComboBox* fileList_;
    QListView* logContent_;
    QLineEdit* find_;
    QLabel* findStatus_;
    QFileSystemWatcher* watcher_;
    QString shownPath_;
};

} // namespace halvex::console
