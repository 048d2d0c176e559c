#pragma once

#include "gui/message_boxes.h"
#include "platform/registry.h"
#include "setup/common/execute_command.h"
#include "setup/common/root_folder.h"
#include "setup/common/system_places.h"
#include "setup/installer/copy_thread.h"
#include "setup/installer/install_actions.h"
#include "setup/installer/pages.h"

#include <QDir>
#include <QTimer>

#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace halvex::setup {

// Where the install page finds the install set and puts the installation.
struct InstallSources {
    QDir installSet;              // holds the installer and the product's data/ tree
    SystemPlaces places;
    platform::Registry registry;
    ServerAccess server;
    DesktopUser user = findDesktopUser(); // whose installation it is
    QString actionsFolder{};              // polkit's actions (kPolkitActions); empty: no action is written
    QString region = regionOf(QLocale::system()); // [Engine] Region of the installation's settings
};

// The last page: copies the product on a worker thread while the bar moves, then runs
// the finishing steps and waits for "Finished".
class TInstallPage : public TSetupPage {
    Q_OBJECT
public:
    TInstallPage(TBackdrop* backdrop, WizardState& state, gui::MessageBoxes& boxes, CommandRunner& runner,
                 InstallSources sources);
    ~TInstallPage() override;

    void installClick();
    void Timer1Timer();
    void CopyComplete();

    // The program ends: a copy still running stops where it is, nothing is undone.
    void abandonCopy();

    // The finishing steps have run.
    bool done() const { return done_; }

signals:
    void finishRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void copyStarted(int maximum);
    void copyProgressed(int step, const QString& name);
    void copyFilled();
    void copyMessage(const QString& text);
    QString finishText() const;

    WizardState& state_;
    gui::MessageBoxes& boxes_;
    CommandRunner& runner_;
    InstallSources sources_;

    QLabel* fileName_;
    QProgressBar* progressBar_;
    QLabel* destination_;
    QLabel* finishText_;
    QPushButton* install_;
    QPushButton* cancel_;
    QPushButton* finished_;
    QPushButton* back_;
    QTimer timer1_;

    std::unique_ptr<TCopyThread> copyThread_;
    std::optional<CopyFailure> copyFailure_;
    std::optional<CopyFailure> openFailure_; // the destination could not be opened: nothing is done
    FileHandle destinationFolder_;           // opened once, when "Install" is pressed
    InstallFolders folders_;
    FinishingOutcome outcome_;
    bool keptDatabase_ = false;     // the destination held a database, which stays
    bool installStepsDone_ = false; // the finishing steps need what installClick worked out
    bool reporting_ = false;        // a message from the copy is on screen
    bool done_ = false;
};

} // namespace halvex::setup
