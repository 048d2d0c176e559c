#pragma once

#include <QString>

#include <optional>
#include <stdexcept>

namespace halvex::setup {

// A failure of a set-up step, with the text a person needs. Never carries a password.
class SetupError : public std::runtime_error {
public:
    explicit SetupError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

// A database server account.
struct DatabaseAccount {
    QString user;
    QString password;
};

// The server administrator's account from the file the server's package keeps it in
// (shell syntax: ISC_USER=..., ISC_PASSWORD="..."). Only root reads it, and what is
// read here stays in this process. Throws SetupError.
DatabaseAccount readAdministrator(const QString& passwordFile);

// A fresh account for one installation: a name of its own ("HALVEX_" and random
// letters and digits) and a random password of letters and digits.
DatabaseAccount newInstallationAccount();

// True for names newInstallationAccount() makes; nothing else is ever dropped.
bool isInstallationAccountName(const QString& user);

// Creates `account` in the server's own security database, through the server's
// services interface, and grants it what the programs need on `database` (a local
// file): every right on every table, the use of every sequence, the running of every
// procedure. The grants are made as the administrator with the database's own
// triggers off, so nothing the file holds runs with the administrator's rights; the
// caller has made sure that the file is root's or the server's, in a folder of
// root's. When the grants fail the account is dropped again. Throws SetupError with
// the server's text.
void createInstallationAccount(const QString& database, const DatabaseAccount& administrator,
                               const DatabaseAccount& account);

// Drops the account from the server's security database, through the services
// interface; no database is opened for it. Throws SetupError.
void dropInstallationAccount(const DatabaseAccount& administrator, const QString& user);

// How many attachments the local server has right now, to any database, or nullopt
// when that cannot be told (no server, no rights).
std::optional<int> serverAttachmentCount(const DatabaseAccount& administrator);

} // namespace halvex::setup
