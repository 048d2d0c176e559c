#pragma once

#include "gui/message_boxes.h"
#include "setup/common/execute_command.h"
#include "setup/installer/install_page.h"
#include "setup/installer/modem_scan.h"
#include "setup/installer/pages.h"

#include <QMap>
#include <QObject>

#include <chrono>
#include <memory>
#include <optional>

namespace halvex::setup {

// Why the settings store must not be used by the wizards, as the text to show, or
// nullopt when it may. A missing folder whose parent is root's is made first.
std::optional<QString> storeProblem(const QString& storeFile);

// Everything the wizard takes from its surroundings.
struct InstallerConfig {
    InstallSources sources;
    QMap<QString, QString> serialPorts;                   // port name -> device, for the modem scan
    std::chrono::milliseconds modemReplyTimeout{3000};
    FolderPicker pickFolder = pickFolderWithDialog;
};

// The setup wizard: the backdrop, the four pages in their order, the modem check
// before the first page, and the end of the program.
class TSetupWizard : public QObject {
    Q_OBJECT
public:
    TSetupWizard(InstallerConfig config, gui::MessageBoxes& boxes);
    ~TSetupWizard() override;

    // Shows the backdrop; the modem check and the welcome page follow once it is up.
    void start();

    // The backdrop is up: look for the modem, warn if there is none, then the welcome
    // page. Runs once.
    void FormActivate();

    // Ends the wizard at once: every wait stops, the copy is abandoned, the modem port
    // is let go. Emits programEnded.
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

    InstallerConfig config_;
    gui::MessageBoxes& boxes_;
    WizardState state_;
    CommandRunner runner_;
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
