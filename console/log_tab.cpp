/*
 * Shows a chosen log file and follows it as it grows. A visit to the tab refills the file list and
 * shows its first entry; showLog() loads a file into the line model, makes it the one file watched
 * and scrolls to its end. From then on a change on disk leads through takeNewLines() to the
 * model's update(). For a find, the tab only turns what is in view into a starting row and reports
 * the outcome; the model searches.
 */
#include "console/log_tab.h"

#include "console/log_files.h"

#include <QComboBox>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFocusEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>

namespace halvex::console {

LogTab::LogTab(WindowSession& session) : ConsoleTab(session, QStringLiteral("tbLogs")), logLines_(new LogLinesModel(this)) {
    auto* fileLabel = makeLabel(this, QStringLiteral("Label5"), QStringLiteral("Log Fil&e"), 16, 8);
    fileList_ = new QComboBox(this);
    fileList_->setObjectName(QStringLiteral("FileList"));
    fileList_->setGeometry(16, 24, 145, 21);
    fileList_->installEventFilter(this);
    fileLabel->setBuddy(fileList_);
    // activated comes from the operator's choice alone, not from the index fillLogList() sets.
    connect(fileList_, &QComboBox::activated, this, &LogTab::showLog);
    logContent_ = new QListView(this);
    logContent_->setObjectName(QStringLiteral("LogContent"));
    logContent_->setModel(logLines_);
    // Lets the view take one size for all rows instead of asking row by row; setLineSize()
    // provides it through the model.
    logContent_->setUniformItemSizes(true);
    logContent_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    logContent_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    logContent_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logContent_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Only the position is set here; the size comes from fitWindow().
    logContent_->move(16, 64);

    auto* findLabel = makeLabel(this, QStringLiteral("lbLogFind"), QStringLiteral("Fin&d"), 180, 8);
    find_ = new QLineEdit(this);
    find_->setObjectName(QStringLiteral("logFind"));
    find_->setGeometry(180, 24, 200, 21);
    find_->setClearButtonEnabled(true);
    findLabel->setBuddy(find_);
    auto* next = new QPushButton(QStringLiteral("Nex&t"), this);
    next->setObjectName(QStringLiteral("bnFindNext"));
    next->setGeometry(386, 22, 70, 25);
    auto* previous = new QPushButton(QStringLiteral("P&revious"), this);
    previous->setObjectName(QStringLiteral("bnFindPrevious"));
    previous->setGeometry(460, 22, 70, 25);
    findStatus_ = new QLabel(this);
    findStatus_->setObjectName(QStringLiteral("lbFindStatus"));
    findStatus_->setGeometry(180, 46, 360, 16);
    // The status line speaks of the former text's matches, so it is cleared as soon as the text
    // changes.
    connect(find_, &QLineEdit::textChanged, this, [this](const QString& text) {
        logLines_->setHighlight(text);
        findStatus_->clear();
    });
    connect(find_, &QLineEdit::returnPressed, this, [this] { findNext(true); });
    connect(next, &QPushButton::clicked, this, [this] { findNext(true); });
    connect(previous, &QPushButton::clicked, this, [this] { findNext(false); });

    watcher_ = new QFileSystemWatcher(this);
    connect(watcher_, &QFileSystemWatcher::fileChanged, this, [this](const QString& path) {
        if (path == shownPath_) takeNewLines();
    });
}

void LogTab::shown() {
    fillLogList();
    showLog(0);
}

bool LogTab::atEnd() const {
    const QScrollBar* bar = logContent_->verticalScrollBar();
    return bar->value() >= bar->maximum();
}

void LogTab::takeNewLines() {
    if (shownPath_.isEmpty()) return;
    // Whoever reads the end keeps reading it; whoever scrolled back is left there.
    const bool follow = atEnd();
    // The view's place had to be taken before this call: new rows raise the scroll bar's maximum,
    // and a view that was at the end would no longer seem to be there.
    logLines_->update(shownPath_);
    setLineSize();
    if (follow) logContent_->scrollToBottom();
    // A file replaced (not appended to) is watched no more under its name.
    if (!watcher_->files().contains(shownPath_) && QFileInfo::exists(shownPath_)) watcher_->addPath(shownPath_);
}

bool LogTab::findNext(bool forward) {
    const QString text = find_->text();
    if (text.isEmpty()) return false;
    // From the line the operator is reading: the chosen one while it is in view, else
    // the first line in view going down, the last going up.
    const QRect view = logContent_->viewport()->rect();
    const QModelIndex current = logContent_->currentIndex();
    // These starts lie just outside the rows, so the whole file is still ahead if no line in view
    // gives a better one.
    int from = forward ? -1 : logLines_->rowCount();
    if (current.isValid() && view.intersects(logContent_->visualRect(current))) {
        from = current.row();
    } else if (logLines_->rowCount() > 0) {
        const QModelIndex top = logContent_->indexAt(view.topLeft());
        QModelIndex bottom = logContent_->indexAt(QPoint(view.left(), view.bottom()));
        // No row at the bottom edge means the lines end above it, so the last row is the last in
        // view.
        if (!bottom.isValid()) bottom = logLines_->index(logLines_->rowCount() - 1);
        // findFrom() passes over the row it starts from, so a step outward lets the edge row
        // itself count: with row 40 at the top the start is 39, and a match in 40 is found. A
        // current line in view is passed over instead, so repeated presses move on.
        if (forward && top.isValid()) from = top.row() - 1;
        if (!forward) from = bottom.row() + 1;
    }
    const LogFind found = logLines_->findFrom(text, from, forward);
    if (found.row < 0) {
        findStatus_->setText(QStringLiteral("\"%1\" not found").arg(text));
        return false;
    }
    const QModelIndex index = logLines_->index(found.row);
    // The match becomes the current line, and the next call goes on from it while it is in view.
    logContent_->setCurrentIndex(index);
    logContent_->scrollTo(index, QAbstractItemView::PositionAtCenter);
    QString status = QStringLiteral("match %1 of %2, line %3 of %4")
                         .arg(found.index)
                         .arg(found.count)
                         .arg(found.row + 1)
                         .arg(logLines_->rowCount());
    if (found.wrapped)
        status += forward ? QStringLiteral("; went on from the top") : QStringLiteral("; went on from the bottom");
    findStatus_->setText(status);
    return true;
}

void LogTab::fitWindow(int w, int h) { logContent_->resize(w - 70, h - 250); }

bool LogTab::eventFilter(QObject* watched, QEvent* event) {
    // Focus coming back from the list's own drop-down is no new visit: rebuilding then
    // would put the first entry back in place of the one just picked.
    if (watched == fileList_ && event->type() == QEvent::FocusIn &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
        fillLogList();
    // Refilling the list does not use the event up: whether it goes on to the box is left to the
    // base class.
    return ConsoleTab::eventFilter(watched, event);
}

void LogTab::fillLogList() {
    const QDir folder = session_.context().workingFolder;
    const QStringList names = listLogFiles(QDir(folder.filePath(QStringLiteral("logs"))));
    // Clearing and refilling move the current entry by themselves; with the signals blocked no
    // listener hears of it.
    const QSignalBlocker quiet(fileList_);
    fileList_->clear();
    fileList_->addItems(names);
    if (!names.isEmpty()) fileList_->setCurrentIndex(0);
}

void LogTab::showLog(int entry) {
    // Also covers an empty list, for which shown() still asks for entry 0: the lines and the
    // watched file then stay as they were.
    if (entry < 0 || entry >= fileList_->count()) return;
    const QString path = session_.context().workingFolder.filePath(QStringLiteral("logs/") + fileList_->itemText(entry));
    logLines_->load(path);   // a file gone since the listing shows nothing, without a word
    // One file is watched at a time, so the former one goes before the new one is added.
    if (!watcher_->files().isEmpty()) watcher_->removePaths(watcher_->files());
    shownPath_ = path;
    if (QFileInfo::exists(path)) watcher_->addPath(path);
    setLineSize();
    // The engine writes at the end: that is where the news is.
    logContent_->scrollToBottom();
}

void LogTab::setLineSize() {
    const QFontMetrics metrics = logContent_->fontMetrics();
    // Only the line longest in bytes is measured, and its width serves for every row; the 8 and 2
    // pixels are margin.
    const int width = logLines_->rowCount() > 0
                          ? metrics.horizontalAdvance(logLines_->line(logLines_->longestLineRow())) + 8
                          : 0;
    logLines_->setLineSize(QSize(width, metrics.height() + 2));
}

} // namespace halvex::console
