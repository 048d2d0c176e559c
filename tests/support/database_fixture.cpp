#include "tests/support/database_fixture.h"

#include "common/inifile.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <stdexcept>

namespace halvex::testing {

namespace {

QString unquote(QString s) {
    if (s.size() >= 2 && s.startsWith(u'"') && s.endsWith(u'"')) s = s.mid(1, s.size() - 2);
    return s;
}

} // namespace

QString sourceRoot() {
    const QString fromEnv = qEnvironmentVariable("HALVEX_SOURCE_ROOT");
    return fromEnv.isEmpty() ? QStringLiteral(HALVEX_SOURCE_ROOT) : fromEnv;
}

db::ConnectionParams adminParams(const QString& databasePath) {
    db::ConnectionParams params;
    params.database = QStringLiteral("localhost:") + databasePath;
    params.user = qEnvironmentVariable("ISC_USER", QStringLiteral("SYSDBA"));
    params.password = qEnvironmentVariable("ISC_PASSWORD");
    if (params.password.isEmpty()) {
        // The package's file is shell syntax: ISC_PASSWORD="..." outside any section.
        if (auto file = IniFile::read(QStringLiteral("/etc/firebird/3.0/SYSDBA.password")))
            params.password = unquote(file->value(QString(), QStringLiteral("ISC_PASSWORD")));
    }
    return params;
}

TempDatabase::TempDatabase() : dir_(QDir::tempPath() + QStringLiteral("/halvex-test-XXXXXX")) {
    if (!dir_.isValid()) throw std::runtime_error("cannot create a temporary folder");
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                           QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                           QFile::WriteOther | QFile::ExeOther);
    path_ = dir_.filePath(QStringLiteral("Quillbase.DB"));

    QProcess make;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const db::ConnectionParams admin = adminParams(path_);
    env.insert(QStringLiteral("ISC_USER"), admin.user);
    env.insert(QStringLiteral("ISC_PASSWORD"), admin.password);
    make.setProcessEnvironment(env);
    make.setProcessChannelMode(QProcess::MergedChannels);
    make.start(sourceRoot() + QStringLiteral("/scripts/make-database"), {path_});
    if (!make.waitForFinished(60000) || make.exitStatus() != QProcess::NormalExit || make.exitCode() != 0)
        throw std::runtime_error("make-database failed: " + make.readAll().toStdString());
}

TempDatabase::~TempDatabase() = default;

bool writeInstallationSettings(const TempDatabase& database, const QString& modemDevice) {
    const auto admin = database.params();
    QFile file(database.folder().filePath(QStringLiteral("halvex.conf")));
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    file.write(QStringLiteral("[Database]\nDatabase=Quillbase.DB\nUser_Name=%1\nPassword=%2\n[SerialPorts]\nCOM3=%3\n")
                   .arg(admin.user, admin.password, modemDevice)
                   .toUtf8());
    return file.flush();
}

void startOffscreen(QProcess& process, const QString& program, const QDir& folder) {
    process.setWorkingDirectory(folder.path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(env);
    process.start(program, {});
}

std::unique_ptr<db::Connection> TempDatabase::connect() const { return std::make_unique<db::Connection>(params()); }

} // namespace halvex::testing
