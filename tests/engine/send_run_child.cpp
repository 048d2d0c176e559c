// One send run of the engine in a process of its own, against the installation in the
// working folder: tests kill it in mid-run to see what a hard stop leaves behind.
#include "engine/engine.h"
#include "platform/clock.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char* argv[]) {
    using namespace halvex;
    QCoreApplication app(argc, argv);
    try {
        const QDir folder = QDir::current();
        const InstallationSettings installation = loadSettings(folder);
        const engine::EngineSettings settings = engine::engineSettings(installation);
        db::Connection connection(connectionParams(installation.database, folder));
        platform::SystemClock clock;
        engine::EngineLog log(folder, clock);
        engine::EngineStore store(connection);
        engine::SendRun(store, log, clock, engine::sendRunSettings(settings)).run();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
