/*
 * Plays a GSM modem on the master end of a pseudo-terminal, for a client that opens the slave end
 * and talks AT commands. A worker thread polls the line: each byte goes into a command or a
 * message text, a finished command is dispatched, a finished text is checked and answered, and the
 * replies gather in a buffer that is flushed to the line. Tests change its behaviour and read the
 * results from other threads, sharing that state with the worker under one mutex. A condition
 * variable reports changes to waiting threads, and a pipe wakes the worker out of its poll.
 */
#include "tests/support/simulated_modem.h"

#include "common/sms/sms_pdu.h"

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

// Within a message text these two bytes are control signals and not content: the first submits the
// text, the second drops it.
constexpr char ctrlZ = 26;
constexpr char escape = 27;
// Both carry their own CR LF framing, so they can be sent alone or appended straight after an
// information line.
const QByteArray ok = "\r\nOK\r\n";
const QByteArray error = "\r\nERROR\r\n";

// AT+CMGS=<number>[,<type>], the number quoted or not; real modems also take a
// space after AT.
std::optional<QByteArray> sendCommandNumber(const QByteArray& command)
{
    // The optional type after the number is matched but not captured. In PDU mode the same
    // position holds the TPDU length, so AT+CMGS=23 yields "23" and handleCommand() turns it into
    // an integer.
    static const QRegularExpression pattern(QString::fromLatin1(R"re(^AT ?\+CMGS=(?:"([^"]+)"|([^",\s]+))(?:,\d+)?$)re"),
                                            QRegularExpression::CaseInsensitiveOption);
    // Latin-1 maps each byte to one character, so the captured text converts back to the same
    // bytes.
    const QRegularExpressionMatch match = pattern.match(QString::fromLatin1(command));
    if (!match.hasMatch())
        return std::nullopt;
    // Group 1 takes part in the match only for a quoted number; group 2 holds the unquoted form.
    const QString number = match.hasCaptured(1) ? match.captured(1) : match.captured(2);
    return number.toLatin1();
}

// The GSM 7-bit default alphabet in code order, and its extension table.
const QString& gsmAlphabet()
{
    // The position in the string is the septet value, so 0x41 gives "A". The \x1b entry holds the
    // place of the escape code: without it everything from 0x1C on would shift by one.
    static const QString table = QString::fromUtf8(
        "@£$¥èéùìòÇ\nØø\rÅåΔ_ΦΓΛΩΠΨΣΘΞ\x1bÆæßÉ !\"#¤%&'()*+,-./0123456789:;<=>?"
        "¡ABCDEFGHIJKLMNOPQRSTUVWXYZÄÖÑÜ§¿abcdefghijklmnopqrstuvwxyzäöñüà");
    return table;
}

// Called with the septet that follows an escape, so one character here has cost the sender two
// septets.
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

// What finishMessage() needs from a PDU to check it, record it and put the parts of a long text
// together.
struct DecodedPdu {
    // Starts with "+" when the address type is 0x91, otherwise the bare digits.
    QByteArray number;
    QString text;
    // From an 8-bit or a 16-bit concatenation element. This one joins the parts of a text and is
    // separate from the message reference the modem gives in +CMGS.
    int reference = 0;
    // Stays 0 without a concatenation element; deliver() treats 0 and 1 alike, as a text complete
    // in itself.
    int total = 0;
    int sequence = 0;
    int firstOctet = 0;
    bool ownServiceCentre = false;   // the PDU names its centre instead of leaving it to AT+CSCA
};

// An SMS-SUBMIT as the network would take it apart; nullopt for anything a
// modem would refuse: bad hex, a length that does not match, an unknown coding.
std::optional<DecodedPdu> decodeSubmitPdu(const QByteArray& hex, int tpduLength)
{
    // QByteArray::fromHex() skips characters that are not hex digits, so a damaged PDU has to be
    // caught before the conversion. The cast matters because isxdigit() is undefined for negative
    // char values.
    for (const char c : hex) {
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    if (hex.size() % 2 != 0)
        return std::nullopt;
    const QByteArray pdu = QByteArray::fromHex(hex);
    qsizetype at = 0;
    // Past the end this gives -1 and stays put, so several reads can be made in a row and their
    // results tested afterwards.
    auto octet = [&]() -> int { return at < pdu.size() ? static_cast<unsigned char>(pdu[at++]) : -1; };
    const int scaLength = octet();
    // The length in AT+CMGS leaves out the service centre field and its length octet. With an
    // empty centre field, a PDU of 15 octets must have been announced as 14.
    if (scaLength < 0 || pdu.size() - 1 - scaLength != tpduLength)
        return std::nullopt;
    at += scaLength;
    const int first = octet();
    // The two lowest bits are the message type; 01 is SMS-SUBMIT.
    if (first < 0 || (first & 0x03) != 0x01)
        return std::nullopt;
    // Read only to step past it: the modem assigns its own reference when it accepts the message.
    octet();   // message reference
    const int digits = octet();
    const int type = octet();
    if (digits < 0 || type < 0)
        return std::nullopt;
    DecodedPdu decoded;
    decoded.firstOctet = first;
    decoded.ownServiceCentre = scaLength > 0;
    if (type == 0x91)
        decoded.number = "+";
    // The length counts digits, not octets, and an odd count leaves a filler nibble. Eleven digits
    // take six octets, and in the last one 2 * 5 + 1 < 11 is false, so its high nibble is left
    // out.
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
    // The validity period format decides how many octets to skip: one for the relative form (2),
    // none when absent (0), seven for the other two. A first octet of 0x11 gives 0x11 >> 3 = 2,
    // hence one octet.
    const int vpf = (first >> 3) & 0x03;
    at += vpf == 2 ? 1 : vpf == 0 ? 0 : 7;
    const int udl = octet();
    // A PDU that ended before this point shows up here as -1 and is refused along with the codings
    // not handled.
    if (udl < 0 || (dcs != 0x00 && dcs != 0x08))
        return std::nullopt;
    const QByteArray ud = pdu.mid(at);
    int headerOctets = 0;
    // This flag says that the user data begins with a header.
    if (first & 0x40) {
        if (ud.isEmpty())
            return std::nullopt;
        // The header's first octet gives the length of the rest, so one is added to include the
        // length octet itself.
        headerOctets = static_cast<unsigned char>(ud[0]) + 1;
        for (int i = 1; i + 1 < headerOctets;) {
            const int id = static_cast<unsigned char>(ud[i]);
            const int length = static_cast<unsigned char>(ud[i + 1]);
            const auto field = [&](int k) { return static_cast<unsigned char>(ud[i + 2 + k]); };
            // An 8-bit reference, then the number of parts and the position of this one, counted
            // from 1.
            if (id == 0x00 && length == 3) {
                decoded.reference = field(0);
                decoded.total = field(1);
                decoded.sequence = field(2);
            } else if (id == 0x08 && length == 4) {
                // The 16-bit form of the same element, high octet first: 0x12 and 0x34 make
                // 0x1234.
                decoded.reference = field(0) << 8 | field(1);
                decoded.total = field(2);
                decoded.sequence = field(3);
            }
            // Each element is an id, a length and that many octets of data, so ids of no interest
            // here are stepped over too.
            i += 2 + length;
        }
    }
    if (dcs == 0x08) {
        // For UCS-2 the length counts octets, header included. An odd remainder after the header
        // would cut a character in half, and 140 octets is what one message holds.
        if (udl != ud.size() || (udl - headerOctets) % 2 != 0 || udl > 140)
            return std::nullopt;
        // High octet first. A character outside the basic plane arrives as two units, which
        // QString keeps as a surrogate pair.
        for (int i = headerOctets; i + 1 < udl; i += 2)
            decoded.text.append(QChar(char16_t(static_cast<unsigned char>(ud[i]) << 8 | static_cast<unsigned char>(ud[i + 1]))));
        return decoded;
    }
    const int headerBits = headerOctets * 8;
    // Text starts on the next septet boundary after the header. A six-octet header is 48 bits, and
    // (48 + 6) / 7 * 7 gives 49, so one fill bit is skipped.
    const int start = headerBits == 0 ? 0 : (headerBits + 6) / 7 * 7;
    // In the 7-bit alphabet the length counts septets, the header's share included. 160 septets
    // are 1120 bits, which fill 140 octets; five septets need (35 + 7) / 8 = 5.
    if (udl > 160 || (udl * 7 + 7) / 8 != ud.size())
        return std::nullopt;
    // Carries an escape over to the next septet. An escape in the last place adds nothing to the
    // text.
    bool escaped = false;
    for (int bit = start; bit + 7 <= udl * 7; bit += 7) {
        int septet = 0;
        // Septets are packed from the low bit up and cross octet borders: the second one begins
        // with bit 7 of the first octet and takes its other six bits from the next.
        for (int b = 0; b < 7; ++b)
            septet |= ((static_cast<unsigned char>(ud[(bit + b) / 8]) >> ((bit + b) % 8)) & 1) << b;
        if (escaped) {
            decoded.text.append(gsmExtension(septet));
            escaped = false;
        } else if (septet == 0x1B) {
            escaped = true;
        } else {
            // Seven bits give at most 127, the last position of the table.
            decoded.text.append(gsmAlphabet()[septet]);
        }
    }
    return decoded;
}

// The parameter of "AT+XXX=<parameter>", in the command's own case; nullopt for
// another command.
std::optional<QByteArray> parameterOf(const QByteArray& command, const QByteArray& upper, const QByteArray& prefix)
{
    // The prefix is matched in upper case but the value is cut from the command as typed. Both
    // have the same length, so the offset fits.
    if (!upper.startsWith(prefix))
        return std::nullopt;
    return command.mid(prefix.size());
}

QByteArray unquoted(QByteArray value)
{
    // Only blanks outside the quotes go. The size check keeps a lone quote character from counting
    // as both the opening and the closing one.
    value = value.trimmed();
    if (value.size() >= 2 && value.startsWith('"') && value.endsWith('"'))
        return value.mid(1, value.size() - 2);
    return value;
}

// A number as 3GPP TS 23.040 9.1.2.5 lays it out: digits two to an octet, low
// nibble first, "F" filling the last one; "*" and "#" as A and B.
QByteArray semiOctets(const QByteArray& digits)
{
    // The caller must have removed a leading "+", which would otherwise be encoded as if it were a
    // digit.
    auto nibble = [](char c) { return c == '*' ? 0xA : c == '#' ? 0xB : (c - '0') & 0x0F; };
    QByteArray octets;
    for (qsizetype i = 0; i < digits.size(); i += 2) {
        const int low = nibble(digits[i]);
        const int high = i + 1 < digits.size() ? nibble(digits[i + 1]) : 0xF;
        // "123" becomes 0x21 0xF3: each pair is swapped and the missing fourth digit is filled
        // with F.
        octets.append(char(high << 4 | low));
    }
    return octets;
}

// TP-SCTS / TP-DT (9.2.3.11): year to second, then the zone, each two digits
// with the nibbles swapped.
QByteArray timestampOctets(const QDateTime& utc)
{
    const QDate date = utc.date();
    const QTime time = utc.time();
    QByteArray octets;
    // The trailing zero is the zone, which is why the caller has to pass UTC. A value of 24
    // becomes 4 << 4 | 2 = 0x42.
    for (const int value : {date.year() % 100, date.month(), date.day(), time.hour(), time.minute(), time.second(), 0})
        octets.append(char((value % 10) << 4 | value / 10));
    return octets;
}

// The fields of a status report as text mode shows them (TS 27.005 3.4.1 +CDS).
struct ReportFields {
    int firstOctet = 0;
    int reference = 0;
    QByteArray recipient;
    int recipientType = 0;
    QByteArray submitted;   // "yy/MM/dd,hh:mm:ss+zz"
    QByteArray discharged;
    int status = 0;
    int tpduLength = 0;

    // <fo>,<mr>,"<ra>",<tora>,"<scts>","<dt>",<st>
    QByteArray text() const
    {
        // The part shared by +CDS, +CMGR and +CMGL in text mode; the caller puts its own prefix
        // before it.
        return QByteArray::number(firstOctet) + ',' + QByteArray::number(reference) + ",\"" + recipient + "\"," +
               QByteArray::number(recipientType) + ",\"" + submitted + "\",\"" + discharged + "\"," +
               QByteArray::number(status);
    }
};

// nullopt when the hex is no whole status report; the modem then has nothing to
// show of it in text mode.
std::optional<ReportFields> decodeReport(const QByteArray& hex)
{
    const QByteArray pdu = QByteArray::fromHex(hex);
    qsizetype at = 0;
    // Gives -1 once the data is used up, which the checks below rely on.
    auto octet = [&]() -> int { return at < pdu.size() ? static_cast<unsigned char>(pdu[at++]) : -1; };
    const int scaLength = octet();
    if (scaLength < 0)
        return std::nullopt;
    at += scaLength;
    ReportFields fields;
    fields.tpduLength = int(pdu.size() - 1 - scaLength);
    fields.firstOctet = octet();
    fields.reference = octet();
    const int digits = octet();
    fields.recipientType = octet();
    // 10 in the low bits marks a status report. A missing first octet is caught here too, because
    // -1 & 0x03 is 3.
    if ((fields.firstOctet & 0x03) != 0x02 || fields.reference < 0 || digits < 0 || fields.recipientType < 0)
        return std::nullopt;
    if (fields.recipientType == 0x91)
        fields.recipient = "+";
    for (int i = 0; i < digits; ++i) {
        // An even position fetches a new octet, an odd one returns to the octet just read for its
        // high nibble. After an odd number of digits the filler nibble has therefore already been
        // passed.
        const int pair = i % 2 == 0 ? octet() : static_cast<unsigned char>(pdu[at - 1]);
        if (pair < 0)
            return std::nullopt;
        const int digit = i % 2 == 0 ? pair & 0x0F : pair >> 4;
        fields.recipient.append(digit == 0xA ? '*' : digit == 0xB ? '#' : char('0' + digit));
    }
    // Each call consumes seven octets, so the calls below must stay in the order of the PDU:
    // submission, discharge, then the status octet.
    auto timestamp = [&]() -> std::optional<QByteArray> {
        std::array<int, 7> values{};
        for (int& value : values) {
            const int pair = octet();
            if (pair < 0)
                return std::nullopt;
            // Undoes the nibble swap: 0x42 gives 2 * 10 + 4 = 24.
            value = (pair & 0x0F) * 10 + (pair >> 4);
        }
        // The zone's sign is the top bit of its tens digit, in quarters of an hour.
        const int zoneOctet = static_cast<unsigned char>(pdu[at - 1]);
        // Masking with 0x07 removes the sign. An octet of 0x0A has the sign bit set and tens digit
        // 2, so it is shown as -20 quarters, five hours behind UTC.
        const int quarters = (zoneOctet & 0x07) * 10 + (zoneOctet >> 4);
        return QString::asprintf("%02d/%02d/%02d,%02d:%02d:%02d%c%02d", values[0], values[1], values[2], values[3],
                                 values[4], values[5], (zoneOctet & 0x08) ? '-' : '+', quarters)
            .toLatin1();
    };
    const std::optional<QByteArray> submitted = timestamp();
    const std::optional<QByteArray> discharged = timestamp();
    fields.status = octet();
    if (!submitted || !discharged || fields.status < 0)
        return std::nullopt;
    fields.submitted = *submitted;
    fields.discharged = *discharged;
    return fields;
}

// The length a modem prints before a PDU: without the service centre field and its length octet.
// Empty input gives 0.
int tpduLength(const QByteArray& hex)
{
    const QByteArray pdu = QByteArray::fromHex(hex);
    return pdu.isEmpty() ? 0 : int(pdu.size() - 1 - static_cast<unsigned char>(pdu[0]));
}

// Verbose +CME ERROR texts (TS 27.007 9.2.1) of the codes this modem gives.
QByteArray cmeText(int code)
{
    switch (code) {
    case 3: return "operation not allowed";
    case 4: return "operation not supported";
    case 11: return "SIM PIN required";
    case 12: return "SIM PUK required";
    case 16: return "incorrect password";
    default: return "unknown";
    }
}

// Message service errors come as numbers whatever AT+CMEE is set to.
QByteArray cmsError(int code)
{
    return "\r\n+CMS ERROR: " + QByteArray::number(code) + "\r\n";
}

QByteArray information(const QByteArray& line)
{
    return "\r\n" + line + "\r\n" + ok;
}

// Up to `values.size()` comma-separated integers; an empty field keeps its value.
// False when a field is no integer or there are too many.
template <std::size_t N>
bool readIntegers(const QByteArray& parameter, std::array<int, N>& values)
{
    // Fields are stored as they are read, so a failure can leave the array half changed; callers
    // with settings to protect pass a copy. With five values, "2,1" changes the first two and
    // keeps the other three.
    const QList<QByteArray> fields = parameter.split(',');
    if (fields.size() > qsizetype(N))
        return false;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        const QByteArray field = fields[i].trimmed();
        // A command with nothing after "=" splits into one empty field. Callers that need a value
        // start from -1, which then fails their range check.
        if (field.isEmpty())
            continue;
        bool isNumber = false;
        const int value = field.toInt(&isNumber);
        if (!isNumber)
            return false;
        values[std::size_t(i)] = value;
    }
    return true;
}

// Resetting to -1 makes a second call do nothing, so closeLine() and the destructor can both close
// the same descriptor.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

} // namespace

SimulatedModem::SimulatedModem()
{
    // A constructor that throws gets no destructor call, so the descriptors opened so far have to
    // be closed here.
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

    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // program.
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(master_ >= 0, "posix_openpt");
    // The slave cannot be opened until the master has been unlocked.
    check(::grantpt(master_) == 0 && ::unlockpt(master_) == 0, "unlockpt");
    std::array<char, 128> name{};
    check(::ptsname_r(master_, name.data(), name.size()) == 0, "ptsname");
    slavePath_ = QString::fromLocal8Bit(name.data());
    // flush() counts on EAGAIN when the client reads too slowly; a blocking write would hold the
    // worker up even while the modem is being destroyed or unplugged.
    check(::fcntl(master_, F_SETFL, O_NONBLOCK) == 0, "fcntl");

    // Holding a slave descriptor here keeps the master from seeing a hang-up each time the client
    // closes its end.
    slave_ = ::open(name.data(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(slave_ >= 0, "opening the slave");
    // Until the client sets the line up itself, no line discipline may echo,
    // translate or swallow a byte.
    termios tio{};
    check(::tcgetattr(slave_, &tio) == 0, "tcgetattr");
    ::cfmakeraw(&tio);
    check(::tcsetattr(slave_, TCSANOW, &tio) == 0, "tcsetattr");

    std::array<int, 2> wake{};
    // Both ends must be non-blocking: run() empties the pipe until a read fails, and wake() must
    // not stall on a full one.
    check(::pipe2(wake.data(), O_CLOEXEC | O_NONBLOCK) == 0, "pipe2");
    wakeRead_ = wake[0];
    wakeWrite_ = wake[1];

    // Started last, when the descriptors exist and nothing after it can throw; a joinable thread
    // left behind by an exception would end the program.
    thread_ = std::thread(&SimulatedModem::run, this);
}

SimulatedModem::~SimulatedModem()
{
    {
        // Set under the lock so that a thread about to wait on the condition cannot test the flag
        // just before and then miss the notification.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // The worker may be in poll(), which has no timeout and which the condition variable cannot
    // reach.
    wake();
    // The descriptors may be closed only after this, because the worker uses them until it
    // returns.
    thread_.join();
    closeFd(master_);
    closeFd(slave_);
    closeFd(wakeRead_);
    closeFd(wakeWrite_);
}

QString SimulatedModem::slavePath() const
{
    // Needs no lock: the constructor sets it before the thread starts and nothing here changes it
    // afterwards.
    return slavePath_;
}

void SimulatedModem::setEcho(bool on)
{
    std::lock_guard lock(mutex_);
    echo_ = on;
}

// The default wait between a finished text and its answer. A scripted answer with a latency of its
// own overrides it.
void SimulatedModem::setLatency(std::chrono::milliseconds latency)
{
    std::lock_guard lock(mutex_);
    latency_ = latency;
}

// Delays the "> " prompt after AT+CMGS, not the answer to the text.
void SimulatedModem::setPromptDelay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(mutex_);
    promptDelay_ = delay;
}

// Stays in force for each text until it is changed, but a script takes precedence while it has
// answers left.
void SimulatedModem::setFault(Fault fault)
{
    std::lock_guard lock(mutex_);
    fault_ = fault;
}

void SimulatedModem::setCmsErrorCode(int code)
{
    std::lock_guard lock(mutex_);
    // Applies to answers whose own code is 0.
    cmsErrorCode_ = code;
}

void SimulatedModem::scriptReplies(std::deque<Fault> replies)
{
    std::deque<Answer> answers;
    // Only the fault is given; the code and the latency keep the defaults of Answer.
    for (const Fault fault : replies)
        answers.push_back({fault});
    scriptAnswers(std::move(answers));
}

void SimulatedModem::scriptAnswers(std::deque<Answer> answers)
{
    std::lock_guard lock(mutex_);
    // Replaces what was left of an earlier script. One entry is used up by each text that passes
    // the checks in finishMessage(); after the last one the setFault() behaviour returns.
    script_ = std::move(answers);
}

// Incoming bytes are then dropped without echo, and indications stay queued until the silence is
// lifted.
void SimulatedModem::setSilentToAll(bool silent)
{
    std::lock_guard lock(mutex_);
    silentToAll_ = silent;
}

// Counts accepted texts only; zero or less means the line stays up.
void SimulatedModem::unplugAfterMessages(int count)
{
    std::lock_guard lock(mutex_);
    unplugAfter_ = count;
}

void SimulatedModem::holdAnswers(bool hold)
{
    {
        std::lock_guard lock(mutex_);
        holdAnswers_ = hold;
    }
    // Wakes a text waiting in finishMessage() so that it looks at the flag again.
    changed_.notify_all();
}

// True once the worker has reached the answer of a text; false if that does not happen within the
// timeout.
bool SimulatedModem::waitForHeldText(std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return textsWaiting_ > 0; });
}

// The last counted text still gets its answer, and the modem falls silent from the next byte on.
void SimulatedModem::silentAfterMessages(int count)
{
    std::lock_guard lock(mutex_);
    silentAfter_ = count;
}

void SimulatedModem::unplug()
{
    std::unique_lock lock(mutex_);
    unplugRequested_ = true;
    // Released so that the worker can take the lock while it closes the line.
    lock.unlock();
    changed_.notify_all();   // a text held for its answer gives up waiting
    wake();
    lock.lock();
    // Returns only when the worker has closed the line, so it must not be called on the worker
    // thread. The flag stays set, and a second call comes back at once.
    changed_.wait(lock, [this] { return unplugged_ || stopping_; });
}

bool SimulatedModem::isUnplugged() const
{
    std::lock_guard lock(mutex_);
    return unplugged_;
}

// Besides refusing AT+CMGF=0, this makes AT+CMGF=? list text mode alone.
void SimulatedModem::setTextModeOnly(bool only)
{
    std::lock_guard lock(mutex_);
    textModeOnly_ = only;
}

// Unlike setTextModeOnly(), the modem still lists PDU mode under AT+CMGF=? and then answers ERROR
// when it is chosen.
void SimulatedModem::setPduModeRefused(bool refused)
{
    std::lock_guard lock(mutex_);
    pduModeRefused_ = refused;
}

// In text mode this refuses texts over 160 bytes, and bytes above 0x7F reach the handset as "?".
void SimulatedModem::setRealistic(bool on)
{
    std::lock_guard lock(mutex_);
    realistic_ = on;
}

// Puts unrelated lines where a client must cope with them: before a command's answer, before the
// prompt and before the result of a text.
void SimulatedModem::setUnsolicitedLines(bool on)
{
    std::lock_guard lock(mutex_);
    unsolicited_ = on;
}

// The line goes out after the third byte of a text, and only in text mode with echo on. An empty
// line turns this off.
void SimulatedModem::setLineInsideEcho(QByteArray line)
{
    std::lock_guard lock(mutex_);
    lineInsideEcho_ = std::move(line);
}

void SimulatedModem::setIdentity(QByteArray maker, QByteArray model)
{
    std::lock_guard lock(mutex_);
    maker_ = std::move(maker);
    model_ = std::move(model);
}

void SimulatedModem::setSignal(int rssi)
{
    std::lock_guard lock(mutex_);
    rssi_ = rssi;
}

void SimulatedModem::setPin(QByteArray pin)
{
    std::lock_guard lock(mutex_);
    pin_ = std::move(pin);
    // An empty PIN means a SIM that needs none. Setting any PIN also lifts a block caused by wrong
    // attempts.
    pinNeeded_ = !pin_.isEmpty();
    wrongPins_ = 0;
}

std::vector<QByteArray> SimulatedModem::pinAttempts() const
{
    std::lock_guard lock(mutex_);
    return pinAttempts_;
}

// The state is reported until the given number of AT+CREG? queries has been answered, and 1 after
// that. A negative count is never used up, so the state then stays.
void SimulatedModem::setRegistration(int stat, int queriesUntilRegistered)
{
    std::lock_guard lock(mutex_);
    registrationStat_ = stat;
    queriesUntilRegistered_ = queriesUntilRegistered;
}

void SimulatedModem::setCharacterSet(QByteArray set)
{
    std::lock_guard lock(mutex_);
    characterSet_ = std::move(set);
}

void SimulatedModem::setTextModeParameters(int fo, int vp, int pid, int dcs)
{
    std::lock_guard lock(mutex_);
    // The order is that of AT+CSMP. finishMessage() depends on it, reading the first octet at
    // position 0 and the coding at position 3.
    textModeParameters_ = {fo, vp, pid, dcs};
}

// With an empty number, texts are refused with 330 unless their PDU names a centre itself.
void SimulatedModem::setServiceCentre(QByteArray number)
{
    std::lock_guard lock(mutex_);
    serviceCentre_ = std::move(number);
}

void SimulatedModem::setNextReference(int reference)
{
    std::lock_guard lock(mutex_);
    // References are one octet: 256 becomes 0.
    nextReference_ = reference & 0xFF;
}

void SimulatedModem::setStoredReports(bool offered)
{
    std::lock_guard lock(mutex_);
    storedReportsOffered_ = offered;
}

// An invalid time makes each report carry the current time instead.
void SimulatedModem::setReportTime(QDateTime utc)
{
    std::lock_guard lock(mutex_);
    reportTime_ = std::move(utc);
}

// Without a number the report goes to the recipient of the latest accepted message with this
// reference; if there is none, it throws.
void SimulatedModem::reportStatus(int reference, int status, QByteArray number)
{
    {
        std::lock_guard lock(mutex_);
        reference &= 0xFF;
        if (number.isEmpty()) {
            // References wrap, so the latest part to get this one is the one reported on.
            const auto part = std::find_if(messages_.rbegin(), messages_.rend(),
                                           [&](const ReceivedMessage& m) { return m.reference == reference; });
            if (part == messages_.rend())
                throw std::invalid_argument("Simulated modem: no part was given reference " + std::to_string(reference));
            number = part->number;
        }
        fileReport(statusReportPdu(reference, number, status, reportTime_, serviceCentre_), false);
    }
    changed_.notify_all();
    wake();
}

// Takes the hex as it is, so a test can store a report that cannot be decoded. It is kept even
// when AT+CNMI asks for reports to be passed straight on.
void SimulatedModem::storeRawReport(QByteArray hexPdu)
{
    {
        std::lock_guard lock(mutex_);
        fileReport(hexPdu.toUpper(), true);
    }
    changed_.notify_all();
    wake();
}

// With the lock held. What the network hands over goes where AT+CNMI <ds> says.
void SimulatedModem::fileReport(const QByteArray& hexPdu, bool alwaysStore)
{
    // The fourth AT+CNMI value: 0 stores the report quietly, 1 hands it straight to the client, 2
    // stores it and announces its index.
    const int ds = cnmi_[3];
    if (ds == 1 && !alwaysStore) {
        // Index 0 marks a report passed on directly. That is unambiguous because freeIndex()
        // starts at 1.
        indications_.push_back({hexPdu, 0, false, {}});
        return;
    }
    const int index = freeIndex();
    storedReports_[index] = hexPdu;
    if (storages_)
        storageOf_[index] = reportStorage_;
    if (ds == 2)
        indications_.push_back({{}, index, false, storages_ ? reportStorage_ : QByteArray("SR")});
}

// Switches on the handling of AT+CPMS. From then on new entries are filed under one of these
// names, and the client reaches only those in the storage it has selected.
void SimulatedModem::setStorages(QByteArray reports, QByteArray received)
{
    std::lock_guard lock(mutex_);
    storages_ = true;
    reportStorage_ = std::move(reports);
    receivedStorage_ = std::move(received);
}

void SimulatedModem::setReceivedAnnounced(bool on)
{
    std::lock_guard lock(mutex_);
    receivedAnnounced_ = on;
}

bool SimulatedModem::inSelectedStorage(int index) const
{
    // Without setStorages() there is a single store, and the index alone decides. Call with the
    // lock held.
    if (!storages_)
        return true;
    const auto it = storageOf_.find(index);
    return it != storageOf_.end() && it->second == selectedStorage_;
}

// AT+CPMS, with setStorages only; false for any other command.
bool SimulatedModem::handleStorageCommand(const QByteArray& upper)
{
    if (!upper.startsWith("AT+CPMS"))
        return false;
    std::lock_guard lock(mutex_);
    if (!storages_) {
        send(error);
        return true;
    }
    auto used = [this](const QByteArray& storage) {
        int n = 0;
        // storageOf_ can name an index that a bulk delete has already emptied, so an entry counts
        // only if a report or a message is still there.
        for (const auto& [index, where] : storageOf_)
            n += where == storage && (storedReports_.count(index) != 0 || storedReceived_.count(index) != 0) ? 1 : 0;
        return QByteArray::number(n) + ",30";
    };
    if (upper == "AT+CPMS=?") {
        send(information(R"(+CPMS: ("SM","ME","SR"),("SM","ME"),("SM","ME"))"));
    } else if (upper == "AT+CPMS?") {
        send(information("+CPMS: \"" + selectedStorage_ + "\"," + used(selectedStorage_) + ",\"SM\"," + used("SM") +
                         ",\"" + receivedStorage_ + "\"," + used(receivedStorage_)));
    } else if (upper.startsWith("AT+CPMS=\"")) {
        // Only the first storage is taken from the command, starting after the nine characters of
        // AT+CPMS=". In AT+CPMS="SR","SM" that is SR; the second is ignored.
        const QByteArray storage = upper.mid(9, upper.indexOf('"', 9) - 9);
        if (storage != "SM" && storage != "ME" && storage != "SR") {
            send(cmsError(302));
            return true;
        }
        selectedStorage_ = storage;
        // The answer counts for the storage just selected, so the assignment has to come first.
        send(information("+CPMS: " + used(storage) + "," + used("SM") + "," + used(receivedStorage_)));
    } else {
        send(error);
    }
    return true;
}

// Reports and received messages share one numbering, so an index names at most one of them. Gaps
// are filled first: with 1 and 3 taken the result is 2. Call with the lock held.
int SimulatedModem::freeIndex() const
{
    int index = 1;
    while (storedReports_.count(index) != 0 || storedReceived_.count(index) != 0)
        ++index;
    return index;
}

int SimulatedModem::receive(QByteArray deliverHexPdu)
{
    int index = 0;
    {
        std::lock_guard lock(mutex_);
        index = freeIndex();
        // Stored as unread; reading or listing it in PDU mode changes that.
        storedReceived_[index] = {deliverHexPdu.toUpper(), false};
        if (storages_)
            storageOf_[index] = receivedStorage_;
        // Announced only if the client set the second AT+CNMI value to 1. Otherwise the message
        // waits until the client looks for it.
        if (cnmi_[1] == 1 && receivedAnnounced_)
            indications_.push_back({{}, index, true, storages_ ? receivedStorage_ : QByteArray("SM")});
    }
    changed_.notify_all();
    wake();
    return index;
}

int SimulatedModem::storedReceived() const
{
    std::lock_guard lock(mutex_);
    return int(storedReceived_.size());
}

QByteArray SimulatedModem::deliverPdu(const QString& sender, const QString& text, const DeliverOptions& options)
{
    // The size is given because a literal of "\0" alone would be taken as an empty string.
    QByteArray pdu("\0", 1);   // the modem's own service centre
    QByteArray header;
    if (options.part) {
        const auto [reference, total, sequence] = *options.part;
        // The fixed octets are the element's id and data length: 08 with four octets for a 16-bit
        // reference, 00 with three for an 8-bit one.
        header = options.sixteenBitReference
                     ? QByteArray::fromHex("0804") + char(reference >> 8) + char(reference & 0xFF)
                     : QByteArray::fromHex("0003") + char(reference & 0xFF);
        header += char(total);
        header += char(sequence);
        // The size is taken before the length octet goes in, so it does not count itself: the
        // 8-bit form has five octets and becomes six.
        header.prepend(char(header.size()));
    }
    // 0x04 is an SMS-DELIVER with no more messages waiting; 0x40 adds the flag for a user data
    // header.
    pdu.append(char(header.isEmpty() ? 0x04 : 0x44));
    const bool numeric = !sender.isEmpty() && std::all_of(sender.begin(), sender.end(), [](QChar c) {
        return c.isDigit() || c == u'+';
    });
    if (numeric) {
        const bool international = sender.startsWith(u'+');
        const QByteArray digits = (international ? sender.mid(1) : sender).toLatin1();
        pdu.append(char(digits.size())).append(char(international ? 0x91 : 0x81)).append(semiOctets(digits));
    } else {
        const QByteArray septets = halvex::sms::toGsmSeptets(sender).value_or(QByteArray());
        const QByteArray packed = halvex::sms::packSeptets(septets);
        // An alphanumeric sender's length counts half octets in use: five letters are 35 bits, and
        // (35 + 3) / 4 gives 9. Type 0xD0 marks such a sender.
        pdu.append(char((septets.size() * 7 + 3) / 4)).append(char(0xD0)).append(packed);
    }
    const std::optional<QByteArray> septets = halvex::sms::toGsmSeptets(text);
    // A negative option lets the text decide: the default alphabet if every character fits in it,
    // otherwise UCS-2.
    const int dcs = options.dcs >= 0 ? options.dcs : (septets ? 0x00 : 0x08);
    pdu.append('\0').append(char(dcs));
    pdu.append(timestampOctets((options.at.isValid() ? options.at : QDateTime::currentDateTimeUtc()).toUTC()));
    // Coding groups 0 to 7 keep the alphabet in bits 2 and 3, so 0x08 gives 2, UCS-2. Group 0xF
    // has one bit for it. The groups between give -1 and are written as 8-bit data.
    const int alphabet = (dcs >> 4) <= 7 ? (dcs >> 2) & 3 : (dcs >> 4) == 0xF ? ((dcs & 4) ? 1 : 0) : -1;
    if (alphabet == 0) {
        const QByteArray gsm = septets.value_or(QByteArray());
        // A six-octet header is 48 bits and 48 % 7 is 6, so one fill bit is needed; header and
        // fill then count as 49 / 7 = 7 septets in the length.
        const int fill = (7 - (header.size() * 8) % 7) % 7;
        const int headerSeptets = (int(header.size()) * 8 + fill) / 7;
        pdu.append(char(headerSeptets + gsm.size())).append(header);
        // Packed from the septet after the header: fill bits align it.
        pdu.append(halvex::sms::packSeptets(gsm, fill));
    } else if (alphabet == 2) {
        QByteArray units;
        for (const QChar c : text)
            units.append(char(c.unicode() >> 8)).append(char(c.unicode() & 0xFF));
        // Here and in the 8-bit case the length counts octets, unlike the septets above.
        pdu.append(char(header.size() + units.size())).append(header).append(units);
    } else {
        const QByteArray bytes = text.toLatin1();
        pdu.append(char(header.size() + bytes.size())).append(header).append(bytes);
    }
    return pdu.toHex().toUpper();
}

int SimulatedModem::storedReports() const
{
    std::lock_guard lock(mutex_);
    return int(storedReports_.size());
}

int SimulatedModem::acknowledgements() const
{
    std::lock_guard lock(mutex_);
    return acknowledgements_;
}

QByteArray SimulatedModem::statusReportPdu(int reference, const QByteArray& number, int status, const QDateTime& at,
                                           const QByteArray& serviceCentre)
{
    auto address = [](const QByteArray& n) {
        const bool international = n.startsWith('+');
        // Returns the digits without "+", and the type octet that records whether there was one.
        return std::pair{QByteArray(international ? n.mid(1) : n), char(international ? 0x91 : 0x81)};
    };
    QByteArray pdu;
    if (serviceCentre.isEmpty()) {
        pdu.append('\0');
    } else {
        // The centre's length counts octets (its type included), the recipient's digits.
        const auto [digits, type] = address(serviceCentre);
        const QByteArray octets = semiOctets(digits);
        // Twelve digits pack into six octets, so with the type octet the length is 7.
        pdu.append(char(octets.size() + 1)).append(type).append(octets);
    }
    const auto [digits, type] = address(number);
    // 0x06 is the status report type (10 in the low bits) with the bit for no more messages
    // waiting.
    pdu.append(char(0x06)).append(char(reference & 0xFF));
    pdu.append(char(digits.size())).append(type).append(semiOctets(digits));
    const QByteArray time = timestampOctets((at.isValid() ? at : QDateTime::currentDateTimeUtc()).toUTC());
    // Submission and discharge get the same time.
    pdu.append(time).append(time);
    pdu.append(char(status & 0xFF));
    return pdu.toHex().toUpper();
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

// Counts texts as the handset shows them, so a long text counts once, after its last missing part
// has arrived.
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

// Holds texts refused by the modem's own checks as well as those hit by a fault. A PDU that could
// not be decoded is kept as its raw hex.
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

// Counts accepted messages, so each part of a long text counts by itself.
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
                // closeLine() takes the lock itself, so it must be free by then.
                lock.unlock();
                closeLine();
                continue;
            }
        }
        // poll() skips negative descriptors. After the line is closed the worker therefore sleeps
        // on the pipe alone until the modem is destroyed.
        std::array<pollfd, 2> fds{{{wakeRead_, POLLIN, 0}, {master_, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0)
            continue;
        if (fds[0].revents != 0) {
            // Empties the pipe, however many wake-ups have piled up; a byte left in it would make
            // the next poll() return at once.
            while (::read(wakeRead_, chunk.data(), chunk.size()) > 0) {
            }
        }
        // Before the input: a report the test made before writing a command comes
        // ahead of that command's answer.
        pushIndications();
        if (fds[1].revents == 0)
            continue;
        const ssize_t n = ::read(master_, chunk.data(), chunk.size());
        if (n > 0) {
            // A text finished in the middle of the chunk can unplug the modem, and the bytes after
            // it are then dropped.
            for (ssize_t i = 0; i < n && master_ >= 0; ++i)
                handleByte(chunk[static_cast<std::size_t>(i)]);
            flush();
            // Sends what had to wait while the chunk was being handled or a text was being typed.
            pushIndications();
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            // The slave kept open should prevent this; don't spin on a dead master.
            closeLine();
        }
    }
}

// Between answers only, and never while a message text is being taken: an
// indication amid those would be a different fault from the one a test asks for.
void SimulatedModem::pushIndications()
{
    // The queue is left as it is, and a later round of run() sends it.
    if (mode_ != Mode::Command || master_ < 0)
        return;
    std::deque<Indication> due;
    {
        std::lock_guard lock(mutex_);
        if (silentToAll_)
            return;
        // Taking the whole queue lets the lines be built without the lock, which flush() needs for
        // itself.
        due.swap(indications_);
    }
    // Includes reports that text mode cannot show, so waitForPushed() also counts one for which no
    // line was sent.
    const std::size_t count = due.size();
    for (const Indication& indication : due) {
        if (indication.received) {
            send("\r\n+CMTI: \"" + indication.storage + "\"," + QByteArray::number(indication.index) + "\r\n");
        } else if (indication.index != 0) {
            send("\r\n+CDSI: \"" + indication.storage + "\"," + QByteArray::number(indication.index) + "\r\n");
        } else if (pduMode_) {
            send("\r\n+CDS: " + QByteArray::number(tpduLength(indication.pdu)) + "\r\n" + indication.pdu + "\r\n");
        } else if (const std::optional<ReportFields> fields = decodeReport(indication.pdu)) {
            send("\r\n+CDS: " + fields->text() + "\r\n");
        }
    }
    // Written out before the count goes up, so that a test woken by waitForPushed() does not run
    // ahead of the bytes.
    flush();
    if (count == 0)
        return;
    {
        std::lock_guard lock(mutex_);
        pushed_ += count;
    }
    changed_.notify_all();
}

bool SimulatedModem::waitForPushed(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return pushed_ >= count; });
}

void SimulatedModem::setMessageService(int service)
{
    std::lock_guard lock(mutex_);
    messageService_ = service;
}

void SimulatedModem::handleByte(char byte)
{
    bool echo;
    QByteArray lineInsideEcho;
    {
        std::lock_guard lock(mutex_);
        if (silentToAll_)
            return;
        echo = echo_;
        // The echo enters the buffer before the byte is acted on, so it stands ahead of the answer
        // that byte may cause.
        if (echo_)
            pending_.append(byte);
        // Copied under the lock because a test may replace the line while the byte is being
        // handled.
        lineInsideEcho = lineInsideEcho_;
    }
    if (mode_ == Mode::Text) {
        if (byte == ctrlZ) {
            finishMessage();
        } else if (byte == escape) {
            // The text is gone, but the cancellation is a success for the client: it gets OK, and
            // cancelled() goes up by one.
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
            // Text mode lets the user edit the text line by line: each CR is
            // prompted for again, and other lines may come amid the echo.
            if (!pduMode_ && echo) {
                if (byte == '\r')
                    send("\r\n> ");
                // The size is tested just after an append, so it equals 3 once for each text.
                if (text_.size() == 3 && !lineInsideEcho.isEmpty())
                    send("\r\n" + lineInsideEcho + "\r\n");
            }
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
    // Without any "AT" this is -1 and the line stays whole; it then matches no command and is
    // answered with ERROR.
    const qsizetype prefix = command.toUpper().indexOf("AT");
    if (prefix > 0)
        command = command.mid(prefix);
    // A bare CR gets no answer and is not recorded.
    if (command.isEmpty())
        return;
    {
        std::lock_guard lock(mutex_);
        // Recorded before it is handled, in the client's own upper and lower case, so refused and
        // unknown commands appear too.
        commands_.push_back(command);
    }
    const QByteArray upper = command.toUpper();
    bool textOnly;
    bool pduRefused;
    {
        std::lock_guard lock(mutex_);
        textOnly = textModeOnly_;
        pduRefused = pduModeRefused_;
    }
    unsolicited("+CDSI: \"SR\",2");
    if (upper == "AT") {
        send(ok);
    } else if (upper == "AT+CMGF=1") {
        // The mode needs no lock because only the worker thread reads and changes it here.
        pduMode_ = false;
        send(ok);
    } else if (upper == "AT+CMGF=0") {
        if (textOnly || pduRefused) {
            send(error);
        } else {
            pduMode_ = true;
            send(ok);
        }
    } else if (upper == "AT+CMGF=?") {
        send(textOnly ? "\r\n+CMGF: (1)\r\n" + ok : "\r\n+CMGF: (0,1)\r\n" + ok);
    } else if (upper == "AT+CMGF?") {
        send(pduMode_ ? "\r\n+CMGF: 0\r\n" + ok : "\r\n+CMGF: 1\r\n" + ok);
    } else if (upper == "ATZ" || upper == "AT&F") {
        // Back to the stored profile: echo on, text mode; everything else here
        // (PIN state, stored messages) outlives a reset as on a real modem.
        {
            std::lock_guard lock(mutex_);
            echo_ = true;
        }
        pduMode_ = false;
        send(ok);
    } else if (upper == "ATE0" || upper == "ATE1") {
        {
            std::lock_guard lock(mutex_);
            echo_ = upper.endsWith('1');
        }
        send(ok);
    } else if (const std::optional<QByteArray> number = sendCommandNumber(command)) {
        std::chrono::milliseconds delay;
        std::optional<int> refusal;
        {
            std::lock_guard lock(mutex_);
            delay = promptDelay_;
            // Three wrong PINs block the SIM, and the code then asks for the PUK instead.
            if (simLocked())
                refusal = wrongPins_ >= 3 ? 316 : 311;   // SIM PUK / SIM PIN required
        }
        if (refusal) {
            send(cmsError(*refusal));
            return;
        }
        if (pduMode_) {
            bool isLength = false;
            // In PDU mode the captured value is the TPDU length. It is kept until finishMessage()
            // compares it with the PDU that arrives.
            pduLength_ = number->toInt(&isLength);
            if (!isLength || pduLength_ <= 0) {
                send(error);
                return;
            }
        }
        // pause() flushes first, so the client sees the echo of its command before the delay
        // begins.
        pause(delay);
        unsolicited("RING");
        send("\r\n> ");
        // From here on bytes are message text until Ctrl-Z or ESC; the number is kept until then.
        mode_ = Mode::Text;
        number_ = *number;
        text_.clear();
    } else if (!handleSetUpCommand(command, upper) && !handleStoredReportCommand(upper) &&
               !handleStorageCommand(upper)) {
        send(error);
    }
}

// With the lock held.
bool SimulatedModem::simLocked() const
{
    return pinNeeded_;
}

// With the lock held. A locked SIM cannot register at all.
bool SimulatedModem::registered() const
{
    if (simLocked())
        return false;
    // Accepts 1 (home network) and 5 (roaming). It looks at the countdown without lowering it:
    // only AT+CREG? does that.
    const int stat = queriesUntilRegistered_ == 0 ? 1 : registrationStat_;
    return stat == 1 || stat == 5;
}

QByteArray SimulatedModem::cmeError(int code) const
{
    // Takes the lock itself, so a caller holding it must let go first.
    std::lock_guard lock(mutex_);
    if (cmee_ == 0)
        return error;
    return "\r\n+CME ERROR: " + (cmee_ == 1 ? QByteArray::number(code) : cmeText(code)) + "\r\n";
}

// The commands a driver sets the modem up with; false for any other.
bool SimulatedModem::handleSetUpCommand(const QByteArray& command, const QByteArray& upper)
{
    // A unique_lock, because two branches release it early to call cmeError(). send() only fills a
    // buffer and may be called with it held.
    std::unique_lock lock(mutex_);
    if (upper == "AT+CGMI") {
        send(information(maker_));
    } else if (upper == "AT+CGMM") {
        send(information(model_));
    } else if (upper == "ATI") {
        send(information(maker_ + ' ' + model_));
    } else if (upper == "AT+CSQ") {
        send(information("+CSQ: " + QByteArray::number(rssi_) + ",99"));
    } else if (const std::optional<QByteArray> parameter = parameterOf(command, upper, "AT+CMEE=")) {
        std::array<int, 1> value{-1};
        if (readIntegers(*parameter, value) && value[0] >= 0 && value[0] <= 2) {
            cmee_ = value[0];
            send(ok);
        } else {
            send(error);
        }
    } else if (upper == "AT+CMEE?") {
        send(information("+CMEE: " + QByteArray::number(cmee_)));
    } else if (upper == "AT+CPIN?") {
        send(information(!pinNeeded_ ? "+CPIN: READY" : wrongPins_ >= 3 ? "+CPIN: SIM PUK" : "+CPIN: SIM PIN"));
    } else if (const std::optional<QByteArray> parameter = parameterOf(command, upper, "AT+CPIN=")) {
        // A second field, the new PIN of the unblocking form, is ignored.
        const QByteArray pin = unquoted(parameter->split(',').front());
        // Kept even when no PIN is needed, so a test can tell that the client sent one.
        pinAttempts_.push_back(pin);
        int refusal = 0;
        if (!pinNeeded_) {
            refusal = 3;    // nothing to unlock
        } else if (wrongPins_ >= 3) {
            refusal = 12;   // blocked: only the PUK would do, and this modem takes none
        } else if (pin != pin_) {
            // The third wrong PIN is still answered with 16; the attempts after it get 12, even
            // with the right PIN.
            ++wrongPins_;
            refusal = 16;
        } else {
            pinNeeded_ = false;
            wrongPins_ = 0;
        }
        lock.unlock();
        send(refusal == 0 ? ok : cmeError(refusal));
    } else if (const std::optional<QByteArray> parameter = parameterOf(command, upper, "AT+CREG=")) {
        std::array<int, 1> value{-1};
        if (readIntegers(*parameter, value) && value[0] >= 0 && value[0] <= 2) {
            // Only reported back by AT+CREG?: no registration change is announced to the client.
            cregMode_ = value[0];
            send(ok);
        } else {
            send(error);
        }
    } else if (upper == "AT+CREG?") {
        int stat = 0;   // a locked SIM is not even searching
        if (!simLocked()) {
            // With state 2 and a count of 2, the first two queries answer 2 and the third answers
            // 1.
            stat = queriesUntilRegistered_ == 0 ? 1 : registrationStat_;
            if (queriesUntilRegistered_ > 0)
                --queriesUntilRegistered_;
        }
        send(information("+CREG: " + QByteArray::number(cregMode_) + "," + QByteArray::number(stat)));
    } else if (const std::optional<QByteArray> parameter = parameterOf(command, upper, "AT+CSCS=")) {
        const QByteArray set = unquoted(*parameter).toUpper();
        static const QList<QByteArray> known{"GSM", "IRA", "UCS2", "HEX", "PCCP437", "8859-1"};
        if (known.contains(set)) {
            characterSet_ = set;
            send(ok);
        } else {
            lock.unlock();
            send(cmeError(4));
        }
    } else if (upper == "AT+CSCS?") {
        send(information("+CSCS: \"" + characterSet_ + "\""));
    } else if (upper == "AT+CSCS=?") {
        send(information(R"(+CSCS: ("GSM","IRA","UCS2","HEX","PCCP437","8859-1"))"));
    } else if (const std::optional<QByteArray> parameter = parameterOf(command, upper, "AT+CSMP=")) {
        // A copy, so that empty fields keep their present values and a refused command changes
        // nothing.
        std::array<int, 4> values = textModeParameters_;
        const bool valid = readIntegers(*parameter, values) &&
                           std::all_of(values.begin(), values.end(), [](int v) { return v >= 0 && v <= 255; });
        if (valid)
            textModeParameters_ = values;
        send(valid ? ok : error);
    } else if (upper == "AT+CSMP?") {
        const auto& [fo, vp, pid, dcs] = textModeParameters_;
        send(information("+CSMP: " + QByteArray::number(fo) + "," + QByteArray::number(vp) + "," +
                         QByteArray::number(pid) + "," + QByteArray::number(dcs)));
    } else if (upper == "AT+CSCA?") {
        // 145 is 0x91, an international number, and 129 is 0x81, one of unknown type.
        const QByteArray type = serviceCentre_.startsWith('+') ? "145" : "129";
        send(information("+CSCA: \"" + serviceCentre_ + "\"," + type));
    } else if (const std::optional<QByteArray> parameter = parameterOf(command, upper, "AT+CSCA=")) {
        const QList<QByteArray> fields = parameter->split(',');
        bool typeValid = true;
        // The type must be an integer if it is given, but it is not kept: AT+CSCA? derives it from
        // the "+" again.
        if (fields.size() > 1)
            fields[1].trimmed().toInt(&typeValid);
        if (fields.size() > 2 || !typeValid) {
            send(error);
        } else {
            // AT+CSCA="" clears the centre, after which texts that do not name one are refused.
            serviceCentre_ = unquoted(fields[0]);
            send(ok);
        }
    } else if (upper == "AT+CNMI=?") {
        // The fourth list must agree with the range that AT+CNMI= accepts below: 2 is offered only
        // with stored reports enabled.
        send(information(storedReportsOffered_ ? "+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)"
                                               : "+CNMI: (0-2),(0-3),(0,2),(0,1),(0,1)"));
    } else if (upper == "AT+CNMI?") {
        QByteArray line = "+CNMI: ";
        for (std::size_t i = 0; i < cnmi_.size(); ++i)
            line += (i == 0 ? "" : ",") + QByteArray::number(cnmi_[i]);
        send(information(line));
    } else if (const std::optional<QByteArray> parameter = parameterOf(command, upper, "AT+CNMI=")) {
        std::array<int, 5> values = cnmi_;
        // These names refer to elements of the copy, so they show the new values once
        // readIntegers() has run. That call must therefore stay first in the condition.
        const auto& [mode, mt, bm, ds, bfr] = values;
        const bool valid = readIntegers(*parameter, values) && mode >= 0 && mode <= 2 && mt >= 0 && mt <= 3 &&
                           (bm == 0 || bm == 2) && ds >= 0 && ds <= (storedReportsOffered_ ? 2 : 1) &&
                           (bfr == 0 || bfr == 1);
        if (valid)
            cnmi_ = values;
        send(valid ? ok : error);
    } else if (upper == "AT+CNMA" || upper == "AT+CNMA=0") {
        // Counted whether or not a report is waiting to be acknowledged.
        ++acknowledgements_;
        send(ok);
    } else if (upper == "AT+CSMS=?") {
        send(information("+CSMS: (0,1)"));
    } else if (upper == "AT+CSMS?") {
        send("\r\n+CSMS: " + QByteArray::number(messageService_) + ",1,1,1\r\n" + ok);
    } else if (upper == "AT+CSMS=0" || upper == "AT+CSMS=1") {
        messageService_ = upper.back() - '0';
        send("\r\n+CSMS: 1,1,1\r\n" + ok);
    } else {
        return false;
    }
    return true;
}

// Listing, reading and deleting the status reports the modem has stored; false
// for any other command.
bool SimulatedModem::handleStoredReportCommand(const QByteArray& upper)
{
    std::lock_guard lock(mutex_);
    if (upper.startsWith("AT+CMGL")) {
        // Stored reports are "REC READ"; this modem keeps no other messages.
        QByteArray stat = upper.mid(7);
        // A longer command name that merely begins like this one is left to the other handlers.
        if (!stat.isEmpty() && !stat.startsWith('='))
            return false;
        stat = stat.mid(1);
        int wanted = 4;   // 0 unread, 1 read, 4 all, in PDU mode's numbers
        if (pduMode_) {
            // Without a value the list covers unread messages, number 0, so it leaves out the
            // stored reports, which count as read.
            bool isNumber = stat.isEmpty();
            const int value = stat.isEmpty() ? 0 : stat.toInt(&isNumber);
            if (!isNumber || value < 0 || value > 4) {
                send(cmsError(304));
                return true;
            }
            wanted = value;
        } else {
            static const QList<QByteArray> known{"\"REC UNREAD\"", "\"REC READ\"", "\"STO UNSENT\"", "\"STO SENT\"",
                                                 "\"ALL\""};
            // The names stand in the order of the PDU mode numbers, so the position found is the
            // number wanted.
            const qsizetype at = stat.isEmpty() ? 0 : known.indexOf(stat);
            if (at < 0) {
                send(cmsError(302));
                return true;
            }
            wanted = int(at);
        }
        auto listed = [wanted](int stat) { return wanted == 4 || wanted == stat; };
        QByteArray listing;
        // Brings reports and received messages together and, being a map, lists them by index.
        std::map<int, std::pair<int, QByteArray>> entries;   // index: stat, PDU
        for (const auto& [index, pdu] : storedReports_) {
            if (inSelectedStorage(index))
                entries[index] = {1, pdu};
        }
        for (auto& [index, message] : storedReceived_) {
            // Received messages are listed in PDU mode only. The state is tested here, before the
            // listing marks the message as read, so those left out stay unread.
            if (!pduMode_ || !listed(message.read ? 1 : 0) || !inSelectedStorage(index))
                continue;
            // The state is copied before it changes, so the first listing still shows the message
            // as unread.
            entries[index] = {message.read ? 1 : 0, message.pdu};
            message.read = true;   // listing reads it, as modems do
        }
        for (const auto& [index, entry] : entries) {
            const auto& [entryStat, pdu] = entry;
            if (!listed(entryStat))
                continue;
            if (pduMode_) {
                listing += "\r\n+CMGL: " + QByteArray::number(index) + "," + QByteArray::number(entryStat) + ",," +
                           QByteArray::number(tpduLength(pdu)) + "\r\n" + pdu;
            } else if (const std::optional<ReportFields> fields = decodeReport(pdu)) {
                // A report that cannot be decoded is left out of a text mode list.
                listing += "\r\n+CMGL: " + QByteArray::number(index) + ",\"REC READ\"," + fields->text();
            }
        }
        // Each entry begins with a line break but does not end with one, so the last entry is
        // closed here.
        send(listing.isEmpty() ? ok : listing + "\r\n" + ok);
        return true;
    }
    for (const QByteArray& prefix : {QByteArray("AT+CMGR="), QByteArray("AT+CMGD=")}) {
        if (!upper.startsWith(prefix))
            continue;
        // An index of -1 matches nothing, so a command without one ends in "invalid memory index".
        std::array<int, 2> values{-1, 0};   // index, delete flag
        if (!readIntegers(upper.mid(prefix.size()), values)) {
            send(error);
            return true;
        }
        const auto [index, flag] = values;
        const bool reachable = inSelectedStorage(index);
        // An entry in a storage that is not selected is treated as if it did not exist.
        const auto stored = reachable ? storedReports_.find(index) : storedReports_.end();
        const auto received = reachable ? storedReceived_.find(index) : storedReceived_.end();
        // With these flags the index is ignored. Only 4 also removes received messages that are
        // still unread.
        if (prefix == "AT+CMGD=" && flag >= 1 && flag <= 4) {
            // Every flag deletes the reports: all are read ones.
            std::erase_if(storedReports_, [this](const auto& r) { return inSelectedStorage(r.first); });
            std::erase_if(storedReceived_,
                          [&](const auto& m) { return (m.second.read || flag == 4) && inSelectedStorage(m.first); });
            send(ok);
        } else if (received != storedReceived_.end()) {
            if (prefix == "AT+CMGD=") {
                storageOf_.erase(received->first);
                storedReceived_.erase(received);
                send(ok);
            } else if (pduMode_) {
                // The state is sent before it is changed: the first reading shows 0 and later ones
                // 1.
                send("\r\n+CMGR: " + QByteArray(received->second.read ? "1" : "0") + ",," +
                     QByteArray::number(tpduLength(received->second.pdu)) + "\r\n" + received->second.pdu + "\r\n" + ok);
                received->second.read = true;
            } else {
                // This modem shows received messages in PDU mode only.
                send(cmsError(321));
            }
        } else if (stored == storedReports_.end()) {
            send(cmsError(321));   // invalid memory index
        } else if (prefix == "AT+CMGD=") {
            storageOf_.erase(stored->first);
            storedReports_.erase(stored);
            send(ok);
        } else if (pduMode_) {
            send("\r\n+CMGR: 1,," + QByteArray::number(tpduLength(stored->second)) + "\r\n" + stored->second + "\r\n" +
                 ok);
        } else if (const std::optional<ReportFields> fields = decodeReport(stored->second)) {
            send(information("+CMGR: \"REC READ\"," + fields->text()));
        } else {
            send(cmsError(321));
        }
        return true;
    }
    return false;
}

void SimulatedModem::finishMessage()
{
    // Done first, so that each of the returns below leaves the modem ready for commands.
    mode_ = Mode::Command;
    // In PDU mode these still hold the announced length and the raw hex; the decoded values
    // replace them below.
    ReceivedMessage message{std::exchange(number_, {}), std::exchange(text_, {})};
    bool realistic;
    bool garbled;
    bool serviceCentreKnown;
    bool canReachNetwork;
    {
        std::lock_guard lock(mutex_);
        realistic = realistic_;
        // Text mode converts the text by the character set and sends it with the
        // <dcs> of AT+CSMP: in anything but IRA/GSM and the default alphabet the
        // handset gets other characters than were meant.
        garbled = characterSet_ == "UCS2" || textModeParameters_[3] != 0;
        // Bit 0x20 of the first octet asks for a status report. Text mode takes it from AT+CSMP, a
        // PDU brings its own.
        message.reportRequested = (textModeParameters_[0] & 0x20) != 0;
        serviceCentreKnown = !serviceCentre_.isEmpty();
        canReachNetwork = registered();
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
            message.reportRequested = (decoded->firstOctet & 0x20) != 0;
            reference = decoded->reference;
            serviceCentreKnown = serviceCentreKnown || decoded->ownServiceCentre;
            // A PDU states its own coding, so the character set and the AT+CSMP values do not
            // affect it.
            garbled = false;
        }
    } else if (realistic && message.text.size() > 160) {
        refusal = 305;   // invalid text mode parameter
    }
    // The first reason found is the one reported: a malformed text gives 304 or 305 even if the
    // centre is unknown too.
    if (!refusal && !serviceCentreKnown)
        refusal = 330;   // SMSC address unknown
    if (!refusal && !canReachNetwork)
        refusal = 331;   // no network service
    // A text refused here uses up no scripted answer and no reference, and does not count towards
    // unplugging or silence.
    if (refusal) {
        {
            std::lock_guard lock(mutex_);
            rejected_.push_back(message);
        }
        send(cmsError(*refusal));
        return;
    }
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        if (script_.empty()) {
            answer.fault = fault_;
        } else {
            answer = script_.front();
            script_.pop_front();
        }
        if (answer.cmsCode == 0)
            answer.cmsCode = cmsErrorCode_;
        // A negative latency means that the answer names none; zero is a real value and answers at
        // once.
        if (answer.latency.count() < 0)
            answer.latency = latency_;
    }
    {
        // A test that must act while a text waits for its answer holds the answers.
        std::unique_lock lock(mutex_);
        ++textsWaiting_;
        changed_.notify_all();
        // The worker itself waits here, so it reads no further input while answers are held.
        // Destroying or unplugging the modem ends the wait.
        changed_.wait(lock, [this] { return !holdAnswers_ || stopping_ || unplugRequested_; });
        --textsWaiting_;
        // Unplugged while the text waited: the answer never comes.
        if (unplugRequested_ && !unplugged_) {
            lock.unlock();
            closeLine();
            return;
        }
    }
    // Sends the echo of the text first. Only destroying the modem cuts this short; an unplug
    // request waits until it is over.
    pause(answer.latency);
    unsolicited("+CMTI: \"SM\",3");

    // ReferenceOnly counts as accepted. Faults other than Error and CmsError get no answer at all,
    // so the client runs into its timeout.
    if (answer.fault != Fault::None && answer.fault != Fault::ReferenceOnly) {
        {
            std::lock_guard lock(mutex_);
            rejected_.push_back(message);
        }
        if (answer.fault == Fault::Error)
            send(error);
        else if (answer.fault == Fault::CmsError)
            send(cmsError(answer.cmsCode));
        return;
    }

    bool unplugNow;
    {
        std::lock_guard lock(mutex_);
        message.reference = nextReference_;
        // Wraps from 255 to 0.
        nextReference_ = (nextReference_ + 1) & 0xFF;
        messages_.push_back(message);
        // True for one text only: at 0 the counter is switched off.
        unplugNow = unplugAfter_ > 0 && --unplugAfter_ == 0;
        // Whatever comes after this answer goes unanswered.
        if (silentAfter_ > 0 && --silentAfter_ == 0)
            silentToAll_ = true;
        // Done under the same lock as the recording, so a woken test sees the accepted message and
        // what became of it together.
        deliver(message, reference, garbled);
    }
    // Waiting tests are woken before the answer is written, so messages() may show a text whose
    // result the client has not yet read.
    changed_.notify_all();
    send("\r\n+CMGS: " + QByteArray::number(message.reference) + "\r\n" +
         (answer.fault == Fault::ReferenceOnly ? QByteArray() : ok));
    if (unplugNow) {
        // The order matters: the answer must be on the line and read by the client before the
        // hang-up can discard it.
        flush();
        waitUntilClientHasRead();
        closeLine();
    }
}

// Called with the lock held. A part waits for the others of its text; a text in
// text mode shows what the modem could make of its bytes.
void SimulatedModem::deliver(const ReceivedMessage& message, int reference, bool garbled)
{
    // Each byte becomes one character. When garbled, the whole text turns into "?", keeping its
    // length.
    if (!message.pdu) {
        QString text;
        for (const char byte : message.text) {
            const bool unknown = garbled || (static_cast<unsigned char>(byte) > 0x7F && realistic_);
            text.append(unknown ? QChar(u'?') : QChar::fromLatin1(byte));
        }
        delivered_.push_back({message.number, text, false, 1});
        return;
    }
    if (message.total <= 1) {
        delivered_.push_back({message.number, QString::fromUtf8(message.text), true, 1});
        return;
    }
    // Parts belong together only if recipient, reference and number of parts agree; two texts
    // sharing all three at the same time would be mixed.
    auto partial = std::find_if(partial_.begin(), partial_.end(), [&](const Partial& p) {
        return p.number == message.number && p.reference == reference && p.total == message.total;
    });
    if (partial == partial_.end()) {
        // The strings start out null, which marks a part as missing.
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
    // An empty part must not look like a missing one, or the text would never be complete.
    if (slot.isNull())
        slot = QLatin1String("");
    if (std::any_of(partial->parts.begin(), partial->parts.end(), [](const QString& p) { return p.isNull(); }))
        return;
    QString whole;
    // Parts are joined by position, so their order of arrival does not matter.
    for (const QString& p : partial->parts)
        whole += p;
    delivered_.push_back({message.number, whole, true, partial->total});
    // Forgetting the finished text lets the same reference be used again; a part repeated after
    // this starts a new collection.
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
    // Only the worker thread touches this buffer here, so no lock is needed. Nothing reaches the
    // client until flush().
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
        // A write may take only part of the buffer, so the loop goes on from there.
        if (n > 0) {
            done += n;
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            {
                // Taken here, so flush() must not be called with the lock held.
                std::lock_guard lock(mutex_);
                if (stopping_ || unplugRequested_)
                    break;
            }
            // The client is not reading. The wait is kept to 50 ms at a time because a
            // notification cannot interrupt poll(), and the flags above must be looked at again.
            pollfd pfd{master_, POLLOUT, 0};
            ::poll(&pfd, 1, 50);
        } else {
            break;
        }
    }
    // Also drops what was left unwritten, so old bytes cannot appear ahead of a later answer.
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
        // The slave descriptor held here looks at the same input queue as the client's without
        // taking anything from it. Nothing to read means the client has collected it all.
        if (::poll(&pfd, 1, 0) == 0)
            return;
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stopping_; }))
            return;
    }
}

void SimulatedModem::closeLine()
{
    // Before the lock, which flush() may need for itself.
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
    // The value does not matter. If the pipe is full the write fails harmlessly, because the bytes
    // already in it will wake the worker.
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeWrite_, &byte, 1);
}

} // namespace halvex::testing
