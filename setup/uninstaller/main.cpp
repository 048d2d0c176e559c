// uninstaller: the removal wizard. Undoes what the installer recorded in the
// uninstall sub-key: the database service, the shortcuts, the installation folder
// and the maker's registry key.
#include "setup/common/desktop_user.h"
#include "setup/common/root_start.h"
#include "setup/common/system_places.h"
#include "setup/uninstaller/removal_windows.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QScreen>

#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    using namespace halvex;
    // Through sudo or pkexec, nothing the caller typed or set reaches Qt: its options
    // and variables name plugin folders whose code would run as root.
    setup::ProgramStart start(argc, argv, "uninstaller");
    ::umask(022);
    {
        // Started as the copy inside the installation folder, it goes on as a private
        // copy elsewhere: a program cannot delete the folder it runs from.
        const platform::Registry registry(platform::Registry::defaultFilePath());
        const auto unstl = uninstaller::storeProblem(registry) ? std::nullopt : registry.openKey(uninstaller::kUninstallKey);
        const QString folder = unstl ? unstl->readString(QStringLiteral("schedulerDir")).value_or(QString()) : QString();
        if (!folder.isEmpty()) {
            if (const auto copy =
                    uninstaller::privateCopyOutside(QFile::symLinkTarget(QStringLiteral("/proc/self/exe")), folder, QDir::tempPath())) {
                // The copy is started with its own name only: no argument of the caller's
                // is handed on.
                QByteArray path = QFile::encodeName(*copy);
                char* own[] = {path.data(), nullptr};
                ::execv(path.constData(), own);
            }
        }
    }
    QApplication app(start.argc(), start.argv());
    QApplication::setApplicationName(QStringLiteral("Halvex Scheduler"));
    // The program ends through its own buttons and the removal window's close box only.
    QApplication::setQuitOnLastWindowClosed(false);

    gui::SystemMessageBoxes boxes;
    setup::CommandRunner runner([&boxes](const QString& text) { boxes.plain(nullptr, text); });
    uninstaller::Removal removal(platform::Registry(platform::Registry::defaultFilePath()), runner,
                                 uninstaller::systemRemovalOptions(setup::findDesktopUser().home));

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
