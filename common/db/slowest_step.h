#pragma once

#include <QString>

#include <chrono>

namespace halvex::db {

// The longest a statement (its turn on the attachment included, then its execution
// up to the first row) or the end of a transaction took in this process since the
// last reset: a thread that waits for a row another thread of the same attachment
// holds shows here, whatever the caller. For benchmarks; two clock readings a
// statement.
struct SlowestStep {
    std::chrono::nanoseconds took{0};
    QString sql;   // "COMMIT" or "ROLLBACK" for the end of a transaction
};
SlowestStep slowestStep();
void resetSlowestStep();

} // namespace halvex::db
