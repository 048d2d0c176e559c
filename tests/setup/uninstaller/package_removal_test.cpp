// The package's removal script and the removal's two programs kept in root's folder:
// run as dpkg runs it, on a scratch root (DPKG_ROOT), both go once no installation is
// left, and both stay while one is.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace {

void write(const QString& path, const QByteArray& contents) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).absolutePath()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

TEST(PackageRemoval, TheKeptRemovalProgramsGoTogetherOnceNoInstallationIsLeft) {
    struct Case {
        const char* name;
        const char* action;   // dpkg's first argument
        const char* left;     // what else root's folder holds, below var/lib/halvex; empty: nothing
        QByteArray contents;
        bool removed;
    };
    const Case cases[] = {
        {"remove, nothing installed", "remove", "", {}, true},
        {"purge, nothing installed", "purge", "", {}, true},
        {"remove, an installation recorded", "remove", ".halvex-installation", "halvex-installation 1\n", false},
        {"purge, an uninstall key left", "purge", "registry.json", "{\"subKeys\": {\"unstl\": {}}}", false},
        {"upgrade", "upgrade", "", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        const QString keep = root.filePath(QStringLiteral("var/lib/halvex"));
        const QStringList programs{keep + QStringLiteral("/uninstaller"), keep + QStringLiteral("/uninstaller-window")};
        for (const QString& program : programs) write(program, "program");
        if (*c.left) write(keep + u'/' + QString::fromLatin1(c.left), c.contents);
        QProcess script;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DPKG_ROOT"), root.path());
        script.setProcessEnvironment(environment);
        script.start(QStringLiteral("/bin/sh"),
                     {QStringLiteral(HALVEX_SOURCE_DIR "/setup/installer/package/postrm"), QString::fromLatin1(c.action)});
        ASSERT_TRUE(script.waitForFinished(120000));
        EXPECT_EQ(script.exitCode(), 0) << script.readAllStandardError().toStdString();

        for (const QString& program : programs) EXPECT_EQ(QFileInfo::exists(program), !c.removed) << program.toStdString();
        // Root's folder goes too once it is empty.
        EXPECT_EQ(QFileInfo::exists(keep), !c.removed);
    }
}

} // namespace
