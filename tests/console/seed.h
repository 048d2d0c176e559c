#pragma once

#include "common/db/database.h"
#include "tests/support/engine_fixture.h"

#include <QDate>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>

namespace halvex::testing {

// Rows for the console's tests, written as the editors would write them.
class Seed {
public:
    explicit Seed(db::Connection& connection) : db_(connection) {}

    std::int64_t user(const QString& first, const QString& last, const QString& company = {},
                      const QString& number = QStringLiteral("0123456"));
    std::int64_t group(const QString& name);
    void member(std::int64_t groupId, std::int64_t userId);
    std::int64_t event(const QString& name, std::optional<std::int64_t> type = 70);
    void date(std::int64_t eventId, std::int64_t userId, QDate date);
    std::int64_t groupSchedule(const QString& name, std::int64_t groupId, int hour = 7,
                               std::optional<int> minute = 0);
    std::int64_t userSchedule(const QString& name, std::int64_t userId, std::optional<std::int64_t> eventId = {});
    std::int64_t queueRow(const QString& number = QStringLiteral("0123456"));

    // A message that left the queue, as the engine writes it to the history.
    struct Sent {
        QDateTime finished;
        QString status = QStringLiteral("delivered");
        std::optional<std::int64_t> userId = {}, scheduleId = {};
        QString number = QStringLiteral("0123456");
        QString text = QStringLiteral("Hello");
        QString detail = {};
    };
    std::int64_t sent(const Sent& message);
    // A received message, as the engine writes it to the inbox.
    std::int64_t received(const QString& number, const QString& text, const QDateTime& at,
                          std::optional<std::int64_t> userId = {}, const QString& optChange = {});
    void optOut(const QString& numberKey, const QDateTime& since, std::optional<std::int64_t> inboxId = {});

    std::int64_t count(const QString& table, const QString& where = {}, const db::Params& params = {});

private:
    db::Connection& db_;
    EngineRows rows_{db_};
};

} // namespace halvex::testing
