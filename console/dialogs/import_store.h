#pragma once

#include "console/dialogs/import_file.h"

#include <functional>

namespace halvex::db { class Connection; }

namespace halvex::console::dialogs {

// Stores the lines of an import: converted row by row, written in blocks, each block
// in one transaction, every new key taken from its insert. `progress` is told the
// number of lines done so far and answers false to cancel: the unfinished block is
// rolled back, the blocks before it stay.
class ImportStore {
public:
    using Progress = std::function<bool(int done, int total)>;

    explicit ImportStore(db::Connection& connection) : db_(connection) {}

    std::vector<ImportEvent> events();

    ImportSummary run(const ImportTable& table, const Captions& captions, const std::vector<ImportEvent>& events,
                      const QLocale& locale, QDate today, const Progress& progress = {}, int blockSize = 2000);

private:
    db::Connection& db_;
};

}  // namespace halvex::console::dialogs
