// The uninstaller's tests need a QApplication for their windows, and every place a
// program may write to (home, temporary folder, registry store) inside a scratch
// folder of root's own (scratch_root.h), never the machine's own.
#include "tests/setup/scratch_root.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <memory>

namespace {

class UninstallerTestEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
        const QString scratch = halvex::testing::scratchRoot(QStringLiteral(HALVEX_TEST_SCRATCH));
        ASSERT_TRUE(QDir().mkpath(scratch));
        scratch_ = std::make_unique<QTemporaryDir>(scratch + QStringLiteral("/run-XXXXXX"));
        ASSERT_TRUE(scratch_->isValid());
        const QString home = scratch_->filePath(QStringLiteral("home"));
        const QString temp = scratch_->filePath(QStringLiteral("tmp"));
        const QString runtime = scratch_->filePath(QStringLiteral("runtime"));
        ASSERT_TRUE(QDir().mkpath(home) && QDir().mkpath(temp) && QDir().mkpath(runtime));
        ASSERT_TRUE(QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("HOME", QFile::encodeName(home));
        qputenv("TMPDIR", QFile::encodeName(temp));
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime));
        qputenv("HALVEX_REGISTRY", QFile::encodeName(scratch_->filePath(QStringLiteral("registry.json"))));
        // The installation is root's own, whoever started the run.
        for (const char* name : {"SUDO_UID", "SUDO_USER", "SUDO_GID", "PKEXEC_UID"}) qunsetenv(name);
        // The desktop and the start menu follow HOME only.
        qunsetenv("XDG_CONFIG_HOME");
        qunsetenv("XDG_DATA_HOME");
        app_ = std::make_unique<QApplication>(argc_, argv_);
        QApplication::setApplicationName(QStringLiteral("Halvex Scheduler"));
    }

    void TearDown() override {
        app_.reset();
        scratch_.reset();
    }

private:
    int argc_ = 1;
    char name_[18] = "uninstaller_tests";
    char* argv_[2] = {name_, nullptr};
    std::unique_ptr<QTemporaryDir> scratch_;
    std::unique_ptr<QApplication> app_;
};

} // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new UninstallerTestEnvironment);
    return RUN_ALL_TESTS();
}
