// The installer's tests drive its real windows, so the run needs one QApplication.
// Everything a test writes (home, temporary folder, registry store, installations)
// goes below a scratch folder of root's own (scratch_root.h), never into the
// machine's own places.
#include "tests/setup/scratch_root.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char* argv[]) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("installer"));
    QApplication::setQuitOnLastWindowClosed(false);

    const QString scratch = halvex::testing::scratchRoot(QStringLiteral(HALVEX_TEST_SCRATCH));
    if (!QDir().mkpath(scratch)) {
        std::fprintf(stderr, "cannot create %s\n", qPrintable(scratch));
        return 1;
    }
    QTemporaryDir run(scratch + QStringLiteral("/run-XXXXXX"));
    // The database server opens the test databases below here as its own user.
    const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                      QFile::ReadOther | QFile::ExeOther;
    const QString temp = run.filePath(QStringLiteral("tmp"));
    if (!run.isValid() || !QFile::setPermissions(run.path(), open) || !QDir().mkpath(temp) ||
        !QFile::setPermissions(temp, open)) {
        std::fprintf(stderr, "cannot prepare the scratch folder below %s\n", qPrintable(scratch));
        return 1;
    }
    qputenv("TMPDIR", QFile::encodeName(temp));
    qputenv("HOME", QFile::encodeName(run.filePath(QStringLiteral("home"))));
    qputenv("HALVEX_REGISTRY", QFile::encodeName(run.filePath(QStringLiteral("registry.json"))));
    // The installation is root's own unless a test says it was made through sudo,
    // whoever started the run.
    for (const char* name : {"SUDO_UID", "SUDO_USER", "SUDO_GID", "PKEXEC_UID"}) qunsetenv(name);
    // The desktop and the start menu follow HOME only.
    qunsetenv("XDG_CONFIG_HOME");
    qunsetenv("XDG_DATA_HOME");

    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
