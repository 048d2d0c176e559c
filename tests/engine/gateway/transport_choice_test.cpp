// The engine's settings choose the transport: the modem unless halvex.conf says
// kannel, and then the secret for delivery reports is made beside the logs.
#include "engine/engine.h"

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
}

} // namespace
} // namespace halvex::engine
