#pragma once

#include "gui/message_boxes.h"
#include "setup/common/root_link.h"
#include "setup/installer/install_page.h"
#include "setup/installer/modem_scan.h"
#include "setup/installer/pages.h"

#include <QJsonObject>
#include <QMap>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>

namespace halvex::setup {

// Everything the wizard's window takes from its surroundings; the rest is root's.
struct WizardConfig {
    QMap<QString, QString> serialPorts;                   // port name -> device, for the modem scan
    std::chrono::milliseconds modemReplyTimeout{3000};
    FolderPicker pickFolder = pickFolderWithDialog;
};

// Sends `request` to root's part and waits, the window answering meanwhile, for its
// answer `replyVerb`. nullopt when root refused (`why` says why) or went away.
std::optional<QJsonObject> askRoot(RootLink& root, const QJsonObject& request, const QString& replyVerb,
                                   QString& why);

// The setup wizard, run as the desktop user: the backdrop, the four pages in their
// order, the modem check before the first page, and the end of the program. What
// needs root it asks of root's part through `root`.
class TSetupWizard : public QObject {
    Q_OBJECT
public:
    TSetupWizard(WizardConfig config, RootLink& root, gui::MessageBoxes& boxes);
    ~TSetupWizard() override;

    // Shows the backdrop; the modem check and the welcome page follow once it is up.
    void start();

    // The backdrop is up: greet root's part (which may say the setup cannot go on),
    // look for the modem, warn if there is none, then the welcome page. Runs once.
    void FormActivate();

    // Ends the wizard at once: every wait stops, root is asked to stop a copy, the
    // modem port is let go. Emits programEnded.
    void endProgram();
    bool ended() const { return ended_; }

    TBackdrop& backdrop() { return *backdrop_; }
    const WizardState& state() const { return state_; }

signals:
    void programEnded();

private:
    void showPage(TSetupPage* from, TSetupPage* to);
    void cancelClick(TSetupPage* page);
    void wire(TSetupPage* page);
    std::optional<QString> checkName(const QString& name);

    WizardConfig config_;
    RootLink& root_;
    gui::MessageBoxes& boxes_;
    WizardState state_;
    std::unique_ptr<TSMS> modem_;
    bool activated_ = false;
    bool ended_ = false;

    std::unique_ptr<TBackdrop> backdrop_;
    // Children of the backdrop, which deletes them.
    TWelcomePage* welcome_;
    TLicencePage* licence_;
    TFolderPage* folder_;
    TInstallPage* install_;
};

} // namespace halvex::setup
