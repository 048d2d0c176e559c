/*
 * Carries a modal dialog from loading on show to saving and closing, leaving the derived dialog to
 * supply load() and, where wanted, closed(). Showing calls load(); an Ok handler asks through
 * askToSave() and then hands its writes to commitSave(). The closes made here go through done(),
 * which remembers the place and resets the state before exec() returns. Their result is a
 * QMessageBox button value, not Accepted or Rejected.
 */
#include "console/dialogs/dialog_base.h"

#include "common/db/database.h"
#include "console/dialogs/stores.h"
#include "console/placement.h"
#include "gui/message_boxes.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>

namespace halvex::console::dialogs {

ConsoleDialog::ConsoleDialog(const DialogContext& context, const QString& placementName, QPoint place, QSize size,
                             bool fixedSize, QWidget* parent)
    : QDialog(parent), context_(context), placementName_(placementName)
{
    setModal(true);
    if (fixedSize)
        setFixedSize(size);
    else
        resize(size);
    move(place);
    if (!placementName_.isEmpty())
        context_.placement.load(*this, placementName_);
}

// The order matters: the place is saved while the dialog is still visible, and closed() runs
// before QDialog::done() hides it and lets exec() return, so a caller reads values closed() has
// already settled.
void ConsoleDialog::done(int result)
{
    if (!placementName_.isEmpty() && isVisible())
        context_.placement.save(*this, placementName_);
    closed();
    QDialog::done(result);
}

// False means the caller must do nothing more: after No the dialog is already closed and its state
// reset when this returns.
bool ConsoleDialog::askToSave()
{
    gui::MessageBoxRequest request;
    request.title = QGuiApplication::applicationDisplayName();
    request.text = QStringLiteral("Do you want to save the changes?");
    request.icon = QMessageBox::Warning;
    request.buttons = QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel;
    const auto answer = context_.boxes.show(this, request);
    if (answer == QMessageBox::Yes)
        return true;
    if (answer == QMessageBox::No)
        done(QMessageBox::No);
    return false;
}

void ConsoleDialog::refuse(const QString& message, const QString& focusName)
{
    context_.boxes.show(this, {QGuiApplication::applicationDisplayName(), message, QMessageBox::Warning,
                               QMessageBox::Ok});
    if (focusName.isEmpty())
        return;
    // A name that matches no control, or a disabled one, moves no focus.
    if (auto* w = findChild<QWidget*>(focusName); w && w->isEnabled())
        w->setFocus();
}

void ConsoleDialog::commitSave(const std::function<void()>& write)
{
    try {
        write();
    } catch (const SaveRefused& e) {
        refuse(e.text(), e.field());
        return;
    } catch (const db::DbError& e) {
        failure(e);
        return;
    }
    // Reached only when the writes went through; both refusals return above.
    done(QMessageBox::Yes);
}

void ConsoleDialog::failure(const QString& serverText)
{
    context_.boxes.show(this, {QGuiApplication::applicationDisplayName(), serverText, QMessageBox::Critical,
                               QMessageBox::Ok});
}

void ConsoleDialog::failure(const db::DbError& error)
{
    failure(error.text());
    if (!error.connectionLost())
        return;
    try {
        context_.db.reconnect();
    } catch (const db::DbError&) {
        // Still gone: the next save says so again.
    }
}

void ConsoleDialog::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    // A spontaneous show comes from the window system, as when a minimised window is restored;
    // loading again then would overwrite what was typed.
    if (event->spontaneous())
        return;
    try {
        load();
    } catch (const std::exception& e) {
        const QString text = QString::fromStdString(e.what());
        // Closing from within the show would leave exec() waiting: close once it runs.
        QTimer::singleShot(0, this, [this, text] {
            failure(text);
            done(QMessageBox::Cancel);
        });
    }
}

QHBoxLayout* okCancelRow(QDialog& dialog, const std::function<void()>& onOk, const QString& okName)
{
    auto* ok = new QPushButton(QStringLiteral("&Ok"), &dialog);
    ok->setObjectName(okName);
    ok->setDefault(true);
    auto* cancel = new QPushButton(QStringLiteral("&Cancel"), &dialog);
    cancel->setObjectName(QStringLiteral("bnCancel"));
    QObject::connect(ok, &QPushButton::clicked, &dialog, onOk);
    QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
    // Has no parent yet: the caller must add the row to a layout, which then owns it.
    auto* row = new QHBoxLayout;
    row->addStretch();
    row->addWidget(ok);
    row->addWidget(cancel);
    return row;
}

}  // namespace halvex::console::dialogs
