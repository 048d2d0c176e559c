/*
 * Checks a registry of nested keys, holding dword and string values, that is kept in one JSON
 * file. The fixture gives each test its own temporary folder and a Registry on a file that does
 * not exist there yet. A test creates or opens a key by path, works through the returned handle
 * and reads back, in some cases through a second Registry on the same file. Later tests make the
 * file impossible to write or damage its content, and check that changes are refused and the bytes
 * stay as they were.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <optional>
#include <ostream>

namespace halvex::platform {
namespace {

// A file that cannot be opened and an empty one both give an empty array, so the result proves
// something only when compared with content that is not empty.
QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// WriteOnly truncates, so the old content is replaced as a whole. The file is closed on return,
// and a Registry reading it next sees all the bytes.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(bytes), bytes.size());
}

// GoogleTest builds a new fixture object for each test, so no keys carry over from one test to the
// next.
class RegistryTest : public ::testing::Test {
protected:
    QString storePath() const { return dir_.filePath(QStringLiteral("registry.json")); }

    // Must stay declared before registry_. Members are initialised in order of declaration, and
    // storePath() uses this folder while registry_ is being built. The folder is removed with the
    // fixture.
    QTemporaryDir dir_;
    Registry registry_{storePath()};
};

// --- Values -------------------------------------------------------------------

TEST_F(RegistryTest, DwordAndStringValuesRoundTrip)
{
    auto key = registry_.createKey(QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler"));
    ASSERT_TRUE(key);

    // The extremes catch storage that goes through signed or floating types badly.
    for (quint32 value : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        EXPECT_TRUE(key->writeDword(QStringLiteral("Retries"), value));
        EXPECT_EQ(key->readDword(QStringLiteral("Retries")), value);
    }
    // The last text looks like a stored dword in JSON and must still come back as plain text. The
    // others try an empty string, backslashes, and quotes, control characters and letters outside
    // ASCII, which a JSON writer has to escape or encode correctly.
    for (const QString& text : {QString(), QStringLiteral("C:\\Halvex\\logs"), QStringLiteral("\"quoted\"\n\tÄ€漢"),
                                QStringLiteral("{\"type\":\"dword\",\"data\":1}")}) {
        SCOPED_TRACE(text.toStdString());
        EXPECT_TRUE(key->writeString(QStringLiteral("LogFolder"), text));
        EXPECT_EQ(key->readString(QStringLiteral("LogFolder")), text);
    }
}

TEST_F(RegistryTest, ValueTypesAreKeptApart)
{
    auto key = registry_.createKey(QStringLiteral("SOFTWARE\\Halvex"));
    ASSERT_TRUE(key);
    // The number 3 and the text "3" would convert into each other without trouble, so a silent
    // conversion would be caught here. Reading the wrong type gives nullopt, the same answer as
    // for a missing value.
    ASSERT_TRUE(key->writeDword(QStringLiteral("Port"), 3));
    ASSERT_TRUE(key->writeString(QStringLiteral("Name"), QStringLiteral("3")));

    EXPECT_EQ(key->readString(QStringLiteral("Port")), std::nullopt);
    EXPECT_EQ(key->readDword(QStringLiteral("Name")), std::nullopt);
    EXPECT_EQ(key->readDword(QStringLiteral("Missing")), std::nullopt);
    EXPECT_EQ(key->readString(QStringLiteral("Missing")), std::nullopt);
}

TEST_F(RegistryTest, WritingTheOtherTypeReplacesTheValue)
{
    auto key = registry_.createKey(QStringLiteral("SOFTWARE\\Halvex"));
    ASSERT_TRUE(key);

    ASSERT_TRUE(key->writeDword(QStringLiteral("Port"), 3));
    ASSERT_TRUE(key->writeString(QStringLiteral("Port"), QStringLiteral("COM3")));
    EXPECT_EQ(key->readString(QStringLiteral("Port")), QStringLiteral("COM3"));
    EXPECT_EQ(key->readDword(QStringLiteral("Port")), std::nullopt);

    ASSERT_TRUE(key->writeDword(QStringLiteral("Port"), 4));
    EXPECT_EQ(key->readDword(QStringLiteral("Port")), 4u);
    EXPECT_EQ(key->readString(QStringLiteral("Port")), std::nullopt);
    // One name is left after three writes, so a change of type does not leave a second entry
    // beside the first.
    EXPECT_EQ(key->valueNames(), QStringList{QStringLiteral("Port")});
}

TEST_F(RegistryTest, ValueNamesIgnoreCaseButKeepTheirFirstSpelling)
{
    auto key = registry_.createKey(QStringLiteral("SOFTWARE\\Halvex"));
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->writeDword(QStringLiteral("PollInterval"), 10));
    ASSERT_TRUE(key->writeDword(QStringLiteral("POLLINTERVAL"), 20));

    // The second write replaced the 10 instead of adding a value, and a third spelling finds the
    // 20.
    EXPECT_EQ(key->readDword(QStringLiteral("pollinterval")), 20u);
    EXPECT_EQ(key->valueNames(), QStringList{QStringLiteral("PollInterval")});
}

TEST_F(RegistryTest, DeleteValueRemovesOnlyThatValue)
{
    auto key = registry_.createKey(QStringLiteral("SOFTWARE\\Halvex"));
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->writeDword(QStringLiteral("Keep"), 1));
    ASSERT_TRUE(key->writeString(QStringLiteral("Drop"), QStringLiteral("x")));

    EXPECT_TRUE(key->deleteValue(QStringLiteral("DROP")));
    EXPECT_EQ(key->readString(QStringLiteral("Drop")), std::nullopt);
    EXPECT_EQ(key->readDword(QStringLiteral("Keep")), 1u);
    // The result tells whether something was removed, so a second attempt returns false.
    EXPECT_FALSE(key->deleteValue(QStringLiteral("Drop")));
}

TEST_F(RegistryTest, ListsValueNamesAndDirectSubKeysSorted)
{
    auto key = registry_.createKey(QStringLiteral("SOFTWARE\\Halvex"));
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->writeDword(QStringLiteral("beta"), 1));
    ASSERT_TRUE(key->writeString(QStringLiteral("Alpha"), QStringLiteral("a")));
    // This also creates scheduler on the way. The key unstl lies one level deeper and must not
    // appear among the direct subkeys.
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE\\Halvex\\scheduler\\unstl")));
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE\\Halvex\\Console")));

    // Values and subkeys were both made in the reverse of this order, so the lists cannot simply
    // follow the order of creation.
    EXPECT_EQ(key->valueNames(), (QStringList{QStringLiteral("Alpha"), QStringLiteral("beta")}));
    EXPECT_EQ(key->subKeyNames(), (QStringList{QStringLiteral("Console"), QStringLiteral("scheduler")}));
}

// --- Keys ---------------------------------------------------------------------

TEST_F(RegistryTest, KeyPathsIgnoreCaseAndTheLeadingBackslash)
{
    auto created = registry_.createKey(QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler"));
    ASSERT_TRUE(created);
    ASSERT_TRUE(created->writeDword(QStringLiteral("Version"), 7));

    // The last spelling also ends in a backslash, which must not count as one more, empty, key
    // name.
    for (const QString& path : {QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler"), QStringLiteral("SOFTWARE\\Halvex\\Scheduler"),
                                QStringLiteral("\\software\\HALVEX\\scheduler"), QStringLiteral("Software\\halvex\\SCHEDULER\\")}) {
        SCOPED_TRACE(path.toStdString());
        EXPECT_TRUE(registry_.keyExists(path));
        auto opened = registry_.openKey(path);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->readDword(QStringLiteral("Version")), 7u);
    }
}

TEST_F(RegistryTest, CreatingAnExistingKeyInOtherCaseReusesIt)
{
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE\\Halvex\\Scheduler")));
    ASSERT_TRUE(registry_.createKey(QStringLiteral("software\\HALVEX\\scheduler\\unstl")));

    // The empty path opens the root. A single name at each level shows that the second createKey
    // walked down the existing keys and added only unstl, and that the first spelling is the one
    // kept.
    EXPECT_EQ(registry_.openKey(QString())->subKeyNames(), QStringList{QStringLiteral("SOFTWARE")});
    EXPECT_EQ(registry_.openKey(QStringLiteral("software"))->subKeyNames(), QStringList{QStringLiteral("Halvex")});
    EXPECT_EQ(registry_.openKey(QStringLiteral("software\\halvex"))->subKeyNames(),
              QStringList{QStringLiteral("Scheduler")});
    EXPECT_TRUE(registry_.keyExists(QStringLiteral("SOFTWARE\\Halvex\\Scheduler\\unstl")));
}

TEST_F(RegistryTest, OpeningAMissingKeyFailsAndCreatesNothing)
{
    EXPECT_FALSE(registry_.openKey(QStringLiteral("SOFTWARE\\Halvex")));
    // The store file appears only once something is written, so a failed lookup leaves no trace on
    // disk.
    EXPECT_FALSE(QFile::exists(storePath()));

    // With the parent in place, the lookup gets one level further and must still fail at the last
    // name.
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE")));
    EXPECT_FALSE(registry_.openKey(QStringLiteral("SOFTWARE\\Halvex")));
    EXPECT_FALSE(registry_.keyExists(QStringLiteral("SOFTWARE\\Halvex")));
}

TEST_F(RegistryTest, CreateKeyCreatesMissingParents)
{
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE\\Halvex\\Scheduler\\unstl")));
    for (const QString& path : {QStringLiteral("SOFTWARE"), QStringLiteral("SOFTWARE\\Halvex"),
                                QStringLiteral("SOFTWARE\\Halvex\\Scheduler")}) {
        EXPECT_TRUE(registry_.keyExists(path)) << path.toStdString();
    }
}

TEST_F(RegistryTest, DeleteKeyRemovesTheWholeTreeAndNothingElse)
{
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE\\Halvex\\Scheduler\\unstl")));
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE\\Halvex\\Console")));
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE\\Halvex"))->writeDword(QStringLiteral("x"), 1));
    // This name begins with the name of the key to be deleted. A deletion that compared path text
    // without regard to the separator would take it along.
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE\\HalvexTools")));
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE\\Other"))->writeString(QStringLiteral("y"), QStringLiteral("kept")));

    // The path is given in another case and with a leading backslash, because deletion must
    // resolve paths the same way as opening does.
    EXPECT_TRUE(registry_.deleteKey(QStringLiteral("\\software\\HALVEX")));

    for (const QString& gone : {QStringLiteral("SOFTWARE\\Halvex"), QStringLiteral("SOFTWARE\\Halvex\\Scheduler"),
                                QStringLiteral("SOFTWARE\\Halvex\\Scheduler\\unstl"), QStringLiteral("SOFTWARE\\Halvex\\Console")}) {
        EXPECT_FALSE(registry_.keyExists(gone)) << gone.toStdString();
    }
    EXPECT_TRUE(registry_.keyExists(QStringLiteral("SOFTWARE\\HalvexTools")));
    // The sibling has to keep its values, not just its name.
    EXPECT_EQ(registry_.openKey(QStringLiteral("SOFTWARE\\Other"))->readString(QStringLiteral("y")), QStringLiteral("kept"));
    EXPECT_EQ(registry_.openKey(QStringLiteral("SOFTWARE"))->subKeyNames(),
              (QStringList{QStringLiteral("HalvexTools"), QStringLiteral("Other")}));
}

TEST_F(RegistryTest, DeleteKeyFailsForMissingKeysAndTheRoot)
{
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE")));
    // The paths cover a missing child of an existing key, a missing parent, and two ways to write
    // the root: an empty path and a lone backslash.
    for (const QString& path : {QStringLiteral("SOFTWARE\\Halvex"), QStringLiteral("NOPE\\Halvex"), QString(),
                                QStringLiteral("\\")}) {
        EXPECT_FALSE(registry_.deleteKey(path)) << path.toStdString();
    }
    EXPECT_TRUE(registry_.keyExists(QStringLiteral("SOFTWARE")));
}

TEST_F(RegistryTest, HandleToADeletedKeyNeitherReadsNorRecreatesIt)
{
    auto key = registry_.createKey(QStringLiteral("SOFTWARE\\Halvex"));
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->writeDword(QStringLiteral("x"), 1));
    ASSERT_TRUE(registry_.deleteKey(QStringLiteral("SOFTWARE\\Halvex")));

    EXPECT_EQ(key->readDword(QStringLiteral("x")), std::nullopt);
    EXPECT_TRUE(key->valueNames().isEmpty());
    // createKey makes missing keys, but a write through a handle must not. Otherwise a handle
    // still held somewhere would bring back a key that has been deleted.
    EXPECT_FALSE(key->writeDword(QStringLiteral("x"), 2));
    EXPECT_FALSE(key->writeString(QStringLiteral("s"), QStringLiteral("v")));
    EXPECT_FALSE(registry_.keyExists(QStringLiteral("SOFTWARE\\Halvex")));
}

// --- Storage ------------------------------------------------------------------

TEST_F(RegistryTest, ValuesSurviveANewRegistryOnTheSameFile)
{
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE\\Halvex"))->writeDword(QStringLiteral("Port"), 2));
    // createKey on an existing key has to return it with its values intact, or the Port written
    // just before would be lost.
    ASSERT_TRUE(registry_.createKey(QStringLiteral("SOFTWARE\\Halvex"))->writeString(QStringLiteral("Name"), QStringLiteral("n")));

    // registry_ is still alive at this point, so the values must have reached the file when each
    // write returned and not when the object is destroyed.
    const Registry reopened(storePath());
    auto key = reopened.openKey(QStringLiteral("SOFTWARE\\Halvex"));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->readDword(QStringLiteral("Port")), 2u);
    EXPECT_EQ(key->readString(QStringLiteral("Name")), QStringLiteral("n"));
}

TEST_F(RegistryTest, OpenHandlesSeeChangesMadeThroughOtherObjects)
{
    auto key = registry_.createKey(QStringLiteral("SOFTWARE\\Halvex"));
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->writeDword(QStringLiteral("Port"), 1));

    // The handle in key was opened earlier and is not told about this object. To see the 2 and the
    // new subkey, it must look at the store again instead of relying on what it wrote itself.
    const Registry other(storePath());
    ASSERT_TRUE(other.openKey(QStringLiteral("SOFTWARE\\Halvex"))->writeDword(QStringLiteral("Port"), 2));
    ASSERT_TRUE(other.createKey(QStringLiteral("SOFTWARE\\Halvex\\New")));

    EXPECT_EQ(key->readDword(QStringLiteral("Port")), 2u);
    EXPECT_EQ(key->subKeyNames(), QStringList{QStringLiteral("New")});
}

TEST_F(RegistryTest, CreatesMissingFoldersAndLeavesNoTemporaryFiles)
{
    // None of the folders var, lib and halvex exist yet, so createKey has to make all three before
    // it can store anything.
    const QString path = dir_.filePath(QStringLiteral("var/lib/halvex/registry.json"));
    const Registry nested(path);
    auto key = nested.createKey(QStringLiteral("SOFTWARE\\Halvex"));
    ASSERT_TRUE(key);
    // Several writes are followed by both kinds of deletion, giving each kind of change a chance
    // to leave a temporary file behind.
    for (quint32 i = 0; i < 5; ++i)
        ASSERT_TRUE(key->writeDword(QStringLiteral("Counter"), i));
    ASSERT_TRUE(key->deleteValue(QStringLiteral("Counter")));
    ASSERT_TRUE(nested.deleteKey(QStringLiteral("SOFTWARE\\Halvex")));

    const QDir folder(dir_.filePath(QStringLiteral("var/lib/halvex")));
    // Hidden and System are included so that a leftover with a leading dot or of a special file
    // type is listed too. The store file itself stays, as the key SOFTWARE is still in it.
    EXPECT_EQ(folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
              QStringList{QStringLiteral("registry.json")});
}

TEST_F(RegistryTest, EmptyFileIsAnEmptyStore)
{
    // An empty file holds nothing that a rewrite could lose, so it may be filled. This sets it
    // apart from the damaged files further down, where each change is refused.
    writeFile(storePath(), QByteArray());
    EXPECT_FALSE(registry_.keyExists(QStringLiteral("SOFTWARE")));
    auto key = registry_.createKey(QStringLiteral("SOFTWARE"));
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->writeDword(QStringLiteral("x"), 1));
}

TEST(RegistryDefaultPathTest, HonoursHalvexRegistryWhenSetAndNonEmpty)
{
    const QByteArray saved = qgetenv("HALVEX_REGISTRY");
    // qgetenv gives an empty array both for an unset variable and for an empty one, so this flag
    // is needed to restore the right state.
    const bool wasSet = qEnvironmentVariableIsSet("HALVEX_REGISTRY");

    qputenv("HALVEX_REGISTRY", "/tmp/elsewhere/store.json");
    EXPECT_EQ(Registry::defaultFilePath(), QStringLiteral("/tmp/elsewhere/store.json"));
    qputenv("HALVEX_REGISTRY", "");
    EXPECT_EQ(Registry::defaultFilePath(), QStringLiteral("/var/lib/halvex/registry.json"));
    qunsetenv("HALVEX_REGISTRY");
    EXPECT_EQ(Registry::defaultFilePath(), QStringLiteral("/var/lib/halvex/registry.json"));

    // The environment belongs to the whole process, so a changed value would reach later tests.
    // The variable is unset by now, which leaves work to do only if it was set before.
    if (wasSet)
        qputenv("HALVEX_REGISTRY", saved);
}

// --- Failures -----------------------------------------------------------------
// The tests run as root, where permission bits stop nothing, so writes are made
// impossible by the shape of the path instead.

TEST_F(RegistryTest, StoreUnderARegularFileCannotBeWritten)
{
    const QString blocker = dir_.filePath(QStringLiteral("blocker"));
    writeFile(blocker, "not a folder");
    // The path needs a folder where a regular file stands, so the store can be neither found nor
    // created.
    const Registry blocked(blocker + QStringLiteral("/registry.json"));

    EXPECT_FALSE(blocked.createKey(QStringLiteral("SOFTWARE")));
    EXPECT_FALSE(blocked.deleteKey(QStringLiteral("SOFTWARE")));
    EXPECT_FALSE(blocked.keyExists(QStringLiteral("SOFTWARE")));
    EXPECT_FALSE(blocked.openKey(QStringLiteral("SOFTWARE")));
    // The file in the way must not be removed or replaced to make room for the store.
    EXPECT_EQ(readFile(blocker), QByteArray("not a folder"));
}

TEST_F(RegistryTest, StoreThatIsAFolderCannotBeWrittenAndKeepsItsContents)
{
    ASSERT_TRUE(QDir(dir_.path()).mkdir(QStringLiteral("registry.json")));
    // A file inside the folder shows whether the folder was emptied or replaced in order to write
    // the store.
    writeFile(storePath() + QStringLiteral("/inside"), "precious");

    EXPECT_FALSE(registry_.createKey(QStringLiteral("SOFTWARE")));
    EXPECT_FALSE(registry_.keyExists(QStringLiteral("SOFTWARE")));
    EXPECT_TRUE(QFileInfo(storePath()).isDir());
    EXPECT_EQ(readFile(storePath() + QStringLiteral("/inside")), QByteArray("precious"));
}

// Each of these would lose data if rewritten, so every change must be refused.
struct DamagedStore {
    const char* name;
    const char* contents;
};

void PrintTo(const DamagedStore& store, std::ostream* out)
{
    *out << store.name;
}

// The rows come through WithParamInterface because RegistryTest already derives from
// ::testing::Test. TestWithParam would bring in that base a second time.
class CorruptRegistryTest : public RegistryTest, public ::testing::WithParamInterface<DamagedStore> {};

TEST_P(CorruptRegistryTest, ReadsAsEmptyAndIsNeverOverwritten)
{
    // A real store to take a handle on before the file goes bad.
    auto key = registry_.createKey(QStringLiteral("SOFTWARE\\Halvex"));
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->writeDword(QStringLiteral("x"), 1));

    // Built from a C string, so the content ends at the first null byte, and a row in the table
    // must not contain one.
    const QByteArray damaged(GetParam().contents);
    writeFile(storePath(), damaged);

    EXPECT_FALSE(registry_.keyExists(QStringLiteral("SOFTWARE")));
    EXPECT_FALSE(registry_.openKey(QStringLiteral("SOFTWARE\\Halvex")));
    EXPECT_EQ(key->readDword(QStringLiteral("x")), std::nullopt);
    EXPECT_TRUE(key->valueNames().isEmpty());

    // Creating this key would succeed on a store that is merely empty, so the refusal has to come
    // from the damage. The attempts that follow go through the old handle as well as the Registry.
    EXPECT_FALSE(registry_.createKey(QStringLiteral("SOFTWARE\\New")));
    EXPECT_FALSE(key->writeDword(QStringLiteral("x"), 2));
    EXPECT_FALSE(key->writeString(QStringLiteral("s"), QStringLiteral("v")));
    EXPECT_FALSE(key->deleteValue(QStringLiteral("x")));
    EXPECT_FALSE(registry_.deleteKey(QStringLiteral("SOFTWARE")));

    // Compared after all the attempts, so a change that reported failure but still touched the
    // file is caught too.
    EXPECT_EQ(readFile(storePath()), damaged);
}

// The first rows are not usable JSON, and the rest are valid JSON that breaks a rule of the store.
// The version must be present and equal to 1, and unknown members or types are refused. A dword
// must be a whole number from 0 to 4294967295, so 4294967296 is one too many. Two names differing
// only in case would clash, as lookups ignore case, and a backslash in a name would read as a path
// separator.
INSTANTIATE_TEST_SUITE_P(
    Damaged, CorruptRegistryTest,
    ::testing::Values(
        DamagedStore{"Truncated", R"({"version": 1, "root": {"keys": {"SOFTWARE": {"keys": {"Halvex": {"values": {"x": {"type": "dw)"},
        DamagedStore{"Binary", "\x01\x02garbage\xff"},
        DamagedStore{"NotAnObject", R"(["not", "an", "object"])"},
        DamagedStore{"NewerVersion", R"({"version": 2, "root": {}})"},
        DamagedStore{"NoVersion", R"({"root": {}})"},
        DamagedStore{"UnknownMember", R"({"version": 1, "root": {}, "extra": true})"},
        DamagedStore{"UnknownType", R"({"version": 1, "root": {"keys": {"S": {"values": {"x": {"type": "qword", "data": 1}}}}}})"},
        DamagedStore{"DwordTooBig", R"({"version": 1, "root": {"keys": {"S": {"values": {"x": {"type": "dword", "data": 4294967296}}}}}})"},
        DamagedStore{"DwordNegative", R"({"version": 1, "root": {"keys": {"S": {"values": {"x": {"type": "dword", "data": -1}}}}}})"},
        DamagedStore{"DwordFraction", R"({"version": 1, "root": {"keys": {"S": {"values": {"x": {"type": "dword", "data": 1.5}}}}}})"},
        DamagedStore{"StringNotText", R"({"version": 1, "root": {"keys": {"S": {"values": {"x": {"type": "string", "data": 1}}}}}})"},
        DamagedStore{"KeysDifferingInCase", R"({"version": 1, "root": {"keys": {"SOFTWARE": {}, "software": {}}}})"},
        DamagedStore{"BackslashInKeyName", R"({"version": 1, "root": {"keys": {"A\\B": {}}}})"}),
    [](const ::testing::TestParamInfo<DamagedStore>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvex::platform
