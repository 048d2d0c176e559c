#pragma once

#include "common/modem/modem_errors.h"
#include "common/modem/modem_protocol.h"
#include "common/modem/modem_reports.h"
#include "platform/serial.h"

#include <QByteArray>
#include <QMap>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

namespace halvex::modem {

// Opening the modem failed; the text says which step, e.g. "Unable to open COM3".
class ModemError : public std::runtime_error {
public:
    explicit ModemError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString text() const { return QString::fromStdString(what()); }
};

struct ModemSettings {
    QMap<QString, QString> portMap;                   // port name -> device, as in [SerialPorts]
    std::chrono::milliseconds commandTimeout{3000};   // for the reply to SendCommand
    std::chrono::milliseconds promptTimeout{5000};    // for the "> " after AT+CMGS
    std::chrono::milliseconds resultTimeout{30000};   // for the answer to a message's text
    // After that: how long a late answer is still waited for before the text
    // counts as unknown (negative: as long as resultTimeout).
    std::chrono::milliseconds lateAnswerTimeout{-1};
    int attempts = 6;                                 // "AT" tries before a modem counts as silent
    QString pin;                                      // the SIM's PIN, when it asks for one; never logged
    QString serviceCentre;                            // written to the modem when given
    bool deliveryReports = true;                      // ask the network for a status report of every SMS
    std::chrono::milliseconds registrationWait{30000};// for the modem to find its network at opening
};

// What became of a message handed to the modem.
enum class SendOutcome {
    Accepted,   // every part was taken
    Refused,    // the modem answered no: `refusal` says why
    Unknown,    // the text went out but no answer came, not even late: it may have been sent
    NoPrompt,   // the modem never asked for the text; nothing was sent
    NoPduMode,  // the text needs PDU mode, which this modem does not offer
    LineLost,   // the port has gone, or the modem stopped answering altogether
};

struct SendReport {
    SendOutcome outcome = SendOutcome::Refused;
    int partsAccepted = 0;   // of the whole text, counting those accepted before this call
    int parts = 1;
    std::optional<Refusal> refusal;   // with Refused
};

// One part the modem has taken, with its reference for the status report.
struct PartAccepted {
    int part = 1;        // from 1
    int parts = 1;
    int reference = 0;   // TP-MR from "+CMGS: <mr>"
};

// Whether the modem can send, as found when it was prepared.
enum class Readiness {
    Ready,
    Silent,           // the modem never answered "AT"
    NoSim,
    PinNeeded,        // the SIM asks for a PIN and none may be given
    PinRefused,       // the SIM refused the PIN it was given
    PukNeeded,        // the SIM is locked after wrong PINs
    NotRegistered,    // no network within the wait
    NoServiceCentre,  // the SIM has no service centre number and none is set
};

struct ModemIdentity {
    QString maker;
    QString model;
    int signal = 99;   // AT+CSQ's <rssi>: 0..31, 99 unknown
};

struct Preparation {
    Readiness readiness = Readiness::Ready;
    QString detail;     // what the modem said, for the log
    ModemIdentity identity;
};

// A status report the modem holds or pushed, as it came.
struct ModemReport {
    QByteArray raw;
    std::optional<sms::StatusReport> report;
    int storedIndex = -1;   // where it is stored, -1 for a pushed one
    QByteArray storage;     // the storage it is kept in ("SR"), when the modem names them
};

struct StoredMessages {
    std::vector<ModemReport> reports;
    std::vector<ListedPdu> received;   // SMS-DELIVER PDUs, with where each is stored
};

// The GSM modem on a serial port, sending messages in text mode or PDU mode.
class TSMS {
public:
    explicit TSMS(ModemSettings settings = {});

    TSMS(const TSMS&) = delete;
    TSMS& operator=(const TSMS&) = delete;

    // Opens the port ("COM3" if `name` is empty) exclusively, cancels a text an
    // earlier program may have left half typed (ESC), throws away what is waiting
    // (keeping status reports among it), and sends "AT" until the modem answers OK.
    // Does nothing if a port is open already. Throws ModemError when the port cannot
    // be opened or the modem never answers.
    void OpenPort(const QString& name);
    void OpenDefaultPort();
    bool IsOpen() const;

    // Brings an open modem to the state sending needs, as real hardware requires:
    // numeric errors, the SIM's PIN (only when `mayGivePin`; a PIN the SIM refused
    // must not be tried again, or the SIM locks), the network, the character set
    // and text-mode parameters, the service centre, status reports; and learns who
    // made it and its signal. A line lost on the way is a ModemError.
    Preparation Prepare(bool mayGivePin = true);

    // Writes `line` and, if asked to, returns the reply up to its result code or
    // prompt, or what came before the command time-out. Throws ModemError if the
    // port is not open or the line has gone.
    QByteArray SendCommand(const QString& line, bool waitForReply);

    // True once the modem has accepted the whole message (see SendMessage).
    bool SendSms(const QString& number, const QString& text);

    // Sends a text (sanitised first, see sms::sanitiseSmsText): in text mode where text
    // mode carries it unchanged as one SMS, else in PDU mode, as several parts when
    // it is long; the modem is put back in text mode afterwards. Parts before
    // `partsAlreadyAccepted` are skipped; `reference` ties the parts together and
    // must be the same whenever the same text is resumed. `partAccepted` hears of
    // each part the moment its "+CMGS" is read, before anything else is waited for,
    // so that the caller can make the fact durable.
    //
    // One attempt per part: a refusal is handed back with its reason, for the
    // caller to decide. Once the text has gone out only an answer decides: no
    // answer in time is followed by a recovery that waits for a late one, which
    // counts for this part and no other; only when none comes is it Unknown.
    SendReport SendMessage(const QString& number, const QString& text, int partsAlreadyAccepted = 0,
                           int reference = 0, const std::function<void(const PartAccepted&)>& partAccepted = {});

    // Reports the modem pushed since the last call, wherever they came.
    std::vector<ModemReport> TakePushedReports();
    // A pushed report has been made durable: acknowledged where the modem wants it.
    void AcknowledgeReport();
    // What the modem's storages hold: status reports, and messages people sent (as
    // their PDUs, to be decoded by whoever keeps them). Every storage the modem
    // offers (AT+CPMS=?) is listed, and any a notice named ("+CDSI: "SR",3"), each
    // selected in turn and the one in use at opening selected again afterwards; a
    // modem without AT+CPMS has its one storage listed. A listing the modem refuses
    // gives nothing from that storage.
    StoredMessages ReadStored();
    // Removes a stored report or message; only once the database has it. Each is
    // deleted in the storage it was listed from.
    void DeleteStored(int index);
    void DeleteStored(const std::vector<StoredPlace>& places);
    // A "+CDSI" or "+CMTI" said a report or a message was stored since the last call.
    bool StoredMessagesWaiting() { return scanner_.takeStoredNotice(); }

    void ClosePort();

private:
    SendOutcome attemptOnce(const QByteArray& command, const QByteArray& message, const QByteArray& echo,
                            int part, int parts, const std::function<void(const PartAccepted&)>& partAccepted,
                            std::optional<Refusal>& refusal);
    // Reads into `reader` until `done` or the time-out has passed.
    template <typename Reader, typename Done>
    void collect(Reader& reader, std::chrono::milliseconds timeout, Done done);
    void collect(ReplyReader& reader, std::chrono::milliseconds timeout);
    ReplyReader command(const QByteArray& line, std::chrono::milliseconds timeout = std::chrono::milliseconds(-1));
    QByteArray readSome(std::chrono::milliseconds timeout);
    struct LateAnswer {
        std::optional<int> reference;        // a late "+CMGS": the text was taken
        std::optional<QByteArray> refusal;   // a late error result: it was not
    };
    LateAnswer recover();
    bool answersAt();
    void drainUntilQuiet();
    bool pduModeOffered();
    void discardStaleInput();
    bool waitForRegistration(Preparation& preparation);
    void setUpReports();
    // The storages to list, the one in use first; learnt once per opening.
    std::vector<QByteArray> storagesToList();
    bool selectStorage(const QByteArray& storage);
    void listStorage(const QByteArray& storage, StoredMessages& stored);

    ModemSettings settings_;
    platform::SerialPort port_;
    // Set once a read or write has failed: the modem was unplugged or the line
    // dropped, and waiting on it again would only burn the time-outs.
    bool lineLost_ = false;
    std::optional<bool> pduMode_;   // asked once per opening
    bool answering_ = false;            // it answered "AT" when the port was opened
    bool acknowledgeReports_ = false;   // AT+CSMS service 1: pushed reports want AT+CNMA
    ReportScanner scanner_;
    // AT+CPMS: the storages offered for reading, the one in use at opening, the one
    // selected now. Unknown until first needed; empty lists for a modem without it.
    std::optional<std::vector<QByteArray>> storagesOffered_;
    QByteArray homeStorage_;
    QByteArray selectedStorage_;
};

} // namespace halvex::modem
