#pragma once

#include "engine/engine.h"

#include <QPointer>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <memory>

class QAction;
class QLabel;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QSystemTrayIcon;

namespace halvex::engine {

// The engine's window: the live log, the start/stop button, the two one-minute timers
// and the tray icon. It starts hidden; closing it only hides it; "E&xit" ends the
// program. Everything the runs do lives in Engine.
class TEngine : public QWidget, public EngineUi {
    Q_OBJECT
public:
    TEngine(db::Connection& connection, const platform::Clock& clock, const QDir& folder, EngineSettings settings,
            QWidget* parent = nullptr);
    ~TEngine() override;

    // Adds the tray icon (where the desktop has a tray), starts both timers and
    // evaluates the current minute at once.
    void FormCreate();

    // The start/stop button: stops both timers, or starts them afresh and evaluates at once.
    void bnStartStopClick();
    void ShowEngineWindow();
    void ExitEngine();

    void showError(const QString& text) override;
    void requestExit() override;
    void showModem(const modem::ModemIdentity& identity) override;

    QTimer& ProcessSchedule() { return processSchedule_; }
    QTimer& SendMsg() { return sendMsg_; }
    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* PopupMenu1() const { return popupMenu_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    // Lines reach the text list in one piece after each run: appending a hundred
    // thousand lines one at a time would cost more than the run itself.
    void appendToMemo(const QString& line);
    void flushMemo();

    QPlainTextEdit* memo_ = nullptr;
    QPushButton* startStop_ = nullptr;
    QLabel* modem_ = nullptr;
    QMenu* popupMenu_ = nullptr;
    QSystemTrayIcon* tray_ = nullptr;
    QTimer processSchedule_;
    QTimer sendMsg_;
    QTimer memoFlush_;
    QStringList pendingLines_;
    std::unique_ptr<EngineLog> log_;
    std::unique_ptr<Engine> engine_;
};

} // namespace halvex::engine
