#pragma once

#include "setup/installer/copy_util.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <functional>
#include <optional>

namespace halvex::setup {

// The copy of the install set, on its own thread so that the page stays responsive.
// It never touches a widget: what the page should show travels as signals, which
// reach the page on the window thread.
class TCopyThread : public QThread {
    Q_OBJECT
public:
    // Copies `source` into `destination`. The progress bar's length comes from the
    // whole of `installSet`, so it is never shorter than what is copied. Once the copy
    // has ended, the destination gets the record of what the copy created in it
    // (installation_record.h), which is all the uninstaller will delete there.
    // The record goes to `recordFolder` (the destination when empty). Files named in
    // `keepIfPresent` (destination paths) are not overwritten when something is there
    // already. With `destinationFd` (an open folder, used while the thread runs) the
    // copy goes there, relative to it; otherwise `destination` is opened as
    // TCopyUtil::CopyPath opens it.
    TCopyThread(QString installSet, QString source, QString destination, QString recordFolder = {},
                QStringList keepIfPresent = {}, int destinationFd = -1, QObject* parent = nullptr);

    // The destination was there before "Install" (it is made before the copy starts).
    void setDestinationExisted(bool existed) { destinationExisted_ = existed; }
    // Names the installation makes in the destination besides the copy; the record
    // names those that are there.
    void setOwnEntries(QStringList names) { ownEntries_ = std::move(names); }
    // Asked between blocks and entries besides the thread's own interruption; true
    // abandons the copy. For a copy run by Execute() on its caller's thread.
    void setStopCheck(std::function<bool()> check) { stopCheck_ = std::move(check); }

    void Execute();
    void ReportProgress(TCopyUtil& utility, const QString& name, qint64 size);

    // Once the thread has finished: where the copy failed, if it did.
    const std::optional<CopyFailure>& failure() const { return failure_; }

signals:
    void progressStarted(int maximum);           // position 0, this maximum
    void progressed(int step, const QString& name);
    void progressFilled();                       // the bar ends full
    void messageRaised(const QString& text);

protected:
    void run() override { Execute(); }

private:
    QString installSet_;
    QString source_;
    QString destination_;
    QString recordFolder_;
    QStringList keepIfPresent_;
    QStringList ownEntries_;
    std::function<bool()> stopCheck_;
    int destinationFd_;
    std::optional<bool> destinationExisted_;
    ProgressCounter TotalCopied;
    std::optional<CopyFailure> failure_;
};

} // namespace halvex::setup
