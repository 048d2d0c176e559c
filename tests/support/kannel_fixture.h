#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QUrl>

#include <chrono>
#include <memory>
#include <vector>

namespace halvex::testing {

// A Kannel gateway of Debian's packages (bearerbox and smsbox from `kannel`,
// fakesmsc from `kannel-extras`) run for one test: its own configuration, spool and
// logs in a temporary folder, every port a free loopback port, so that tests may run
// side by side and the system's own Kannel service (if any) is never touched. Only
// the processes started here are ever stopped.
class KannelGateway {
public:
    enum class Centre {
        Fake,   // smsc = fake, driven by fakesmsc: it takes every text and reports it delivered
        Modem,  // smsc = at, on the device given (the simulated modem's pseudo-terminal)
    };
    explicit KannelGateway(Centre centre = Centre::Fake, QString modemDevice = {});
    // Before start(): the centre to use instead.
    void useCentre(Centre centre, QString modemDevice = {});
    // Before start(): the get-url of an sms-service that takes every text people send.
    void useReceivedUrl(QString getUrl);
    ~KannelGateway();
    KannelGateway(const KannelGateway&) = delete;
    KannelGateway& operator=(const KannelGateway&) = delete;

    // Starts the boxes (and fakesmsc) and waits until the centre is online and
    // smsbox takes requests. False, with the reason in problem(), when it is not
    // within the ceiling.
    bool start(std::chrono::milliseconds ceiling = std::chrono::seconds(60));
    // Kills bearerbox and smsbox at once (SIGKILL), as a crash would; the spool stays.
    // start() brings them back on the same ports and spool.
    void kill();
    void stop();
    const QString& problem() const { return problem_; }

    QUrl sendUrl() const;
    QString user() const { return QStringLiteral("halvex"); }
    // Chosen to need escaping in a URL.
    QString password() const { return QStringLiteral("pa ss&w=rd+%"); }
    // A free port for the engine's report endpoint, and the URL Kannel is to call.
    QUrl deliveryReportUrl() const;
    quint16 sendsmsPort() const { return sendsmsPort_; }
    // The process ids of the boxes and fakesmsc, for their CPU time.
    std::vector<qint64> processIds() const;

    // A text from a phone, through the fake centre (a fakesmsc of its own that sends
    // it once and then stands in as the centre). `type` is fakesmsc's: "text" for
    // plain text, "ucs2" for UTF-16BE bytes percent-encoded. False when it does not
    // start.
    bool sendFromPhone(const QString& from, const QString& text, const QString& type = QStringLiteral("text"));
    // The texts fakesmsc was handed, in order, as its log shows them ("text hello",
    // "ucs-2 ...", "udh ... data ...").
    QStringList centreReceived();
    // The texts smsbox was asked to send, one entry per sendsms request, as its log
    // shows them (across restarts: the log is appended to).
    QStringList sendsmsRequested() const;
    // Whole of Kannel's logs, for a failing test's message.
    QString logs() const;

private:
    void writeConfig();
    bool online(QString& status);

    Centre centre_;
    QString modemDevice_;
    QString receivedUrl_;
    QTemporaryDir dir_;
    quint16 adminPort_ = 0, boxPort_ = 0, sendsmsPort_ = 0, fakePort_ = 0, reportPort_ = 0;
    std::unique_ptr<QProcess> bearerbox_, smsbox_, fakesmsc_;
    QString problem_;
    QByteArray fakeOutput_;
};

} // namespace halvex::testing
