/*
 * Steers the wizard from the first show of the backdrop to programEnded. FormActivate greets
 * root's part, fills the shared state, scans for a modem and shows the welcome page; after that
 * the pages' signals lead through showPage, cancelClick or endProgram. askRoot makes a blocking
 * call out of the message link by running a nested event loop, so other slots, endProgram among
 * them, can run in the middle of a wait. That is why activated_ and ended_ exist, and why ended_
 * is looked at again after the greeting.
 */
#include "setup/installer/setup_wizard.h"

#include <QEventLoop>
#include <QGuiApplication>
#include <QScreen>

#include <utility>

namespace halvex::setup {

namespace {

const QString kExitText = QStringLiteral(
    "Setup is not complete. If you quit now, Halvex \r\nMirelon will not be installed.\r\n\rYou may run Setup at a "
    "later time to complete\r\nthe installation.\r\n\rDo you wish to quit installing Mirelon?");

const QString kModemWarning = QStringLiteral(
    "You have not installed the required GPRS/GSM modem.\r\n\rFor demo purposes, you can still try out Mirelon. "
    "However, please note that you have to install the\r\nGPRS/GSM modem driver, before this software can send out "
    "any SMS.\r\n\rDo you wish to continue?");

} // namespace

// Two messages settle the wait: one with the verb `replyVerb`, or a "refused" whose "request"
// names the verb just sent. While "check" is pending, a refusal of "modem" is passed over and the
// wait goes on. There is no time-out; otherwise only the link closing ends it.
std::optional<QJsonObject> askRoot(RootLink& root, const QJsonObject& request, const QString& replyVerb,
                                   QString& why) {
    const QString verb = request.value(QStringLiteral("verb")).toString();
    std::optional<QJsonObject> answer;
    bool answered = false;
    // Stands when sending fails or the link is already closed. It is also left in place on
    // success, so `why` means something only with nullopt.
    why = QStringLiteral("the setup's root part has gone");
    QEventLoop loop;
    // Connected before the request is sent, so an answer that arrives during send() is not missed.
    const auto said = QObject::connect(&root, &RootLink::received, &loop, [&](const QJsonObject& message) {
        if (answered) return;
        const QString got = message.value(QStringLiteral("verb")).toString();
        if (got == replyVerb) {
            answer = message;
        } else if (got == u"refused" && message.value(QStringLiteral("request")).toString() == verb) {
            why = message.value(QStringLiteral("reason")).toString();
        } else {
            return;
        }
        answered = true;
        loop.quit();
    });
    // If an answer was already taken it is still returned; only `why` changes.
    const auto gone = QObject::connect(&root, &RootLink::closed, &loop, [&](const QString& reason) {
        why = reason;
        answered = true;
        loop.quit();
    });
    // quit() has no effect on a loop that is not yet running, so exec() after an early answer
    // would wait for a message that has already come.
    if (root.send(request) && !answered && root.open()) loop.exec();
    // The lambdas refer to locals of this call and must not run after it returns.
    QObject::disconnect(said);
    QObject::disconnect(gone);
    return answer;
}

// Only builds and connects; nothing is shown before start(). The pages hold references to state_
// and the folder page calls back into this object, which works because backdrop_, their owner, is
// a member here.
TSetupWizard::TSetupWizard(WizardConfig config, RootLink& root, gui::MessageBoxes& boxes)
    : config_(std::move(config)), root_(root), boxes_(boxes), backdrop_(std::make_unique<TBackdrop>()) {
    welcome_ = new TWelcomePage(backdrop_.get());
    licence_ = new TLicencePage(backdrop_.get(), state_, boxes_);
    folder_ = new TFolderPage(backdrop_.get(), state_, boxes_, config_.pickFolder,
                              [this](const QString& name) { return checkName(name); });
    install_ = new TInstallPage(backdrop_.get(), state_, boxes_, root_);

    connect(backdrop_.get(), &TBackdrop::activated, this, &TSetupWizard::FormActivate);
    // Root's part gone while nothing is under way: there is nothing left to set up.
    connect(&root_, &RootLink::closed, this, [this](const QString& reason) {
        // Before activation nothing is said here: FormActivate meets the closed link itself when
        // it greets. A copy under way or finished is not ended by the link closing.
        if (ended_ || !activated_ || install_->installing() || install_->done()) return;
        boxes_.plain(backdrop_.get(), QStringLiteral("The setup cannot go on: %1.").arg(reason));
        endProgram();
    });

    for (TSetupPage* page : {static_cast<TSetupPage*>(welcome_), static_cast<TSetupPage*>(licence_),
                             static_cast<TSetupPage*>(folder_), static_cast<TSetupPage*>(install_)})
        wire(page);
    connect(welcome_, &TSetupPage::nextRequested, this, [this] { showPage(welcome_, licence_); });
    connect(licence_, &TSetupPage::nextRequested, this, [this] { showPage(licence_, folder_); });
    connect(licence_, &TSetupPage::backRequested, this, [this] { showPage(licence_, welcome_); });
    connect(folder_, &TSetupPage::nextRequested, this, [this] { showPage(folder_, install_); });
    connect(folder_, &TSetupPage::backRequested, this, [this] { showPage(folder_, licence_); });
    connect(install_, &TSetupPage::backRequested, this, [this] { showPage(install_, folder_); });
    connect(install_, &TInstallPage::finishRequested, this, &TSetupWizard::endProgram);
}

// Also covers a wizard destroyed without endProgram. After endProgram modem_ is null, while
// abandonCopy is called a second time.
TSetupWizard::~TSetupWizard() {
    install_->abandonCopy();
    if (modem_) modem_->ClosePort();
}

void TSetupWizard::start() {
    // Covers the screen also where no window manager acts on "maximized".
    if (const QScreen* screen = QGuiApplication::primaryScreen()) backdrop_->setGeometry(screen->geometry());
    backdrop_->showMaximized();
}

void TSetupWizard::FormActivate() {
    if (activated_ || ended_) return;
    activated_ = true;
    // Root's part says where installations go, or why the setup cannot go on (a store
    // or an install set another user could change): then nothing is done at all.
    QString why;
    const std::optional<QJsonObject> welcome =
        askRoot(root_, {{QStringLiteral("verb"), QStringLiteral("hello")}}, QStringLiteral("welcome"), why);
    // Two ways to fail: no welcome at all, explained by `why`, or a welcome that carries a
    // "problem" text of its own.
    if (!welcome || welcome->contains(QStringLiteral("problem"))) {
        // The link's closed handler or a call of endProgram may have ended the wizard during the
        // wait; a second message would then be wrong.
        if (ended_) return;
        boxes_.plain(backdrop_.get(), welcome ? welcome->value(QStringLiteral("problem")).toString()
                                              : QStringLiteral("The setup cannot go on: %1.").arg(why));
        endProgram();
        return;
    }
    state_.prefix = welcome->value(QStringLiteral("prefix")).toString();
    state_.defaultName = welcome->value(QStringLiteral("defaultName")).toString();
    // As the desktop user, whose engine will use the modem: the ports that user can
    // open are the ones that count.
    modem_ = std::make_unique<TSMS>(config_.serialPorts, config_.modemReplyTimeout);
    // An empty result is the success case. The object stays in modem_ afterwards, which keeps the
    // port open until endProgram.
    if (modem_->ScanPorts().isEmpty()) {
        askRoot(root_, {{QStringLiteral("verb"), QStringLiteral("modem")}, {QStringLiteral("port"), modem_->PortName()}},
                QStringLiteral("noted"), why);
    } else {
        const auto answer = boxes_.show(backdrop_.get(), {QStringLiteral("Warning"), kModemWarning,
                                                          QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel});
        if (answer != QMessageBox::Ok) {
            endProgram();
            return;
        }
    }
    welcome_->showCentred();
}

// The flag is set before anything else, so a call that comes back in here does nothing and
// programEnded is emitted once. The pages are hidden, not closed, because closing would emit
// closeBoxClicked.
void TSetupWizard::endProgram() {
    if (ended_) return;
    ended_ = true;
    install_->abandonCopy();
    if (modem_) {
        modem_->ClosePort();
        modem_.reset();
    }
    for (QWidget* page : {static_cast<QWidget*>(welcome_), static_cast<QWidget*>(licence_),
                          static_cast<QWidget*>(folder_), static_cast<QWidget*>(install_)})
        page->hide();
    emit programEnded();
}

// FormShow runs before the folder page appears, also on the way back from the install page, so the
// default name replaces the one typed before.
void TSetupWizard::showPage(TSetupPage* from, TSetupPage* to) {
    from->hide();
    if (to == folder_) folder_->FormShow();
    to->showCentred();
}

void TSetupWizard::cancelClick(TSetupPage* page) {
    const auto answer = boxes_.show(page, {QStringLiteral("Exit Setup"), kExitText, QMessageBox::Information,
                                           QMessageBox::Yes | QMessageBox::No});
    // Any answer other than Yes leaves the page up as it was.
    if (answer == QMessageBox::Yes) endProgram();
}

// A check that gets no answer counts as a refusal, with `why` as its text, so no name passes
// without root's word. A "refusal" inside a "checked" reply is root's verdict on the name; a
// "refused" message turns down the request itself.
std::optional<QString> TSetupWizard::checkName(const QString& name) {
    QString why;
    const std::optional<QJsonObject> checked =
        askRoot(root_, {{QStringLiteral("verb"), QStringLiteral("check")}, {QStringLiteral("name"), name}},
                QStringLiteral("checked"), why);
    if (!checked) return why;
    if (checked->contains(QStringLiteral("refusal"))) return checked->value(QStringLiteral("refusal")).toString();
    return std::nullopt;
}

// Cancel asks first, over the page it came from; the close box ends the wizard without a question.
void TSetupWizard::wire(TSetupPage* page) {
    connect(page, &TSetupPage::cancelRequested, this, [this, page] { cancelClick(page); });
    connect(page, &TSetupPage::closeBoxClicked, this, &TSetupWizard::endProgram);
}

} // namespace halvex::setup
