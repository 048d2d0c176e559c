// installer: the setup wizard. The install set is the folder that holds the
// installer, with the product's data/ tree beside it.
#include "common/inifile.h"
#include "common/settings.h"
#include "gui/message_boxes.h"
#include "platform/registry.h"
#include "setup/common/root_start.h"
#include "setup/installer/setup_wizard.h"

#include <QApplication>

#include <sys/stat.h>

int main(int argc, char* argv[]) {
    using namespace halvex;
    // Through sudo or pkexec, nothing the caller typed or set reaches Qt: its options
    // and variables name plugin folders whose code would run as root.
    setup::ProgramStart start(argc, argv, "installer");
    // What root makes gets the modes it is given, not what the caller's umask leaves.
    ::umask(022);
    QApplication app(start.argc(), start.argv());
    QApplication::setApplicationName(QStringLiteral("installer"));
    // Pages come and go; only the wizard decides when the program ends.
    QApplication::setQuitOnLastWindowClosed(false);

    // Started from anywhere, the installer still copies its own set: the working folder
    // is where the copy of the uninstaller and the tools look for it.
    const QDir installSet(QCoreApplication::applicationDirPath());
    QDir::setCurrent(installSet.path());
    // Run through sudo, the installation is the desktop user's: the entries go to that
    // user's folders.
    const setup::DesktopUser user = setup::findDesktopUser();
    setup::InstallerConfig config{.sources = {installSet, setup::placesFor(user),
                                              platform::Registry(platform::Registry::defaultFilePath()),
                                              setup::ServerAccess{}, user, setup::kPolkitActions},
                                  .serialPorts = {}};
    // A set that is to look for the modem on other devices than /dev/ttyS<n-1> says so
    // the way the installed programs do.
    if (const auto settings = IniFile::read(installSet.filePath(kSettingsFileName))) {
        const QString section = QStringLiteral("SerialPorts");
        for (const QString& port : settings->keys(section))
            config.serialPorts.insert(port.toUpper(), settings->value(section, port));
    }

    gui::SystemMessageBoxes boxes;
    setup::TSetupWizard wizard(std::move(config), boxes);
    QObject::connect(&wizard, &setup::TSetupWizard::programEnded, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    wizard.start();
    return QApplication::exec();
}
