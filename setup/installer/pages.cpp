/*
 * Builds the backdrop and the welcome, licence and folder pages from plain widgets at fixed
 * positions. A page does not switch to another: its buttons end in signals such as nextRequested,
 * and whoever connects them decides what is shown. The licence and folder pages work on one
 * WizardState held by reference, so it has to outlive them. Its prefix and defaultName must be
 * filled before FormShow, and the folder page writes name and destinationFolder just before it
 * emits nextRequested. The name check may run the event loop, so slots can be entered again while
 * NextClick waits.
 */
#include "setup/installer/pages.h"

#include "setup/installer/install_choices.h"

#include <QApplication>
#include <QCloseEvent>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QTimer>

namespace halvex::setup {

namespace {

const QString kPageCaption = QStringLiteral("Halvex Mirelon Demo v1.0 Setup");
// Buttons are 25 high, so the row ends at 273, 6 pixels above the bottom of the 279 high page.
constexpr int kButtonY = 248;

const QString kLicence = QStringLiteral(
    "HALVEX MIRELON DEMO v1.0 SOFTWARE LICENSE AGREEMENT\n\n"
    "Please read this agreement carefully before installing the software.\n\n"
    "1. Licence. Halvex grants you a non-exclusive, non-transferable licence to install and use this "
    "demonstration version of Halvex Mirelon on one computer for evaluation.\n\n"
    "2. Restrictions. You may not sell, rent, lease or sub-license the software, nor reverse engineer, "
    "decompile or disassemble it except where the law expressly permits it.\n\n"
    "3. Messages. You are responsible for the text messages sent with the software, for the consent of "
    "their recipients and for the charges of your mobile network operator.\n\n"
    "4. No warranty. The software is provided \"as is\", without warranty of any kind. Halvex is not "
    "liable for any damages arising from its use or from the inability to use it.\n\n"
    "5. Termination. This licence ends when you remove the software or fail to comply with its terms.\n\n"
    "By selecting \"Accept\" you agree to the terms of this agreement.");

// Draws a vertical gradient, dark blue at the top, so no image file is needed. A new QPixmap has
// undefined contents; the fill covers all of it.
QPixmap picture(QSize size) {
    QPixmap pixmap(size);
    QPainter painter(&pixmap);
    QLinearGradient gradient(0, 0, 0, size.height());
    gradient.setColorAt(0, QColor(0x10, 0x30, 0x90));
    gradient.setColorAt(1, QColor(0x40, 0x90, 0xe0));
    painter.fillRect(pixmap.rect(), gradient);
    return pixmap;
}

} // namespace

// Returns only once the dialog is closed. WizardConfig takes this as its default picker; another
// function of the same shape can stand in for it.
QString pickFolderWithDialog(QWidget* parent, const QString& title, const QString& startFolder) {
    // Only a folder is picked here; nothing is to be renamed or deleted on the way.
    return QFileDialog::getExistingDirectory(parent, title, startFolder,
                                             QFileDialog::ShowDirsOnly | QFileDialog::ReadOnly);
}

// A prefix that already ends in "/" gets no second one: "/" and "Mirelon" make "/Mirelon".
QString folderIn(const QString& prefix, const QString& name) {
    return prefix.endsWith(u'/') ? prefix + name : prefix + u'/' + name;
}

TBackdrop::TBackdrop() {
    setObjectName(QStringLiteral("backdrop"));
    setWindowTitle(QStringLiteral("Halvex Mirelon v1.0"));
    setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    setAutoFillBackground(true);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, Qt::blue);
    setPalette(palette);

    auto* title = new QLabel(QStringLiteral("Halvex Mirelon Demo v1.0 "), this);
    title->setObjectName(QStringLiteral("backdropTitle"));
    QFont font(QStringLiteral("Times New Roman"));
    font.setItalic(true);
    font.setPixelSize(29);
    title->setFont(font);
    title->setStyleSheet(QStringLiteral("color: white"));
    title->move(16, 16);
    // No layout manages the label, so it must be sized by hand, and only after the font is set:
    // the size follows from the text at 29 pixels.
    title->adjustSize();
}

// Show events come again whenever the window is hidden and shown anew; the flag lets only the
// first one start the timer, so activated is emitted once.
void TBackdrop::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (activatedOnce_) return;
    activatedOnce_ = true;
    // After the show has been painted, so the user sees the backdrop during the scan.
    QTimer::singleShot(0, this, &TBackdrop::activated);
}

// The backdrop is the parent and deletes the page, yet Qt::Dialog makes the page a window of its
// own. CustomizeWindowHint drops the default title bar buttons, so only those named here are asked
// for.
TSetupPage::TSetupPage(const QString& objectName, TBackdrop* backdrop)
    : QWidget(backdrop, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint) {
    setObjectName(objectName);
    setWindowTitle(kPageCaption);
    // The widgets are placed by absolute coordinates, which hold only for this size.
    setFixedSize(412, 279);
    // The backdrop takes no input while a page is up.
    setWindowModality(Qt::WindowModal);
}

void TSetupPage::showCentred() {
    // The available geometry leaves out panels and docks. On a free area of 1920 x 1040 at the
    // origin, (959, 519) less the page's own centre (205, 139) puts the corner at (754, 380).
    // Without a screen the position is left alone.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    show();
    activateWindow();
}

// Runs when the window is closed, not when it is merely hidden, so changing pages with hide() does
// not emit closeBoxClicked.
void TSetupPage::closeEvent(QCloseEvent* event) {
    event->accept();
    emit closeBoxClicked();
}

// The page owns the button; the caller connects it. The object name lets it be looked up with
// findChild.
QPushButton* TSetupPage::addButton(const QString& text, const QString& name, int x) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(name);
    button->setGeometry(x, kButtonY, 75, 25);
    return button;
}

// The rectangle is fixed: text wraps within it from the top left and does not enlarge it. An empty
// text is allowed for a label that is filled later, as prefixNote_ is.
QLabel* TSetupPage::addLabel(const QString& text, const QRect& geometry) {
    auto* label = new QLabel(text, this);
    label->setGeometry(geometry);
    label->setWordWrap(true);
    label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return label;
}

QLabel* TSetupPage::addPicture(const QRect& geometry) {
    auto* label = new QLabel(this);
    label->setGeometry(geometry);
    label->setPixmap(picture(geometry.size()));
    label->setScaledContents(true);
    return label;
}

TWelcomePage::TWelcomePage(TBackdrop* backdrop) : TSetupPage(QStringLiteral("welcomePage"), backdrop) {
    addPicture({8, 8, 97, 225});
    addPicture({120, 8, 32, 32});
    addLabel(QStringLiteral("Welcome to the Halvex Mirelon setup wizard. This wizard will install Halvex Mirelon "
                            "v1.0 on your system.  "),
             {160, 8, 240, 48});
    addLabel(QStringLiteral("It is strongly recommended that you exit all other applications before running this "
                            "Setup program."),
             {120, 62, 281, 44});
    addLabel(QStringLiteral("Click Cancel to quit setup and then close any programs you have running. Click Next "
                            "to continue with the Setup program."),
             {120, 108, 281, 44});
    addLabel(QStringLiteral("WARNING: This program is protected by copyright law and international treaties."),
             {120, 156, 281, 30});
    addLabel(QStringLiteral("Unauthorized reproduction or distribution of this program, or any portion of it, may "
                            "result in severe civil and criminal penalties."),
             {120, 188, 281, 52});

    QPushButton* back = addButton(QStringLiteral("< Back"), QStringLiteral("welcomeBack"), 176);
    // This is the first page, so there is nothing to go back to.
    back->setEnabled(false);
    connect(addButton(QStringLiteral("Next >"), QStringLiteral("welcomeNext"), 248), &QPushButton::clicked, this,
            &TSetupPage::nextRequested);
    connect(addButton(QStringLiteral("Cancel"), QStringLiteral("welcomeCancel"), 328), &QPushButton::clicked, this,
            &TSetupPage::cancelRequested);
}

// Starts with Decline chosen, the flag false and Next disabled; these must agree. The page is
// built once, so a later choice survives going back and forth.
TLicencePage::TLicencePage(TBackdrop* backdrop, WizardState& state, gui::MessageBoxes& boxes)
    : TSetupPage(QStringLiteral("licencePage"), backdrop), state_(state), boxes_(boxes) {
    addPicture({8, 8, 32, 32});
    QLabel* heading = addLabel(QStringLiteral("Software License Agreement"), {48, 8, 300, 16});
    QFont bold = heading->font();
    bold.setBold(true);
    heading->setFont(bold);
    addLabel(QString(), {48, 28, 300, 16});

    auto* text = new QPlainTextEdit(kLicence, this);
    text->setObjectName(QStringLiteral("licenceText"));
    text->setReadOnly(true);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text->setStyleSheet(QStringLiteral("background: white"));
    text->setGeometry(48, 52, 329, 121);

    accept_ = new QRadioButton(QStringLiteral("Accept"), this);
    accept_->setObjectName(QStringLiteral("licenceAccept"));
    accept_->setGeometry(48, 184, 120, 20);
    decline_ = new QRadioButton(QStringLiteral("Decline"), this);
    decline_->setObjectName(QStringLiteral("licenceDecline"));
    decline_->setGeometry(48, 208, 120, 20);
    // The two radio buttons share a parent, so Qt unchecks one when the other is checked. Setting
    // the choice from code emits no clicked signal, which is why the flag and Next are set
    // separately at the end.
    decline_->setChecked(true);
    connect(accept_, &QRadioButton::clicked, this, &TLicencePage::AcceptClick);
    connect(decline_, &QRadioButton::clicked, this, &TLicencePage::DeclineClick);

    connect(addButton(QStringLiteral("< Back"), QStringLiteral("licenceBack"), 176), &QPushButton::clicked, this,
            &TSetupPage::backRequested);
    next_ = addButton(QStringLiteral("Next >"), QStringLiteral("licenceNext"), 248);
    connect(next_, &QPushButton::clicked, this, &TLicencePage::NextClick);
    connect(addButton(QStringLiteral("Cancel"), QStringLiteral("licenceCancel"), 328), &QPushButton::clicked, this,
            &TSetupPage::cancelRequested);

    state_.licenceAccepted = false;
    next_->setEnabled(false);
}

// The flag and the Next button change together here and in DeclineClick. The check keeps a direct
// call, made without the button being chosen, from counting as consent.
void TLicencePage::AcceptClick() {
    if (!accept_->isChecked()) return;
    state_.licenceAccepted = true;
    next_->setEnabled(true);
}

void TLicencePage::DeclineClick() {
    if (!decline_->isChecked()) return;
    state_.licenceAccepted = false;
    next_->setEnabled(false);
}

// Tests the flag itself and does not rely on Next being disabled, since this method can also be
// called directly.
void TLicencePage::NextClick() {
    if (state_.licenceAccepted)
        emit nextRequested();
    else
        boxes_.plain(this, QStringLiteral("You have decline"));
}

// Both functions are kept for the life of the page. An empty `checkName` is allowed and means that
// no name is refused; `pickFolder` must be callable once Browse is used.
TFolderPage::TFolderPage(TBackdrop* backdrop, WizardState& state, gui::MessageBoxes& boxes, FolderPicker pickFolder,
                         NameCheck checkName)
    : TSetupPage(QStringLiteral("folderPage"), backdrop), state_(state), boxes_(boxes),
      pickFolder_(std::move(pickFolder)), checkName_(std::move(checkName)) {
    addPicture({8, 8, 97, 225});
    addLabel(QStringLiteral("This software will be installed in the following folder."), {120, 16, 281, 32});
    // The prefix is root's to say; the page learns it once root's part has answered.
    prefixNote_ = addLabel(QString(), {120, 56, 281, 56});
    prefixNote_->setObjectName(QStringLiteral("folderPrefixNote"));
    addLabel(QStringLiteral("Destination Folder:"), {120, 120, 281, 16});
    folder_ = new QLineEdit(this);
    folder_->setObjectName(QStringLiteral("folderEdit"));
    folder_->setGeometry(120, 140, 281, 21);
    QPushButton* browse = new QPushButton(QStringLiteral("Browse"), this);
    browse->setObjectName(QStringLiteral("folderBrowse"));
    browse->setGeometry(326, 168, 75, 25);
    connect(browse, &QPushButton::clicked, this, &TFolderPage::BrowseClick);

    connect(addButton(QStringLiteral("< Back"), QStringLiteral("folderBack"), 176), &QPushButton::clicked, this,
            &TSetupPage::backRequested);
    next_ = addButton(QStringLiteral("Next >"), QStringLiteral("folderNext"), 248);
    connect(next_, &QPushButton::clicked, this, &TFolderPage::NextClick);
    connect(addButton(QStringLiteral("Cancel"), QStringLiteral("folderCancel"), 328), &QPushButton::clicked, this,
            &TSetupPage::cancelRequested);
}

// Needs the prefix and default name in the state. It overwrites whatever was typed on an earlier
// visit, but browsedFolder stays, so Browse still opens at the last folder picked.
void TFolderPage::FormShow() {
    prefixNote_->setText(QStringLiteral("Setup makes the folder in %1. To keep more than one installation, give "
                                        "each a name of its own there.")
                             .arg(state_.prefix));
    folder_->setText(folderIn(state_.prefix, state_.defaultName));
}

void TFolderPage::BrowseClick() {
    // Before anything has been picked the dialog starts in the prefix.
    const QString picked = pickFolder_(this, QStringLiteral("Select a folder"),
                                       state_.browsedFolder.isEmpty() ? state_.prefix : state_.browsedFolder);
    // Cancelled: the box and the remembered folder stay as they were.
    if (picked.isEmpty()) return;
    state_.browsedFolder = picked;
    // The folder is not checked here; one outside the prefix is turned down only by NextClick.
    folder_->setText(picked);
    // Next can come back to life here while a check is under way, so it is checking_, not the
    // disabled button, that keeps a second check out.
    next_->setEnabled(true);
}

void TFolderPage::NextClick() {
    // The window keeps answering while root checks: a second Next meanwhile is not a second check.
    if (checking_) return;
    // Trimming serves only the test for an empty box; the text goes on to installationNameIn as
    // typed.
    const QString typed = folder_->text();
    if (typed.trimmed().isEmpty()) {
        boxes_.plain(this, QStringLiteral("Choose a folder"));
        return;
    }
    // Root makes the folder below its own prefix; the person only names it.
    const std::optional<QString> name = installationNameIn(typed, state_.prefix);
    if (!name) {
        boxes_.plain(this, outsidePrefixText(state_.prefix));
        return;
    }
    // Set before the call, because checkName_ may run the event loop and this slot can then be
    // entered again before the call returns.
    checking_ = true;
    next_->setEnabled(false);
    // nullopt means the name may be used. The text of a refusal becomes the end of the message
    // below.
    const std::optional<QString> refusal = checkName_ ? checkName_(*name) : std::nullopt;
    next_->setEnabled(true);
    checking_ = false;
    // The wizard may have ended meanwhile (root's part gone): nothing more to say here.
    if (!isVisible()) return;
    if (refusal) {
        // Both values go into one arg() call, so a "%2" inside the folder name is not taken for a
        // placeholder.
        boxes_.plain(this, QStringLiteral("Halvex cannot be installed in %1: %2.")
                               .arg(folderIn(state_.prefix, *name), *refusal));
        return;
    }
    // The state changes only after the name has passed, and before the signal, as the receiver may
    // read it at once. The destination is built from the checked name, not from the typed text.
    state_.name = *name;
    state_.destinationFolder = folderIn(state_.prefix, *name);
    emit nextRequested();
}

} // namespace halvex::setup
