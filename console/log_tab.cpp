#include "console/log_tab.h"

#include "console/log_files.h"

#include <QComboBox>
#include <QFocusEvent>
#include <QLabel>
#include <QListView>

namespace halvex::console {

LogTab::LogTab(WindowSession& session) : ConsoleTab(session, QStringLiteral("tbLogs")), logLines_(new LogLinesModel(this)) {
    auto* fileLabel = makeLabel(this, QStringLiteral("Label5"), QStringLiteral("&Log File"), 16, 8);
    fileList_ = new QComboBox(this);
    fileList_->setObjectName(QStringLiteral("FileList"));
    fileList_->setGeometry(16, 24, 145, 21);
    fileList_->installEventFilter(this);
    fileLabel->setBuddy(fileList_);
    connect(fileList_, &QComboBox::activated, this, &LogTab::showLog);
    logContent_ = new QListView(this);
    logContent_->setObjectName(QStringLiteral("LogContent"));
    logContent_->setModel(logLines_);
    logContent_->setUniformItemSizes(true);
    logContent_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    logContent_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    logContent_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logContent_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    logContent_->move(16, 64);
}

void LogTab::fitWindow(int w, int h) { logContent_->resize(w - 70, h - 250); }

bool LogTab::eventFilter(QObject* watched, QEvent* event) {
    // Focus coming back from the list's own drop-down is no new visit: rebuilding then
    // would put the first entry back in place of the one just picked.
    if (watched == fileList_ && event->type() == QEvent::FocusIn &&
        static_cast<QFocusEvent*>(event)->reason() != Qt::PopupFocusReason)
        fillLogList();
    return ConsoleTab::eventFilter(watched, event);
}

void LogTab::fillLogList() {
    const QDir folder = session_.context().workingFolder;
    const QStringList names = listLogFiles(QDir(folder.filePath(QStringLiteral("logs"))));
    const QSignalBlocker quiet(fileList_);
    fileList_->clear();
    fileList_->addItems(names);
    if (!names.isEmpty()) fileList_->setCurrentIndex(0);
}

void LogTab::showLog(int entry) {
    if (entry < 0 || entry >= fileList_->count()) return;
    const QString path = session_.context().workingFolder.filePath(QStringLiteral("logs/") + fileList_->itemText(entry));
    logLines_->load(path);   // a file gone since the listing shows nothing, without a word
    const QFontMetrics metrics = logContent_->fontMetrics();
    const int width = logLines_->rowCount() > 0
                          ? metrics.horizontalAdvance(logLines_->line(logLines_->longestLineRow())) + 8
                          : 0;
    logLines_->setLineSize(QSize(width, metrics.height() + 2));
    logContent_->scrollToTop();
}

} // namespace halvex::console
