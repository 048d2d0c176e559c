// installer-window: the setup wizard's window. Root's part (installer) starts it as
// the desktop user and answers its requests over the channel it inherits; started any
// other way it has no one to ask and says how to start the setup.
#include "common/inifile.h"
#include "common/settings.h"
#include "gui/message_boxes.h"
#include "setup/common/root_link.h"
#include "setup/installer/setup_wizard.h"

#include <QApplication>
#include <QDir>


int main(int argc, char* argv[]) {
    using namespace halvex;
    if (setup::refuseRootRights("installer-window")) return 1;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("installer"));
    // Pages come and go; only the wizard decides when the program ends.
    QApplication::setQuitOnLastWindowClosed(false);

    gui::SystemMessageBoxes boxes;
    const std::optional<int> channel = setup::RootLink::inheritedDescriptor();
    if (!channel) {
        boxes.plain(nullptr, QString::fromLatin1(setup::kStartAdvice));
        return 1;
    }
    setup::RootLink root{setup::FileHandle(*channel)};

    // A set that is to look for the modem on other devices than /dev/ttyS<n-1> says so
    // the way the installed programs do.
    setup::WizardConfig config;
    const QDir installSet(QCoreApplication::applicationDirPath());
    if (const auto settings = IniFile::read(installSet.filePath(kSettingsFileName))) {
        const QString section = QStringLiteral("SerialPorts");
        for (const QString& port : settings->keys(section))
            config.serialPorts.insert(port.toUpper(), settings->value(section, port));
    }

    setup::TSetupWizard wizard(std::move(config), root, boxes);
    QObject::connect(&wizard, &setup::TSetupWizard::programEnded, &app, &QCoreApplication::quit,
                     Qt::QueuedConnection);
    wizard.start();
    return QApplication::exec();
}
