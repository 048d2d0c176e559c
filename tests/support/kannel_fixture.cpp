#include "tests/support/kannel_fixture.h"

#include "tests/support/wait_until.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>

#include <vector>

namespace halvex::testing {

namespace {

const QString kBearerbox = QStringLiteral("/usr/sbin/bearerbox");
const QString kSmsbox = QStringLiteral("/usr/sbin/smsbox");
const QString kFakesmsc = QStringLiteral("/usr/lib/kannel/test/fakesmsc");
const QString kAdminPassword = QStringLiteral("admin-of-test");

// The first group of `pattern` on every line of the file that has it.
QStringList capturedFrom(const QString& path, const QRegularExpression& pattern)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList found;
    for (const QByteArray& line : file.readAll().split('\n')) {
        const auto m = pattern.match(QString::fromUtf8(line).trimmed());
        if (m.hasMatch())
            found << m.captured(1);
    }
    return found;
}

// Ports the kernel hands out free at this moment, all different.
std::vector<quint16> freePorts(int count)
{
    std::vector<std::unique_ptr<QTcpServer>> servers;
    std::vector<quint16> ports;
    for (int i = 0; i < count; ++i) {
        auto server = std::make_unique<QTcpServer>();
        server->listen(QHostAddress::LocalHost, 0);
        ports.push_back(server->serverPort());
        servers.push_back(std::move(server));
    }
    return ports;
}

// One plain HTTP GET on loopback, without an event loop: the fixture waits for
// Kannel from any thread.
QByteArray httpGet(quint16 port, const QByteArray& target)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(2000))
        return {};
    socket.write("GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray answer;
    while (socket.waitForReadyRead(2000))
        answer += socket.readAll();
    return answer + socket.readAll();
}

void stopProcess(std::unique_ptr<QProcess>& p, bool hard)
{
    if (!p)
        return;
    if (p->state() != QProcess::NotRunning) {
        if (hard)
            p->kill();
        else
            p->terminate();
        if (!p->waitForFinished(hard ? 10000 : 15000)) {
            p->kill();
            p->waitForFinished(10000);
        }
    }
}

} // namespace

KannelGateway::KannelGateway(Centre centre, QString modemDevice) : centre_(centre), modemDevice_(std::move(modemDevice))
{
    const std::vector<quint16> ports = freePorts(5);
    adminPort_ = ports[0];
    boxPort_ = ports[1];
    sendsmsPort_ = ports[2];
    fakePort_ = ports[3];
    reportPort_ = ports[4];
    QDir(dir_.path()).mkdir(QStringLiteral("spool"));
    writeConfig();
}

void KannelGateway::useReceivedUrl(QString getUrl)
{
    receivedUrl_ = std::move(getUrl);
    writeConfig();
}

bool KannelGateway::sendFromPhone(const QString& from, const QString& text, const QString& type)
{
    stopProcess(fakesmsc_, false);
    fakesmsc_ = std::make_unique<QProcess>();
    fakesmsc_->setProcessChannelMode(QProcess::MergedChannels);
    fakesmsc_->setStandardOutputFile(dir_.path() + QStringLiteral("/fakesmsc.out"), QIODevice::Append);
    fakesmsc_->start(kFakesmsc, {QStringLiteral("-H"), QStringLiteral("127.0.0.1"), QStringLiteral("-r"),
                                 QString::number(fakePort_), QStringLiteral("-m"), QStringLiteral("1"),
                                 from + QStringLiteral(" 12345 ") + type + u' ' + text});
    return fakesmsc_->waitForStarted(10000);
}

void KannelGateway::useCentre(Centre centre, QString modemDevice)
{
    centre_ = centre;
    modemDevice_ = std::move(modemDevice);
    writeConfig();
}

KannelGateway::~KannelGateway()
{
    stop();
}

QUrl KannelGateway::sendUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/cgi-bin/sendsms").arg(sendsmsPort_));
}

QUrl KannelGateway::deliveryReportUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1/halvex/dlr").arg(reportPort_));
}

void KannelGateway::writeConfig()
{
    const QString d = dir_.path();
    QString conf = QStringLiteral(
                       "group = core\n"
                       "admin-port = %1\n"
                       "admin-interface = 127.0.0.1\n"
                       "admin-password = \"%2\"\n"
                       "smsbox-port = %3\n"
                       "smsbox-interface = 127.0.0.1\n"
                       "box-allow-ip = 127.0.0.1\n"
                       "log-file = \"%4/bearerbox.log\"\n"
                       "log-level = 1\n"
                       "store-type = spool\n"
                       "store-location = \"%4/spool\"\n"
                       "dlr-storage = internal\n"
                       "\n")
                       .arg(adminPort_)
                       .arg(kAdminPassword)
                       .arg(boxPort_)
                       .arg(d);
    if (centre_ == Centre::Fake) {
        conf += QStringLiteral("group = smsc\nsmsc = fake\nsmsc-id = fake\nport = %1\nconnect-allow-ip = 127.0.0.1\n\n")
                    .arg(fakePort_);
    } else {
        // Status reports pushed as +CDS (the <ds> of 1), which Kannel turns into
        // delivery reports.
        conf += QStringLiteral("group = modems\nid = reports\nname = \"Modem with status reports\"\n"
                               "init-string = \"AT+CNMI=1,2,0,1,0\"\n\n"
                               "group = smsc\nsmsc = at\nsmsc-id = modem1\nmodemtype = reports\ndevice = %1\n"
                               "speed = 115200\nsms-center = \"\"\nmy-number = \"\"\n\n")
                    .arg(modemDevice_);
    }
    conf += QStringLiteral("group = smsbox\n"
                           "bearerbox-host = 127.0.0.1\n"
                           "bearerbox-port = %1\n"
                           "sendsms-port = %2\n"
                           "sendsms-interface = 127.0.0.1\n"
                           "log-file = \"%3/smsbox.log\"\n"
                           "log-level = 1\n"
                           "http-request-retry = 10\n"
                           "http-queue-delay = 1\n"
                           "\n"
                           "group = sendsms-user\n"
                           "username = %4\n"
                           "password = \"%5\"\n"
                           "default-sender = Halvex\n"
                           "concatenation = true\n"
                           "max-messages = 10\n")
                .arg(boxPort_)
                .arg(sendsmsPort_)
                .arg(d, user(), password());
    if (!receivedUrl_.isEmpty()) {
        // Every text, whatever its first word; the answer is never sent back.
        conf += QStringLiteral("\ngroup = sms-service\n"
                               "keyword = default\n"
                               "catch-all = true\n"
                               "max-messages = 0\n"
                               "omit-empty = true\n"
                               "get-url = \"%1\"\n")
                    .arg(receivedUrl_);
    }
    QFile file(d + QStringLiteral("/kannel.conf"));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(conf.toUtf8());
}

bool KannelGateway::online(QString& status)
{
    status = QString::fromUtf8(httpGet(adminPort_, "/status.txt?password=" + kAdminPassword.toUtf8()));
    const QString id = centre_ == Centre::Fake ? QStringLiteral("fake") : QStringLiteral("modem1");
    const bool centreOnline =
        QRegularExpression(QStringLiteral("%1\\[%1\\][^\\n]*online|%1[^\\n]*\\(online").arg(id)).match(status).hasMatch();
    const bool boxConnected = status.contains(QStringLiteral("smsbox:"));
    return centreOnline && boxConnected && !httpGet(sendsmsPort_, "/cgi-bin/sendsms").isEmpty();
}

bool KannelGateway::start(std::chrono::milliseconds ceiling)
{
    const QString conf = dir_.path() + QStringLiteral("/kannel.conf");
    bearerbox_ = std::make_unique<QProcess>();
    bearerbox_->setProcessChannelMode(QProcess::MergedChannels);
    bearerbox_->setStandardOutputFile(dir_.path() + QStringLiteral("/bearerbox.out"), QIODevice::Append);
    bearerbox_->start(kBearerbox, {conf});
    if (!bearerbox_->waitForStarted(10000)) {
        problem_ = QStringLiteral("bearerbox does not start: ") + bearerbox_->errorString();
        return false;
    }
    // smsbox gives up when bearerbox is not listening yet.
    if (!waitUntil([&] { return !httpGet(adminPort_, "/status.txt?password=" + kAdminPassword.toUtf8()).isEmpty(); },
                   ceiling)) {
        problem_ = QStringLiteral("bearerbox does not answer on its admin port\n") + logs();
        return false;
    }
    smsbox_ = std::make_unique<QProcess>();
    smsbox_->setProcessChannelMode(QProcess::MergedChannels);
    smsbox_->setStandardOutputFile(dir_.path() + QStringLiteral("/smsbox.out"), QIODevice::Append);
    smsbox_->start(kSmsbox, {conf});
    if (centre_ == Centre::Fake && (!fakesmsc_ || fakesmsc_->state() == QProcess::NotRunning)) {
        fakesmsc_ = std::make_unique<QProcess>();
        fakesmsc_->setProcessChannelMode(QProcess::MergedChannels);
        fakesmsc_->setStandardOutputFile(dir_.path() + QStringLiteral("/fakesmsc.out"), QIODevice::Append);
        // -m 0: it sends nothing of its own, only takes what bearerbox hands it.
        fakesmsc_->start(kFakesmsc, {QStringLiteral("-H"), QStringLiteral("127.0.0.1"), QStringLiteral("-r"),
                                     QString::number(fakePort_), QStringLiteral("-m"), QStringLiteral("0"),
                                     QStringLiteral("1 2 text nothing")});
    }
    QString status;
    if (!waitUntil([&] { return online(status); }, ceiling)) {
        problem_ = QStringLiteral("Kannel is not ready; its status:\n") + status + QStringLiteral("\n") + logs();
        return false;
    }
    return true;
}

void KannelGateway::kill()
{
    stopProcess(smsbox_, true);
    stopProcess(bearerbox_, true);
    // fakesmsc never connects again by itself; start() brings a new one, which
    // appends to the same record of what the centre received.
    stopProcess(fakesmsc_, false);
}

void KannelGateway::stop()
{
    stopProcess(smsbox_, false);
    stopProcess(bearerbox_, false);
    stopProcess(fakesmsc_, false);
    fakesmsc_.reset();
}

std::vector<qint64> KannelGateway::processIds() const
{
    std::vector<qint64> pids;
    for (const auto* p : {bearerbox_.get(), smsbox_.get(), fakesmsc_.get()}) {
        if (p && p->processId() > 0)
            pids.push_back(p->processId());
    }
    return pids;
}

QStringList KannelGateway::centreReceived()
{
    static const QRegularExpression got(QStringLiteral("Got message \\d+: <\\S+ \\S+ (.*)>$"));
    return capturedFrom(dir_.path() + QStringLiteral("/fakesmsc.out"), got);
}

QStringList KannelGateway::sendsmsRequested() const
{
    static const QRegularExpression asked(QStringLiteral("sendsms sender:<[^>]*> \\([^)]*\\) to:<[^>]*> msg:<(.*)>$"));
    return capturedFrom(dir_.path() + QStringLiteral("/smsbox.log"), asked);
}

QString KannelGateway::logs() const
{
    QString all;
    for (const char* name : {"bearerbox.log", "smsbox.log", "bearerbox.out", "smsbox.out"}) {
        QFile file(dir_.path() + u'/' + QString::fromLatin1(name));
        if (file.open(QIODevice::ReadOnly))
            all += QStringLiteral("--- %1\n").arg(QString::fromLatin1(name)) +
                   QString::fromUtf8(file.readAll().right(4000));
    }
    return all;
}

} // namespace halvex::testing
