#pragma once

#include <QByteArray>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace halvex::testing {

// A GSM modem behind a pseudo-terminal, in SMS text mode (AT+CMGF=1) or PDU mode
// (AT+CMGF=0). The code under test opens slavePath() like any serial port; the
// modem answers on its own thread. Like a real one, in text mode it knows only
// the characters of its alphabet (a byte above 0x7F reaches the handset as "?")
// and refuses a text of more than 160 characters with "+CMS ERROR: 305"; in PDU
// mode it decodes GSM 7-bit and UCS-2 and puts concatenated parts together.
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

    struct ReceivedMessage {
        QByteArray number; // as dialled, without quotes
        QByteArray text;   // text mode: exactly the bytes before Ctrl-Z; PDU mode: the part's text in UTF-8
        bool pdu = false;
        int sequence = 0;  // of a concatenated part, from 1; 0 otherwise
        int total = 0;
        bool operator==(const ReceivedMessage&) const = default;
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
    void setSilentToAll(bool silent);                          // a dead modem: no echo, no answers
    void unplugAfterMessages(int count);                       // after `count` more accepted; <= 0 cancels
    void unplug();                                             // the line goes away now
    bool isUnplugged() const;
    void setTextModeOnly(bool only);                           // "AT+CMGF=?" offers 1 only; AT+CMGF=0 is ERROR
    void setRealistic(bool on);                                // on by default; off: text mode takes any bytes
    void setUnsolicitedLines(bool on);                         // RING, +CMTI, +CDSI amid the answers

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
    void finishMessage();
    void deliver(const ReceivedMessage& message, int reference);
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
    std::deque<Fault> script_;
    int unplugAfter_ = 0;
    int accepted_ = 0;
    bool pduMode_ = false;          // AT+CMGF=0 is in force
    int pduLength_ = 0;             // as given in AT+CMGS=<length>
    bool textModeOnly_ = false;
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
};

} // namespace halvex::testing
