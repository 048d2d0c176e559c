/*
 * Runs one installation from the window's side. installClick() connects to the link and sends the
 * request; rootSaid() queues each message and passes it to handle(), which moves the bar, shows a
 * notice or ends the run. A "finished" message, a refusal and a lost link all end in finish(),
 * which fills the outcome that finishText() words. The flags installing_, done_ and abandoned_
 * only ever go from false to true, so a page serves a single installation.
 */
#include "setup/installer/install_page.h"

#include <QFrame>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <algorithm>
#include <utility>

namespace halvex::setup {

namespace {

// A missing key or a value that is no string gives an empty string.
QString text(const QJsonObject& message, const char* key) { return message.value(QLatin1String(key)).toString(); }

} // namespace

TInstallPage::TInstallPage(TBackdrop* backdrop, WizardState& state, gui::MessageBoxes& boxes, RootLink& root)
    : TSetupPage(QStringLiteral("installPage"), backdrop), state_(state), boxes_(boxes), root_(root) {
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
    // This range only stands until "started" brings the real maximum.
    progressBar_->setRange(0, 310);
    progressBar_->setValue(0);
    progressBar_->setTextVisible(false);

    addLabel(QStringLiteral("The software will be installed in the following folder:"), {120, 88, 281, 32});
    destination_ = addLabel(QString(), {120, 124, 281, 32});
    destination_->setObjectName(QStringLiteral("destinationLabel"));
    finishText_ = addLabel(QStringLiteral("To begin, click on the Install button."), {120, 160, 281, 80});
    finishText_->setObjectName(QStringLiteral("finishLabel"));

    back_ = addButton(QStringLiteral("< Back"), QStringLiteral("Back"), 176);
    connect(back_, &QPushButton::clicked, this, &TSetupPage::backRequested);
    install_ = addButton(QStringLiteral("Install"), QStringLiteral("install"), 248);
    connect(install_, &QPushButton::clicked, this, &TInstallPage::installClick);
    // Lies exactly where Install does; CopyComplete() swaps the two.
    finished_ = addButton(QStringLiteral("Finished"), QStringLiteral("Finished"), 248);
    finished_->hide();
    connect(finished_, &QPushButton::clicked, this, &TInstallPage::finishRequested);
    cancel_ = addButton(QStringLiteral("Cancel"), QStringLiteral("cancel"), 328);
    connect(cancel_, &QPushButton::clicked, this, &TSetupPage::cancelRequested);
}

TInstallPage::~TInstallPage() { abandonCopy(); }

void TInstallPage::showEvent(QShowEvent* event) {
    TSetupPage::showEvent(event);
    // Read at each showing, because the folder can change after the page was built.
    destination_->setText(state_.destinationFolder);
}

void TInstallPage::installClick() {
    if (installing_) return;
    installing_ = true;
    back_->setEnabled(false);
    install_->setEnabled(false);
    finishText_->hide();
    // Connected before the request goes out, so that no answer to it can be missed.
    said_ = connect(&root_, &RootLink::received, this, &TInstallPage::rootSaid);
    gone_ = connect(&root_, &RootLink::closed, this, &TInstallPage::rootGone);
    // Only the name goes: root makes the folder below its own prefix.
    if (!root_.send({{QStringLiteral("verb"), QStringLiteral("install")}, {QStringLiteral("name"), state_.name}}))
        rootGone(QStringLiteral("the setup's root part has gone"));
}

void TInstallPage::rootSaid(const QJsonObject& message) {
    pending_.push_back(message);
    // What comes while a notice is on screen waits until it has been read.
    if (reporting_) return;
    while (!pending_.empty() && !done_ && !abandoned_) {
        // Taken off the queue before it is handled: a notice lets rootSaid() add to the queue
        // meanwhile, and finish() clears it, which would destroy a message still being read there.
        const QJsonObject next = std::move(pending_.front());
        pending_.pop_front();
        handle(next);
    }
}

void TInstallPage::handle(const QJsonObject& message) {
    const QString verb = text(message, "verb");
    if (verb == u"started") {
        progressBar_->setValue(0);
        // A missing maximum counts as 0. A negative one is raised to 0, or it would pull the bar's
        // minimum down with it.
        progressBar_->setMaximum(std::max(0, message.value(QStringLiteral("maximum")).toInt()));
    } else if (verb == u"progress") {
        const int step = std::max(0, message.value(QStringLiteral("step")).toInt());
        // QProgressBar ignores a value beyond its maximum, so the sum is capped: at 95 of 100, a
        // step of 10 gives 100 instead of leaving the bar at 95.
        progressBar_->setValue(std::min(progressBar_->value() + step, progressBar_->maximum()));
        fileName_->setText(text(message, "file"));
        // Painted at once, since the loop in rootSaid() may handle several messages before the
        // event loop gets to paint.
        fileName_->repaint();
    } else if (verb == u"notice") {
        // While the box is open, rootSaid() only queues; the loop that led here goes on with the
        // queue once it closes.
        reporting_ = true;
        boxes_.plain(this, text(message, "text"));
        reporting_ = false;
    } else if (verb == u"finished") {
        finish(message);
    } else if (verb == u"refused" && text(message, "request") == u"install") {
        // Only a refused "install" ends the run, told as a copy that failed at the chosen folder.
        finish({{QStringLiteral("failurePath"), state_.destinationFolder},
                {QStringLiteral("failureReason"), text(message, "reason")}});
    }
}

void TInstallPage::rootGone(const QString& reason) {
    // An outcome already recorded stays: a link that closes afterwards must not turn it into a
    // failure.
    if (done_) return;
    finish({{QStringLiteral("failurePath"), state_.destinationFolder}, {QStringLiteral("failureReason"), reason}});
}

void TInstallPage::finish(const QJsonObject& finished) {
    done_ = true;
    disconnect(said_);
    disconnect(gone_);
    pending_.clear();
    // The key's presence marks the failure, even when its text is empty. The other values may be
    // missing and then read as false or empty.
    if (finished.contains(QStringLiteral("failurePath")))
        outcome_.copyFailure = CopyFailure{text(finished, "failurePath"), text(finished, "failureReason")};
    outcome_.keptDatabase = finished.value(QStringLiteral("keptDatabase")).toBool();
    outcome_.movedAside = text(finished, "movedAside");
    outcome_.movedReason = text(finished, "movedReason");
    outcome_.toolsNotRun = text(finished, "toolsNotRun");
    outcome_.storeRefusal = text(finished, "storeRefusal");
    progressBar_->setValue(progressBar_->maximum());
    CopyComplete();
}

void TInstallPage::CopyComplete() {
    cancel_->hide();
    install_->hide();
    finished_->show();
    finishText_->setText(finishText());
    finishText_->show();
}

QString TInstallPage::finishText() const {
    const InstallOutcome& o = outcome_;
    // Path and reason go in through one arg() call, so a "%2" inside the path is not taken for the
    // reason's place.
    QString text = o.copyFailure ? QStringLiteral("The copy failed at %1: %2. The setup is not complete.")
                                       .arg(o.copyFailure->path, o.copyFailure->reason)
                                 : QStringLiteral("The setup is completed. Thank you for choosing Halvex.");
    // Comes before keptDatabase, because a fresh database is then in use and "was kept" alone
    // would mislead.
    if (!o.movedAside.isEmpty())
        text += QStringLiteral(" The database already in the folder was not used (%1): it was kept as %2 and a fresh "
                               "one installed.")
                    .arg(o.movedReason, o.movedAside);
    else if (o.keptDatabase)
        text += QStringLiteral(" The database already in the folder was kept.");
    if (!o.toolsNotRun.isEmpty()) text += QStringLiteral(" A database tool was not run: %1.").arg(o.toolsNotRun);
    if (!o.storeRefusal.isEmpty())
        text += QStringLiteral(" The uninstall record was not written: %1.").arg(o.storeRefusal);
    return text;
}

void TInstallPage::abandonCopy() {
    // Does nothing before Install, after the end or on a second call, so the destructor can call
    // it again.
    if (!installing()) return;
    root_.send({{QStringLiteral("verb"), QStringLiteral("cancel")}});
    // Stops the loop in rootSaid() when the window ends during a notice; disconnecting alone would
    // leave the queued messages to be handled.
    abandoned_ = true;
    disconnect(said_);
    disconnect(gone_);
}

} // namespace halvex::setup
