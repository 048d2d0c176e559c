#pragma once

#include "gui/message_boxes.h"
#include "setup/uninstaller/removal.h"

#include <QWidget>

#include <array>
#include <functional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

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

// The removal window: asks for confirmation when first shown, then runs the
// removal with a tick per finished row and shows how it ended. `endProgram` is
// called once whenever the program is to end.
class TRemovalWindow : public QWidget {
public:
    TRemovalWindow(Removal& removal, gui::MessageBoxes& boxes, std::function<void()> endProgram,
                   QWidget* parent = nullptr);

    void FormShow();
    void startButClick();
    void finishedButClick();
    void detailButClick();
    void detailsOkClick();
    void bringToFront();

    bool ended() const { return ended_; }
    TDetailsWindow& details() const { return *details_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void end();

    Removal& removal_;
    gui::MessageBoxes& boxes_;
    std::function<void()> endProgram_;
    std::array<QLabel*, kRowCount> ticks_{};
    QLabel* completedWithErrors_ = nullptr;
    QLabel* completed_ = nullptr;
    QPushButton* startBut_ = nullptr;
    QPushButton* detailBut_ = nullptr;
    QPushButton* finishedBut_ = nullptr;
    TDetailsWindow* details_ = nullptr;
    bool asked_ = false;
    bool working_ = false;
    bool ended_ = false;
};

} // namespace halvex::uninstaller
