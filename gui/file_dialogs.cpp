/*
 * Gets a file path either from Qt's modal dialogs, chosen by the kind of request, or from a
 * first-in, first-out queue filled beforehand.
 */
#include "gui/file_dialogs.h"

#include <QFileDialog>

namespace halvex::gui {

QString SystemFileDialogs::ask(QWidget* parent, const FileDialogRequest& request) {
    if (request.kind == FileDialogRequest::Kind::Save)
        return QFileDialog::getSaveFileName(parent, request.caption, request.directory, request.filter);
    return QFileDialog::getOpenFileName(parent, request.caption, request.directory, request.filter);
}

QString ScriptedFileDialogs::ask(QWidget*, const FileDialogRequest& request) {
    asked_.push_back(request);
    // With no answer left, the empty path reads as a cancelled dialog.
    if (answers_.empty())
        return {};
    QString answer = answers_.front();
    answers_.pop_front();
    return answer;
}

} // namespace halvex::gui
