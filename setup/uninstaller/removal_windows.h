#pragma once

#include "gui/message_boxes.h"
#include "setup/common/root_folder.h"
#include "setup/uninstaller/removal.h"

#include <QJsonObject>
#include <QWidget>

#include <array>
#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace halvex::setup {
class RootLink;
}

namespace halvex::uninstaller {

// The blue screen behind the wizard. Whenever it becomes active it brings the
// removal window forward again, so that window cannot be lost behind it.
class TBackdrop : public QWidget {
public:
    explicit TBackdrop(QWidget* parent = nullptr);

    void keepInFront(std::function<void()> bringForward) { bringForward_ = std::move(bringForward); }

protected:
    bool event(QEvent* event) override;

private:
    std::function<void()> bringForward_;
};

// Lists what remains after the removal. Its OK and its close box only hide it.
class TDetailsWindow : public QWidget {
public:
    explicit TDetailsWindow(QWidget* parent = nullptr);

    void setLines(const QStringList& lines);
    QPushButton* okButton() const { return ok_; }

private:
    QPlainTextEdit* text_ = nullptr;
    QPushButton* ok_ = nullptr;
};

// The removal window, run as the desktop user: asks for confirmation when first
// shown, then has root's part (at the other end of `channel`) run the removal, with a
// tick per finished row, and shows how it ended. The window names nothing for root to
// act on: it only says hello and, once, remove. `endProgram` is called once whenever
// the program is to end; the window then hangs up, which tells root's part to stop
// waiting for its commands.
class TRemovalWindow : public QWidget {
public:
    TRemovalWindow(setup::FileHandle channel, gui::MessageBoxes& boxes, std::function<void()> endProgram,
                   QWidget* parent = nullptr);

    void FormShow();
    void startButClick();
    void finishedButClick();
    void detailButClick();
    void detailsOkClick();
    void bringToFront();

    bool ended() const { return ended_; }
    // A request is out and its answer has not come yet.
    bool awaitingRoot() const { return awaiting_ != Awaiting::Nothing; }
    TDetailsWindow& details() const { return *details_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    enum class Awaiting { Nothing, Welcome, Finished };

    void received(const QJsonObject& message);
    void welcomed(const QJsonObject& message);
    void finished(const QJsonObject& message);
    void rootGone(const QString& reason);
    void end();

    setup::RootLink* link_ = nullptr;
    int channel_ = -1; // the link's descriptor, for hanging up
    gui::MessageBoxes& boxes_;
    std::function<void()> endProgram_;
    std::array<QLabel*, kRowCount> ticks_{};
    QLabel* completedWithErrors_ = nullptr;
    QLabel* completed_ = nullptr;
    QPushButton* startBut_ = nullptr;
    QPushButton* detailBut_ = nullptr;
    QPushButton* finishedBut_ = nullptr;
    TDetailsWindow* details_ = nullptr;
    Awaiting awaiting_ = Awaiting::Nothing;
    bool asked_ = false;
    bool reported_ = false; // the outcome of a removal that ran is on show
    bool ended_ = false;
};

} // namespace halvex::uninstaller
