#include "tests/support/simulated_modem.h"

#include <QRegularExpression>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace halvex::testing {

namespace {

constexpr char ctrlZ = 26;
constexpr char escape = 27;
const QByteArray ok = "\r\nOK\r\n";
const QByteArray error = "\r\nERROR\r\n";

// AT+CMGS=<number>[,<type>], the number quoted or not; real modems also take a
// space after AT.
std::optional<QByteArray> sendCommandNumber(const QByteArray& command)
{
    static const QRegularExpression pattern(QString::fromLatin1(R"re(^AT ?\+CMGS=(?:"([^"]+)"|([^",\s]+))(?:,\d+)?$)re"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(command));
    if (!match.hasMatch())
        return std::nullopt;
    const QString number = match.hasCaptured(1) ? match.captured(1) : match.captured(2);
    return number.toLatin1();
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

SimulatedModem::SimulatedModem()
{
    auto check = [this](bool succeeded, const char* what) {
        if (succeeded)
            return;
        const std::string message = std::string("Simulated modem: ") + what + " failed";
        closeFd(master_);
        closeFd(slave_);
        closeFd(wakeRead_);
        closeFd(wakeWrite_);
        throw std::runtime_error(message);
    };

    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(master_ >= 0, "posix_openpt");
    check(::grantpt(master_) == 0 && ::unlockpt(master_) == 0, "unlockpt");
    std::array<char, 128> name{};
    check(::ptsname_r(master_, name.data(), name.size()) == 0, "ptsname");
    slavePath_ = QString::fromLocal8Bit(name.data());
    check(::fcntl(master_, F_SETFL, O_NONBLOCK) == 0, "fcntl");

    slave_ = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(slave_ >= 0, "opening the slave");
    // Until the client sets the line up itself, no line discipline may echo,
    // translate or swallow a byte.
    termios tio{};
    check(::tcgetattr(slave_, &tio) == 0, "tcgetattr");
    ::cfmakeraw(&tio);
    check(::tcsetattr(slave_, TCSANOW, &tio) == 0, "tcsetattr");

    std::array<int, 2> wake{};
    check(::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) == 0, "pipe2");
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];

    thread_ = std::thread(&SimulatedModem::run, this);
}

SimulatedModem::~SimulatedModem()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    wake();
    thread_.join();
    closeFd(master_);
    closeFd(slave_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
}

QString SimulatedModem::slavePath() const
{
    return slavePath_;
}

void SimulatedModem::setEcho(bool on)
{
    std::lock_guard lock(mutex_);
    echo_ = on;
}

void SimulatedModem::setLatency(std::chrono::milliseconds latency)
{
    std::lock_guard lock(mutex_);
    latency_ = latency;
}

void SimulatedModem::setPromptDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    promptDelay_ = delay;
}

void SimulatedModem::setFault(Fault fault)
{
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

void SimulatedModem::setCmsErrorCode(int code)
{
    std::lock_guard lock(mutex_);
    cmsErrorCode_ = code;
}

void SimulatedModem::scriptReplies(std::deque<Fault> replies)
{
    std::lock_guard lock(mutex_);
    script_ = std::move(replies);
}

void SimulatedModem::setSilentToAll(bool silent)
{
    std::lock_guard lock(mutex_);
    silentToAll_ = silent;
}

void SimulatedModem::unplugAfterMessages(int count)
{
    std::lock_guard lock(mutex_);
    unplugAfter_ = count;
}

void SimulatedModem::unplug()
{
    std::unique_lock lock(mutex_);
    unplugRequested_ = true;
    lock.unlock();
    wake();
    lock.lock();
    changed_.wait(lock, [this] { return unplugged_ || stopping_; });
}

bool SimulatedModem::isUnplugged() const
{
    std::lock_guard lock(mutex_);
    return unplugged_;
}

std::vector<SimulatedModem::ReceivedMessage> SimulatedModem::messages() const
{
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<SimulatedModem::ReceivedMessage> SimulatedModem::rejected() const
{
    std::lock_guard lock(mutex_);
    return rejected_;
}

std::vector<QByteArray> SimulatedModem::commands() const
{
    std::lock_guard lock(mutex_);
    return commands_;
}

bool SimulatedModem::waitForMessages(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
}

void SimulatedModem::run()
{
    std::array<char, 1024> chunk;
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            if (stopping_)
                return;
            if (unplugRequested_ && !unplugged_) {
                lock.unlock();
                closeLine();
                continue;
            }
        }
        std::array<pollfd, 2> fds{{{wakeRead_, POLLIN, 0}, {master_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents != 0) {
            while (::read(wakeRead_, chunk.data(), chunk.size()) > 0) {
            }
        }
        if (fds[1].revents == 0)
            continue;
        const ssize_t n = ::read(master_, chunk.data(), chunk.size());
        if (n > 0) {
            for (ssize_t i = 0; i < n && master_ >= 0; ++i)
                handleByte(chunk[static_cast<std::size_t>(i)]);
            flush();
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // The slave kept open should prevent this; don't spin on a dead master.
            closeLine();
        }
    }
}

void SimulatedModem::handleByte(char byte)
{
    {
        std::lock_guard lock(mutex_);
        if (silentToAll_)
            return;
        if (echo_)
            pending_.append(byte);
    }
    if (mode_ == Mode::Text) {
        if (byte == ctrlZ) {
            finishMessage();
        } else if (byte == escape) {
            mode_ = Mode::Command;
            text_.clear();
            send(ok);
        } else {
            text_.append(byte);
        }
        return;
    }
    // Only CR ends a command; an LF after it (or after Ctrl-Z) is noise.
    if (byte == '\r')
        handleCommand(std::exchange(line_, {}));
    else if (byte != '\n')
        line_.append(byte);
}

void SimulatedModem::handleCommand(const QByteArray& line)
{
    // Like a real modem, wait for the "AT" prefix: stray bytes before it (an ESC that
    // cancelled a message after the modem had given up on it) are not part of the command.
    QByteArray command = line.trimmed();
    const qsizetype prefix = command.toUpper().indexOf("AT");
    if (prefix > 0)
        command = command.mid(prefix);
    if (command.isEmpty())
        return;
    {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
    }
    const QByteArray upper = command.toUpper();
    if (upper == "AT" || upper == "AT+CMGF=1") {
        send(ok);
    } else if (upper == "ATE0" || upper == "ATE1") {
        {
            std::lock_guard lock(mutex_);
            echo_ = upper.endsWith('1');
        }
        send(ok);
    } else if (const std::optional<QByteArray> number = sendCommandNumber(command)) {
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(mutex_);
            delay = promptDelay_;
        }
        pause(delay);
        send("\r\n> ");
        mode_ = Mode::Text;
        number_ = *number;
        text_.clear();
    } else {
        send(error);
    }
}

void SimulatedModem::finishMessage()
{
    mode_ = Mode::Command;
    const ReceivedMessage message{std::exchange(number_, {}), std::exchange(text_, {})};
    Fault fault;
    std::chrono::milliseconds latency;
    int cmsErrorCode;
    {
        std::lock_guard lock(mutex_);
        if (script_.empty()) {
            fault = fault_;
        } else {
            fault = script_.front();
            script_.pop_front();
        }
        latency = latency_;
        cmsErrorCode = cmsErrorCode_;
    }
    pause(latency);

    if (fault != Fault::None) {
        {
            std::lock_guard lock(mutex_);
            rejected_.push_back(message);
        }
        if (fault == Fault::Error)
            send(error);
        else if (fault == Fault::CmsError)
            send("\r\n+CMS ERROR: " + QByteArray::number(cmsErrorCode) + "\r\n");
        return;
    }

    int reference;
    bool unplugNow;
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        reference = ++accepted_;
        unplugNow = unplugAfter_ > 0 && --unplugAfter_ == 0;
    }
    changed_.notify_all();
    send("\r\n+CMGS: " + QByteArray::number(reference) + "\r\n" + ok);
    if (unplugNow) {
        flush();
        waitUntilClientHasRead();
        closeLine();
    }
}

void SimulatedModem::send(const QByteArray& bytes)
{
    pending_.append(bytes);
}

// Writes out the echo and answers collected so far. Bytes the line cannot take
// any more are lost, as they would be on a wire.
void SimulatedModem::flush()
{
    qsizetype done = 0;
    while (master_ >= 0 && done < pending_.size()) {
        const ssize_t n = ::write(master_, pending_.constData() + done,
                                  static_cast<std::size_t>(pending_.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_ || unplugRequested_)
                    break;
            }
            pollfd pfd{master_, POLLOUT, 0};
            ::poll(&pfd, 1, 50);
        } else {
            break;
        }
    }
    pending_.clear();
}

// Sleeps, but gives way at once when the modem is being destroyed.
void SimulatedModem::pause(std::chrono::milliseconds duration)
{
    flush();
    if (duration.count() <= 0)
        return;
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, duration, [this] { return stopping_; });
}

// A hang-up throws away whatever the client has not read yet; give it the chance
// to collect the last answer, but not forever.
void SimulatedModem::waitUntilClientHasRead()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
        // poll() also pushes bytes still on their way into the slave's queue.
        pollfd pfd{slave_, POLLIN, 0};
        if (::poll(&pfd, 1, 0) == 0)
            return;
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopping_; }))
            return;
    }
}

void SimulatedModem::closeLine()
{
    flush();
    {
        // Under the lock, so that whoever has seen the line fail also sees it unplugged.
        std::lock_guard lock(mutex_);
        closeFd(master_);
        closeFd(slave_);
        unplugged_ = true;
    }
    changed_.notify_all();
}

void SimulatedModem::wake()
{
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
}

} // namespace halvex::testing
