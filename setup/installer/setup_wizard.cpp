#include "setup/installer/setup_wizard.h"

#include "platform/registry_trust.h"
#include "setup/common/root_folder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>

#include <utility>

#include <sys/stat.h>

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

std::optional<QString> storeProblem(const QString& storeFile) {
    const QString folder = QFileInfo(storeFile).absolutePath();
    // A fresh machine has no folder yet: root makes it, its own and closed to writers,
    // where every folder above is root's alone. Otherwise the check below says why not.
    try {
        openRootFolder(folder, true);
    } catch (const SetupError&) {
    }
    if (const auto reason = platform::untrustedStoreReason(storeFile))
        return QStringLiteral("The settings store %1 cannot be trusted: %2. Make it and its folder root's own and "
                              "writable by root only, then run the setup again. Nothing was changed.")
            .arg(storeFile, *reason);
    return std::nullopt;
}

TSetupWizard::TSetupWizard(InstallerConfig config, gui::MessageBoxes& boxes)
    : config_(std::move(config)), boxes_(boxes), runner_([this](const QString& text) { boxes_.plain(nullptr, text); }, config_.sources.server.toolEnvironment),
      backdrop_(std::make_unique<TBackdrop>()) {
    welcome_ = new TWelcomePage(backdrop_.get());
    licence_ = new TLicencePage(backdrop_.get(), state_, boxes_);
    folder_ = new TFolderPage(backdrop_.get(), state_, boxes_, config_.sources.places.programFiles, config_.pickFolder);
    install_ = new TInstallPage(backdrop_.get(), state_, boxes_, runner_, config_.sources);

    connect(backdrop_.get(), &TBackdrop::activated, this, &TSetupWizard::FormActivate);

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
    // The store decides what the removal deletes as root: one that another user could
    // have written is not used, and nothing is done at all.
    if (const auto reason = storeProblem(config_.sources.registry.filePath())) {
        boxes_.plain(backdrop_.get(), *reason);
        endProgram();
        return;
    }
    // Root copies programs from the install set into root's folder: a set another
    // user could change would bring that user's programs along.
    if (const auto reason = installSetProblem(config_.sources.installSet)) {
        boxes_.plain(backdrop_.get(), *reason);
        endProgram();
        return;
    }
    modem_ = std::make_unique<TSMS>(config_.serialPorts, config_.sources.registry, config_.modemReplyTimeout);
    if (!modem_->ScanPorts().isEmpty()) {
        const auto answer = boxes_.show(backdrop_.get(), {QStringLiteral("Warning"), kModemWarning,
                                                          QMessageBox::Warning, QMessageBox::Ok | QMessageBox::Cancel});
        if (answer != QMessageBox::Ok) {
            endProgram();
            return;
        }
    }
    welcome_->showCentred();
}

void TSetupWizard::endProgram() {
    if (ended_) return;
    ended_ = true;
    runner_.requestEnd();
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

void TSetupWizard::showPage(TSetupPage* from, TSetupPage* to) {
    from->hide();
    if (to == folder_) folder_->FormShow();
    to->showCentred();
}

void TSetupWizard::cancelClick(TSetupPage* page) {
    const auto answer = boxes_.show(page, {QStringLiteral("Exit Setup"), kExitText, QMessageBox::Information,
                                           QMessageBox::Yes | QMessageBox::No});
    if (answer == QMessageBox::Yes) endProgram();
}

void TSetupWizard::wire(TSetupPage* page) {
    connect(page, &TSetupPage::cancelRequested, this, [this, page] { cancelClick(page); });
    connect(page, &TSetupPage::closeBoxClicked, this, &TSetupWizard::endProgram);
}

} // namespace halvex::setup
