#include "setup/installer/copy_thread.h"

#include "setup/installer/installation_record.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace halvex::setup {

TCopyThread::TCopyThread(QString installSet, QString source, QString destination, QString recordFolder,
                         QStringList keepIfPresent, int destinationFd, QObject* parent)
    : QThread(parent), installSet_(std::move(installSet)), source_(std::move(source)),
      destination_(std::move(destination)), recordFolder_(std::move(recordFolder)),
      keepIfPresent_(std::move(keepIfPresent)), destinationFd_(destinationFd) {}

void TCopyThread::Execute() {
    TCopyUtil utility;
    const qint64 units = TCopyUtil::FolderSize(installSet_) / 1000;
    emit progressStarted(static_cast<int>(std::min<qint64>(units, std::numeric_limits<int>::max())));
    utility.OnProgress = [this](TCopyUtil& u, const QString& name, qint64 size) { ReportProgress(u, name, size); };
    utility.OnMessage = [this](const QString& text) { emit messageRaised(text); };
    utility.StopRequested = [this] { return isInterruptionRequested() || (stopCheck_ && stopCheck_()); };
    utility.KeepIfPresent = keepIfPresent_;
    const DestinationSurvey survey(destination_, recordFolder_, destinationExisted_);
    if (destinationFd_ >= 0)
        utility.CopyInto(source_, destinationFd_, destination_);
    else
        utility.CopyPath(source_, destination_);
    // Also after a failed or abandoned copy: what was created so far is the
    // installation's, and the uninstaller must find it named. Never into the install set.
    if (!utility.DestinationRefused()) survey.writeRecord(source_, ownEntries_);
    emit progressFilled();
    failure_ = utility.FirstFailure();
}

void TCopyThread::ReportProgress(TCopyUtil&, const QString& name, qint64 size) {
    emit progressed(TotalCopied.advance(size), name);
}

} // namespace halvex::setup
