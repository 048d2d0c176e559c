#pragma once

#include "console/tab_kit.h"

class QComboBox;
class QListView;

namespace halvex::console {

class LogLinesModel;

// The Logs tab: the engine's monthly log files, newest first, and the chosen one's lines.
class LogTab final : public ConsoleTab {
public:
    explicit LogTab(WindowSession& session);

    void fillLogList();
    void showLog(int entry);

    void fitWindow(int windowWidth, int windowHeight) override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    LogLinesModel* logLines_;
    QComboBox* fileList_;
    QListView* logContent_;
};

} // namespace halvex::console
