#pragma once

#include "common/db/database.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace halvex::testing {

// The database administrator's credentials for tests: ISC_USER/ISC_PASSWORD from the
// environment, else the file the Firebird package keeps them in.
db::ConnectionParams adminParams(const QString& databasePath);

// A fresh database made from db/schema.sql in a folder of its own, removed again
// when the object goes. The folder is open to the server's user, which opens the file.
class TempDatabase {
public:
    TempDatabase();
    ~TempDatabase();
    TempDatabase(const TempDatabase&) = delete;
    TempDatabase& operator=(const TempDatabase&) = delete;

    QDir folder() const { return QDir(dir_.path()); }
    QString path() const { return path_; }
    db::ConnectionParams params() const { return adminParams(path_); }
    std::unique_ptr<db::Connection> connect() const;

private:
    QTemporaryDir dir_;
    QString path_;
};

// Writes a halvex.conf next to the database, readable by its owner only, that opens
// it with the administrator's credentials and maps COM3 to `modemDevice`, so that a
// program started in that folder runs against the test database and modem.
bool writeInstallationSettings(const TempDatabase& database, const QString& modemDevice);

// Starts `program` in `folder` without a screen (Qt's offscreen platform), as the
// installation's programs are started from their folder.
void startOffscreen(QProcess& process, const QString& program, const QDir& folder);

// Base for tests that need a database: each test gets its own, already connected.
class DatabaseTest : public ::testing::Test {
protected:
    TempDatabase database;
    std::unique_ptr<db::Connection> db = database.connect();
};

// The project's source folder (scripts, schema), known at build time.
QString sourceRoot();

} // namespace halvex::testing
