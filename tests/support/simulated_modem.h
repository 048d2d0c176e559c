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

// A GSM modem in SMS text mode behind a pseudo-terminal. The code under test opens
// slavePath() like any serial port; the modem answers on its own thread.
class SimulatedModem {
public:
    // How the modem answers the text of a send-message command.
    enum class Fault {
        None,     // "+CMGS: <n>" and OK: the message is accepted
        Silent,   // no answer at all
        Error,    // ERROR
        CmsError, // +CMS ERROR: <code>
    };

    struct ReceivedMessage {
        QByteArray number; // as dialled, without quotes
        QByteArray text;   // exactly the bytes before Ctrl-Z
        bool operator==(const ReceivedMessage&) const = default;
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

    std::vector<ReceivedMessage> messages() const; // accepted, in order
    std::vector<ReceivedMessage> rejected() const; // answered with a fault (or not at all)
    std::vector<QByteArray> commands() const;      // every non-empty command line
    bool waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    enum class Mode { Command, Text };

    void run();
    void handleByte(char byte);
    void handleCommand(const QByteArray& line);
    void finishMessage();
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
    std::vector<ReceivedMessage> messages_;
    std::vector<ReceivedMessage> rejected_;
    std::vector<QByteArray> commands_;
};

} // namespace halvex::testing
