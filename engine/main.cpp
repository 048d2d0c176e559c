// dispatcher: the engine. Runs hidden behind a tray icon, evaluates the schedules
// once a minute and sends the queue through the modem.
#include "common/installation_folder.h"
#include "messages/opt_out.h"
#include "common/settings.h"
#include "engine/engine_identity.h"
#include "engine/engine_window.h"
#include "platform/clock.h"
#include "platform/termination.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QSystemTrayIcon>

#include <cstdio>

int main(int argc, char* argv[]) {
    using namespace halvex;
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Halvex Scheduler"));
    QApplication::setQuitOnLastWindowClosed(false);

    // Started from the desktop's autostart or a file manager the working folder may be
    // another; the program's own folder then holds the installation.
    const QDir folder = enterInstallationFolder();
    // Without a display (offscreen, minimal) a message box would wait for a click that
    // can never come; standard error is where a service manager or a shell keeps the text.
    const bool onScreen = QGuiApplication::platformName() != QStringLiteral("offscreen") &&
                          QGuiApplication::platformName() != QStringLiteral("minimal");
    auto fail = [onScreen](const QString& text) {
        std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
        if (onScreen) QMessageBox::critical(nullptr, QApplication::applicationName(), text);
        return 1;
    };

    std::unique_ptr<db::Connection> connection;
    engine::EngineSettings settings;
    try {
        const InstallationSettings installation = loadSettings(folder);
        usePhoneRegionSetting(installation.phoneRegion, installation.filePath);
        settings = engine::engineSettings(installation);
        settings.engineName = engine::engineIdentity(engine::engineIdentityFile(installation));
        db::ConnectionParams params = connectionParams(installation.database, folder);
        params.processName = engine::attachmentName(settings.sender, settings.engineName);
        try {
            connection = std::make_unique<db::Connection>(params);
        } catch (const db::DbError& e) {
            return fail(QStringLiteral("Cannot open the database %1: %2").arg(params.database, e.text()));
        }
        engine::EngineStore store(*connection);
        if (!settings.sender && store.anotherEngineAttached(params.processName))
            return fail(QStringLiteral("Another engine is already running on the database %1. Only one engine may "
                                       "send from a database; this one ends.")
                            .arg(params.database));
        if (store.olderEngineOfTheSameName(params.processName))
            return fail(engine::sameNameRefusal(params.database, settings.engineName));
    } catch (const SettingsError& e) {
        return fail(e.text());
    } catch (const db::DbError& e) {
        return fail(e.text());
    }

    platform::quitOnTerminationSignals(app);
    platform::SystemClock clock;
    engine::TEngine window(*connection, clock, folder, std::move(settings));
    window.FormCreate();
    // A desktop without a notification area (GNOME as it comes) would leave the engine
    // running with no way to reach it: there it starts as a minimised window. Without
    // a display at all it runs hidden.
    if (!QSystemTrayIcon::isSystemTrayAvailable() && onScreen) window.showMinimized();
    return QApplication::exec();
}
