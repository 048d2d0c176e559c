#include "setup/installer/install_page.h"

#include "common/settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>

namespace halvex::setup {

TInstallPage::TInstallPage(TBackdrop* backdrop, WizardState& state, gui::MessageBoxes& boxes, CommandRunner& runner,
                           InstallSources sources)
    : TSetupPage(QStringLiteral("installPage"), backdrop), state_(state), boxes_(boxes), runner_(runner),
      sources_(std::move(sources)) {
    addPicture({8, 8, 97, 225});

    auto* panel = new QFrame(this);
    panel->setObjectName(QStringLiteral("panel"));
    panel->setFrameShape(QFrame::StyledPanel);
    panel->setGeometry(120, 8, 281, 41);
    auto* installing = new QLabel(QStringLiteral("Installing"), panel);
    installing->setGeometry(8, 4, 265, 16);
    fileName_ = new QLabel(panel);
    fileName_->setObjectName(QStringLiteral("fileName"));
    fileName_->setGeometry(8, 20, 265, 16);

    progressBar_ = new QProgressBar(this);
    progressBar_->setObjectName(QStringLiteral("ProgressBar1"));
    progressBar_->setGeometry(120, 56, 281, 17);
    progressBar_->setRange(0, 310);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);

    addLabel(QStringLiteral("The software will be installed in the following folder:"), {120, 88, 281, 32});
    destination_ = addLabel(QString(), {120, 124, 281, 32});
    destination_->setObjectName(QStringLiteral("destinationLabel"));
    finishText_ = addLabel(QStringLiteral("To begin, click on the Install button."), {120, 168, 281, 64});
    finishText_->setObjectName(QStringLiteral("finishLabel"));

    back_ = addButton(QStringLiteral("< Back"), QStringLiteral("Back"), 176);
    connect(back_, &QPushButton::clicked, this, &TSetupPage::backRequested);
    install_ = addButton(QStringLiteral("Install"), QStringLiteral("install"), 248);
    connect(install_, &QPushButton::clicked, this, &TInstallPage::installClick);
    finished_ = addButton(QStringLiteral("Finished"), QStringLiteral("Finished"), 248);
    finished_->hide();
    connect(finished_, &QPushButton::clicked, this, &TInstallPage::finishRequested);
    cancel_ = addButton(QStringLiteral("Cancel"), QStringLiteral("cancel"), 328);
    connect(cancel_, &QPushButton::clicked, this, &TSetupPage::cancelRequested);

    timer1_.setObjectName(QStringLiteral("Timer1"));
    timer1_.setParent(this);
    timer1_.setInterval(1000);
    connect(&timer1_, &QTimer::timeout, this, &TInstallPage::Timer1Timer);
}

TInstallPage::~TInstallPage() { abandonCopy(); }

void TInstallPage::showEvent(QShowEvent* event) {
    TSetupPage::showEvent(event);
    destination_->setText(state_.destinationFolder);
}

void TInstallPage::installClick() {
    back_->setEnabled(false);
    install_->setEnabled(false);

    folders_ = installFolders(sources_.places, state_.destinationFolder, state_.browsedFolder, sources_.user,
                              sources_.registry.filePath(), sources_.actionsFolder);
    folders_.region = sources_.region;
    // Opened once, without following a link, and checked on the way: every step after
    // this works relative to it, so a folder swapped in later is never reached.
    const QString source = sources_.installSet.filePath(QStringLiteral("data"));
    struct stat info {};
    const bool existed = ::lstat(QFile::encodeName(folders_.destinationFolder).constData(), &info) == 0;
    if (const auto refusal = TCopyUtil::destinationRefusal(source, folders_.destinationFolder)) {
        openFailure_ = CopyFailure{folders_.destinationFolder, *refusal};
    } else {
        try {
            destinationFolder_ = openRootFolder(folders_.destinationFolder, true);
        } catch (const SetupError& e) {
            openFailure_ = CopyFailure{folders_.destinationFolder, e.text()};
        }
    }
    folders_.destinationFd = destinationFolder_.get();
    timer1_.start();
    finishText_->hide();
    repaint();
    if (openFailure_) {
        installStepsDone_ = true;
        return;
    }

    // A database already there is someone's data: it is kept, never replaced by the
    // install set's empty one.
    const QString database = inFolder(folders_.destinationFolder, kDatabaseFileName);
    keptDatabase_ = ::fstatat(folders_.destinationFd, QFile::encodeName(kDatabaseFileName).constData(), &info,
                              AT_SYMLINK_NOFOLLOW) == 0;
    copyThread_ = std::make_unique<TCopyThread>(sources_.installSet.path(), source, folders_.destinationFolder,
                                                folders_.keepFolder, QStringList{database}, folders_.destinationFd);
    copyThread_->setDestinationExisted(existed);
    connect(copyThread_.get(), &TCopyThread::progressStarted, this, &TInstallPage::copyStarted);
    connect(copyThread_.get(), &TCopyThread::progressed, this, &TInstallPage::copyProgressed);
    connect(copyThread_.get(), &TCopyThread::progressFilled, this, &TInstallPage::copyFilled);
    connect(copyThread_.get(), &TCopyThread::messageRaised, this, &TInstallPage::copyMessage);
    copyThread_->start();

    copyUninstaller(runner_, sources_.installSet, folders_.keepFolder);
    writeUninstallAction(folders_);
    createShortcuts(folders_);
    installStepsDone_ = true;
}

void TInstallPage::Timer1Timer() {
    // A program told to end while copying ends there; nothing more is set up.
    if (runner_.ending()) {
        timer1_.stop();
        return;
    }
    if (openFailure_ && installStepsDone_) {
        timer1_.stop();
        copyFailure_ = openFailure_;
        CopyComplete();
        done_ = true;
        return;
    }
    if (!copyThread_ || !copyThread_->isFinished() || !installStepsDone_ || reporting_) return;
    timer1_.stop();
    // What the copy reported before it ended is shown before the page moves on.
    QCoreApplication::sendPostedEvents(this);
    copyThread_->wait();
    copyFailure_ = copyThread_->failure();
    copyThread_.reset();
    CopyComplete();
    outcome_ = runFinishingSteps(runner_, boxes_, this, folders_, sources_.installSet, sources_.server,
                                 sources_.registry, !copyFailure_);
    finishText_->setText(finishText());
    done_ = true;
}

void TInstallPage::CopyComplete() {
    cancel_->hide();
    install_->hide();
    finished_->show();
    finishText_->setText(finishText());
    finishText_->show();
}

QString TInstallPage::finishText() const {
    QString text = copyFailure_ ? QStringLiteral("The copy failed at %1: %2. The setup is not complete.")
                                      .arg(copyFailure_->path, copyFailure_->reason)
                                : QStringLiteral("The setup is completed. Thank you for choosing Halvex.");
    if (!outcome_.movedAside.isEmpty())
        text += QStringLiteral(" The database already in the folder was not used (%1): it was kept as %2 and a fresh "
                               "one installed.")
                    .arg(outcome_.movedReason, outcome_.movedAside);
    else if (keptDatabase_)
        text += QStringLiteral(" The database already in the folder was kept.");
    if (!outcome_.toolsNotRunReason.isEmpty())
        text += QStringLiteral(" A database tool was not run: %1.").arg(outcome_.toolsNotRunReason);
    if (!outcome_.storeRefusal.isEmpty())
        text += QStringLiteral(" The uninstall record was not written: %1.").arg(outcome_.storeRefusal);
    return text;
}

void TInstallPage::abandonCopy() {
    if (!copyThread_) return;
    copyThread_->requestInterruption();
    copyThread_->wait();
}

void TInstallPage::copyStarted(int maximum) {
    progressBar_->setValue(0);
    progressBar_->setMaximum(maximum);
}

void TInstallPage::copyProgressed(int step, const QString& name) {
    progressBar_->setValue(std::min(progressBar_->value() + step, progressBar_->maximum()));
    fileName_->setText(name);
    fileName_->repaint();
}

void TInstallPage::copyFilled() { progressBar_->setValue(progressBar_->maximum()); }

void TInstallPage::copyMessage(const QString& text) {
    reporting_ = true;
    boxes_.plain(this, text);
    reporting_ = false;
}

} // namespace halvex::setup
