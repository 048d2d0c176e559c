#include "platform/serial.h"
#include "tests/support/wait_until.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

using namespace std::chrono_literals;
using halvex::platform::SerialError;
using halvex::platform::SerialPort;
using halvex::platform::SerialTimeouts;
using halvex::platform::serialDevicePath;
using Clock = std::chrono::steady_clock;

namespace {

// The far end of a serial line: the master side of a pseudo-terminal. A slave
// descriptor of its own keeps the line up between opens and shows whether the
// port has read everything sent to it.
class PseudoLine {
public:
    PseudoLine()
    {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            throw std::runtime_error("no pseudo-terminal");
        std::array<char, 128> name{};
        if (::ptsname_r(master_, name.data(), name.size()) != 0)
            throw std::runtime_error("no pseudo-terminal name");
        path_ = QString::fromLocal8Bit(name.data());
        // Left in the terminal's cooked default: setting the line up is the port's job.
        keeper_ = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (keeper_ < 0)
            throw std::runtime_error("pseudo-terminal slave unusable");
    }
    ~PseudoLine() { hangUp(); }

    QString path() const { return path_; }

    void send(const QByteArray& bytes)
    {
        ASSERT_EQ(::write(master_, bytes.constData(), static_cast<std::size_t>(bytes.size())), bytes.size());
    }

    // Up to `count` bytes, waiting a generous while for them.
    QByteArray receive(qsizetype count)
    {
        QByteArray received;
        const auto deadline = Clock::now() + 30s;
        while (received.size() < count && Clock::now() < deadline) {
            pollfd pfd{master_, POLLIN, 0};
            if (::poll(&pfd, 1, 50) <= 0)
                continue;
            std::array<char, 4096> chunk;
            const ssize_t n = ::read(master_, chunk.data(), std::min<std::size_t>(chunk.size(), count - received.size()));
            if (n > 0)
                received.append(chunk.data(), n);
        }
        return received;
    }

    void waitUntilPortHasReadEverything()
    {
        pollfd pfd{keeper_, POLLIN, 0};
        halvex::testing::waitUntil([&] { return ::poll(&pfd, 1, 0) <= 0; });
    }

    termios settings() const
    {
        termios tio{};
        EXPECT_EQ(::tcgetattr(keeper_, &tio), 0);
        return tio;
    }

    void hangUp()
    {
        if (master_ >= 0)
            ::close(master_);
        if (keeper_ >= 0)
            ::close(keeper_);
        master_ = keeper_ = -1;
    }

private:
    int master_ = -1;
    int keeper_ = -1;
    QString path_;
};

// The failure text, or "" if the port opened.
std::string openError(SerialPort& port, const QString& portName, const QString& path)
{
    try {
        port.open(portName, path);
        return {};
    } catch (const SerialError& e) {
        return e.what();
    }
}

std::string errorOf(const std::function<void()>& action)
{
    try {
        action();
        return {};
    } catch (const SerialError& e) {
        return e.what();
    }
}

long openDescriptorCount()
{
    long count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

QByteArray everyByteValue()
{
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(static_cast<char>(i));
    return bytes;
}

// A read on a thread of its own, watched from the test: sending only once it waits
// in poll() makes the bytes wake the read instead of being there before it.
class BackgroundRead {
public:
    BackgroundRead(PseudoLine& line, std::function<QByteArray()> read)
        : line_(line)
        , result_(std::async(std::launch::async, [this, read] {
            thread_ = ::gettid();
            return read();
        }))
    {
    }
    ~BackgroundRead()
    {
        if (result_.valid())
            result();
    }

    bool waitsForTheLine() const
    {
        const pid_t thread = thread_;
        return thread != 0 && waitsInPoll(thread);
    }
    bool ended() const { return result_.wait_for(0s) == std::future_status::ready; }

    // What the read returned, or its failure's text. A read still waiting after the
    // ceiling fails the test, and hanging up the line ends it.
    std::string result()
    {
        if (!halvex::testing::waitUntil([&] { return ended(); })) {
            ADD_FAILURE() << "the read is still waiting";
            line_.hangUp();
        }
        try {
            return result_.get().toStdString();
        } catch (const SerialError& e) {
            return e.what();
        }
    }

private:
    static bool waitsInPoll(pid_t thread)
    {
        // The number of the system call the thread is in; "running" when in none.
        std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
        long call = -1;
        if (!(file >> call))
            return false;
#ifdef SYS_poll
        if (call == SYS_poll)
            return true;
#endif
        return call == SYS_ppoll;
    }

    PseudoLine& line_;
    std::atomic<pid_t> thread_{0};
    std::future<QByteArray> result_;
};

// Far beyond any ceiling: a read with this time-out ends only on what it waits for.
constexpr std::chrono::milliseconds kEndless = std::chrono::hours(1);

} // namespace

TEST(SerialDevicePath, PortNamesBecomeDevicePaths)
{
    const QMap<QString, QString> mapping{{"COM3", "/dev/pts/5"}, {"com4", "/dev/ttyUSB0"}};
    const QMap<QString, QString> none;
    struct Case {
        const char* port;
        const QMap<QString, QString>& mapping;
        const char* expected;
    };
    const Case cases[] = {
        {"COM3", mapping, "/dev/pts/5"},
        {"com3", mapping, "/dev/pts/5"},
        {"COM4", mapping, "/dev/ttyUSB0"},
        {"COM3", none, "/dev/ttyS2"},
        {"COM1", mapping, "/dev/ttyS0"},
        {"COM10", mapping, "/dev/ttyS9"},
        {"com2", none, "/dev/ttyS1"},
        {"COM0", none, "COM0"},
        {"COM", none, "COM"},
        {"COM3X", none, "COM3X"},
        {"/dev/ttyACM0", mapping, "/dev/ttyACM0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(serialDevicePath(c.port, c.mapping).toStdString(), c.expected);
    }
}

TEST(SerialPortOpen, FailureNamesThePortAndTheStepAndLeaksNothing)
{
    struct Case {
        const char* port;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"COM7", "/nonexistent/ttyS6", "Unable to open COM7"},
        {"COM8", "/dev/null", "Unable to get COM8 state"}, // opens, but is no terminal
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        SerialPort port;
        const long before = openDescriptorCount();
        EXPECT_EQ(openError(port, c.port, c.path), c.expected);
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(openDescriptorCount(), before);
    }
}

TEST(SerialPortOpen, SecondOpenFailsWhileTheFirstHoldsThePort)
{
    PseudoLine line;
    SerialPort first;
    first.open("COM5", line.path());

    SerialPort second;
    EXPECT_EQ(openError(second, "COM5", line.path()), "Unable to open COM5");
    EXPECT_FALSE(second.isOpen());

    // The failed attempt must leave the owner's line alone.
    first.write("still mine");
    EXPECT_EQ(line.receive(10), "still mine");

    first.close();
    first.close();
    EXPECT_EQ(openError(second, "COM5", line.path()), "");
    EXPECT_TRUE(second.isOpen());
}

TEST(SerialPortOpen, DestroyingThePortReleasesIt)
{
    PseudoLine line;
    {
        SerialPort scoped;
        scoped.open("COM5", line.path());
    }
    SerialPort next;
    EXPECT_EQ(openError(next, "COM5", line.path()), "");
}

TEST(SerialPortOpen, AnotherProcessCannotOpenAHeldPort)
{
    PseudoLine line;
    SerialPort owner;
    owner.open("COM5", line.path());

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SerialPort intruder;
        ::_exit(openError(intruder, "COM5", line.path()) == "Unable to open COM5" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SerialPortOpen, OpeningAnOpenPortChangesNothing)
{
    PseudoLine line;
    SerialPort port;
    port.open("COM5", line.path());

    EXPECT_EQ(openError(port, "COM6", "/nonexistent/ttyS5"), "");
    EXPECT_EQ(port.portName().toStdString(), "COM5");
    port.write("x");
    EXPECT_EQ(line.receive(1), "x");
}

TEST(SerialPortOpen, SetsTheLineUpRaw115200EightNoneOne)
{
    PseudoLine line;
    SerialPort port;
    port.open("COM5", line.path());

    const termios tio = line.settings();
    EXPECT_EQ(::cfgetispeed(&tio), B115200);
    EXPECT_EQ(::cfgetospeed(&tio), B115200);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
}

class SerialPortIo : public ::testing::Test {
protected:
    void openPort(SerialTimeouts timeouts = {}) { port.open("COM5", line.path(), timeouts); }

    PseudoLine line;
    SerialPort port;
};

TEST(SerialPortWaits, ReadsGiveUpAfterTheirTimeoutWithWhatArrived)
{
    struct Case {
        const char* what;
        QByteArray sent;
        std::function<QByteArray(SerialPort&)> read;
        const char* expected;
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {
        {"read on a silent line", "", [](SerialPort& p) { return p.read(5121); }, "", 300ms},
        {"read short of its bytes", "abc", [](SerialPort& p) { return p.read(10); }, "abc", 300ms},
        {"readSome on a silent line", "", [](SerialPort& p) { return p.readSome(100, 200ms); }, "", 200ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PseudoLine line;
        SerialPort port;
        port.open("COM5", line.path(), {.readTotal = 300ms});
        line.send(c.sent);
        const auto start = Clock::now();
        EXPECT_EQ(c.read(port), c.expected);
        EXPECT_GE(Clock::now() - start, c.atLeast);
    }
}

TEST(SerialPortWaits, ReadsReturnOnceWhatTheyWaitForHasArrived)
{
    struct Case {
        const char* what;
        std::function<QByteArray(SerialPort&)> read;
        std::vector<QByteArray> pieces; // sent one by one, each once the read waits again
        const char* expected;
        const char* left; // for the next read
    };
    const Case cases[] = {
        {"read, maxBytes in two pieces", [](SerialPort& p) { return p.read(4); }, {"ab", "cdef"}, "abcd", "ef"},
        {"readSome, anything", [](SerialPort& p) { return p.readSome(100, kEndless); }, {"OK\r\n"}, "OK\r\n", ""},
        {"readSome, no more than asked for", [](SerialPort& p) { return p.readSome(2, kEndless); }, {"hello"}, "he",
         "llo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PseudoLine line;
        SerialPort port;
        port.open("COM5", line.path(), {.readTotal = kEndless});
        {
            BackgroundRead reading(line, [&] { return c.read(port); });
            for (const QByteArray& piece : c.pieces) {
                line.waitUntilPortHasReadEverything();
                ASSERT_TRUE(halvex::testing::waitUntil([&] { return reading.waitsForTheLine() || reading.ended(); }));
                if (reading.ended())
                    break; // too early: what it returned tells
                line.send(piece);
            }
            EXPECT_EQ(reading.result(), c.expected);
        }
        if (*c.left != '\0') {
            EXPECT_EQ(port.readSome(100, 30s).toStdString(), c.left);
        }
    }
}

TEST_F(SerialPortIo, EveryByteValuePassesUnchangedBothWays)
{
    openPort();
    const QByteArray bytes = everyByteValue() + "AT+CMGS=\"1\"\r\n\x1a" + everyByteValue();

    port.write(bytes);
    EXPECT_EQ(line.receive(bytes.size()).toHex().toStdString(), bytes.toHex().toStdString());

    line.send(bytes);
    EXPECT_EQ(port.read(static_cast<std::size_t>(bytes.size())).toHex().toStdString(), bytes.toHex().toStdString());
}

TEST_F(SerialPortIo, WriteGivesUpWhenTheLineTakesNothing)
{
    openPort({.readTotal = 3000ms, .write = 300ms});
    const auto start = Clock::now();
    // Far more than the terminal buffers; nobody reads the other end.
    EXPECT_EQ(errorOf([&] { port.write(QByteArray(4 << 20, 'x')); }), "Unable to write COM5");
    EXPECT_GE(Clock::now() - start, 300ms);
}

TEST_F(SerialPortIo, LosingTheLineFailsEveryOperation)
{
    openPort();
    line.hangUp();
    EXPECT_EQ(errorOf([&] { port.read(10); }), "Unable to read COM5");
    EXPECT_EQ(errorOf([&] { port.readSome(10, 1s); }), "Unable to read COM5");
    EXPECT_EQ(errorOf([&] { port.write("AT\r"); }), "Unable to write COM5");
}

TEST_F(SerialPortIo, BytesReadBeforeTheLineWentAreReturnedBeforeTheFailure)
{
    openPort({.readTotal = 10s});
    auto reading = std::async(std::launch::async, [&] { return port.read(100); });
    line.send("+CMGS: 1");
    line.waitUntilPortHasReadEverything();
    line.hangUp();
    EXPECT_EQ(reading.get(), "+CMGS: 1");
    EXPECT_EQ(errorOf([&] { port.read(10); }), "Unable to read COM5");
}

TEST_F(SerialPortIo, MovingHandsOverTheOpenPort)
{
    openPort();
    SerialPort moved(std::move(port));
    EXPECT_FALSE(port.isOpen());
    ASSERT_TRUE(moved.isOpen());
    EXPECT_EQ(moved.portName().toStdString(), "COM5");

    SerialPort assigned;
    assigned = std::move(moved);
    EXPECT_FALSE(moved.isOpen());
    assigned.write("x");
    EXPECT_EQ(line.receive(1), "x");
}
