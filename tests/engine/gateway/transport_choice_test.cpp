// The engine's settings choose the transport: the modem unless halvex.conf says
// kannel, and then the secret for delivery reports is made beside the logs.
#include "engine/engine.h"
#include "engine/gateway/sendsms.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace halvex::engine {
namespace {

InstallationSettings installationIn(const QTemporaryDir& dir, const QString& text)
{
    InstallationSettings s;
    s.filePath = dir.filePath(QStringLiteral("halvex.conf"));
    s.file = IniFile::parse(text);
    return s;
}

TEST(TransportChoice, TheModemUnlessKannelIsAskedFor)
{
    QTemporaryDir dir;
    QDir(dir.path()).mkdir(QStringLiteral("logs"));
    const EngineSettings modem = engineSettings(installationIn(dir, QStringLiteral("[Modem]\nPin = 1234\n")));
    EXPECT_FALSE(modem.kannel);
    EXPECT_FALSE(QFile::exists(dir.filePath(QStringLiteral("logs/halvex.dlr-secret"))));

    const QString kannel = QStringLiteral(
        "[Transport]\nKind = kannel\n[Kannel]\nSendUrl = http://127.0.0.1:13013/cgi-bin/sendsms\nUser = halvex\n"
        "Password = pw\nDeliveryReportUrl = http://127.0.0.1:13080/halvex/dlr\n");
    const EngineSettings gateway = engineSettings(installationIn(dir, kannel));
    ASSERT_TRUE(gateway.kannel);
    EXPECT_EQ(gateway.kannel->deliveryReportUrl.port(), 13080);
    EXPECT_EQ(gateway.reportSecret.size(), 64);
    EXPECT_TRUE(QFile::exists(dir.filePath(QStringLiteral("logs/halvex.dlr-secret"))));
    EXPECT_EQ(engineSettings(installationIn(dir, kannel)).reportSecret, gateway.reportSecret);

    // Kannel's sms-service line for received texts, for the operator to copy: the
    // installation's token in it, never the secret, and only its owner may read it.
    QFile line(dir.filePath(QStringLiteral("logs/halvex.kannel-sms-service")));
    ASSERT_TRUE(line.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(line.readAll());
    EXPECT_TRUE(text.startsWith(QStringLiteral("get-url = \"http://127.0.0.1:13080/halvex/dlr/received?token=") +
                                gateway::receivedToken(gateway.reportSecret)))
        << text.toStdString();
    EXPECT_FALSE(text.contains(gateway.reportSecret));
    EXPECT_EQ(line.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser), 0);
}

} // namespace
} // namespace halvex::engine
