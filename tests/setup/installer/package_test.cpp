// The Debian package's removal script, run as dpkg runs it, on a scratch root
// (DPKG_ROOT) laid out as the programs leave the machine.
#include "tests/setup/installer/installer_fixture.h"
#include "tests/support/database_fixture.h"

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <functional>

namespace halvex::setup {
namespace {

// Each case lays out a scratch root, adds its own state, runs postrm through /bin/sh and looks at
// which files remain. Either an installation record or an `unstl` key in the store keeps the
// files, on remove and on purge alike; a store without that key does not.
TEST(PackageRemoval, TakesWhatTheProgramsPutInPlaceOnceNoInstallationIsLeft) {
    struct Case {
        const char* name;
        const char* action;                           // dpkg's first argument
        std::function<void(testing::ScratchFolder&)> leave; // what else the machine holds
        bool removed;
    };
    // Relative to the scratch root. Some of the lambdas below capture it by reference, so it has
    // to outlive `cases`.
    const QString registry = QStringLiteral("var/lib/halvex/registry.json");
    const Case cases[] = {
        {"remove, nothing installed", "remove", [](testing::ScratchFolder&) {}, true},
        {"purge, nothing installed", "purge", [](testing::ScratchFolder&) {}, true},
        {"remove, the store without a record", "remove",
         [&](testing::ScratchFolder& s) { s.write(registry, "{\"subKeys\": {\"SOFTWARE\": {}}}"); }, true},
        {"remove, an installation recorded", "remove",
         [](testing::ScratchFolder& s) { s.write("var/lib/halvex/.halvex-installation", "halvex-installation 1\n"); },
         false},
        {"purge, an uninstall key left", "purge",
         [&](testing::ScratchFolder& s) { s.write(registry, "{\"subKeys\": {\"unstl\": {}}}"); }, false},
        {"upgrade", "upgrade", [](testing::ScratchFolder&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, so files left by one cannot decide the next.
        testing::ScratchFolder scratch;
        const QString uninstaller = scratch.write("var/lib/halvex/uninstaller", "uninstaller", true);
        const QString action = scratch.write("usr/share/polkit-1/actions/com.halvex.scheduler.uninstall.policy", "<x/>");
        const QString other = scratch.write("usr/share/polkit-1/actions/org.example.policy", "<x/>");
        c.leave(scratch);
        QProcess script;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Added to a copy of the test's own environment, so the script keeps PATH and the rest.
        env.insert("DPKG_ROOT", scratch.path());
        script.setProcessEnvironment(env);
        script.start("/bin/sh", {testing::sourceRoot() + "/setup/installer/package/postrm", c.action});
        // An assertion, because the exit code checked next means nothing until the script has
        // ended.
        ASSERT_TRUE(script.waitForFinished(120000));
        // Holds for the cases that keep the files too: leaving them in place is not a failure.
        EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();

        EXPECT_EQ(QFileInfo::exists(uninstaller), !c.removed);
        EXPECT_EQ(QFileInfo::exists(action), !c.removed);
        // It lies in the same folder as the removed policy, so clearing the whole folder would
        // fail here.
        EXPECT_TRUE(QFileInfo::exists(other)) << "another package's action";
    }
}

} // namespace
} // namespace halvex::setup
