#include "platform/serial.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace halvex::platform {

using std::chrono::steady_clock;

QString serialDevicePath(const QString& portName, const QMap<QString, QString>& mapping)
{
    for (auto it = mapping.cbegin(); it != mapping.cend(); ++it) {
        if (it.key().compare(portName, Qt::CaseInsensitive) == 0)
            return it.value();
    }
    static const QRegularExpression comPort(QStringLiteral("^COM([1-9][0-9]{0,3})$"),
                                            QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = comPort.match(portName);
    if (match.hasMatch())
        return QStringLiteral("/dev/ttyS%1").arg(match.captured(1).toInt() - 1);
    return portName;
}

SerialError::SerialError(const QString& message)
    : std::runtime_error(message.toStdString())
{
}

SerialPort::~SerialPort()
{
    close();
}

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1))
    , exclusive_(std::exchange(other.exclusive_, false))
    , lineLost_(std::exchange(other.lineLost_, false))
    , portName_(std::move(other.portName_))
    , timeouts_(other.timeouts_)
{
}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept
{
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        exclusive_ = std::exchange(other.exclusive_, false);
        lineLost_ = std::exchange(other.lineLost_, false);
        portName_ = std::move(other.portName_);
        timeouts_ = other.timeouts_;
    }
    return *this;
}

void SerialPort::open(const QString& portName, const QString& devicePath, SerialTimeouts timeouts)
{
    if (isOpen())
        return;

    const int fd = ::open(QFile::encodeName(devicePath).constData(),
                          O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw SerialError(QStringLiteral("Unable to open ") + portName);

    bool exclusive = false;
    auto giveUp = [&](const QString& message) {
        if (exclusive)
            ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        throw SerialError(message);
    };

    // The lock comes first: it is what keeps out a second opener (root walks past
    // TIOCEXCL), and a loser must not touch the TIOCEXCL flag its owner has set.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        giveUp(QStringLiteral("Unable to open ") + portName);
    // Best effort: not every device is a terminal, and those are reported below.
    exclusive = ::ioctl(fd, TIOCEXCL) == 0;

    termios tio{};
    if (::tcgetattr(fd, &tio) != 0)
        giveUp(QStringLiteral("Unable to get ") + portName + QStringLiteral(" state"));

    ::cfmakeraw(&tio);
    tio.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Non-blocking reads then only return 0 once the line has hung up.
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::cfsetispeed(&tio, B115200) != 0 || ::cfsetospeed(&tio, B115200) != 0)
        giveUp(QStringLiteral("Unable to build ") + portName);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0)
        giveUp(QStringLiteral("Unable to setup ") + portName);

    fd_ = fd;
    exclusive_ = exclusive;
    lineLost_ = false;
    portName_ = portName;
    timeouts_ = timeouts;
}

void SerialPort::close()
{
    if (fd_ < 0)
        return;
    // TIOCEXCL outlives this descriptor while anyone else keeps the device open,
    // and would lock out the next (non-root) opener.
    if (exclusive_)
        ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
    fd_ = -1;
    exclusive_ = false;
    lineLost_ = false;
}

bool SerialPort::isOpen() const
{
    return fd_ >= 0;
}

QString SerialPort::portName() const
{
    return portName_;
}

void SerialPort::write(const QByteArray& bytes)
{
    const QString what = QStringLiteral("Unable to write ");
    if (!isOpen())
        fail(what);
    const Deadline deadline = steady_clock::now() + timeouts_.write;
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd_, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!waitFor(POLLOUT, deadline))
                fail(what);
        } else {
            fail(what);
        }
    }
}

QByteArray SerialPort::read(std::size_t maxBytes)
{
    return readUntil(maxBytes, steady_clock::now() + timeouts_.readTotal, false);
}

QByteArray SerialPort::readSome(std::size_t maxBytes, std::chrono::milliseconds timeout)
{
    return readUntil(maxBytes, steady_clock::now() + timeout, true);
}

QByteArray SerialPort::readUntil(std::size_t maxBytes, Deadline deadline, bool returnOnFirstBytes)
{
    if (!isOpen() || lineLost_)
        fail(QStringLiteral("Unable to read "));
    QByteArray received;
    while (static_cast<std::size_t>(received.size()) < maxBytes) {
        if (!drainInto(received, maxBytes)) {
            // Hand over what made it before the line went; the caller hears of
            // the loss on its next read.
            lineLost_ = true;
            if (received.isEmpty())
                fail(QStringLiteral("Unable to read "));
            break;
        }
        if (returnOnFirstBytes && !received.isEmpty())
            break;
        if (static_cast<std::size_t>(received.size()) >= maxBytes || !waitFor(POLLIN, deadline))
            break;
    }
    return received;
}

// Reads whatever is available right now; false once the line is gone.
bool SerialPort::drainInto(QByteArray& buffer, std::size_t maxBytes)
{
    std::array<char, 4096> chunk;
    while (static_cast<std::size_t>(buffer.size()) < maxBytes) {
        const std::size_t wanted = std::min(chunk.size(), maxBytes - static_cast<std::size_t>(buffer.size()));
        const ssize_t n = ::read(fd_, chunk.data(), wanted);
        if (n > 0)
            buffer.append(chunk.data(), n);
        else if (n < 0 && errno == EINTR)
            continue;
        else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        else
            return false; // 0 is end of file: a hung-up terminal
    }
    return true;
}

// False if the deadline passed first. A hang-up also counts as ready, so that the
// following read or write sees the failure instead of waiting it out.
bool SerialPort::waitFor(short events, Deadline deadline) const
{
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd pfd{fd_, events, 0};
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left.count(), 60'000)));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return true; // let the read or write itself report it
    }
}

void SerialPort::fail(const QString& what) const
{
    throw SerialError(what + portName_);
}

} // namespace halvex::platform
