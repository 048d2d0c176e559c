#pragma once

#include "common/db/database.h"

#include <QDate>
#include <QString>

#include <cstdint>
#include <optional>

namespace halvex::testing {

// Rows for the engine's tables, written the way the console writes them (key -1,
// the database assigns it). Each returns the new key.
struct ScheduleSpec {
    QString name = QStringLiteral("Schedule");
    int hour = 8;
    int minute = 30;
    std::optional<int> recurrence = 10;
    QDate startDate = QDate(2026, 1, 1);
    QDate endDate = QDate(2099, 1, 1);
    std::int64_t eventId = 0;
    std::optional<QString> message = QStringLiteral("Hello {FN}");
    std::optional<std::int64_t> groupId;
    std::optional<std::int64_t> userId;
};

class EngineRows {
public:
    explicit EngineRows(db::Connection& db) : db_(db) {}

    std::int64_t user(const QString& first, const QString& last, const QString& number,
                      const QString& title = QString(), const QString& company = QString());
    std::int64_t group(const QString& name);
    void member(std::int64_t groupId, std::int64_t userId);
    std::int64_t event(const QString& name, int occurrence);
    void userDate(std::int64_t userId, std::int64_t eventId, const QDate& date);
    std::int64_t schedule(const ScheduleSpec& s);
    std::int64_t queued(const QString& number, const QString& part1, const QString& part2 = QString());

    struct Queued {
        std::int64_t id;
        QString number;
        QString part1;
        std::optional<QString> part2;
    };
    std::vector<Queued> queue();

private:
    db::Connection& db_;
};

} // namespace halvex::testing
