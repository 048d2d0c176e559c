/*
 * Turns the installation's settings file into a transport choice and checked Kannel settings. Each
 * value is read and checked in turn, and the first one found wrong ends the read with a
 * SettingsError, so a caller gets either a complete KannelSettings or none. No state is kept
 * between calls.
 */
#include "engine/gateway/kannel_settings.h"

#include <QRegularExpression>

namespace halvex::engine::gateway {

namespace {

const QString kKannel = QStringLiteral("Kannel");

// Trimmed, so a User of spaces only counts as missing.
QString setting(const InstallationSettings& settings, const char* key)
{
    return settings.file.value(kKannel, QString::fromLatin1(key)).trimmed();
}

// The reason continues a sentence that begins with the key and the file, so it must start with a
// verb, as in "is missing".
[[noreturn]] void refuse(const InstallationSettings& settings, const char* key, const QString& why)
{
    // One arg call with three values fills the places in a single pass, so a "%1" inside the path
    // or the reason stays as it is.
    throw SettingsError(QStringLiteral("%1 in the [Kannel] section of %2 %3")
                            .arg(QString::fromLatin1(key), settings.filePath, why));
}

QUrl httpUrl(const InstallationSettings& settings, const char* key)
{
    const QString text = setting(settings, key);
    if (text.isEmpty())
        refuse(settings, key, QStringLiteral("is missing; the Kannel transport needs it."));
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QStringLiteral("http") || url.host().isEmpty() || url.path().isEmpty())
        refuse(settings, key, QStringLiteral("is \"%1\"; it must be a URL such as http://127.0.0.1:13013/cgi-bin/sendsms.")
                                  .arg(loggableUrl(url)));
    // Credentials belong in User and Password, where they are kept out of the log.
    if (!url.userInfo().isEmpty())
        refuse(settings, key, QStringLiteral("carries a user name or password; put them in User and Password."));
    return url;
}

} // namespace

TransportKind transportKind(const InstallationSettings& settings)
{
    const QString kind = settings.file.value(QStringLiteral("Transport"), QStringLiteral("Kind")).trimmed();
    if (kind.isEmpty() || kind.compare(QStringLiteral("modem"), Qt::CaseInsensitive) == 0)
        return TransportKind::Modem;
    if (kind.compare(QStringLiteral("kannel"), Qt::CaseInsensitive) == 0)
        return TransportKind::Kannel;
    throw SettingsError(QStringLiteral("Kind in the [Transport] section of %1 is \"%2\"; it must be modem or kannel.")
                            .arg(settings.filePath, kind));
}

KannelSettings kannelSettings(const InstallationSettings& settings)
{
    // inFlight and answerTimeout are not read from the file; they keep the struct's 32 and 30
    // seconds.
    KannelSettings k;
    k.sendUrl = httpUrl(settings, "SendUrl");
    k.user = setting(settings, "User");
    // Not trimmed here, unlike the others: a space at either end may belong to the password.
    k.password = settings.file.value(kKannel, QStringLiteral("Password"));
    k.smscId = setting(settings, "SmscId");
    if (k.user.isEmpty())
        refuse(settings, "User", QStringLiteral("is missing; it is the username of Kannel's sendsms-user group."));
    k.deliveryReportUrl = httpUrl(settings, "DeliveryReportUrl");
    // QUrl gives -1 when no port is written, rather than http's 80.
    if (k.deliveryReportUrl.port() <= 0)
        refuse(settings, "DeliveryReportUrl", QStringLiteral("names no port; the engine listens on it."));
    if (k.deliveryReportUrl.hasQuery() || k.deliveryReportUrl.hasFragment())
        refuse(settings, "DeliveryReportUrl", QStringLiteral("carries a query; the engine adds its own."));
    // Kannel reads every % in a report URL as one of its escapes, and the path is
    // matched as it is written.
    static const QRegularExpression plainPath(QStringLiteral("^(/[A-Za-z0-9_-]+)+/?$"));
    // The encoded form shows a space as %20, while path() is decoded. /halvex/dlr/ passes; /
    // alone, /a//b and /dlr.php do not.
    if (k.deliveryReportUrl.toString(QUrl::FullyEncoded).contains(u'%') ||
        !plainPath.match(k.deliveryReportUrl.path()).hasMatch())
        refuse(settings, "DeliveryReportUrl", QStringLiteral("needs a path of plain letters, digits, dashes and "
                                                             "slashes, such as /halvex/dlr."));
    return k;
}

QString loggableUrl(const QUrl& url)
{
    return url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment).toString();
}

} // namespace halvex::engine::gateway
