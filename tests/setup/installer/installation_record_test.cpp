/*
 * Checks the text form of an installation record in both directions. One test formats a record
 * full of awkward names and reads the result back, so writer and reader must agree on what
 * survives; the other gives the reader hand-written texts and expects either a whole record or
 * none.
 */
#include "setup/installer/installation_record.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace halvex::setup {

// GoogleTest finds this by argument-dependent lookup, which is why it stands outside the anonymous
// namespace.
void PrintTo(const InstallationRecord& record, std::ostream* out) {
    *out << (record.folderCreated ? "created" : "existed") << " [" << record.entries.join("|").toStdString() << "]";
}

namespace {

TEST(InstallationRecord, NamesThatWouldLeaveTheFolderOrBreakTheLineAreNotWritten) {
    // Ten names go in and four come out; "..." is an ordinary file name, unlike "." and "..".
    const InstallationRecord record{true, {"planner", "read \"me\" now.txt", " lead 'q'", "x\ny", "", ".", "..",
                                           "a/b", "/etc", "..."}};
    // The two spaces before lead are the separator and the name's own first character.
    EXPECT_EQ(formatRecord(record), QByteArray("halvex-installation 1\nfolder: created\ncreated: planner\n"
                                               "created: read \"me\" now.txt\ncreated:  lead 'q'\ncreated: ...\n"));
    EXPECT_EQ(parseRecord(formatRecord(record)),
              (InstallationRecord{true, {"planner", "read \"me\" now.txt", " lead 'q'", "..."}}));
}

TEST(InstallationRecord, OnlyACompleteRecordIsRead) {
    struct Case {
        QByteArray text;
        std::optional<InstallationRecord> record;
    };
    // A last line without its newline is refused, so a text cut short cannot pass for a shorter
    // list or name.
    const std::vector<Case> cases{
        {"halvex-installation 1\nfolder: existed\ncreated: a b\n", InstallationRecord{false, {"a b"}}},
        {"halvex-installation 1\nfolder: created\n", InstallationRecord{true, {}}},
        {"halvex-installation 1\nfolder: created\nplace: /opt/a b\ncreated: x\n", InstallationRecord{true, {"x"}, "/opt/a b"}},
        {"halvex-installation 1\nfolder: created\nplace: /a\nplace: /b\n", std::nullopt},
        // Names are taken verbatim; judging them is the reader's business.
        {"halvex-installation 1\nfolder: created\ncreated: ../x\ncreated: \n", InstallationRecord{true, {"../x", ""}}},
        {"halvex-installation 1\nfolder: created\ncreated: planner", std::nullopt},
        {"halvex-installation 2\nfolder: created\n", std::nullopt},
        {"halvex-installation 1\ncreated: planner\n", std::nullopt},
        {"halvex-installation 1\nfolder: created\nfolder: existed\n", std::nullopt},
        {"halvex-installation 1\nfolder: maybe\n", std::nullopt},
        {"halvex-installation 1\nfolder: created\n\ncreated: planner\n", std::nullopt},
        {"halvex-installation 1\nfolder: created\nremove: /\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parseRecord(c.text), c.record) << c.text.toStdString();
}

} // namespace
} // namespace halvex::setup
