/*
 * Opens the console's editing dialogs and hands back the button an editor closed with.
 * createEditors() builds one object that creates the dialogs up front and reuses them, so an id or
 * a table is set just before exec() shows the dialog. Adding takes the same path with no id set.
 * An import first reads, checks and decodes the chosen file, and only then shows its dialog.
 */
#include "console/editors.h"

#include "console/dialogs/date_pick_form.h"
#include "console/dialogs/event_form.h"
#include "console/dialogs/group_form.h"
#include "console/dialogs/import_dialog.h"
#include "console/dialogs/membership_dialog.h"
#include "console/dialogs/schedule_form.h"
#include "console/dialogs/user_form.h"
#include "gui/file_dialogs.h"
#include "gui/message_boxes.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>

namespace halvex::console {

namespace {

using namespace dialogs;

// Works because the console dialogs end with QMessageBox values as their result, such as Yes after
// a save, so the int from exec() needs only the cast.
QMessageBox::StandardButton resultOf(int result)
{
    return static_cast<QMessageBox::StandardButton>(result);
}

class DialogEditors final : public Editors {
public:
    explicit DialogEditors(const EditorsContext& c)
        : context_{c.shared, c.boxes, c.placement, c.clock}, boxes_(c.boxes), files_(c.files),
          mainWindow_(c.mainWindow),
          // Created once, in this order, and reused for the whole run.
          userForm_(new TuserForm(context_, c.mainWindow)), groupForm_(new TgroupForm(context_, c.mainWindow)),
          membershipForm_(new TassignMemberToGroup(context_, c.mainWindow)),
          scheduleForm_(new TscheduleForm(context_, c.mainWindow)), datePickForm_(new TDatePickForm(c.mainWindow)),
          eventForm_(new TEventForm(context_, c.mainWindow)), importForm_(new TImport(context_, c.mainWindow))
    {
        user_.setDatePicker(&datePick_);
    }

    // The main window owns the dialogs when there is one; whatever it has not
    // deleted yet goes here.
    ~DialogEditors() override
    {
        // A QPointer turns null when its dialog is deleted elsewhere, and deleting null does
        // nothing, so no dialog is deleted twice.
        delete importForm_.data();
        delete eventForm_.data();
        delete datePickForm_.data();
        delete scheduleForm_.data();
        delete membershipForm_.data();
        delete groupForm_.data();
        delete userForm_.data();
    }

    QMessageBox::StandardButton editSchedule(std::optional<std::int64_t> id) override
    {
        if (id)
            schedule_.setScheduleID(*id);
        return resultOf(schedule_.exec());
    }
    QMessageBox::StandardButton editGroup(std::optional<std::int64_t> id) override
    {
        if (id)
            group_.setGroupID(*id);
        return resultOf(group_.exec());
    }
    QMessageBox::StandardButton editUser(std::optional<std::int64_t> id) override
    {
        if (id)
            user_.setUserID(*id);
        return resultOf(user_.exec());
    }
    QMessageBox::StandardButton addMember(std::int64_t groupId) override
    {
        user_.setGroupID(groupId);
        return resultOf(user_.exec());
    }
    // Without an id the form adds, since closed() put its id back to -1 after the last showing.
    QMessageBox::StandardButton editEvent(std::optional<std::int64_t> id) override
    {
        if (id)
            event_.setEventID(*id);
        return resultOf(event_.exec());
    }
    // Read it after editEvent() and before the next one: each close of the event form overwrites
    // it.
    std::int64_t lastEventID() const override { return event_.getLastEventID(); }

    void assignMembers(std::int64_t groupId) override
    {
        membership_.setGroupID(groupId);
        membership_.exec();
    }

    void importUsers() override
    {
        gui::FileDialogRequest request;
        request.kind = gui::FileDialogRequest::Kind::Open;
        request.caption = QStringLiteral("Import");
        request.filter = QStringLiteral("All files (*)");
        const QString path = files_.ask(mainWindow_, request);
        if (path.isEmpty())
            return;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            error(QStringLiteral("%1 cannot be read: %2").arg(QFileInfo(path).fileName(), file.errorString()));
            return;
        }
        const QByteArray bytes = file.readAll();
        // readAll() returns whatever it got before an error, so the error is checked before the
        // bytes are used; otherwise a partly read file would be imported as if whole.
        if (file.error() != QFileDevice::NoError) {
            error(QStringLiteral("%1 cannot be read: %2").arg(QFileInfo(path).fileName(), file.errorString()));
            return;
        }
        if (looksBinary(bytes)) {
            error(QStringLiteral("%1 is not a text file of users: it holds binary data.").arg(QFileInfo(path).fileName()));
            return;
        }
        import_.setTable(ImportTable(decodeImportText(bytes)));
        import_.exec();
    }

private:
    void error(const QString& text)
    {
        boxes_.show(mainWindow_, {QGuiApplication::applicationDisplayName(), text, QMessageBox::Critical, QMessageBox::Ok});
    }

    // Declared ahead of the forms, because members are initialised in order of declaration and the
    // forms are built from it.
    DialogContext context_;
    gui::MessageBoxes& boxes_;
    gui::FileDialogs& files_;
    QWidget* mainWindow_;
    QPointer<TuserForm> userForm_;
    QPointer<TgroupForm> groupForm_;
    QPointer<TassignMemberToGroup> membershipForm_;
    QPointer<TscheduleForm> scheduleForm_;
    QPointer<TDatePickForm> datePickForm_;
    QPointer<TEventForm> eventForm_;
    QPointer<TImport> importForm_;
    // Bound through the pointers above, so these must be declared after them. Unlike a QPointer
    // they do not notice a deletion: once the main window has deleted its dialogs, no editing call
    // may follow.
    TuserForm& user_ = *userForm_;
    TgroupForm& group_ = *groupForm_;
    TassignMemberToGroup& membership_ = *membershipForm_;
    TscheduleForm& schedule_ = *scheduleForm_;
    TDatePickForm& datePick_ = *datePickForm_;
    TEventForm& event_ = *eventForm_;
    TImport& import_ = *importForm_;
};

}  // namespace

// The result keeps references to what the context names, such as the boxes and the file dialogs,
// which must outlive it.
std::unique_ptr<Editors> createEditors(const EditorsContext& context)
{
    return std::make_unique<DialogEditors>(context);
}

}  // namespace halvex::console
