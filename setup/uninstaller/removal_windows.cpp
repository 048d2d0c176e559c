#include "setup/uninstaller/removal_windows.h"

#include "setup/common/root_link.h"
#include "setup/uninstaller/removal_service.h"

#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QJsonArray>
#include <QScreen>

#include <sys/socket.h>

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

TRemovalWindow::TRemovalWindow(setup::FileHandle channel, gui::MessageBoxes& boxes, std::function<void()> endProgram,
                               QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      channel_(channel.get()), boxes_(boxes), endProgram_(std::move(endProgram)) {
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
    // Three lines of text with their descenders, above the first row.
    intro->setGeometry(16, 8, 361, 46);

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
    // Three lines at the usual font, between the last row and the buttons.
    completedWithErrors_->setGeometry(16, 246, 369, 46);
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

    link_ = new setup::RootLink(std::move(channel), this);
    connect(link_, &setup::RootLink::received, this, &TRemovalWindow::received);
    connect(link_, &setup::RootLink::closed, this, &TRemovalWindow::rootGone);
}

void TRemovalWindow::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (asked_) return;
    asked_ = true;
    // Asked once the window is up, not from inside its showing, so that "No" can close it again.
    QMetaObject::invokeMethod(this, &TRemovalWindow::FormShow, Qt::QueuedConnection);
}

void TRemovalWindow::FormShow() {
    // Root first says whether its store may be used at all; nothing is asked before.
    awaiting_ = Awaiting::Welcome;
    link_->send({{QStringLiteral("verb"), QStringLiteral("hello")}});
}

void TRemovalWindow::received(const QJsonObject& message) {
    if (ended_) return;
    const QString verb = message.value(QStringLiteral("verb")).toString();
    if (verb == QStringLiteral("welcome") && awaiting_ == Awaiting::Welcome) {
        awaiting_ = Awaiting::Nothing;
        welcomed(message);
    } else if (verb == QStringLiteral("row") && awaiting_ == Awaiting::Finished) {
        const int row = message.value(QStringLiteral("n")).toInt();
        if (row >= 1 && row <= kRowCount) ticks_[row - 1]->show();
    } else if (verb == QStringLiteral("notice")) {
        boxes_.plain(this, message.value(QStringLiteral("text")).toString());
    } else if (verb == QStringLiteral("finished") && awaiting_ == Awaiting::Finished) {
        awaiting_ = Awaiting::Nothing;
        finished(message);
    } else if (verb == QStringLiteral("refused")) {
        // Only a window that asked out of turn hears this; it cannot go on.
        awaiting_ = Awaiting::Nothing;
        boxes_.plain(this, QStringLiteral("The removal refused the request: %1")
                               .arg(message.value(QStringLiteral("reason")).toString()));
        end();
    }
}

void TRemovalWindow::welcomed(const QJsonObject& message) {
    // What the store names is deleted as root: a store another user could have written
    // is not used, and nothing is asked or done.
    if (const auto problem = setup::textValue(message, QStringLiteral("problem"))) {
        boxes_.plain(this, *problem);
        end();
        return;
    }
    const auto answer = boxes_.show(
        this, {QStringLiteral("Confirm File Deletion"),
               QStringLiteral("Are you sure you want to completely remove %1 and all of its components?").arg(kProduct),
               QMessageBox::Question, QMessageBox::Yes | QMessageBox::No});
    // The close box may have ended the program while the question was up.
    if (ended_) return;
    if (answer != QMessageBox::Yes) {
        end();
        return;
    }
    for (QLabel* tick : ticks_) tick->hide();
    startBut_->setEnabled(true);
}

void TRemovalWindow::startButClick() {
    startBut_->setEnabled(false);
    awaiting_ = Awaiting::Finished;
    link_->send({{QStringLiteral("verb"), QStringLiteral("remove")}});
}

void TRemovalWindow::finished(const QJsonObject& message) {
    const QString outcome = message.value(QStringLiteral("outcome")).toString();
    if (outcome == kUntrustedStore) {
        // The store is read anew for every value: root checked it again as the work was to start.
        boxes_.plain(this, message.value(QStringLiteral("problem")).toString());
        end();
        return;
    }
    if (outcome == outcomeWord(RemovalReport::Outcome::NotInstalled)) {
        boxes_.plain(this, QStringLiteral("Scheduler not installed!!"));
        end();
        return;
    }
    if (outcome == outcomeWord(RemovalReport::Outcome::NoUninstallKey)) {
        startBut_->setEnabled(true);
        return;
    }
    reported_ = true;
    const QString completion = message.value(QStringLiteral("completion")).toString();
    completedWithErrors_->setVisible(completion == completionWord(RemovalReport::Completion::SomeRemain));
    completed_->setVisible(completion == completionWord(RemovalReport::Completion::Completed));
    QStringList lines;
    for (const QJsonValue& line : message.value(QStringLiteral("details")).toArray()) lines << line.toString();
    details_->setLines(lines);
    startBut_->hide();
    detailBut_->show();
    finishedBut_->show();
}

void TRemovalWindow::rootGone(const QString& reason) {
    awaiting_ = Awaiting::Nothing;
    // Once the outcome is on show there is nothing more to hear from root.
    if (ended_ || reported_) return;
    boxes_.plain(this, QStringLiteral("The removal has stopped: %1.").arg(reason));
    end();
}

void TRemovalWindow::finishedButClick() { end(); }

void TRemovalWindow::detailButClick() {
    // Over the removal window, also where no window manager places it.
    details_->move(geometry().center() - details_->rect().center());
    details_->show();
    details_->raise();
    details_->activateWindow();
}

void TRemovalWindow::detailsOkClick() {
    details_->hide();
    show();
}

void TRemovalWindow::bringToFront() {
    if (ended_) return;
    show();
    raise();
    activateWindow();
}

void TRemovalWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    // During the work root's part hears the window hang up: it stops waiting for its
    // commands, finishes its list at once and deletes the registry key.
    end();
}

void TRemovalWindow::end() {
    if (ended_) return;
    ended_ = true;
    awaiting_ = Awaiting::Nothing;
    // Root's part sees the end of the conversation at once; the descriptor itself
    // stays the link's until the window goes.
    ::shutdown(channel_, SHUT_RDWR);
    details_->hide();
    hide();
    endProgram_();
}

} // namespace halvex::uninstaller
