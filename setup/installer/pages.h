#pragma once

#include "gui/message_boxes.h"

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

namespace halvex::setup {

// What the pages share while the wizard runs.
struct WizardState {
    bool licenceAccepted = false;
    QString prefix;            // where root's part puts installations
    QString defaultName;       // the name it proposes
    QString name;              // the installation's name, as the folder page accepted it
    QString destinationFolder; // <prefix>/<name>
    QString browsedFolder;     // the last folder picked with Browse
};

// Asks root's part whether an installation may be named `name`: nullopt when it may,
// else why not.
using NameCheck = std::function<std::optional<QString>(const QString& name)>;

// Asks the user for a folder: (parent, title, folder to start in) -> the folder
// picked, or empty when the dialog was cancelled.
using FolderPicker = std::function<QString(QWidget*, const QString&, const QString&)>;

// The platform's own folder dialog.
QString pickFolderWithDialog(QWidget* parent, const QString& title, const QString& startFolder);

// `prefix` and `name` with one "/" between the two: "/opt/Halvex" and "Mirelon" make
// "/opt/Halvex/Mirelon".
QString folderIn(const QString& prefix, const QString& name);

// The blue window behind the pages for as long as the wizard runs.
class TBackdrop : public QWidget {
    Q_OBJECT
public:
    TBackdrop();

signals:
    // Once, when the backdrop has first been shown.
    void activated();

protected:
    void showEvent(QShowEvent* event) override;

private:
    bool activatedOnce_ = false;
};

// A page: a fixed 412 x 279 window over the backdrop with the navigation buttons
// ("< Back", "Next >", "Cancel") in a row at the bottom. The page says what the user
// asked for; the wizard decides where that leads.
class TSetupPage : public QWidget {
    Q_OBJECT
public:
    TSetupPage(const QString& objectName, TBackdrop* backdrop);

    // Shows the page in the middle of the desktop.
    void showCentred();

signals:
    void nextRequested();
    void backRequested();
    void cancelRequested();
    void closeBoxClicked();

protected:
    void closeEvent(QCloseEvent* event) override;

    QPushButton* addButton(const QString& text, const QString& name, int x);
    QLabel* addLabel(const QString& text, const QRect& geometry);
    QLabel* addPicture(const QRect& geometry);
};

class TWelcomePage : public TSetupPage {
    Q_OBJECT
public:
    explicit TWelcomePage(TBackdrop* backdrop);
};

class TLicencePage : public TSetupPage {
    Q_OBJECT
public:
    TLicencePage(TBackdrop* backdrop, WizardState& state, gui::MessageBoxes& boxes);

    void AcceptClick();
    void DeclineClick();
    void NextClick();

private:
    WizardState& state_;
    gui::MessageBoxes& boxes_;
    QRadioButton* accept_;
    QRadioButton* decline_;
    QPushButton* next_;
};

class TFolderPage : public TSetupPage {
    Q_OBJECT
public:
    TFolderPage(TBackdrop* backdrop, WizardState& state, gui::MessageBoxes& boxes, FolderPicker pickFolder,
                NameCheck checkName);

    // The page is entered: the box shows the default folder again. Next accepts
    // only <prefix>/<name>, a name root's part agrees to; otherwise the page says why
    // and stays.
    void FormShow();
    void BrowseClick();
    void NextClick();

private:
    WizardState& state_;
    gui::MessageBoxes& boxes_;
    FolderPicker pickFolder_;
    NameCheck checkName_;
    QLabel* prefixNote_;
    bool checking_ = false; // root is being asked about the name
    QLineEdit* folder_;
    QPushButton* next_;
};

} // namespace halvex::setup
