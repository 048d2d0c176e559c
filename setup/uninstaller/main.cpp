// uninstaller: the removal wizard. Undoes what the installer recorded in the
// uninstall sub-key: the database service, the shortcuts, the installation folder
// and the maker's registry key.
#include "setup/common/system_places.h"
#include "setup/uninstaller/removal_windows.h"

#include <QApplication>
#include <QScreen>

int main(int argc, char* argv[]) {
    using namespace halvex;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvex Scheduler"));
    // The program ends through its own buttons and the removal window's close box only.
    QApplication::setQuitOnLastWindowClosed(false);

    gui::SystemMessageBoxes boxes;
    setup::CommandRunner runner(boxes);
    uninstaller::Removal removal(platform::Registry(platform::Registry::defaultFilePath()), runner,
                                 uninstaller::systemRemovalOptions(setup::SystemPlaces::fromEnvironment().userProfile));

    uninstaller::TBackdrop backdrop;
    uninstaller::TRemovalWindow window(removal, boxes, [&app] {
        QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection);
    });
    backdrop.keepInFront([&window] { window.bringToFront(); });

    window.show();
    // Covers the screen also where no window manager acts on "maximized".
    if (const QScreen* screen = QGuiApplication::primaryScreen()) backdrop.setGeometry(screen->geometry());
    backdrop.showMaximized();
    return QApplication::exec();
}
