#include "engine/engine_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMenu>
#include <QLabel>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QSystemTrayIcon>

#include <malloc.h>

namespace halvex::engine {

namespace {

constexpr int kTickMs = 60000;
// The list keeps the most recent lines only; the full record is the log file.
constexpr int kMemoLines = 20000;

} // namespace

TEngine::TEngine(db::Connection& connection, const platform::Clock& clock, const QDir& folder,
                 EngineSettings settings, QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("TEngine"));
    setWindowTitle(QStringLiteral("Engine"));
    setGeometry(212, 657, 210, 303);

    memo_ = new QPlainTextEdit(this);
    memo_->setObjectName(QStringLiteral("Memo1"));
    memo_->setReadOnly(true);
    memo_->setMaximumBlockCount(kMemoLines);
    memo_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    memo_->setGeometry(8, 16, 185, 217);

    startStop_ = new QPushButton(QStringLiteral("&Stop"), this);
    startStop_->setObjectName(QStringLiteral("bnStartStop"));
    startStop_->setGeometry(112, 240, 75, 25);
    connect(startStop_, &QPushButton::clicked, this, &TEngine::bnStartStopClick);

    // The modem as the last send run found it; the whole text is its tool tip.
    modem_ = new QLabel(this);
    modem_->setObjectName(QStringLiteral("lbModem"));
    modem_->setGeometry(8, 272, 185, 20);

    popupMenu_ = new QMenu(this);
    popupMenu_->setObjectName(QStringLiteral("PopupMenu1"));
    QAction* show = popupMenu_->addAction(QStringLiteral("&Show"));
    show->setObjectName(QStringLiteral("Show1"));
    connect(show, &QAction::triggered, this, &TEngine::ShowEngineWindow);
    QAction* exit = popupMenu_->addAction(QStringLiteral("E&xit"));
    exit->setObjectName(QStringLiteral("Exit1"));
    connect(exit, &QAction::triggered, this, &TEngine::ExitEngine);

    processSchedule_.setObjectName(QStringLiteral("ProcessSchedule"));
    processSchedule_.setInterval(kTickMs);
    sendMsg_.setObjectName(QStringLiteral("SendMsg"));
    sendMsg_.setInterval(kTickMs);
    memoFlush_.setSingleShot(true);
    memoFlush_.setInterval(0);
    connect(&memoFlush_, &QTimer::timeout, this, &TEngine::flushMemo);

    log_ = std::make_unique<EngineLog>(folder, clock, [this](const QString& line) {
        // The send run logs from its own thread; the list is the window's.
        if (QThread::currentThread() == thread())
            appendToMemo(line);
        else
            QMetaObject::invokeMethod(this, [this, line] { appendToMemo(line); }, Qt::QueuedConnection);
    });
    settings.sendOnOwnThread = true;
    engine_ = std::make_unique<Engine>(connection, clock, *log_, *this, std::move(settings));
    connect(&processSchedule_, &QTimer::timeout, this, [this] { engine_->processScheduleTimer(); });
    connect(&sendMsg_, &QTimer::timeout, this, [this] { engine_->sendMsgTimer(); });
}

TEngine::~TEngine() {
    if (tray_) tray_->hide();
}

void TEngine::FormCreate() {
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        tray_ = new QSystemTrayIcon(this);
        tray_->setIcon(style()->standardIcon(QStyle::SP_ComputerIcon));
        tray_->setToolTip(QApplication::applicationName());
        tray_->setContextMenu(popupMenu_);   // opens at the mouse position on a right click
        connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick) ShowEngineWindow();
        });
        tray_->show();
    }
    processSchedule_.start();
    sendMsg_.start();
    engine_->processScheduleTimer();
    flushMemo();
}

void TEngine::bnStartStopClick() {
    if (processSchedule_.isActive()) {
        appendToMemo(QStringLiteral("stopping timer"));
        processSchedule_.stop();
        sendMsg_.stop();
        startStop_->setText(QStringLiteral("&Start"));
        appendToMemo(QStringLiteral("Timer stopped"));
    } else {
        appendToMemo(QStringLiteral("starting timer"));
        processSchedule_.start();
        sendMsg_.start();
        startStop_->setText(QStringLiteral("&Stop"));
        appendToMemo(QStringLiteral("Timer started"));
        engine_->processScheduleTimer();
    }
    flushMemo();
}

void TEngine::ShowEngineWindow() {
    show();
    raise();
    activateWindow();
}

void TEngine::ExitEngine() { QApplication::quit(); }

void TEngine::showError(const QString& text) {
    flushMemo();
    // Not modal: the engine keeps its timers going while nobody is there to click.
    auto* box =
        new QMessageBox(QMessageBox::Critical, QApplication::applicationName(), text, QMessageBox::Ok, this);
    box->setObjectName(QStringLiteral("engineError"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->show();
}

void TEngine::requestExit() {
    processSchedule_.stop();
    sendMsg_.stop();
    flushMemo();
    // Ends once the operator has read why, or at once where nobody could (no screen).
    const auto boxes = findChildren<QMessageBox*>();
    QMessageBox* last = boxes.isEmpty() ? nullptr : boxes.back();
    const bool onScreen = QGuiApplication::platformName() != QStringLiteral("offscreen");
    if (last && last->isVisible() && onScreen)
        connect(last, &QMessageBox::finished, qApp, &QApplication::quit);
    else
        QMetaObject::invokeMethod(qApp, &QApplication::quit, Qt::QueuedConnection);
}

// The signal first, since the window is narrow and the name is in the tool tip.
void TEngine::showModem(const modem::ModemIdentity& identity) {
    const QString signal = identity.signal >= 0 && identity.signal <= 31
                               ? QStringLiteral("%1 dBm").arg(-113 + 2 * identity.signal)
                               : QStringLiteral("no signal reading");
    const QString name = identity.model.isEmpty() ? identity.maker : identity.model;
    modem_->setToolTip(modemDescription(identity));
    modem_->setText(modem_->fontMetrics().elidedText(QStringLiteral("Signal %1, %2").arg(signal, name),
                                                     Qt::ElideRight, modem_->width()));
}

void TEngine::closeEvent(QCloseEvent* event) {
    event->ignore();
    hide();
}

void TEngine::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    memo_->resize(width() - 25, height() - 86);
}

void TEngine::appendToMemo(const QString& line) {
    // Lines the list would drop again at once are not kept.
    if (pendingLines_.size() >= kMemoLines) pendingLines_.removeFirst();
    pendingLines_ << line;
    if (!memoFlush_.isActive()) memoFlush_.start();
}

void TEngine::flushMemo() {
    if (pendingLines_.isEmpty()) return;
    memo_->appendPlainText(pendingLines_.join(u'\n'));
    pendingLines_ = QStringList();
    // A large run leaves much freed memory behind; give it back to the system
    // rather than hold it while the engine idles for days.
    ::malloc_trim(0);
}

} // namespace halvex::engine
