#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace halvex::testing {

// How SimulatedModem::deliverPdu makes a received message.
struct DeliverOptions {
    std::optional<std::array<int, 3>> part;   // reference, total, sequence
    bool sixteenBitReference = false;
    int dcs = -1;                             // -1: 0x00 when the GSM alphabet has the text, else 0x08
    QDateTime at;                             // TP-SCTS; the current time when invalid
};

// A GSM modem behind a pseudo-terminal, in SMS text mode (AT+CMGF=1) or PDU mode
// (AT+CMGF=0). The code under test opens slavePath() like any serial port; the
// modem answers on its own thread. Like a real one, in text mode it knows only
// the characters of its alphabet (a byte above 0x7F reaches the handset as "?")
// and refuses a text of more than 160 characters with "+CMS ERROR: 305"; in PDU
// mode it decodes GSM 7-bit and UCS-2 and puts concatenated parts together.
// With echo on, a CR inside a text-mode text is echoed and prompted for again
// ("\r\n> "), and stays part of the text. Each accepted part gets the next
// message reference, from 1, wrapping after 255 to 0.
//
// It also keeps the state a driver has to set up at every port open, left as
// other software may have left it: SIM PIN, network registration, character set,
// text-mode parameters, service centre and status-report indications. Status
// reports come from the test (reportStatus) and reach the driver pushed (+CDS),
// announced (+CDSI) or silently stored, as the AT+CNMI <ds> in force says.
class SimulatedModem {
public:
    // How the modem answers the text of a send-message command.
    enum class Fault {
        None,     // "+CMGS: <n>" and OK: the message is accepted
        Silent,   // no answer at all
        Error,    // ERROR
        CmsError, // +CMS ERROR: <code>
        ReferenceOnly, // "+CMGS: <n>" and no OK: accepted all the same
    };

    // The answer to one message text; what is left at its default follows the
    // steady settings (setCmsErrorCode, setLatency).
    struct Answer {
        Fault fault = Fault::None;
        int cmsCode = 0;                         // for Fault::CmsError; 0: the steady code
        std::chrono::milliseconds latency{-1};   // -1: the steady latency
    };

    struct ReceivedMessage {
        QByteArray number; // as dialled, without quotes
        QByteArray text;   // text mode: exactly the bytes before Ctrl-Z; PDU mode: the part's text in UTF-8
        bool pdu = false;
        int sequence = 0;  // of a concatenated part, from 1; 0 otherwise
        int total = 0;
        int reference = -1;          // the TP-MR the modem gave it in "+CMGS: <mr>"; -1 when refused
        bool reportRequested = false; // TP-SRR: the PDU's first octet, or the AT+CSMP <fo> in text mode
        // What was sent, not what the modem made of it: a test can state the
        // messages it expects without knowing the references they got.
        bool operator==(const ReceivedMessage& other) const
        {
            return number == other.number && text == other.text && pdu == other.pdu &&
                   sequence == other.sequence && total == other.total;
        }
    };

    // A text as the handset shows it, its parts put together.
    struct Delivered {
        QByteArray number;
        QString text;
        bool pdu = false;
        int parts = 1;
    };

    SimulatedModem(); // throws std::runtime_error if no pseudo-terminal is available
    ~SimulatedModem();

    SimulatedModem(const SimulatedModem&) = delete;
    SimulatedModem& operator=(const SimulatedModem&) = delete;

    QString slavePath() const;

    void setEcho(bool on);
    void setLatency(std::chrono::milliseconds latency);        // between Ctrl-Z and the answer
    void setPromptDelay(std::chrono::milliseconds delay);      // before the "> " prompt
    void setFault(Fault fault);                                // the steady answer to messages
    void setCmsErrorCode(int code);                            // 500 unless set
    void scriptReplies(std::deque<Fault> replies);             // one per message, before the steady one
    void scriptAnswers(std::deque<Answer> answers);            // the same, each with its own code and latency
    void setSilentToAll(bool silent);                          // a dead modem: no echo, no answers
    void unplugAfterMessages(int count);                       // after `count` more accepted; <= 0 cancels
    // While held, a text is taken but its answer waits (after any refusal for its
    // form) until the hold ends; waitForHeldText says a text is waiting so.
    void holdAnswers(bool hold);
    // How many pushed indications (+CDS, +CDSI) have been written to the line so far.
    bool waitForPushed(std::size_t count, std::chrono::milliseconds timeout) const;
    // AT+CSMS: with service 1 a pushed report waits for AT+CNMA.
    void setMessageService(int service);
    bool waitForHeldText(std::chrono::milliseconds timeout) const;
    void silentAfterMessages(int count);                       // silent to all after `count` more accepted; <= 0 cancels
    void unplug();                                             // the line goes away now
    bool isUnplugged() const;
    void setTextModeOnly(bool only);                           // "AT+CMGF=?" offers 1 only; AT+CMGF=0 is ERROR
    void setPduModeRefused(bool refused);                      // offers PDU mode, yet AT+CMGF=0 is ERROR
    void setRealistic(bool on);                                // on by default; off: text mode takes any bytes
    void setUnsolicitedLines(bool on);                         // RING, +CMTI, +CDSI amid the answers
    // "\r\n<line>\r\n" inside the echo of every text-mode message text, after its
    // third character; empty: none.
    void setLineInsideEcho(QByteArray line);

    // What AT+CGMI and AT+CGMM answer; "Simulated Modems Ltd" and "SM-900" unless set.
    void setIdentity(QByteArray maker, QByteArray model);
    void setSignal(int rssi);                                  // AT+CSQ: "+CSQ: <rssi>,99"; 21 unless set
    // The SIM asks for this PIN (AT+CPIN? "SIM PIN") until it is given; three wrong
    // ones block it ("SIM PUK"). Empty: no PIN, the SIM is ready.
    void setPin(QByteArray pin);
    std::vector<QByteArray> pinAttempts() const;               // every PIN given with AT+CPIN=, in order
    // AT+CREG? answers <stat> (2 searching, 3 denied, 5 roaming, ...) for that many
    // queries, then 1; a negative count: for ever. Registered (1 or 5) or not
    // decides whether a message text is refused with +CMS ERROR: 331.
    void setRegistration(int stat, int queriesUntilRegistered = 0);
    void setCharacterSet(QByteArray set);                      // AT+CSCS; "IRA" unless set
    void setTextModeParameters(int fo, int vp, int pid, int dcs); // AT+CSMP; 17,167,0,0 unless set
    void setServiceCentre(QByteArray number);                  // AT+CSCA; "+447700900000" unless set
    void setNextReference(int reference);                      // the TP-MR of the next accepted part, 0..255
    void setStoredReports(bool offered);                       // AT+CNMI <ds> 2 offered; on unless set
    // Storages as many modems have them: status reports kept in `reports` ("SR"),
    // messages received in `received` ("ME" or "SM"), each announced with its
    // storage's name ("+CDSI: "SR",3"); AT+CPMS offers "SM", "ME" and "SR" to read,
    // selects the one listed, read and deleted ("SM" at first), and names `received`
    // as where messages received go. Unless set, the modem keeps everything in one
    // storage that every listing shows, and knows no AT+CPMS.
    void setStorages(QByteArray reports, QByteArray received);
    // Off: messages received are stored without "+CMTI", whatever AT+CNMI asks, as
    // some modems do. On unless set.
    void setReceivedAnnounced(bool on);
    // The TP-SCTS and TP-DT of reports made from now on; an invalid time: the
    // current one (the default).
    void setReportTime(QDateTime utc);

    // The network's status report on the part that got `reference` (to `number`
    // when given, else to the number that part went to), delivered by the AT+CNMI
    // <ds> in force: 1 pushed as +CDS, 2 stored and announced with +CDSI, 0 stored.
    // Throws std::invalid_argument when no number is given and no part has it.
    void reportStatus(int reference, int status, QByteArray number = {});
    // Stores the PDU (hex, service centre address first) as a status report, as
    // it is; announced with +CDSI when <ds> is 2.
    void storeRawReport(QByteArray hexPdu);
    int storedReports() const;
    int acknowledgements() const;                              // AT+CNMA received

    // A message someone sent to the modem (an SMS-DELIVER, hex, service centre
    // address first): stored as "REC UNREAD" until listed or read, and announced
    // with +CMTI when AT+CNMI <mt> is 1. Listed in PDU mode only. Returns its index.
    int receive(QByteArray deliverHexPdu);
    int storedReceived() const;                                // received messages still stored

    // An SMS-DELIVER from `sender` ("+" digits, digits, or a name such as "BANK"),
    // as a modem lists it. A TP-DCS with 8-bit or an unknown alphabet carries the
    // text's Latin-1 bytes.
    static QByteArray deliverPdu(const QString& sender, const QString& text, const DeliverOptions& options = {});

    // An SMS-STATUS-REPORT as a modem lists it: hex, service centre address first
    // ("00" when `serviceCentre` is empty), first octet 06, TP-MR, TP-RA (type 91
    // for a "+" number, else 81), TP-SCTS and TP-DT both `at` (the current time when
    // invalid) in UTC, TP-ST.
    static QByteArray statusReportPdu(int reference, const QByteArray& number, int status,
                                      const QDateTime& at = {}, const QByteArray& serviceCentre = {});

    std::vector<ReceivedMessage> messages() const; // accepted, in order
    std::vector<ReceivedMessage> rejected() const; // answered with a fault (or not at all)
    std::vector<QByteArray> commands() const;      // every non-empty command line
    std::vector<Delivered> delivered() const;      // whole texts, in the order their last part came
    int cancelled() const;                         // texts abandoned with ESC
    bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;
    bool waitForDelivered(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    enum class Mode { Command, Text };

    void run();
    void handleByte(char byte);
    void handleCommand(const QByteArray& line);
    bool handleSetUpCommand(const QByteArray& command, const QByteArray& upper);
    bool handleStoredReportCommand(const QByteArray& upper);
    void finishMessage();
    void deliver(const ReceivedMessage& message, int reference, bool garbled);
    void fileReport(const QByteArray& hexPdu, bool alwaysStore);
    void pushIndications();
    QByteArray cmeError(int code) const;
    bool simLocked() const;   // with the lock held
    bool registered() const;  // with the lock held
    void unsolicited(const QByteArray& line);
    void send(const QByteArray& bytes);
    void flush();
    void pause(std::chrono::milliseconds duration);
    void waitUntilClientHasRead();
    void closeLine();
    void wake();

    int master_ = -1;
    int slave_ = -1; // keeps the line up while the client closes and reopens it
    int wakeRead_ = -1;
    int wakeWrite_ = -1;
    QString slavePath_;
    std::thread thread_;

    // Only touched by the modem's thread.
    Mode mode_ = Mode::Command;
    QByteArray line_;
    QByteArray number_;
    QByteArray text_;
    QByteArray pending_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    bool unplugRequested_ = false;
    bool unplugged_ = false;
    bool echo_ = true;
    bool silentToAll_ = false;
    std::chrono::milliseconds latency_{0};
    std::chrono::milliseconds promptDelay_{0};
    Fault fault_ = Fault::None;
    int cmsErrorCode_ = 500;
    std::deque<Answer> script_;
    int unplugAfter_ = 0;
    int silentAfter_ = 0;
    bool holdAnswers_ = false;
    std::size_t pushed_ = 0;
    int messageService_ = 0;
    int textsWaiting_ = 0;
    int nextReference_ = 1;
    bool pduMode_ = false;          // AT+CMGF=0 is in force
    int pduLength_ = 0;             // as given in AT+CMGS=<length>
    bool textModeOnly_ = false;
    bool pduModeRefused_ = false;
    int cancelled_ = 0;
    bool realistic_ = true;
    bool unsolicited_ = false;
    std::vector<Delivered> delivered_;
    struct Partial {
        QByteArray number;
        int reference = 0;
        int total = 0;
        std::vector<QString> parts;
    };
    std::vector<Partial> partial_;
    std::vector<ReceivedMessage> messages_;
    std::vector<ReceivedMessage> rejected_;
    std::vector<QByteArray> commands_;
    QByteArray lineInsideEcho_;

    // The modem's settings, as AT commands and the setters leave them.
    int cmee_ = 0;
    QByteArray maker_ = "Simulated Modems Ltd";
    QByteArray model_ = "SM-900";
    int rssi_ = 21;
    QByteArray pin_;
    bool pinNeeded_ = false;
    int wrongPins_ = 0;           // three block the SIM
    std::vector<QByteArray> pinAttempts_;
    int cregMode_ = 0;
    int registrationStat_ = 1;
    int queriesUntilRegistered_ = 0;
    QByteArray characterSet_ = "IRA";
    std::array<int, 4> textModeParameters_{17, 167, 0, 0};   // fo, vp, pid, dcs
    QByteArray serviceCentre_ = "+447700900000";

    // Status reports.
    bool storedReportsOffered_ = true;
    std::array<int, 5> cnmi_{0, 0, 0, 0, 0};                  // mode, mt, bm, ds, bfr
    QDateTime reportTime_;
    std::map<int, QByteArray> storedReports_;                  // index: hex PDU
    struct StoredReceived {
        QByteArray pdu;
        bool read = false;
    };
    std::map<int, StoredReceived> storedReceived_;             // sharing the indexes with the reports
    int freeIndex() const;
    // With setStorages: where each stored index lives, and the storage AT+CPMS has
    // selected; an index elsewhere is out of reach of listing, reading and deleting.
    bool storages_ = false;
    QByteArray reportStorage_ = "SR";
    QByteArray receivedStorage_ = "SM";
    QByteArray selectedStorage_ = "SM";
    std::map<int, QByteArray> storageOf_;
    bool receivedAnnounced_ = true;
    bool inSelectedStorage(int index) const;   // with the lock held
    bool handleStorageCommand(const QByteArray& upper);
    struct Indication {
        QByteArray pdu; // pushed as +CDS
        int index = 0;  // or, when not 0, announced as +CDSI
        bool received = false;   // the index is a received message: +CMTI
        QByteArray storage;      // named in the announcement
    };
    std::deque<Indication> indications_;                       // for the modem's thread to write when idle
    int acknowledgements_ = 0;
};

} // namespace halvex::testing
