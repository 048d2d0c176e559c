/*
 * Builds the reply dialog and keeps its text within the limit while the operator types. Each
 * change runs through textChanged, which either accepts the new text or puts back the last
 * accepted one, then refreshes the cost line and the Send button. Sending passes the text to the
 * callback, whose answer decides whether the dialog closes or shows a reason.
 */
#include "console/reply_dialog.h"

#include "common/sms/sms_parts.h"
#include "console/inbox_store.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

namespace halvex::console {

// The count is in UTF-16 units, as QString measures, so an emoji outside the basic plane counts as
// 2.
QString textCostLine(const QString& text, int limit) {
    const sms::PartPlan plan = sms::planParts(text);
    const QString coding = plan.coding == sms::Coding::Ucs2 ? QStringLiteral("UCS-2") : QStringLiteral("GSM 7-bit");
    return QStringLiteral("%1/%2, %3 SMS, %4").arg(text.size()).arg(limit).arg(plan.parts).arg(coding);
}

TReplyForm::TReplyForm(const QString& to, Send send, QWidget* parent) : QDialog(parent), send_(std::move(send)) {
    setObjectName(QStringLiteral("TReplyForm"));
    setWindowTitle(QStringLiteral("Reply"));
    resize(420, 260);

    auto* toLabel = new QLabel(QStringLiteral("To: ") + to, this);
    toLabel->setObjectName(QStringLiteral("replyTo"));
    // Plain text keeps markup characters in the address from being rendered as rich text.
    toLabel->setTextFormat(Qt::PlainText);
    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("cpReplyText"));
    text_->setTabChangesFocus(true);
    auto* caption = new QLabel(QStringLiteral("&Text"), this);
    caption->setBuddy(text_);
    count_ = new QLabel(this);
    count_->setObjectName(QStringLiteral("replyCount"));
    problem_ = new QLabel(this);
    problem_->setObjectName(QStringLiteral("replyProblem"));
    problem_->setWordWrap(true);
    problem_->setTextFormat(Qt::PlainText);
    QPalette warning = problem_->palette();
    warning.setColor(QPalette::WindowText, QColor(0xb0, 0x20, 0x20));
    problem_->setPalette(warning);
    problem_->hide();

    auto* buttons = new QDialogButtonBox(this);
    bnSend_ = buttons->addButton(QStringLiteral("&Send"), QDialogButtonBox::AcceptRole);
    bnSend_->setObjectName(QStringLiteral("bnSend"));
    bnSend_->setEnabled(false);
    QPushButton* cancel = buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("bnCancel"));

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(toLabel);
    layout->addWidget(caption);
    layout->addWidget(text_, 1);
    layout->addWidget(count_);
    layout->addWidget(problem_);
    layout->addWidget(buttons);

    connect(text_, &QPlainTextEdit::textChanged, this, &TReplyForm::textChanged);
    connect(bnSend_, &QPushButton::clicked, this, &TReplyForm::sendNow);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    // Run once by hand so that the cost line and accepted_ are set before the first keystroke.
    textChanged();
}

QString TReplyForm::text() const { return text_->toPlainText(); }

void TReplyForm::textChanged() {
    QString text = text_->toPlainText();
    // The caret steps back by as many units as the text grew. If 20 units pasted at position 100
    // take an accepted 500 over the limit, the cursor stands at 120 and returns to 120 - (520 -
    // 500) = 100.
    if (text.size() > kReplyLength) {
        // Longer than a queued text holds: the keystroke or paste is refused, not cut.
        const int caret = std::max(0, text_->textCursor().position() - int(text.size() - accepted_.size()));
        // Without this, setPlainText would emit textChanged and enter this method again.
        const QSignalBlocker quiet(text_);
        text_->setPlainText(accepted_);
        QTextCursor cursor = text_->textCursor();
        cursor.setPosition(std::min(caret, int(accepted_.size())));
        text_->setTextCursor(cursor);
        text = accepted_;
    }
    accepted_ = text;
    count_->setText(textCostLine(text, kReplyLength));
    // A text of nothing but whitespace cannot be sent, though it still counts towards the limit.
    bnSend_->setEnabled(!text.trimmed().isEmpty());
    problem_->hide();
}

// An empty answer from the callback means success and closes the dialog as accepted. A reason
// stays visible until the text next changes.
void TReplyForm::sendNow() {
    if (const auto problem = send_(text())) {
        problem_->setText(*problem);
        problem_->show();
        return;
    }
    accept();
}

} // namespace halvex::console
