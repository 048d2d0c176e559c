#pragma once

#include "common/db/database.h"
#include "common/inifile.h"

#include <QDir>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>

#include <memory>
#include <stdexcept>

namespace halvex {

// The installation's settings file cannot be used; the text says which file or
// setting is wrong and how to put it right. It never contains the password.
class SettingsError : public std::runtime_error {
public:
    explicit SettingsError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

inline const QString kSettingsFileName = QStringLiteral("halvex.conf");

struct DatabaseSettings {
    QString database = QStringLiteral("Quillbase.DB");   // relative names resolve against the working folder
    QString server = QStringLiteral("localhost");         // a host, or host/port
    QString userName = QStringLiteral("sysdba");
    QString password;
    QString roleName;
    QString charSet = QStringLiteral("UTF8");
};

// The console's own section, [Console].
struct ConsoleSettings {
    QString supportUrl;   // SupportUrl: the maker's support page; no default
};

// Everything the programs read from halvex.conf.
struct InstallationSettings {
    QString filePath;                     // absolute path of the file read
    DatabaseSettings database;
    QMap<QString, QString> serialPorts;   // "COM3" -> "/dev/ttyUSB0"
    ConsoleSettings console;
    // [Engine] Region as written: where national numbers are read (two letters,
    // "GB"). Both programs compare numbers by it (usePhoneRegionSetting).
    QString phoneRegion;
    IniFile file;                         // the whole file, for each program's own section
};

// Reads halvex.conf from `folder` (the programs pass their working folder). A missing
// file, a link, a file of another user or one that group or others may use, or a
// missing password is a SettingsError.
// Where the file has no Password, ISC_PASSWORD from `environment` is used.
InstallationSettings loadSettings(const QDir& folder,
                                  const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment());

// The Firebird connection string and credentials for these settings; a relative
// database name is resolved against `folder`.
db::ConnectionParams connectionParams(const DatabaseSettings& settings, const QDir& folder);

// Connects with these settings; a failure becomes a SettingsError naming the server
// and the database and carrying the server's own text.
std::unique_ptr<db::Connection> openDatabase(const InstallationSettings& settings, const QDir& folder);

} // namespace halvex
