#include "setup/uninstaller/removal_windows.h"

#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>

namespace halvex::uninstaller {

namespace {

const QString kProduct = QStringLiteral("'Halvex Mirelon Demo v1.0'");

const std::array<QString, kRowCount> kRowTexts = {
    QStringLiteral("Stopping Firebird Service..."),  QStringLiteral("Removing Firebird Services..."),
    QStringLiteral("Removing Firebird Registry..."), QStringLiteral("Removing Firebird Client..."),
    QStringLiteral("Deleting Desktop Shortcuts..."), QStringLiteral("Deleting Start Menu Shortcuts..."),
    QStringLiteral("Removing Registry Entries..."),  QStringLiteral("Deleting All Files..."),
};

QPixmap tickPicture() {
    QPixmap picture(17, 17);
    picture.fill(Qt::transparent);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(0, 128, 0), 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF{QPointF(3, 9), QPointF(7, 13), QPointF(14, 4)});
    return picture;
}

QPushButton* button(const QString& text, const QString& name, int x, int y, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(name);
    b->setGeometry(x, y, 75, 25);
    return b;
}

} // namespace

// --- TBackdrop ---------------------------------------------------------------

TBackdrop::TBackdrop(QWidget* parent) : QWidget(parent, Qt::FramelessWindowHint) {
    setObjectName(QStringLiteral("backdrop"));
    setAutoFillBackground(true);
    QPalette blue = palette();
    blue.setColor(QPalette::Window, Qt::blue);
    setPalette(blue);

    auto* title = new QLabel(QStringLiteral("Halvex uninstaller"), this);
    title->setObjectName(QStringLiteral("backdropTitle"));
    QFont font(QStringLiteral("Times New Roman"));
    font.setPixelSize(29);
    font.setItalic(true);
    title->setFont(font);
    QPalette white = title->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    title->setPalette(white);
    title->move(16, 8);
    title->adjustSize();
}

bool TBackdrop::event(QEvent* event) {
    if (event->type() == QEvent::WindowActivate && bringForward_) bringForward_();
    return QWidget::event(event);
}

// --- TDetailsWindow ----------------------------------------------------------

TDetailsWindow::TDetailsWindow(QWidget* parent) : QWidget(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("details"));
    setWindowTitle(QStringLiteral("Details"));
    setFixedSize(463, 263);

    text_ = new QPlainTextEdit(this);
    text_->setObjectName(QStringLiteral("detailsText"));
    text_->setReadOnly(true);
    text_->setLineWrapMode(QPlainTextEdit::NoWrap);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QPalette muted = text_->palette();
    muted.setColor(QPalette::Base, palette().color(QPalette::Window));
    text_->setPalette(muted);
    text_->setGeometry(8, 8, 441, 217);

    ok_ = button(QStringLiteral("OK"), QStringLiteral("detailsOk"), 374, 232, this);
}

void TDetailsWindow::setLines(const QStringList& lines) { text_->setPlainText(lines.join(u'\n')); }

// --- TRemovalWindow ----------------------------------------------------------

TRemovalWindow::TRemovalWindow(Removal& removal, gui::MessageBoxes& boxes, std::function<void()> endProgram,
                               QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      removal_(removal), boxes_(boxes), endProgram_(std::move(endProgram)) {
    setObjectName(QStringLiteral("removal"));
    setWindowTitle(QStringLiteral("Remove Programs From Your Computer"));
    setFixedSize(390, 326);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    auto* intro = new QLabel(QStringLiteral("Uninstaller Wizard will remove the software %1 from your computer. "
                                            "Please wait while each of the following components is removed...")
                                 .arg(kProduct),
                             this);
    intro->setObjectName(QStringLiteral("intro"));
    intro->setWordWrap(true);
    intro->setGeometry(16, 8, 361, 41);

    const QPixmap tick = tickPicture();
    for (int i = 0; i < kRowCount; ++i) {
        const int y = 56 + 24 * i;
        ticks_[i] = new QLabel(this);
        ticks_[i]->setObjectName(QStringLiteral("tick%1").arg(i + 1));
        ticks_[i]->setPixmap(tick);
        ticks_[i]->setGeometry(32, y, 17, 17);
        ticks_[i]->hide();
        auto* label = new QLabel(kRowTexts[i], this);
        label->setObjectName(QStringLiteral("rowLabel%1").arg(i + 1));
        label->move(56, y);
        label->adjustSize();
    }

    completedWithErrors_ = new QLabel(QStringLiteral("Uninstall Completed. Some elements could not be removed. You "
                                                     "should manually remove items related to the application."),
                                      this);
    completedWithErrors_->setObjectName(QStringLiteral("completedWithErrors"));
    completedWithErrors_->setWordWrap(true);
    completedWithErrors_->setGeometry(16, 256, 369, 34);
    completedWithErrors_->hide();
    completed_ = new QLabel(QStringLiteral("Uninstalled Completed."), this);
    completed_->setObjectName(QStringLiteral("completed"));
    completed_->move(16, 256);
    completed_->adjustSize();
    completed_->hide();

    startBut_ = button(QStringLiteral("OK"), QStringLiteral("startBut"), 304, 296, this);
    startBut_->setEnabled(false); // until the removal is confirmed
    detailBut_ = button(QStringLiteral("Details"), QStringLiteral("detailBut"), 224, 296, this);
    detailBut_->hide();
    finishedBut_ = button(QStringLiteral("OK"), QStringLiteral("finishedBut"), 304, 296, this);
    finishedBut_->hide();
    connect(startBut_, &QPushButton::clicked, this, &TRemovalWindow::startButClick);
    connect(detailBut_, &QPushButton::clicked, this, &TRemovalWindow::detailButClick);
    connect(finishedBut_, &QPushButton::clicked, this, &TRemovalWindow::finishedButClick);

    // Created after the window's own contents and empty; it comes forward only through "Details".
    details_ = new TDetailsWindow(this);
    connect(details_->okButton(), &QPushButton::clicked, this, &TRemovalWindow::detailsOkClick);
}

void TRemovalWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (asked_) return;
    asked_ = true;
    // Asked once the window is up, not from inside its showing, so that "No" can close it again.
    QMetaObject::invokeMethod(this, &TRemovalWindow::FormShow, Qt::QueuedConnection);
}

void TRemovalWindow::FormShow() {
    // What the store names is deleted as root: a store another user could have written
    // is not used, and nothing is asked or done.
    if (const auto problem = removal_.storeProblem()) {
        boxes_.plain(this, *problem);
        end();
        return;
    }
    const auto answer = boxes_.show(
        this, {QStringLiteral("Confirm File Deletion"),
               QStringLiteral("Are you sure you want to completely remove %1 and all of its components?").arg(kProduct),
               QMessageBox::Question, QMessageBox::Yes | QMessageBox::No});
    if (answer != QMessageBox::Yes) {
        end();
        return;
    }
    for (QLabel* tick : ticks_) tick->hide();
    startBut_->setEnabled(true);
}

void TRemovalWindow::startButClick() {
    startBut_->setEnabled(false);
    // The store is read anew for every value: checked again now that the work starts.
    if (const auto problem = removal_.storeProblem()) {
        boxes_.plain(this, *problem);
        end();
        return;
    }
    working_ = true;
    const RemovalReport report = removal_.run([this](int row) { ticks_[row - 1]->show(); });
    working_ = false;
    // The close box was used during the work: the rest ran without waits; nothing more to show.
    if (removal_.ending()) {
        end();
        return;
    }

    switch (report.outcome) {
    case RemovalReport::Outcome::NotInstalled:
        boxes_.plain(this, QStringLiteral("Scheduler not installed!!"));
        end();
        return;
    case RemovalReport::Outcome::NoUninstallKey:
        startBut_->setEnabled(true);
        return;
    case RemovalReport::Outcome::Finished:
        break;
    }
    completedWithErrors_->setVisible(report.completion == RemovalReport::Completion::SomeRemain);
    completed_->setVisible(report.completion == RemovalReport::Completion::Completed);
    details_->setLines(report.details);
    startBut_->hide();
    detailBut_->show();
    finishedBut_->show();
}

void TRemovalWindow::finishedButClick() { end(); }

void TRemovalWindow::detailButClick() {
    details_->show();
    details_->raise();
    details_->activateWindow();
}

void TRemovalWindow::detailsOkClick() {
    details_->hide();
    show();
}

void TRemovalWindow::bringToFront() {
    if (ended_ || removal_.ending()) return;
    show();
    raise();
    activateWindow();
}

void TRemovalWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    // During the work the close only stops the waits; the work then finishes its
    // list at once, deletes the registry key, and the program ends after it.
    if (working_)
        removal_.requestEnd();
    else
        end();
}

void TRemovalWindow::end() {
    if (ended_) return;
    ended_ = true;
    details_->hide();
    hide();
    endProgram_();
}

} // namespace halvex::uninstaller
