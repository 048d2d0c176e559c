/*
 * Checks the decision to restart with large pages, then the restart itself. The first test gives
 * largePageTunables made-up settings and compares the returned string, where nullopt means no
 * restart. The second asks the same function what this machine's kernel calls for, runs the probe
 * program and compares its output and its count of starts with that.
 */
#include "platform/large_pages.h"

#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>

namespace halvex::platform {
namespace {

TEST(LargePagesTest, RestartsOnlyWhenTheKernelWaitsToBeAskedAndNobodyChoseYet)
{
    const std::string madvise = "always [madvise] never";
    // A null current stands for an unset variable. In kernel, the brackets mark the active choice.
    struct Case {
        const char* current;
        std::string kernel;
        std::optional<std::string> expected;
    } cases[] = {
        {nullptr, madvise, "glibc.malloc.hugetlb=1"},
        {"", madvise, "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.arena_max=2", madvise, "glibc.malloc.arena_max=2:glibc.malloc.hugetlb=1"},
        // Set before, by our own restart or by whoever started the program.
        {"glibc.malloc.hugetlb=1", madvise, std::nullopt},
        {"glibc.malloc.hugetlb=0", madvise, std::nullopt},
        {nullptr, "[always] madvise never", std::nullopt},
        {nullptr, "always madvise [never]", std::nullopt},
        {nullptr, "", std::nullopt},   // no such setting to read
    };
    for (const Case& c : cases)
        EXPECT_EQ(largePageTunables(c.current, c.kernel), c.expected)
            << (c.current ? c.current : "(unset)") << " with " << c.kernel;
}

// The real restart: once, under the program's own name, with the arguments intact.
TEST(LargePagesTest, RestartsOnceAsItselfWithItsArguments)
{
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string kernel;
    std::getline(setting, kernel);
    // If the setting cannot be read, kernel stays empty and no restart is expected.
    const bool restarts = largePageTunables(nullptr, kernel).has_value();

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString starts = dir.filePath(QStringLiteral("starts"));
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // An inherited value could already hold the choice and so prevent the restart.
    env.remove(QStringLiteral("GLIBC_TUNABLES"));
    probe.setProcessEnvironment(env);
    probe.start(QStringLiteral(HALVEX_LARGE_PAGES_PROBE), {starts, QStringLiteral("two words"), QStringLiteral("-x")});
    ASSERT_TRUE(probe.waitForFinished(30000));
    ASSERT_EQ(probe.exitCode(), 0);

    const QStringList lines = QString::fromUtf8(probe.readAllStandardOutput()).split(u'\n');
    // The final newline adds an empty last item, hence a lower bound and not an exact count.
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[0], restarts ? QStringLiteral("glibc.malloc.hugetlb=1") : QString());
    // The kernel keeps the first 15 bytes of a process's name.
    EXPECT_EQ(lines[1], QFileInfo(QStringLiteral(HALVEX_LARGE_PAGES_PROBE)).fileName().left(15));
    EXPECT_EQ(lines[2], QStringLiteral("two words"));
    EXPECT_EQ(lines[3], QStringLiteral("-x"));
    QFile file(starts);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The probe adds one line per start of main, so a restart loop would show as more than two.
    EXPECT_EQ(file.readAll().count("start"), restarts ? 2 : 1);
}

} // namespace
} // namespace halvex::platform
