/*
 * Loads the settings, then makes the main window, the shared connection, the editors and the about
 * box, and hands them back as one Console. Later parts take pointers or references to earlier
 * ones, so the order must stay. A settings or database error caught here is shown in a box and
 * gives an empty result.
 */
#include "console/startup.h"

#include "messages/opt_out.h"
#include "common/settings.h"
#include "console/about_box.h"
#include "console/main_window.h"
#include "gui/message_boxes.h"

#include <QApplication>

namespace halvex::console {

// Defined here because the header only declares the window types, and unique_ptr needs them
// complete to delete them.
Console::Console() = default;
Console::~Console() = default;
Console::Console(Console&&) noexcept = default;

std::optional<Console> startConsole(const ConsoleStart& start) {
    auto note = [&](const QString& what) {
        if (start.created) *start.created << what;
    };
    auto error = [&](const QString& text) {
        start.boxes.show(nullptr, {QApplication::applicationName(), text, QMessageBox::Critical, QMessageBox::Ok});
    };

    InstallationSettings settings;
    try {
        settings = loadSettings(start.folder);
        usePhoneRegionSetting(settings.phoneRegion, settings.filePath);
    } catch (const SettingsError& e) {
        error(e.text());
        return std::nullopt;
    }
    db::ConnectionParams params = connectionParams(settings.database, start.folder);
    params.processName = QStringLiteral("planner");

    Console console;
    console.main = std::make_unique<Tmain>(MainWindowContext{params, start.boxes, start.files, start.placement,
                                                             start.folder, settings.console.supportUrl, start.openUrl,
                                                             start.quit, &start.clock});
    note(QStringLiteral("main"));

    try {
        console.shared = std::make_unique<db::Connection>(params);
    } catch (const db::DbError& e) {
        // Returning here also destroys the main window made above.
        error(e.text());
        return std::nullopt;
    }
    note(QStringLiteral("Conn"));

    // The editors are given the connection and window themselves, which stay at their addresses
    // when the Console is moved out.
    console.editors = start.makeEditors(
        {*console.shared, start.boxes, start.files, start.placement, start.clock, console.main.get()});
    console.main->setEditors(console.editors.get());
    note(QStringLiteral("editors"));

    console.about = std::make_unique<TAboutForm>(start.placement, console.main.get());
    console.main->setAboutBox(console.about.get());
    note(QStringLiteral("about"));
    return console;
}

} // namespace halvex::console
