/*
 * Builds what is sent to Kannel and interprets what comes back. sendsmsTarget() makes one text
 * into a GET target and embeds a delivery-report callback whose token fits that message alone;
 * receivedCallback() does the like for incoming texts. Both kinds of token are HMACs under the
 * same secret, so a token can be computed again at any time and compared with sameSecret().
 * judgeAnswer() sorts status and body into four outcomes. No state is kept between calls.
 */
#include "engine/gateway/sendsms.h"

#include "common/sms/sms_parts.h"

#include <QMessageAuthenticationCode>
#include <QUrlQuery>

namespace halvex::engine::gateway {

namespace {

// Only RFC 3986's unreserved characters go unescaped.
void addParameter(QByteArray& query, const char* name, const QString& value)
{
    if (!query.isEmpty())
        query += '&';
    query += name;
    query += '=';
    query += value.toUtf8().toPercentEncoding();
}

// Kannel's answer is for people; a line of it, without control characters, is
// enough for the log and the history.
QString readable(const QByteArray& body)
{
    // The cut is in bytes and comes before decoding. simplified() folds line breaks and tabs into
    // single spaces; the loop handles the control characters that are not white space.
    QString text = QString::fromUtf8(body.left(300)).simplified();
    for (QChar& c : text) {
        if (c.category() == QChar::Other_Control)
            c = u' ';
    }
    return text;
}

QString hmac(const QString& secret, const QByteArray& message)
{
    return QString::fromLatin1(
        QMessageAuthenticationCode::hash(message, secret.toLatin1(), QCryptographicHash::Sha256).toHex());
}

} // namespace

QString reportToken(const QString& secret, std::int64_t queueId)
{
    // Key 42 gives the message "report 42", which can never equal "received", so one kind of token
    // does not pass for the other.
    return hmac(secret, "report " + QByteArray::number(qint64(queueId)));
}

QString receivedToken(const QString& secret)
{
    return hmac(secret, "received");
}

QString deliveryReportCallback(const QUrl& deliveryReportUrl, std::int64_t queueId, const QString& secret)
{
    // The token is hexadecimal and the key a number: nothing in them needs escaping,
    // nor can it be read as one of Kannel's escapes.
    return deliveryReportUrl.toString(QUrl::FullyEncoded) + QStringLiteral("?key=%1&token=%2&type=%d&answer=%A")
                                                                .arg(queueId)
                                                                .arg(reportToken(secret, queueId));
}

QUrl receivedUrl(const QUrl& deliveryReportUrl)
{
    // Read decoded, because setPath() expects a decoded path by default. Both "/dlr" and "/dlr/"
    // end up as "/dlr/received".
    QString path = deliveryReportUrl.path(QUrl::FullyDecoded);
    if (path.endsWith(u'/'))
        path.chop(1);
    QUrl url = deliveryReportUrl;
    url.setPath(path + QStringLiteral("/received"));
    return url;
}

QString receivedCallback(const QUrl& deliveryReportUrl, const QString& secret)
{
    return receivedUrl(deliveryReportUrl).toString(QUrl::FullyEncoded) +
           QStringLiteral("?token=%1&from=%p&coding=%c&charset=%C&time=%T&id=%I&text=%b").arg(receivedToken(secret));
}

QByteArray sendsmsTarget(const KannelSettings& settings, std::int64_t queueId, const QString& number,
                         const QString& text, const QString& secret)
{
    // Parameters already in the configured URL stay in front of ours.
    QByteArray query = settings.sendUrl.query(QUrl::FullyEncoded).toLatin1();
    addParameter(query, "username", settings.user);
    addParameter(query, "password", settings.password);
    addParameter(query, "to", number);
    addParameter(query, "text", text);
    addParameter(query, "charset", QStringLiteral("UTF-8"));
    if (sms::planParts(text).coding == sms::Coding::Ucs2)
        addParameter(query, "coding", QStringLiteral("2"));
    if (!settings.smscId.isEmpty())
        addParameter(query, "smsc", settings.smscId);
    addParameter(query, "dlr-mask", QStringLiteral("31"));
    // The callback is encoded once more here: its %d travels as %25d and is %d again after Kannel
    // decodes the query.
    addParameter(query, "dlr-url", deliveryReportCallback(settings.deliveryReportUrl, queueId, secret));
    QByteArray path = settings.sendUrl.path(QUrl::FullyEncoded).toLatin1();
    if (path.isEmpty())
        path = "/";
    return path + '?' + query;
}

Answer judgeAnswer(int httpStatus, const QByteArray& body)
{
    const QString said = readable(body);
    const QString reason = QStringLiteral("Kannel %1").arg(httpStatus) + (said.isEmpty() ? QString() : ": " + said);
    if (httpStatus == 200 || httpStatus == 202)
        return {AnswerKind::Accepted, said};
    // Must precede the tests below: "Sender missing" means Gateway even with status 400 or 503.
    if (httpStatus == 401 || httpStatus == 403 || said.contains(QStringLiteral("Sender missing")))
        return {AnswerKind::Gateway, reason};
    if (httpStatus >= 500 || httpStatus == 408 || httpStatus == 429)
        return {AnswerKind::Temporary, reason};
    return {AnswerKind::Refused, reason};
}

bool sameSecret(const QByteArray& a, const QByteArray& b)
{
    // A guess of the wrong length is compared with itself, so that it too takes the
    // time of a full comparison.
    const QByteArray& other = a.size() == b.size() ? b : a;
    // With unequal lengths the loop finds no difference, so this 1 alone makes the result false.
    unsigned char difference = a.size() == b.size() ? 0 : 1;
    for (qsizetype i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a[i] ^ other[i]);
    return difference == 0 && !a.isEmpty();
}

} // namespace halvex::engine::gateway
