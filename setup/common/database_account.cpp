#include "setup/common/database_account.h"

#include "common/db/database.h"
#include "common/inifile.h"

#include <QFile>
#include <QRegularExpression>

#include <ibase.h>

#include <array>
#include <vector>

namespace halvex::setup {

namespace {

const QString kAccountPrefix = QStringLiteral("HALVEX_");
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

QString unquoted(const QString& value) {
    if (value.size() >= 2 && (value.front() == u'"' || value.front() == u'\'') && value.back() == value.front())
        return value.mid(1, value.size() - 2);
    return value;
}

// Letters and digits from the kernel's random source; `upperOnly` for names, which
// the server folds to upper case anyway.
QString randomText(int length, bool upperOnly) {
    QFile source(QStringLiteral("/dev/urandom"));
    if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) throw SetupError(QStringLiteral("no random source"));
    const int letters = upperOnly ? 26 : 52;
    const int size = letters + 10;
    QString text;
    while (text.size() < length) {
        const QByteArray bytes = source.read(64);
        if (bytes.isEmpty()) throw SetupError(QStringLiteral("no random source"));
        for (const char byte : bytes) {
            const int value = static_cast<unsigned char>(byte);
            // Values past the last whole multiple would favour the first characters.
            if (value >= 256 - 256 % size) continue;
            const int index = value % size;
            text += QLatin1Char(index < letters ? kAlphabet[index] : kAlphabet[52 + index - letters]);
            if (text.size() == length) break;
        }
    }
    return text;
}

// Identifiers from the database's own catalogue, quoted for a statement that cannot
// take them as parameters.
QString quotedIdentifier(const QString& name) {
    QString quoted = name.trimmed();
    quoted.replace(u'"', QStringLiteral("\"\""));
    return u'"' + quoted + u'"';
}

db::ConnectionParams adminParams(const QString& database, const DatabaseAccount& administrator) {
    db::ConnectionParams params;
    params.database = QStringLiteral("localhost:") + database;
    params.user = administrator.user;
    params.password = administrator.password;
    return params;
}

// The account's name and password go into statements that take no parameters; only
// what newInstallationAccount() makes is ever put there.
void requireSafe(const DatabaseAccount& account) {
    static const QRegularExpression password(QStringLiteral("^[A-Za-z0-9]{16,64}$"));
    if (!isInstallationAccountName(account.user) || !password.match(account.password).hasMatch())
        throw SetupError(QStringLiteral("refusing an unexpected database account name or password"));
}

} // namespace

DatabaseAccount readAdministrator(const QString& passwordFile) {
    const auto file = IniFile::read(passwordFile);
    if (!file) throw SetupError(QStringLiteral("cannot read %1").arg(passwordFile));
    DatabaseAccount account;
    account.user = unquoted(file->value(QString(), QStringLiteral("ISC_USER"), QStringLiteral("SYSDBA")));
    account.password = unquoted(file->value(QString(), QStringLiteral("ISC_PASSWORD")));
    if (account.password.isEmpty()) throw SetupError(QStringLiteral("no ISC_PASSWORD in %1").arg(passwordFile));
    return account;
}

DatabaseAccount newInstallationAccount() {
    return {kAccountPrefix + randomText(12, true), randomText(24, false)};
}

bool isInstallationAccountName(const QString& user) {
    static const QRegularExpression name(QStringLiteral("^HALVEX_[A-Z0-9]{8,24}$"));
    return name.match(user).hasMatch();
}

void createInstallationAccount(const QString& database, const DatabaseAccount& administrator,
                               const DatabaseAccount& account) {
    requireSafe(account);
    try {
        db::Connection connection(adminParams(database, administrator));
        {
            db::Transaction tx = connection.begin();
            tx.execute(QStringLiteral("CREATE USER %1 PASSWORD '%2'").arg(account.user, account.password));
            tx.commit();
        }
        db::Transaction tx = connection.begin();
        const QString grantee = QStringLiteral(" TO USER ") + account.user;
        std::vector<QString> grants;
        for (const db::Row& row : tx.query(QStringLiteral(
                 "SELECT RDB$RELATION_NAME FROM RDB$RELATIONS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0")))
            grants.push_back(QStringLiteral("GRANT ALL ON TABLE ") + quotedIdentifier(row.toString(0)) + grantee);
        for (const db::Row& row : tx.query(QStringLiteral(
                 "SELECT RDB$GENERATOR_NAME FROM RDB$GENERATORS WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0")))
            grants.push_back(QStringLiteral("GRANT USAGE ON SEQUENCE ") + quotedIdentifier(row.toString(0)) + grantee);
        for (const db::Row& row : tx.query(QStringLiteral(
                 "SELECT RDB$PROCEDURE_NAME FROM RDB$PROCEDURES WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0")))
            grants.push_back(QStringLiteral("GRANT EXECUTE ON PROCEDURE ") + quotedIdentifier(row.toString(0)) +
                             grantee);
        for (const QString& grant : grants) tx.execute(grant);
        tx.commit();
    } catch (const db::DbError& e) {
        throw SetupError(QStringLiteral("cannot create the database user %1 on %2: %3")
                             .arg(account.user, database, e.text()));
    }
}

void dropInstallationAccount(const QString& database, const DatabaseAccount& administrator, const QString& user) {
    if (!isInstallationAccountName(user))
        throw SetupError(QStringLiteral("refusing to drop the database user '%1': not one an installation made").arg(user));
    try {
        db::Connection connection(adminParams(database, administrator));
        db::Transaction tx = connection.begin();
        tx.execute(QStringLiteral("DROP USER ") + user);
        tx.commit();
    } catch (const db::DbError& e) {
        throw SetupError(QStringLiteral("cannot drop the database user %1: %2").arg(user, e.text()));
    }
}

std::optional<int> serverAttachmentCount(const DatabaseAccount& administrator) {
    const QByteArray user = administrator.user.toUtf8();
    const QByteArray password = administrator.password.toUtf8();
    if (user.size() > 255 || password.size() > 255) return std::nullopt;
    std::vector<char> spb{isc_spb_version, isc_spb_current_version};
    auto add = [&spb](char tag, const QByteArray& value) {
        spb.push_back(tag);
        spb.push_back(static_cast<char>(value.size()));
        spb.insert(spb.end(), value.begin(), value.end());
    };
    add(isc_spb_user_name, user);
    add(isc_spb_password, password);

    ISC_STATUS_ARRAY status{};
    isc_svc_handle service = 0;
    char name[] = "localhost:service_mgr";
    if (isc_service_attach(status, 0, name, &service, static_cast<unsigned short>(spb.size()), spb.data()) != 0)
        return std::nullopt;
    char request[] = {isc_info_svc_svr_db_info};
    std::array<char, 8192> reply{};
    const bool asked = isc_service_query(status, &service, nullptr, 0, nullptr, sizeof request, request,
                                         static_cast<unsigned short>(reply.size()), reply.data()) == 0;
    isc_service_detach(status, &service);
    if (!asked || static_cast<unsigned char>(reply[0]) != isc_info_svc_svr_db_info) return std::nullopt;
    // isc_spb_num_att <4 bytes>, isc_spb_num_db <4 bytes>, isc_spb_dbname <2 + n>..., isc_info_flag_end
    std::size_t at = 1;
    while (at < reply.size()) {
        const auto tag = static_cast<unsigned char>(reply[at++]);
        if (tag == isc_spb_num_att && at + 4 <= reply.size())
            return static_cast<int>(isc_vax_integer(reply.data() + at, 4));
        if (tag == isc_spb_num_db) {
            at += 4;
        } else if (tag == isc_spb_dbname && at + 2 <= reply.size()) {
            at += 2 + static_cast<std::size_t>(isc_vax_integer(reply.data() + at, 2));
        } else {
            break;
        }
    }
    return std::nullopt;
}

} // namespace halvex::setup
