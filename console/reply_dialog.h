#pragma once

#include <QDialog>

#include <functional>
#include <optional>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace halvex::console {

// "12/510, 1 SMS, GSM 7-bit": what a text costs, as the operator types it.
QString textCostLine(const QString& text, int limit);

// Composes a reply to one received message. Send hands the text to `send`, which
// queues it and answers why not when it cannot; the dialog stays open with the reason.
class TReplyForm final : public QDialog {
public:
    using Send = std::function<std::optional<QString>(const QString& text)>;
    TReplyForm(const QString& to, Send send, QWidget* parent = nullptr);

    QString text() const;

private:
    void textChanged();
    void sendNow();

    Send send_;
    QString accepted_;
    QPlainTextEdit* text_;
    QLabel* count_;
    QLabel* problem_;
    QPushButton* bnSend_;
};

} // namespace halvex::console
