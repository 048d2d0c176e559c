#pragma once

class QCoreApplication;

namespace halvex::platform {

// Makes SIGTERM, SIGINT and SIGHUP end the program's event loop, so that it ends the
// normal way (windows destroyed, tray icon removed, database detached). Call it after
// the database client library has been loaded: that library catches SIGTERM and SIGINT
// for itself and would otherwise keep the program from ending on them.
void quitOnTerminationSignals(QCoreApplication& app);

} // namespace halvex::platform
