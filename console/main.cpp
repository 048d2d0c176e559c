// planner: the operator's console. Started with the installation folder as its
// working folder, where halvex.conf, logs/ and help.html are.
#include "console/main_window.h"
#include "console/placement.h"
#include "console/startup.h"
#include "gui/file_dialogs.h"
#include "gui/message_boxes.h"
#include "platform/clock.h"
#include "platform/termination.h"

#include <QApplication>
#include <QDesktopServices>

int main(int argc, char** argv) {
    using namespace halvex;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvex Mirelon"));
    platform::quitOnTerminationSignals(app);

    gui::SystemMessageBoxes boxes;
    gui::SystemFileDialogs files;
    const console::Placement placement{platform::Registry(console::userRegistryPath())};
    platform::SystemClock clock;

    auto started = console::startConsole({QDir::current(), boxes, files, placement, clock,
                                          [](const QUrl& url) { QDesktopServices::openUrl(url); },
                                          [] { QCoreApplication::exit(0); }});
    if (!started) return 1;
    started->main->show();
    return app.exec();
}
