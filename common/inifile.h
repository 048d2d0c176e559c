#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

#include <optional>

namespace halvex {

// A plain INI file: "[Section]" headers, "Key = value" lines, comments starting with
// ";" or "#", and inline comments from a ";" that follows a blank. Values are taken literally (no quoting, escaping or lists), so a
// password with commas or backslashes reads back exactly. Section and key names
// compare without regard to case.
class IniFile {
public:
    static std::optional<IniFile> read(const QString& path);
    static IniFile parse(const QString& text);

    bool contains(const QString& section, const QString& key) const;
    QString value(const QString& section, const QString& key, const QString& fallback = {}) const;
    QStringList keys(const QString& section) const;   // as written in the file

private:
    // section (lower case) -> key (lower case) -> (key as written, value)
    QMap<QString, QMap<QString, std::pair<QString, QString>>> sections_;
};

} // namespace halvex
