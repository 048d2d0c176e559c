/*
 * Shows message boxes through Qt and returns the button pressed, or records each request and
 * answers it from a queue.
 */
#include "gui/message_boxes.h"

#include <QApplication>

namespace halvex::gui {

void MessageBoxes::plain(QWidget* parent, const QString& text) {
    show(parent, {QApplication::applicationName(), text, QMessageBox::NoIcon, QMessageBox::Ok});
}

QMessageBox::StandardButton SystemMessageBoxes::show(QWidget* parent, const MessageBoxRequest& request) {
    QMessageBox box(request.icon, request.title, request.text, request.buttons, parent);
    // Without this call Qt chooses the default button itself.
    if (request.defaultButton != QMessageBox::NoButton) box.setDefaultButton(request.defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

QMessageBox::StandardButton ScriptedMessageBoxes::show(QWidget*, const MessageBoxRequest& request) {
    shown_.push_back(request);
    // A scripted answer is returned as it is, even if the box does not offer that button.
    if (!answers_.empty()) {
        const auto answer = answers_.front();
        answers_.pop_front();
        return answer;
    }
    // The lowest standard button value of the box: Ok before Cancel, Yes before No.
    for (unsigned bit = 1; bit != 0; bit <<= 1)
        if (request.buttons.testFlag(static_cast<QMessageBox::StandardButton>(bit)))
            return static_cast<QMessageBox::StandardButton>(bit);
    // Reached only when the request names no button at all.
    return QMessageBox::NoButton;
}

// The texts of the boxes since the last clear(), oldest first.
QStringList ScriptedMessageBoxes::texts() const {
    QStringList result;
    for (const auto& r : shown_) result << r.text;
    return result;
}

} // namespace halvex::gui
