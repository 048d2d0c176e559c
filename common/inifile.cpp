#include "common/inifile.h"

#include <QFile>

namespace halvex {

std::optional<IniFile> IniFile::read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return std::nullopt;
    return parse(QString::fromUtf8(file.readAll()));
}

IniFile IniFile::parse(const QString& text) {
    IniFile ini;
    QString section;
    for (const QString& raw : text.split(u'\n')) {
        const QString line = raw.trimmed();
        if (line.isEmpty() || line.startsWith(u';') || line.startsWith(u'#')) continue;
        if (line.startsWith(u'[') && line.endsWith(u']')) {
            section = line.mid(1, line.size() - 2).trimmed().toLower();
            continue;
        }
        const qsizetype eq = line.indexOf(u'=');
        if (eq <= 0) continue;
        const QString key = line.left(eq).trimmed();
        QString value = line.mid(eq + 1);
        // "Key = value   ; comment": a semicolon after a blank starts a comment; one
        // inside a value ("a;b") is part of it.
        for (qsizetype i = 1; i < value.size(); ++i) {
            if (value[i] == u';' && value[i - 1].isSpace()) {
                value.truncate(i);
                break;
            }
        }
        ini.sections_[section][key.toLower()] = {key, value.trimmed()};
    }
    return ini;
}

bool IniFile::contains(const QString& section, const QString& key) const {
    const auto s = sections_.constFind(section.toLower());
    return s != sections_.cend() && s->contains(key.toLower());
}

QString IniFile::value(const QString& section, const QString& key, const QString& fallback) const {
    const auto s = sections_.constFind(section.toLower());
    if (s == sections_.cend()) return fallback;
    const auto v = s->constFind(key.toLower());
    return v == s->cend() ? fallback : v->second;
}

QStringList IniFile::keys(const QString& section) const {
    QStringList result;
    const auto s = sections_.constFind(section.toLower());
    if (s == sections_.cend()) return result;
    for (const auto& entry : *s) result << entry.first;
    return result;
}

} // namespace halvex
