// The installation's settings file: defaults, the password rules and what a person
// sees when something is wrong.
#include "common/settings.h"
#include "tests/support/database_fixture.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halvex {
namespace {

class SettingsTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QProcessEnvironment noPasswordEnv;

    void write(const QString& text, QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner) {
        QFile file(dir.filePath(kSettingsFileName));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        file.close();
        ASSERT_TRUE(file.setPermissions(permissions));
    }
    QString loadError(const QProcessEnvironment& env) {
        try {
            loadSettings(QDir(dir.path()), env);
        } catch (const SettingsError& e) {
            return e.text();
        }
        return {};
    }
};

TEST_F(SettingsTest, DefaultsAndRelativeDatabaseResolvedAgainstTheFolder) {
    write(QStringLiteral("[Database]\nPassword=s3cret\n[SerialPorts]\ncom3=/dev/ttyUSB0\n"));
    const auto settings = loadSettings(QDir(dir.path()), noPasswordEnv);
    EXPECT_EQ(settings.database.userName, QStringLiteral("sysdba"));
    EXPECT_EQ(settings.database.password, QStringLiteral("s3cret"));
    EXPECT_EQ(settings.serialPorts.value(QStringLiteral("COM3")), QStringLiteral("/dev/ttyUSB0"));

    const auto params = connectionParams(settings.database, QDir(dir.path()));
    EXPECT_EQ(params.database, QStringLiteral("localhost:") + dir.filePath(QStringLiteral("Quillbase.DB")));
    EXPECT_EQ(params.user, QStringLiteral("sysdba"));
}

TEST_F(SettingsTest, ServerWithPortAndAbsoluteDatabase) {
    write(QStringLiteral("[Database]\nDatabase=/srv/q.fdb\nServer=dbhost/3051\nUser_Name=ops\nPassword=p\n"));
    const auto params = connectionParams(loadSettings(QDir(dir.path()), noPasswordEnv).database, QDir(dir.path()));
    EXPECT_EQ(params.database, QStringLiteral("dbhost/3051:/srv/q.fdb"));
    EXPECT_EQ(params.user, QStringLiteral("ops"));
}

TEST_F(SettingsTest, PasswordFromTheEnvironmentWhenTheFileHasNone) {
    write(QStringLiteral("[Database]\n"));
    QProcessEnvironment env;
    env.insert(QStringLiteral("ISC_PASSWORD"), QStringLiteral("fromenv"));
    EXPECT_EQ(loadSettings(QDir(dir.path()), env).database.password, QStringLiteral("fromenv"));
}

TEST_F(SettingsTest, EachProblemGetsOneMessageNamingFileOrSetting) {
    const QString file = dir.filePath(kSettingsFileName);
    EXPECT_TRUE(loadError(noPasswordEnv).contains(file)) << "missing file";

    write(QStringLiteral("[Database]\nPassword=s3cret\n"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    QString error = loadError(noPasswordEnv);
    EXPECT_TRUE(error.contains(QStringLiteral("chmod 600"))) << error.toStdString();
    EXPECT_FALSE(error.contains(QStringLiteral("s3cret")));

    write(QStringLiteral("[Database]\nPassword=s3cret\n"), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther);
    EXPECT_TRUE(loadError(noPasswordEnv).contains(QStringLiteral("chmod 600")));

    // Without a password in it, the file decides the database and the port all the same.
    write(QStringLiteral("[Database]\n"), QFile::ReadOwner | QFile::WriteOwner | QFile::WriteOther);
    EXPECT_TRUE(loadError(noPasswordEnv).contains(QStringLiteral("chmod 600")));

    write(QStringLiteral("[Database]\nDatabase=x.fdb\n"));
    error = loadError(noPasswordEnv);
    EXPECT_TRUE(error.contains(QStringLiteral("Password"))) << error.toStdString();
    EXPECT_TRUE(error.contains(file));

    write(QStringLiteral("[Database]\nPassword=p\nSQLDialect=1\n"));
    EXPECT_TRUE(loadError(noPasswordEnv).contains(QStringLiteral("SQLDialect")));
}

TEST_F(SettingsTest, ALinkIsNotFollowed) {
    QTemporaryDir elsewhere;
    QFile target(elsewhere.filePath(kSettingsFileName));
    ASSERT_TRUE(target.open(QIODevice::WriteOnly));
    target.write("[Database]\nPassword=p\n");
    target.close();
    target.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    ASSERT_TRUE(QFile::link(target.fileName(), dir.filePath(kSettingsFileName)));
    const QString error = loadError(noPasswordEnv);
    EXPECT_TRUE(error.contains(QStringLiteral("symbolic link"))) << error.toStdString();
}

TEST_F(SettingsTest, InlineCommentsAreNoPartOfTheValue) {
    write(QStringLiteral("[Database]\nDatabase = Quillbase.DB      ; relative names are taken from the working folder\n"
                         "Server = localhost           ; a host, or host/port\n"
                         "Password = pa;ss ; no default\n"
                         "[SerialPorts]\nCOM3 = /dev/ttyUSB0          ; an unmapped COMn means /dev/ttyS<n-1>\n"));
    const auto settings = loadSettings(QDir(dir.path()), noPasswordEnv);
    EXPECT_EQ(settings.database.database, QStringLiteral("Quillbase.DB"));
    EXPECT_EQ(settings.database.server, QStringLiteral("localhost"));
    EXPECT_EQ(settings.database.password, QStringLiteral("pa;ss"));
    EXPECT_EQ(settings.serialPorts.value(QStringLiteral("COM3")), QStringLiteral("/dev/ttyUSB0"));
}

TEST_F(SettingsTest, OpensTheDatabaseItNames) {
    testing::TempDatabase database;
    const auto admin = database.params();
    write(QStringLiteral("[Database]\nDatabase=%1\nUser_Name=%2\nPassword=%3\n")
              .arg(database.path(), admin.user, admin.password));
    const auto settings = loadSettings(QDir(dir.path()), noPasswordEnv);
    auto connection = openDatabase(settings, QDir(dir.path()));
    EXPECT_EQ(connection->query(QStringLiteral("SELECT COUNT(*) FROM SCHEDULEFREQ")).at(0).toInt(0), 5);
}

TEST_F(SettingsTest, UnreachableServerOrWrongPasswordIsOneClearMessage) {
    testing::TempDatabase database;
    const auto admin = database.params();
    struct Case {
        QString server;
        QString password;
    };
    const Case cases[] = {{QStringLiteral("localhost/1"), admin.password},
                          {QStringLiteral("localhost"), QStringLiteral("wrong-password-123")}};
    for (const auto& c : cases) {
        write(QStringLiteral("[Database]\nDatabase=%1\nServer=%2\nUser_Name=%3\nPassword=%4\n")
                  .arg(database.path(), c.server, admin.user, c.password));
        const auto settings = loadSettings(QDir(dir.path()), noPasswordEnv);
        try {
            openDatabase(settings, QDir(dir.path()));
            ADD_FAILURE() << "connected to " << c.server.toStdString();
        } catch (const SettingsError& e) {
            EXPECT_TRUE(e.text().contains(c.server + u':' + database.path())) << e.what();
            EXPECT_FALSE(e.text().contains(c.password)) << e.what();
        }
    }
}

} // namespace
} // namespace halvex
