// planner: the operator's console, working in its installation folder, where
// halvex.conf, logs/ and help.html are.
#include "console/main_window.h"
#include "console/placement.h"
#include "common/installation_folder.h"
#include "console/startup.h"
#include "gui/file_dialogs.h"
#include "gui/message_boxes.h"
#include "platform/clock.h"
#include "platform/large_pages.h"
#include "platform/termination.h"

#include <QApplication>
#include <QDesktopServices>

int main(int argc, char** argv) {
    using namespace halvex;
    platform::restartWithLargePages(argv);
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvex Mirelon"));
    platform::quitOnTerminationSignals(app);
    // Started from a file manager or a terminal elsewhere, the working folder may not
    // be the installation's; the program's own folder then is.
    const QDir folder = enterInstallationFolder();

    gui::SystemMessageBoxes boxes;
    gui::SystemFileDialogs files;
    const console::Placement placement{platform::Registry(console::userRegistryPath())};
    platform::SystemClock clock;

    auto started = console::startConsole({folder, boxes, files, placement, clock,
                                          [](const QUrl& url) { QDesktopServices::openUrl(url); },
                                          [] { QCoreApplication::exit(0); }});
    if (!started) return 1;
    started->main->show();
    return app.exec();
}
