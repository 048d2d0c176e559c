// uninstaller: root's part of the removal. Undoes what the installer recorded in the
// uninstall sub-key (the database service, the shortcuts, the installation folder and
// the maker's registry key) for the window program beside it, which it starts as the
// desktop user and which only ever asks it to begin. It shows nothing itself.
#include "setup/common/database_account.h"
#include "setup/common/desktop_user.h"
#include "setup/common/root_channel.h"
#include "setup/common/root_start.h"
#include "setup/common/window_start.h"
#include "setup/uninstaller/removal_service.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

#include <sys/stat.h>
#include <unistd.h>

namespace {

void say(const QString& text) { std::fprintf(stderr, "uninstaller: %s\n", text.toLocal8Bit().constData()); }

} // namespace

int main(int argc, char* argv[]) {
    using namespace halvex;
    // Through sudo or pkexec, nothing the caller typed or set goes further: its options
    // and variables name code that would run as root.
    setup::ProgramStart start(argc, argv, "uninstaller");
    ::umask(022);
    if (!start.withRootRights()) {
        say(QStringLiteral("Start the removal through sudo or pkexec."));
        return 1;
    }
    // No platform and no window: the event loop only carries the waits for commands.
    QCoreApplication app(start.argc(), start.argv());

    // The window program lies beside this one, in a folder of root's alone (which
    // startWindow checks again on the open file).
    const QString self = QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    const QString windowProgram = QFileInfo(self).absolutePath() + QStringLiteral("/uninstaller-window");
    const setup::DesktopUser user = setup::findDesktopUser();
    setup::WindowProcess window;
    try {
        window = setup::startWindow(windowProgram, {QStringLiteral("uninstaller-window")}, user,
                                    setup::windowEnvironment(environ, user));
    } catch (const setup::SetupError& e) {
        say(e.text());
        return 1;
    }
    {
        setup::Channel channel(std::move(window.channel));
        setup::CommandRunner runner(uninstaller::noticeTo(channel));
        uninstaller::Removal removal(platform::Registry(platform::Registry::defaultFilePath()), runner,
                                     uninstaller::systemRemovalOptions(user.home));
        uninstaller::RemovalService(removal, channel).serve();
        // Root's end closes here, so a window that is still up hears that root has gone.
    }
    setup::waitForWindow(window.pid);
    return 0;
}
