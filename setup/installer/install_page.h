#pragma once

#include "gui/message_boxes.h"
#include "setup/common/root_link.h"
#include "setup/installer/copy_util.h"
#include "setup/installer/pages.h"

#include <QJsonObject>
#include <QMetaObject>

#include <deque>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;

namespace halvex::setup {

// What root's part reported when the installation ended, for the finish text.
struct InstallOutcome {
    std::optional<CopyFailure> copyFailure;
    bool keptDatabase = false; // the folder held a database, which stays
    QString movedAside;        // where an earlier database that failed the checks was kept
    QString movedReason;
    QString toolsNotRun;       // why a database tool was not run
    QString storeRefusal;      // why the uninstall record was not written
};

// The last page: asks root's part to install into the folder named on the folder
// page, moves the bar as root reports the copy, shows root's notices, and waits for
// "Finished" once root says what came of it.
class TInstallPage : public TSetupPage {
    Q_OBJECT
public:
    TInstallPage(TBackdrop* backdrop, WizardState& state, gui::MessageBoxes& boxes, RootLink& root);
    ~TInstallPage() override;

    void installClick();

    // The program ends: root is asked to stop a copy still running where it is;
    // nothing is undone.
    void abandonCopy();

    // Root has been asked to install and has not said how it ended.
    bool installing() const { return installing_ && !done_ && !abandoned_; }
    // Root said how the installation ended.
    bool done() const { return done_; }
    const InstallOutcome& outcome() const { return outcome_; }

signals:
    void finishRequested();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void rootSaid(const QJsonObject& message);
    void handle(const QJsonObject& message);
    void rootGone(const QString& reason);
    void finish(const QJsonObject& finished);
    void CopyComplete();
    QString finishText() const;

    WizardState& state_;
    gui::MessageBoxes& boxes_;
    RootLink& root_;

    QLabel* fileName_;
    QProgressBar* progressBar_;
    QLabel* destination_;
    QLabel* finishText_;
    QPushButton* install_;
    QPushButton* cancel_;
    QPushButton* finished_;
    QPushButton* back_;

    QMetaObject::Connection said_;
    QMetaObject::Connection gone_;
    std::deque<QJsonObject> pending_; // what root said while a notice was on screen
    bool reporting_ = false;          // a notice is on screen
    bool installing_ = false;
    bool done_ = false;
    bool abandoned_ = false; // the window ended before root said how it ended
    InstallOutcome outcome_;
};

} // namespace halvex::setup
