// uninstaller-window: the removal's window, run as the desktop user by root's part
// (uninstaller), whose work it shows. It reaches root only through the channel it was
// started with.
#include "gui/message_boxes.h"
#include "setup/common/root_link.h"
#include "setup/uninstaller/removal_windows.h"

#include <QApplication>
#include <QScreen>


int main(int argc, char* argv[]) {
    using namespace halvex;
    if (setup::refuseRootRights("uninstaller-window")) return 1;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvex Scheduler"));
    // The program ends through its own buttons and the removal window's close box only.
    QApplication::setQuitOnLastWindowClosed(false);

    gui::SystemMessageBoxes boxes;
    const std::optional<int> channel = setup::RootLink::inheritedDescriptor();
    if (!channel) {
        boxes.plain(nullptr, QString::fromLatin1(setup::kStartAdvice));
        return 1;
    }

    uninstaller::TBackdrop backdrop;
    uninstaller::TRemovalWindow window(setup::FileHandle(*channel), boxes, [&app] {
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    backdrop.keepInFront([&window] { window.bringToFront(); });

    // Covers the screen also where no window manager acts on "maximized". Shown first,
    // so that where nothing restacks windows the removal window still lies above it.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) backdrop.setGeometry(screen->geometry());
    backdrop.showMaximized();
    window.show();
    return QApplication::exec();
}
