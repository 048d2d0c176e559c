// A send run against a fresh database and the simulated modem on a pseudo-terminal.
#pragma once

#include "engine/engine.h"
#include "tests/support/database_fixture.h"
#include "tests/support/engine_fixture.h"
#include "tests/support/simulated_modem.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halvex::engine {

using testing::SimulatedModem;
using Fault = SimulatedModem::Fault;

// The store and the row helper are built from *db while the fixture is being constructed, so the
// base class must have its connection ready before SetUp runs. Each test gets its own folder,
// modem and window, the list of lines the log has shown.
class SendRunTest : public testing::DatabaseTest {
protected:
    QTemporaryDir folder;
    platform::FixedClock clock{QDateTime(QDate(2026, 12, 14), QTime(8, 31))};
    QStringList window;
    std::unique_ptr<EngineLog> log;
    EngineStore store{*db};
    testing::EngineRows rows{*db};
    SimulatedModem modem;
    modem::ModemSettings modemSettings;

    // COM3 is mapped to the pseudo-terminal of the simulated modem. The timeouts are fractions of
    // a second, so tests with a silent or failing modem end soon.
    void SetUp() override {
        QDir(folder.path()).mkdir(QStringLiteral("logs"));
        log = std::make_unique<EngineLog>(QDir(folder.path()), clock, [this](const QString& l) { window << l; });
        modemSettings.portMap.insert(QStringLiteral("COM3"), modem.slavePath());
        modemSettings.commandTimeout = std::chrono::milliseconds(300);
        modemSettings.promptTimeout = std::chrono::milliseconds(300);
        modemSettings.resultTimeout = std::chrono::milliseconds(500);
    }

    SendRunSettings settings(const QString& journal = {}) {
        SendRunSettings s;
        s.modem = modemSettings;
        s.journalPath = journal;
        s.readReceived = readReceived;
        return s;
    }
    bool readReceived = true;
    // Every call builds a new SendRun without a journal, so nothing one run holds in memory
    // reaches the next. The window is cleared first and afterwards shows this run alone.
    SendRunResult send() {
        window.clear();
        return SendRun(store, *log, clock, settings()).run();
    }
    QString statusOf(std::int64_t queueId) { return MessageHistory(*db).statusOf(queueId); }
    // Sets the clock to hh:mm, `days` after the first day.
    void at(int hour, int minute, int days = 0) {
        clock.set(QDateTime(QDate(2026, 12, 14).addDays(days), QTime(hour, minute)));
    }
    QStringList remainingTexts() {
        QStringList texts;
        for (const auto& q : rows.queue()) texts << q.part1;
        return texts;
    }
};

} // namespace halvex::engine
