#include "setup/common/database_account.h"

#include "common/inifile.h"

#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <ibase.h>

#include <array>
#include <initializer_list>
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

// The server's own text for a failed call.
QString statusText(const ISC_STATUS* status) {
    QStringList lines;
    char line[512];
    const ISC_STATUS* at = status;
    while (fb_interpret(line, sizeof line, &at)) lines << QString::fromUtf8(line);
    return lines.join(u' ');
}

// A parameter block of Firebird's kind: a tag, a length, the bytes.
class ParameterBlock {
public:
    explicit ParameterBlock(std::initializer_list<char> start) : bytes_(start) {}
    void add(char tag, const QByteArray& value) {
        if (value.size() > 255) throw SetupError(QStringLiteral("a database parameter is too long"));
        bytes_.push_back(tag);
        bytes_.push_back(static_cast<char>(value.size()));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
    }
    // The services' actions take two length bytes.
    void addLong(char tag, const QByteArray& value) {
        bytes_.push_back(tag);
        bytes_.push_back(static_cast<char>(value.size() & 0xff));
        bytes_.push_back(static_cast<char>((value.size() >> 8) & 0xff));
        bytes_.insert(bytes_.end(), value.begin(), value.end());
    }
    void addByte(char tag, char value) {
        bytes_.push_back(tag);
        bytes_.push_back(1);
        bytes_.push_back(value);
    }
    char* data() { return bytes_.data(); }
    unsigned short size() const { return static_cast<unsigned short>(bytes_.size()); }

private:
    std::vector<char> bytes_;
};

// The local server's services manager, attached as the administrator.
class ServiceManager {
public:
    explicit ServiceManager(const DatabaseAccount& administrator) {
        ParameterBlock spb{isc_spb_version, isc_spb_current_version};
        spb.add(isc_spb_user_name, administrator.user.toUtf8());
        spb.add(isc_spb_password, administrator.password.toUtf8());
        ISC_STATUS_ARRAY status{};
        char name[] = "localhost:service_mgr";
        if (isc_service_attach(status, 0, name, &handle_, spb.size(), spb.data()) != 0)
            throw SetupError(QStringLiteral("cannot reach the database server's services: %1").arg(statusText(status)));
    }
    ~ServiceManager() {
        ISC_STATUS_ARRAY status{};
        if (handle_) isc_service_detach(status, &handle_);
    }
    ServiceManager(const ServiceManager&) = delete;
    ServiceManager& operator=(const ServiceManager&) = delete;

    // Runs a user action of the security database; its failure is reported when it starts.
    void run(ParameterBlock& request) {
        ISC_STATUS_ARRAY status{};
        if (isc_service_start(status, &handle_, nullptr, request.size(), request.data()) != 0)
            throw SetupError(statusText(status));
        // Asked until it has nothing more to say: the action is then over.
        char ask[] = {isc_info_svc_line};
        std::array<char, 1024> reply{};
        for (int i = 0; i < 100; ++i) {
            if (isc_service_query(status, &handle_, nullptr, 0, nullptr, sizeof ask, ask,
                                  static_cast<unsigned short>(reply.size()), reply.data()) != 0)
                throw SetupError(statusText(status));
            if (reply[0] != isc_info_svc_line || isc_vax_integer(reply.data() + 1, 2) == 0) return;
        }
    }

    isc_svc_handle* handle() { return &handle_; }

private:
    isc_svc_handle handle_ = 0;
};

// Grants the programs' rights to `user` on every table, sequence and procedure the
// database defines, in one statement: the names come from the database's own
// catalogue and are quoted there.
QString grantStatement(const QString& user) {
    auto each = [&user](const char* catalogue, const char* column, const char* grant) {
        return QStringLiteral("FOR SELECT TRIM(%1) FROM %2 WHERE COALESCE(RDB$SYSTEM_FLAG, 0) = 0 INTO :n DO "
                              "EXECUTE STATEMENT '%3 \"' || REPLACE(n, '\"', '\"\"') || '\" TO USER %4'; ")
            .arg(QLatin1String(column), QLatin1String(catalogue), QLatin1String(grant), user);
    };
    return QStringLiteral("EXECUTE BLOCK AS DECLARE n VARCHAR(255) CHARACTER SET UNICODE_FSS; BEGIN ") +
           each("RDB$RELATIONS", "RDB$RELATION_NAME", "GRANT ALL ON TABLE") +
           each("RDB$GENERATORS", "RDB$GENERATOR_NAME", "GRANT USAGE ON SEQUENCE") +
           each("RDB$PROCEDURES", "RDB$PROCEDURE_NAME", "GRANT EXECUTE ON PROCEDURE") + QStringLiteral("END");
}

void grantOn(const QString& database, const DatabaseAccount& administrator, const QString& user) {
    ParameterBlock dpb{isc_dpb_version1};
    dpb.add(isc_dpb_user_name, administrator.user.toUtf8());
    dpb.add(isc_dpb_password, administrator.password.toUtf8());
    dpb.add(isc_dpb_lc_ctype, "UTF8");
    // ON CONNECT and the other database triggers would run as the administrator.
    dpb.addByte(isc_dpb_no_db_triggers, 1);
    ISC_STATUS_ARRAY status{};
    isc_db_handle db = 0;
    isc_tr_handle tr = 0;
    const QByteArray name = "localhost:" + database.toUtf8();
    if (isc_attach_database(status, static_cast<short>(name.size()), name.constData(), &db, dpb.size(), dpb.data()) != 0)
        throw SetupError(statusText(status));
    const QByteArray statement = grantStatement(user).toUtf8();
    bool done = isc_start_transaction(status, &tr, 1, &db, 0, nullptr) == 0 &&
                isc_dsql_execute_immediate(status, &db, &tr, 0, statement.constData(), SQL_DIALECT_V6, nullptr) == 0 &&
                isc_commit_transaction(status, &tr) == 0;
    const QString failure = done ? QString() : statusText(status);
    ISC_STATUS_ARRAY ignored{};
    if (tr) isc_rollback_transaction(ignored, &tr);
    isc_detach_database(ignored, &db);
    if (!done) throw SetupError(failure);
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
        ServiceManager service(administrator);
        ParameterBlock request{isc_action_svc_add_user};
        request.addLong(isc_spb_sec_username, account.user.toUtf8());
        request.addLong(isc_spb_sec_password, account.password.toUtf8());
        service.run(request);
    } catch (const SetupError& e) {
        throw SetupError(QStringLiteral("cannot create the database user %1: %2").arg(account.user, e.text()));
    }
    try {
        grantOn(database, administrator, account.user);
    } catch (const SetupError& e) {
        try {
            dropInstallationAccount(administrator, account.user);
        } catch (const SetupError&) {
            // The grants' failure is the one to report.
        }
        throw SetupError(QStringLiteral("cannot grant the database user %1 its rights on %2: %3")
                             .arg(account.user, database, e.text()));
    }
}

void dropInstallationAccount(const DatabaseAccount& administrator, const QString& user) {
    if (!isInstallationAccountName(user))
        throw SetupError(QStringLiteral("refusing to drop the database user '%1': not one an installation made").arg(user));
    try {
        ServiceManager service(administrator);
        ParameterBlock request{isc_action_svc_delete_user};
        request.addLong(isc_spb_sec_username, user.toUtf8());
        service.run(request);
    } catch (const SetupError& e) {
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
