#include "tests/support/simulated_modem.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <cctype>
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

// The GSM 7-bit default alphabet in code order, and its extension table.
const QString& gsmAlphabet()
{
    static const QString table = QString::fromUtf8(
        "@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\x1bÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
        "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà");
    return table;
}

QString gsmExtension(int code)
{
    switch (code) {
    case 0x0A: return QStringLiteral("\f");
    case 0x14: return QStringLiteral("^");
    case 0x28: return QStringLiteral("{");
    case 0x29: return QStringLiteral("}");
    case 0x2F: return QStringLiteral("\\");
    case 0x3C: return QStringLiteral("[");
    case 0x3D: return QStringLiteral("~");
    case 0x3E: return QStringLiteral("]");
    case 0x40: return QStringLiteral("|");
    case 0x65: return QString::fromUtf8("€");
    default: return QStringLiteral(" ");   // an unknown escape shows as a space
    }
}

struct DecodedPdu {
    QByteArray number;
    QString text;
    int reference = 0;
    int total = 0;
    int sequence = 0;
};

// An SMS-SUBMIT as the network would take it apart; nullopt for anything a
// modem would refuse: bad hex, a length that does not match, an unknown coding.
std::optional<DecodedPdu> decodeSubmitPdu(const QByteArray& hex, int tpduLength)
{
    for (const char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    if (hex.size() % 2 != 0)
        return std::nullopt;
    const QByteArray pdu = QByteArray::fromHex(hex);
    qsizetype at = 0;
    auto octet = [&]() -> int { return at < pdu.size() ? static_cast<unsigned char>(pdu[at++]) : -1; };
    const int scaLength = octet();
    if (scaLength < 0 || pdu.size() - 1 - scaLength != tpduLength)
        return std::nullopt;
    at += scaLength;
    const int first = octet();
    if (first < 0 || (first & 0x03) != 0x01)
        return std::nullopt;
    octet();   // message reference
    const int digits = octet();
    const int type = octet();
    if (digits < 0 || type < 0)
        return std::nullopt;
    DecodedPdu decoded;
    if (type == 0x91)
        decoded.number = "+";
    for (int i = 0; i < (digits + 1) / 2; ++i) {
        const int pair = octet();
        if (pair < 0)
            return std::nullopt;
        decoded.number.append(char('0' + (pair & 0x0F)));
        if (2 * i + 1 < digits)
            decoded.number.append(char('0' + (pair >> 4)));
    }
    octet();   // protocol identifier
    const int dcs = octet();
    const int vpf = (first >> 3) & 0x03;
    at += vpf == 2 ? 1 : vpf == 0 ? 0 : 7;
    const int udl = octet();
    if (udl < 0 || (dcs != 0x00 && dcs != 0x08))
        return std::nullopt;
    const QByteArray ud = pdu.mid(at);
    int headerOctets = 0;
    if (first & 0x40) {
        if (ud.isEmpty())
            return std::nullopt;
        headerOctets = static_cast<unsigned char>(ud[0]) + 1;
        for (int i = 1; i + 1 < headerOctets;) {
            const int id = static_cast<unsigned char>(ud[i]);
            const int length = static_cast<unsigned char>(ud[i + 1]);
            const auto field = [&](int k) { return static_cast<unsigned char>(ud[i + 2 + k]); };
            if (id == 0x00 && length == 3) {
                decoded.reference = field(0);
                decoded.total = field(1);
                decoded.sequence = field(2);
            } else if (id == 0x08 && length == 4) {
                decoded.reference = field(0) << 8 | field(1);
                decoded.total = field(2);
                decoded.sequence = field(3);
            }
            i += 2 + length;
        }
    }
    if (dcs == 0x08) {
        if (udl != ud.size() || (udl - headerOctets) % 2 != 0 || udl > 140)
            return std::nullopt;
        for (int i = headerOctets; i + 1 < udl; i += 2)
            decoded.text.append(QChar(char16_t(static_cast<unsigned char>(ud[i]) << 8 | static_cast<unsigned char>(ud[i + 1]))));
        return decoded;
    }
    const int headerBits = headerOctets * 8;
    const int start = headerBits == 0 ? 0 : (headerBits + 6) / 7 * 7;
    if (udl > 160 || (udl * 7 + 7) / 8 != ud.size())
        return std::nullopt;
    bool escaped = false;
    for (int bit = start; bit + 7 <= udl * 7; bit += 7) {
        int septet = 0;
        for (int b = 0; b < 7; ++b)
            septet |= ((static_cast<unsigned char>(ud[(bit + b) / 8]) >> ((bit + b) % 8)) & 1) << b;
        if (escaped) {
            decoded.text.append(gsmExtension(septet));
            escaped = false;
        } else if (septet == 0x1B) {
            escaped = true;
        } else {
            decoded.text.append(gsmAlphabet()[septet]);
        }
    }
    return decoded;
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

void SimulatedModem::setTextModeOnly(bool only)
{
    std::lock_guard lock(mutex_);
    textModeOnly_ = only;
}

void SimulatedModem::setRealistic(bool on)
{
    std::lock_guard lock(mutex_);
    realistic_ = on;
}

void SimulatedModem::setUnsolicitedLines(bool on)
{
    std::lock_guard lock(mutex_);
    unsolicited_ = on;
}

int SimulatedModem::cancelled() const
{
    std::lock_guard lock(mutex_);
    return cancelled_;
}

std::vector<SimulatedModem::Delivered> SimulatedModem::delivered() const
{
    std::lock_guard lock(mutex_);
    return delivered_;
}

bool SimulatedModem::waitForDelivered(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return delivered_.size() >= count; });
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
            {
                std::lock_guard lock(mutex_);
                ++cancelled_;
            }
            changed_.notify_all();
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
    bool textOnly;
    {
        std::lock_guard lock(mutex_);
        textOnly = textModeOnly_;
    }
    unsolicited("+CDSI: \"SR\",2");
    if (upper == "AT") {
        send(ok);
    } else if (upper == "AT+CMGF=1") {
        pduMode_ = false;
        send(ok);
    } else if (upper == "AT+CMGF=0") {
        if (textOnly) {
            send(error);
        } else {
            pduMode_ = true;
            send(ok);
        }
    } else if (upper == "AT+CMGF=?") {
        send(textOnly ? "\r\n+CMGF: (1)\r\n" + ok : "\r\n+CMGF: (0,1)\r\n" + ok);
    } else if (upper == "AT+CMGF?") {
        send(pduMode_ ? "\r\n+CMGF: 0\r\n" + ok : "\r\n+CMGF: 1\r\n" + ok);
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
        if (pduMode_) {
            bool isLength = false;
            pduLength_ = number->toInt(&isLength);
            if (!isLength || pduLength_ <= 0) {
                send(error);
                return;
            }
        }
        pause(delay);
        unsolicited("RING");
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
    ReceivedMessage message{std::exchange(number_, {}), std::exchange(text_, {})};
    Fault fault;
    std::chrono::milliseconds latency;
    int cmsErrorCode;
    bool realistic;
    {
        std::lock_guard lock(mutex_);
        realistic = realistic_;
    }
    // What a real modem refuses whatever it was told to do.
    int reference = 0;
    std::optional<int> refusal;
    if (pduMode_) {
        const std::optional<DecodedPdu> decoded = decodeSubmitPdu(message.text, pduLength_);
        if (!decoded) {
            refusal = 304;   // invalid PDU mode parameter
        } else {
            message = {decoded->number, decoded->text.toUtf8(), true, decoded->sequence, decoded->total};
            reference = decoded->reference;
        }
    } else if (realistic && message.text.size() > 160) {
        refusal = 305;   // invalid text mode parameter
    }
    if (refusal) {
        {
            std::lock_guard lock(mutex_);
            rejected_.push_back(message);
        }
        send("\r\n+CMS ERROR: " + QByteArray::number(*refusal) + "\r\n");
        return;
    }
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
    unsolicited("+CMTI: \"SM\",3");

    if (fault != Fault::None && fault != Fault::ReferenceOnly) {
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

    int messageReference;
    bool unplugNow;
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(message);
        messageReference = ++accepted_;
        unplugNow = unplugAfter_ > 0 && --unplugAfter_ == 0;
        deliver(message, reference);
    }
    changed_.notify_all();
    send("\r\n+CMGS: " + QByteArray::number(messageReference) + "\r\n" + (fault == Fault::ReferenceOnly ? QByteArray() : ok));
    if (unplugNow) {
        flush();
        waitUntilClientHasRead();
        closeLine();
    }
}

// Called with the lock held. A part waits for the others of its text; a text in
// text mode shows what the modem could make of its bytes.
void SimulatedModem::deliver(const ReceivedMessage& message, int reference)
{
    if (!message.pdu) {
        QString text;
        for (const char byte : message.text)
            text.append(static_cast<unsigned char>(byte) > 0x7F && realistic_ ? QChar(u'?') : QChar::fromLatin1(byte));
        delivered_.push_back({message.number, text, false, 1});
        return;
    }
    if (message.total <= 1) {
        delivered_.push_back({message.number, QString::fromUtf8(message.text), true, 1});
        return;
    }
    auto partial = std::find_if(partial_.begin(), partial_.end(), [&](const Partial& p) {
        return p.number == message.number && p.reference == reference && p.total == message.total;
    });
    if (partial == partial_.end()) {
        partial_.push_back({message.number, reference, message.total, std::vector<QString>(std::size_t(message.total))});
        partial = partial_.end() - 1;
    }
    if (message.sequence < 1 || message.sequence > message.total)
        return;
    // A part sent twice is shown twice, as a handset would: a test sees the duplicate.
    QString& slot = partial->parts[std::size_t(message.sequence - 1)];
    if (!slot.isNull()) {
        delivered_.push_back({message.number, QString::fromUtf8(message.text), true, 1});
        return;
    }
    slot = QString::fromUtf8(message.text);
    if (slot.isNull())
        slot = QLatin1String("");
    if (std::any_of(partial->parts.begin(), partial->parts.end(), [](const QString& p) { return p.isNull(); }))
        return;
    QString whole;
    for (const QString& p : partial->parts)
        whole += p;
    delivered_.push_back({message.number, whole, true, partial->total});
    partial_.erase(partial);
}

void SimulatedModem::unsolicited(const QByteArray& line)
{
    bool on;
    {
        std::lock_guard lock(mutex_);
        on = unsolicited_;
    }
    if (on)
        send("\r\n" + line + "\r\n");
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
