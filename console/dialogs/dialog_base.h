#pragma once

#include <QDialog>
#include <QMessageBox>
#include <QPoint>
#include <QSize>
#include <QString>

#include <functional>

class QHBoxLayout;

namespace halvex::db { class Connection; class DbError; }
namespace halvex::gui { class MessageBoxes; }
namespace halvex::platform { class Clock; }

namespace halvex::console {
class Placement;
}

namespace halvex::console::dialogs {

// What every dialog works with: the shared connection, the boxes it asks through,
// where it remembers its place, and the clock for "today".
struct DialogContext {
    db::Connection& db;
    gui::MessageBoxes& boxes;
    const Placement& placement;
    platform::Clock& clock;
};

// Ok (the default button, named `okName`) and Cancel, right-aligned at a dialog's
// foot. Ok runs `onOk`; Cancel rejects the dialog.
QHBoxLayout* okCancelRow(QDialog& dialog, const std::function<void()>& onOk,
                         const QString& okName = QStringLiteral("bnOk"));

// A console dialog: created once, shown modally and hidden again. It closes with
// Yes after a save, No without saving, Cancel from Cancel, Escape or the close box,
// and remembers its place under its placement name each time it closes.
class ConsoleDialog : public QDialog {
public:
    ConsoleDialog(const DialogContext& context, const QString& placementName, QPoint place, QSize size,
                  bool fixedSize, QWidget* parent);

    void done(int result) override;
    void reject() override { done(QMessageBox::Cancel); }

protected:
    // Asks "Do you want to save the changes?": true for Yes; No closes the dialog,
    // Cancel leaves it open.
    bool askToSave();
    // A save that did not happen: the reason in a box, the focus on the control to
    // correct (by objectName; none when empty).
    void refuse(const QString& message, const QString& focusName = {});
    void failure(const QString& serverText);
    // Runs a save's writes: a refusal names what to correct and a server failure shows
    // its text, the dialog staying open with every entry kept; a save that went
    // through closes the dialog with Yes.
    void commitSave(const std::function<void()>& write);
    // A save the server refused: its text; a lost connection is made again for the
    // next try, so the operator can press Ok once the server is back.
    void failure(const db::DbError& error);
    // Loads the record when the dialog is shown; a failure is shown and closes it.
    void showEvent(QShowEvent* event) override;
    virtual void load() = 0;
    // Back to the resting state after every close.
    virtual void closed() {}

    DialogContext context_;

private:
    QString placementName_;
};

}  // namespace halvex::console::dialogs
