#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <initializer_list>
#include <variant>
#include <vector>

namespace halvex::db {

// A NULL, a whole number, a real number, text, a date or a timestamp: every value
// that crosses the boundary to the database is one of these. Timestamps carry wall-clock
// time as the database stores it, with no time zone of their own.
using Value = std::variant<std::monostate, std::int64_t, double, QString, QDate, QDateTime>;

inline constexpr std::monostate Null{};

// Empty text is stored as NULL, as the tables keep a column nobody filled in.
inline Value textOrNull(const QString& text) {
    if (text.isEmpty()) return Null;
    return text;
}

// Parameters of one statement, in the order of its '?' markers.
class Params {
public:
    Params() = default;
    Params(std::initializer_list<Value> values) : values_(values) {}

    // Built in place: copying a variant temporary here sets off a false
    // "may be used uninitialized" warning in GCC 12.
    template <typename T>
    Params& add(T&& v) {
        values_.emplace_back(std::forward<T>(v));
        return *this;
    }

    const std::vector<Value>& values() const { return values_; }
    std::size_t size() const { return values_.size(); }

private:
    std::vector<Value> values_;
};

} // namespace halvex::db
