#pragma once

#include "console/editors.h"

#include <QDir>
#include <QStringList>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

namespace halvex::db { class Connection; }

namespace halvex::console {

class Tmain;
class TAboutForm;

// The console's windows and its shared connection, made once for the whole run.
struct Console {
    std::unique_ptr<Tmain> main;
    std::unique_ptr<db::Connection> shared;   // the connection module: the dialogs' connection
    std::unique_ptr<Editors> editors;
    std::unique_ptr<TAboutForm> about;
    ~Console();
    Console();
    Console(Console&&) noexcept;
};

struct ConsoleStart {
    QDir folder;   // the installation folder: halvex.conf, logs/, help.html
    gui::MessageBoxes& boxes;
    gui::FileDialogs& files;
    const Placement& placement;
    platform::Clock& clock;
    std::function<void(const QUrl&)> openUrl;
    std::function<void()> quit;
    std::function<std::unique_ptr<Editors>(const EditorsContext&)> makeEditors = createEditors;
    QStringList* created = nullptr;   // if given, the names of the parts in the order made
};

// Makes the windows in their fixed order: the main window (which reads its lists over
// its own connection), the connection module, the dialogs, the about box. A settings
// file that cannot be used or a database that cannot be opened is shown in a box, and
// the result is empty: the program ends.
std::optional<Console> startConsole(const ConsoleStart& start);

} // namespace halvex::console
