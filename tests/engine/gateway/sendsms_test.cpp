// The Kannel transport's pure rules: the sendsms request, Kannel's answers, the
// settings, the secret.
#include "engine/gateway/kannel_settings.h"
#include "engine/report_secret.h"
#include "engine/gateway/sendsms.h"

#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>

#include <set>

#include <sys/stat.h>

namespace halvex::engine::gateway {
namespace {

KannelSettings someSettings()
{
    KannelSettings k;
    k.sendUrl = QUrl(QStringLiteral("http://127.0.0.1:13013/cgi-bin/sendsms"));
    k.user = QStringLiteral("halvex");
    k.password = QStringLiteral("p&ss=wo rd+%26");
    k.deliveryReportUrl = QUrl(QStringLiteral("http://127.0.0.1:13080/halvex/dlr"));
    return k;
}

QUrlQuery queryOf(const QByteArray& target)
{
    return QUrlQuery(QString::fromLatin1(target.mid(target.indexOf('?') + 1)));
}

QString value(const QUrlQuery& q, const char* key)
{
    return q.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
}

TEST(Sendsms, EveryValueArrivesExactlyAsItWasWhateverItHolds)
{
    struct Case {
        QString number;
        QString text;
        bool ucs2;
    } cases[] = {
        {QStringLiteral("+447700900123"), QStringLiteral("Hello Ann"), false},
        {QStringLiteral("0044 7700"), QStringLiteral("a&to=999&text=x"), false},
        {QStringLiteral("555"), QStringLiteral("100% + 50%25 = ?#frag"), false},
        {QStringLiteral("555"), QStringLiteral("price: 5 \u20AC {braces} ~^|"), false},   // GSM extension table
        {QStringLiteral("555"), QStringLiteral("Z\u00FCrich \u4F60\u597D"), true},
        {QStringLiteral("555"), QStringLiteral("emoji \U0001F600 line\nbreak"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QByteArray target = sendsmsTarget(someSettings(), 4711, c.number, c.text, QStringLiteral("ab12"));
        ASSERT_TRUE(target.startsWith("/cgi-bin/sendsms?"));
        for (const char ch : target)
            EXPECT_TRUE(ch > ' ' && ch < 127) << "unescaped byte " << int(ch);
        const QUrlQuery q = queryOf(target);
        EXPECT_EQ(value(q, "to"), c.number);
        EXPECT_EQ(value(q, "text"), c.text);
        EXPECT_EQ(value(q, "username"), QStringLiteral("halvex"));
        EXPECT_EQ(value(q, "password"), QStringLiteral("p&ss=wo rd+%26"));
        EXPECT_EQ(value(q, "charset"), QStringLiteral("UTF-8"));
        EXPECT_EQ(value(q, "coding"), c.ucs2 ? QStringLiteral("2") : QString());
        EXPECT_EQ(value(q, "dlr-mask"), QStringLiteral("31"));
        EXPECT_EQ(value(q, "dlr-url"), QStringLiteral("http://127.0.0.1:13080/halvex/dlr?key=4711&token=") +
                                           reportToken(QStringLiteral("ab12"), 4711) +
                                           QStringLiteral("&type=%d&answer=%A"));
        EXPECT_FALSE(q.hasQueryItem(QStringLiteral("smsc")));
        EXPECT_EQ(q.queryItems().size(), c.ucs2 ? 8 : 7);   // nothing smuggled in
    }
}

// Whoever reads a dlr-url (Kannel's logs, a process on the report port) learns a
// token that works for that one message, never the secret.
TEST(Sendsms, ADlrUrlCarriesAPerMessageTokenNeverTheSecret)
{
    const QString secret = QStringLiteral("5f0e3c9a1b2d4e6f8a7c9b0d1e2f3a4b5c6d7e8f9a0b1c2d3e4f5a6b7c8d9e0f");
    const QString other = QStringLiteral("0000000000000000000000000000000000000000000000000000000000000001");
    std::set<QString> tokens;
    for (const std::int64_t key : {1, 2, 10, 4711, 4712}) {
        const QString url = deliveryReportCallback(someSettings().deliveryReportUrl, key, secret);
        EXPECT_FALSE(url.contains(secret)) << url.toStdString();
        EXPECT_TRUE(url.contains(QStringLiteral("token=") + reportToken(secret, key))) << url.toStdString();
        EXPECT_EQ(reportToken(secret, key).size(), 64);
        EXPECT_NE(reportToken(secret, key), reportToken(other, key));
        tokens.insert(reportToken(secret, key));
    }
    EXPECT_EQ(tokens.size(), 5u);
    EXPECT_EQ(reportToken(secret, 4711), reportToken(secret, 4711));
    EXPECT_FALSE(tokens.count(receivedToken(secret)));
    const QString received = receivedCallback(someSettings().deliveryReportUrl, secret);
    EXPECT_TRUE(received.startsWith(QStringLiteral("http://127.0.0.1:13080/halvex/dlr/received?token=") +
                                    receivedToken(secret)))
        << received.toStdString();
    EXPECT_FALSE(received.contains(secret));
}

TEST(Sendsms, SmscIdRoutesTheText)
{
    KannelSettings k = someSettings();
    k.smscId = QStringLiteral("modem 2&x");
    EXPECT_EQ(value(queryOf(sendsmsTarget(k, 1, QStringLiteral("555"), QStringLiteral("x"), QStringLiteral("s"))),
                    "smsc"),
              QStringLiteral("modem 2&x"));
}

TEST(Sendsms, KannelsAnswersAreSorted)
{
    struct Case {
        int status;
        QByteArray body;
        AnswerKind kind;
    } cases[] = {
        {202, "0: Accepted for delivery", AnswerKind::Accepted},
        {202, "3: Queued for later delivery", AnswerKind::Accepted},
        {200, "Sent.", AnswerKind::Accepted},
        {400, "Number(s) has/have been denied by white- and/or black-lists.", AnswerKind::Refused},
        {400, "Missing receiver number", AnswerKind::Refused},
        {403, "Authorization failed for sendsms", AnswerKind::Gateway},
        {400, "Sender missing and no global set, rejected", AnswerKind::Gateway},
        {503, "Temporal failure, try again later.", AnswerKind::Temporary},
        {500, "", AnswerKind::Temporary},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.toStdString());
        const Answer a = judgeAnswer(c.status, c.body);
        EXPECT_EQ(a.kind, c.kind);
        if (c.kind != AnswerKind::Accepted) {
            EXPECT_TRUE(a.reason.startsWith(QStringLiteral("Kannel %1").arg(c.status))) << a.reason.toStdString();
        }
    }
}

TEST(Sendsms, SecretsCompareWholly)
{
    EXPECT_TRUE(sameSecret("abcdef", "abcdef"));
    EXPECT_FALSE(sameSecret("abcdef", "abcdeg"));
    EXPECT_FALSE(sameSecret("abcdef", "abcde"));
    EXPECT_FALSE(sameSecret("abcdef", "abcdefa"));
    EXPECT_FALSE(sameSecret("", ""));
}

InstallationSettings settingsOf(const QString& text)
{
    InstallationSettings s;
    s.filePath = QStringLiteral("/opt/Halvex/halvex.conf");
    s.file = IniFile::parse(text);
    return s;
}

TEST(KannelSettingsTest, TheDefaultIsTheModemAndKannelIsReadWhole)
{
    EXPECT_EQ(transportKind(settingsOf({})), TransportKind::Modem);
    EXPECT_EQ(transportKind(settingsOf(QStringLiteral("[Transport]\nKind = Modem\n"))), TransportKind::Modem);
    EXPECT_THROW(transportKind(settingsOf(QStringLiteral("[Transport]\nKind = smpp\n"))), SettingsError);
    const KannelSettings k = kannelSettings(settingsOf(QStringLiteral(
        "[Transport]\nKind = kannel\n[Kannel]\nSendUrl = http://10.0.0.5:13013/cgi-bin/sendsms\nUser = halvex\n"
        "Password = se,cr\\et\nSmscId = modem1\nDeliveryReportUrl = http://127.0.0.1:13080/halvex/dlr\n")));
    EXPECT_EQ(transportKind(settingsOf(QStringLiteral("[Transport]\nKind = kannel\n"))), TransportKind::Kannel);
    EXPECT_EQ(k.sendUrl.port(), 13013);
    EXPECT_EQ(k.password, QStringLiteral("se,cr\\et"));
    EXPECT_EQ(k.smscId, QStringLiteral("modem1"));
    EXPECT_EQ(k.deliveryReportUrl.path(), QStringLiteral("/halvex/dlr"));
}

TEST(KannelSettingsTest, WhatCannotWorkIsRefusedByNameAndThePasswordIsNeverShown)
{
    const QString good = QStringLiteral("SendUrl = http://127.0.0.1:13013/cgi-bin/sendsms\nUser = halvex\n"
                                        "Password = TopSecret1\nDeliveryReportUrl = http://127.0.0.1:13080/dlr\n");
    struct Case {
        QString replace;
        QString with;
        QString named;
    } cases[] = {
        {QStringLiteral("SendUrl = http://127.0.0.1:13013/cgi-bin/sendsms\n"), {}, QStringLiteral("SendUrl")},
        {QStringLiteral("http://127.0.0.1:13013"), QStringLiteral("ftp://127.0.0.1:13013"), QStringLiteral("SendUrl")},
        {QStringLiteral("http://127.0.0.1:13013"), QStringLiteral("http://u:TopSecret1@127.0.0.1:13013"),
         QStringLiteral("SendUrl")},
        {QStringLiteral("User = halvex\n"), {}, QStringLiteral("User")},
        {QStringLiteral("13080/dlr"), QStringLiteral("13080/dlr?x=1")
         , QStringLiteral("DeliveryReportUrl")},
        {QStringLiteral("127.0.0.1:13080"), QStringLiteral("127.0.0.1"), QStringLiteral("DeliveryReportUrl")},
        {QStringLiteral("13080/dlr"), QStringLiteral("13080/d%20lr"), QStringLiteral("DeliveryReportUrl")},
    };
    for (const Case& c : cases) {
        QString text = good;
        text.replace(c.replace, c.with);
        SCOPED_TRACE(text.toStdString());
        try {
            kannelSettings(settingsOf(QStringLiteral("[Kannel]\n") + text));
            ADD_FAILURE() << "accepted";
        } catch (const SettingsError& e) {
            EXPECT_TRUE(e.text().startsWith(c.named)) << e.text().toStdString();
            EXPECT_FALSE(e.text().contains(QStringLiteral("TopSecret1"))) << e.text().toStdString();
        }
    }
}

TEST(ReportSecret, MadeOnceReadableByItsOwnerAloneAndKept)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("halvex.dlr-secret"));
    const QString first = reportSecret(path);
    EXPECT_EQ(first.size(), 64);
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(reportSecret(path), first);
    EXPECT_NE(reportSecret(dir.filePath(QStringLiteral("other"))), first);

    ::chmod(QFile::encodeName(path).constData(), 0640);
    try {
        reportSecret(path);
        ADD_FAILURE() << "a file others may read was used";
    } catch (const SecretError& e) {
        EXPECT_FALSE(e.text().contains(first));
    }
}

} // namespace
} // namespace halvex::engine::gateway
