#pragma once

#include <QMessageBox>
#include <QString>

#include <deque>
#include <vector>

namespace halvex::gui {

// One message box as a program asks for it.
struct MessageBoxRequest {
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons = QMessageBox::Ok;
    // What Enter answers; none: the style's choice.
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton;
};

// Every message box of the programs goes through here, so that tests can answer
// boxes in advance instead of blocking on a modal window.
class MessageBoxes {
public:
    virtual ~MessageBoxes() = default;
    virtual QMessageBox::StandardButton show(QWidget* parent, const MessageBoxRequest& request) = 0;

    // A box with just the text and OK, titled with the program's name.
    void plain(QWidget* parent, const QString& text);
};

// The real, modal boxes.
class SystemMessageBoxes final : public MessageBoxes {
public:
    QMessageBox::StandardButton show(QWidget* parent, const MessageBoxRequest& request) override;
};

// For tests: records each box and answers with the next scripted answer, or with the
// box's first button when nothing is scripted.
class ScriptedMessageBoxes final : public MessageBoxes {
public:
    QMessageBox::StandardButton show(QWidget* parent, const MessageBoxRequest& request) override;

    void setNextAnswer(QMessageBox::StandardButton answer) { answers_.push_back(answer); }
    const std::vector<MessageBoxRequest>& shown() const { return shown_; }
    QStringList texts() const;
    void clear() { shown_.clear(); }

private:
    std::deque<QMessageBox::StandardButton> answers_;
    std::vector<MessageBoxRequest> shown_;
};

} // namespace halvex::gui
