// installer: root's part of the setup. It shows nothing: it starts the wizard's
// window (installer-window, beside it in the install set) as the desktop user and
// does what the window asks of it, as far as root allows. The install set is the
// folder that holds the installer, with the product's data/ tree beside it.
#include "common/inifile.h"
#include "platform/registry.h"
#include "setup/common/root_start.h"
#include "setup/common/window_start.h"
#include "setup/installer/install_service.h"

#include <QCoreApplication>
#include <QDir>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char* argv[]) {
    using namespace halvex;
    // Through sudo or pkexec, nothing the caller typed or set reaches Qt: its options
    // and variables name plugin folders whose code would run as root.
    setup::ProgramStart start(argc, argv, "installer");
    if (!start.withRootRights()) {
        std::fputs("installer: Start the setup through sudo or pkexec.\n", stderr);
        return 1;
    }
    // What root makes gets the modes it is given, not what the caller's umask leaves.
    ::umask(022);
    QCoreApplication app(start.argc(), start.argv());
    QCoreApplication::setApplicationName(QStringLiteral("installer"));

    // Started from anywhere, the installer still copies its own set: the working folder
    // is where the copy of the uninstaller and the tools look for it.
    const QDir installSet(QCoreApplication::applicationDirPath());
    QDir::setCurrent(installSet.path());
    // Run through sudo or pkexec, the installation is the desktop user's: the window
    // runs as that user, and the entries go to that user's folders.
    const setup::DesktopUser user = setup::findDesktopUser();
    setup::WindowProcess window;
    try {
        window = setup::startWindow(installSet.filePath(QStringLiteral("installer-window")),
                                    {QStringLiteral("installer-window")}, user,
                                    setup::windowEnvironment(environ, user));
    } catch (const setup::SetupError& e) {
        std::fprintf(stderr, "installer: %s\n", qPrintable(e.text()));
        return 1;
    }

    setup::InstallerConfig config{.sources = {installSet, setup::placesFor(user),
                                              platform::Registry(platform::Registry::defaultFilePath()),
                                              setup::ServerAccess{}, user, setup::kPolkitActions}};
    setup::Channel channel(std::move(window.channel));
    setup::InstallService(std::move(config)).serve(channel);
    return setup::waitForWindow(window.pid) == 0 ? 0 : 1;
}
