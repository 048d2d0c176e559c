#include "common/modem/tsms.h"

#include "common/modem/modem_protocol.h"
#include "common/sms/sms_pdu.h"
#include "common/sms/sms_text.h"

#include <QRegularExpression>

#include <algorithm>
#include <utility>

namespace halvex::modem {

using platform::SerialError;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::size_t chunkSize = 4096;
// How long a modem that has said all it will say stays silent, at least.
constexpr milliseconds kQuietSpell{100};
// Between questions to a modem that is still looking for its network.
constexpr milliseconds kRegistrationPoll{1000};

QString errorText(const SerialError& error)
{
    return QString::fromStdString(error.what());
}

// The lines of a command's answer that are neither its echo, nor its result, nor
// something the modem said of its own accord: "+CSQ: 21,99", a maker's name.
QList<QByteArray> informationLines(const QByteArray& transcript, const QByteArray& commandLine)
{
    QList<QByteArray> lines;
    for (QByteArray line : transcript.split('\n')) {
        line = line.trimmed();
        if (line.isEmpty() || line == commandLine.trimmed() || line == "OK" || line == "ERROR" ||
            line.startsWith("+CMS ERROR:") || line.startsWith("+CME ERROR:") || isUnsolicited(line))
            continue;
        lines << line;
    }
    return lines;
}

// The value after "<prefix>" in an answer, e.g. "READY" of "+CPIN: READY".
std::optional<QByteArray> answerValue(const QByteArray& transcript, const QByteArray& prefix)
{
    for (const QByteArray& line : transcript.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (trimmed.startsWith(prefix))
            return trimmed.mid(prefix.size()).trimmed();
    }
    return std::nullopt;
}

QByteArray unquoted(QByteArray text)
{
    text = text.trimmed();
    if (text.startsWith('"'))
        text = text.mid(1, text.indexOf('"', 1) - 1);
    return text;
}

// Whether a parameter list of a "=?" answer, "(0,2)" or "(0-2)", holds `value`.
bool listOffers(const QByteArray& list, int value)
{
    for (const QByteArray& item : list.split(',')) {
        const QList<QByteArray> range = item.split('-');
        bool lowOk = false;
        bool highOk = false;
        const int low = range.front().trimmed().toInt(&lowOk);
        const int high = range.back().trimmed().toInt(&highOk);
        if (lowOk && highOk && low <= value && value <= high)
            return true;
    }
    return false;
}

Refusal refusalOf(const QByteArray& line, const QString& fallbackMeaning)
{
    if (std::optional<Refusal> refusal = classifyRefusal(line))
        return *refusal;
    return Refusal{RefusalKind::Temporary, line, fallbackMeaning};
}

} // namespace

TSMS::TSMS(ModemSettings settings)
    : settings_(std::move(settings))
{
}

void TSMS::OpenPort(const QString& name)
{
    if (port_.isOpen())
        return;
    const QString portName = name.isEmpty() ? QStringLiteral("COM3") : name;
    try {
        port_.open(portName, platform::serialDevicePath(portName, settings_.portMap));
    } catch (const SerialError& e) {
        throw ModemError(errorText(e));
    }
    lineLost_ = false;
    pduMode_.reset();
    try {
        // A program that ended at the prompt left the modem taking whatever comes
        // next as the text of a message: the escape drops that text. What was
        // waiting on the line is no answer to anything of ours (reports among it
        // are kept by the scanner).
        port_.write(QByteArray(1, escape));
        drainUntilQuiet();
        answering_ = answersAt();
        // The reply is not judged here (Prepare and the port scan do that); only a
        // line that has gone makes opening fail.
        if (answering_)
            SendCommand(QStringLiteral("AT+CMGF=1"), true);
    } catch (const SerialError& e) {
        ClosePort();
        throw ModemError(errorText(e));
    } catch (const ModemError&) {
        ClosePort();
        throw;
    }
}

void TSMS::OpenDefaultPort()
{
    OpenPort(QString());
}

bool TSMS::IsOpen() const
{
    return port_.isOpen();
}

Preparation TSMS::Prepare(bool mayGivePin)
{
    Preparation result;
    if (!port_.isOpen() || lineLost_)
        throw ModemError(QStringLiteral("Unable to write ") + port_.portName());
    if (!answering_) {
        result.readiness = Readiness::Silent;
        return result;
    }
    try {
        command("AT+CMEE=1");

        const ReplyReader pin = command("AT+CPIN?");
        const QByteArray pinState = answerValue(pin.transcript(), "+CPIN:").value_or(QByteArray());
        if (pin.verdict() == Reply::Rejected) {
            const Refusal refusal = refusalOf(pin.finalLine(), QString());
            // A modem that does not know the question has no PIN to ask for.
            if (refusal.line.contains("ERROR: 10") || refusal.line.contains("ERROR: 310")) {
                result.readiness = Readiness::NoSim;
                result.detail = refusal.text();
                return result;
            }
        } else if (pinState == "SIM PUK" || pinState == "SIM PUK2") {
            result.readiness = Readiness::PukNeeded;
            result.detail = QString::fromLatin1("+CPIN: " + pinState);
            return result;
        } else if (!pinState.isEmpty() && pinState != "READY") {
            static const QRegularExpression digits(QStringLiteral("^[0-9]{4,8}$"));
            if (pinState != "SIM PIN" || !mayGivePin || !digits.match(settings_.pin).hasMatch()) {
                result.readiness = Readiness::PinNeeded;
                result.detail = QString::fromLatin1("+CPIN: " + pinState);
                return result;
            }
            const ReplyReader given = command("AT+CPIN=\"" + settings_.pin.toLatin1() + "\"",
                                              settings_.commandTimeout * 3);
            if (given.verdict() != Reply::Accepted) {
                result.readiness = Readiness::PinRefused;
                result.detail = refusalOf(given.finalLine(), QStringLiteral("no answer")).text();
                return result;
            }
        }

        if (!waitForRegistration(result))
            return result;

        if (command("AT+CSCS=\"GSM\"").verdict() != Reply::Accepted)
            command("AT+CSCS=\"IRA\"");
        command("AT+CMGF=1");
        // First octet 17 is an SMS-SUBMIT with a relative validity period (167: a
        // day); 49 adds the request for a status report.
        command(settings_.deliveryReports ? "AT+CSMP=49,167,0,0" : "AT+CSMP=17,167,0,0");

        if (!settings_.serviceCentre.isEmpty() && isSendableNumber(settings_.serviceCentre)) {
            const QByteArray centre = settings_.serviceCentre.toLatin1();
            command("AT+CSCA=\"" + centre + "\"," + (centre.startsWith('+') ? "145" : "129"));
        } else {
            const ReplyReader centre = command("AT+CSCA?");
            const std::optional<QByteArray> value = answerValue(centre.transcript(), "+CSCA:");
            if (centre.verdict() == Reply::Accepted && value && unquoted(value->split(',').front()).isEmpty()) {
                result.readiness = Readiness::NoServiceCentre;
                result.detail = QString::fromLatin1("+CSCA: " + *value);
                return result;
            }
        }

        auto firstInformation = [this](const QByteArray& line) {
            const ReplyReader reply = command(line);
            const QList<QByteArray> lines = informationLines(reply.transcript(), line);
            return reply.verdict() == Reply::Accepted && !lines.isEmpty() ? QString::fromLatin1(lines.front())
                                                                          : QString();
        };
        result.identity.maker = firstInformation("AT+CGMI");
        result.identity.model = firstInformation("AT+CGMM");
        const ReplyReader quality = command("AT+CSQ");
        if (const std::optional<QByteArray> csq = answerValue(quality.transcript(), "+CSQ:")) {
            bool ok = false;
            const int rssi = csq->split(',').front().trimmed().toInt(&ok);
            result.identity.signal = ok ? rssi : 99;
        }

        if (settings_.deliveryReports)
            setUpReports();
    } catch (const SerialError& e) {
        lineLost_ = true;
        throw ModemError(errorText(e));
    }
    return result;
}

bool TSMS::waitForRegistration(Preparation& preparation)
{
    const auto deadline = steady_clock::now() + settings_.registrationWait;
    for (;;) {
        const ReplyReader reply = command("AT+CREG?");
        if (reply.verdict() != Reply::Accepted)
            return true;   // a modem that cannot say leaves it to the sending
        const std::optional<QByteArray> value = answerValue(reply.transcript(), "+CREG:");
        const QList<QByteArray> fields = value ? value->split(',') : QList<QByteArray>();
        const int stat = fields.size() >= 2 ? fields[1].trimmed().toInt() : 1;
        if (stat == 1 || stat == 5) {   // home network, roaming
            preparation.detail.clear();
            return true;
        }
        preparation.detail = QString::fromLatin1("+CREG: " + value.value_or(QByteArray()));
        if (stat == 3 || steady_clock::now() >= deadline) {   // 3: registration denied
            preparation.readiness = Readiness::NotRegistered;
            return false;
        }
        // The pause is spent listening, so that anything the modem says meanwhile
        // (a report, the registration itself) is heard.
        const auto resume = std::min(deadline, steady_clock::now() + kRegistrationPoll);
        while (steady_clock::now() < resume)
            readSome(std::chrono::ceil<milliseconds>(resume - steady_clock::now()));
    }
}

void TSMS::setUpReports()
{
    const ReplyReader service = command("AT+CSMS?");
    const std::optional<QByteArray> csms = answerValue(service.transcript(), "+CSMS:");
    acknowledgeReports_ = csms && csms->split(',').front().trimmed() == "1";
    const ReplyReader offers = command("AT+CNMI=?");
    static const QRegularExpression groups(QStringLiteral("\\(([^)]*)\\)"));
    QList<QByteArray> lists;
    for (auto it = groups.globalMatch(QString::fromLatin1(offers.transcript())); it.hasNext();)
        lists << it.next().captured(1).toLatin1();
    // <ds> 2: reports are stored and only announced, so none is lost while the port
    // is closed; 1: they are pushed, and read as they come.
    const bool stored = lists.size() >= 4 && listOffers(lists[3], 2);
    if (command(stored ? "AT+CNMI=2,1,0,2,0" : "AT+CNMI=2,1,0,1,0").verdict() != Reply::Accepted && stored)
        command("AT+CNMI=2,1,0,1,0");
}

QByteArray TSMS::SendCommand(const QString& line, bool waitForReply)
{
    if (!port_.isOpen() || lineLost_)
        throw ModemError(QStringLiteral("Unable to write ") + port_.portName());
    try {
        discardStaleInput();
        port_.write(commandBytes(line));
        if (!waitForReply)
            return {};
        ReplyReader reader(ReplyReader::Expect::Command);
        collect(reader, settings_.commandTimeout);
        return reader.transcript();
    } catch (const SerialError& e) {
        lineLost_ = true;
        throw ModemError(errorText(e));
    }
}

// One command and its answer; SerialError propagates.
ReplyReader TSMS::command(const QByteArray& line, milliseconds timeout)
{
    discardStaleInput();
    port_.write(line + "\r\n");
    ReplyReader reader(ReplyReader::Expect::Command);
    collect(reader, timeout.count() < 0 ? settings_.commandTimeout : timeout);
    return reader;
}

bool TSMS::SendSms(const QString& number, const QString& text)
{
    return SendMessage(number, text).outcome == SendOutcome::Accepted;
}

SendReport TSMS::SendMessage(const QString& number, const QString& text, int partsAlreadyAccepted, int reference,
                             const std::function<void(const PartAccepted&)>& partAccepted)
{
    const QString clean = sms::sanitiseSmsText(text);
    const sms::PartPlan plan = sms::planParts(clean);
    SendReport report;
    report.parts = plan.parts;
    report.partsAccepted = std::clamp(partsAlreadyAccepted, 0, plan.parts);
    if (!port_.isOpen() || lineLost_) {
        report.outcome = SendOutcome::LineLost;
        return report;
    }
    if (report.partsAccepted == plan.parts) {
        report.outcome = SendOutcome::Accepted;
        return report;
    }
    if (!isSendableNumber(number)) {
        report.outcome = SendOutcome::Refused;
        report.refusal = Refusal{RefusalKind::Message, "number " + number.toUtf8(),
                                 QStringLiteral("not a number a modem can send to")};
        return report;
    }
    try {
        if (plan.coding == sms::Coding::TextMode) {
            report.outcome = attemptOnce(sendCommandBytes(number), messageBytes(clean), clean.toUtf8(), 1, 1,
                                         partAccepted, report.refusal);
            if (report.outcome == SendOutcome::Accepted)
                report.partsAccepted = 1;
        } else if (!pduModeOffered()) {
            report.outcome = SendOutcome::NoPduMode;
        } else {
            const ReplyReader switched = command("AT+CMGF=0");
            if (switched.verdict() != Reply::Accepted) {
                report.outcome = lineLost_ ? SendOutcome::LineLost : SendOutcome::Refused;
                report.refusal = refusalOf(switched.finalLine(), QStringLiteral("PDU mode not taken"));
            } else {
                const std::vector<sms::SubmitPdu> pdus =
                    sms::submitPdus(number, clean, reference, settings_.deliveryReports);
                for (std::size_t part = std::size_t(report.partsAccepted); part < pdus.size(); ++part) {
                    report.outcome = attemptOnce(pduSendCommandBytes(pdus[part].tpduLength),
                                                 pduMessageBytes(pdus[part].hex), pdus[part].hex, int(part) + 1,
                                                 int(pdus.size()), partAccepted, report.refusal);
                    if (report.outcome != SendOutcome::Accepted)
                        break;
                    report.partsAccepted = int(part) + 1;
                }
            }
            // Back to text mode for whatever is sent next.
            if (!lineLost_)
                command("AT+CMGF=1");
        }
    } catch (const SerialError&) {
        lineLost_ = true;
    }
    if (lineLost_ && report.outcome != SendOutcome::Accepted && report.outcome != SendOutcome::Unknown)
        report.outcome = SendOutcome::LineLost;
    return report;
}

std::vector<ModemReport> TSMS::TakePushedReports()
{
    if (port_.isOpen() && !lineLost_) {
        try {
            discardStaleInput();
        } catch (const SerialError&) {
            lineLost_ = true;
        }
    }
    std::vector<ModemReport> reports;
    for (PushedReport& pushed : scanner_.take())
        reports.push_back({std::move(pushed.raw), std::move(pushed.report), -1, {}});
    return reports;
}

void TSMS::AcknowledgeReport()
{
    if (!acknowledgeReports_ || !port_.isOpen() || lineLost_)
        return;
    try {
        command("AT+CNMA");
    } catch (const SerialError&) {
        lineLost_ = true;
    }
}

StoredMessages TSMS::ReadStored()
{
    StoredMessages stored;
    if (!port_.isOpen() || lineLost_ || !answering_)
        return stored;
    try {
        if (command("AT+CMGF=0").verdict() != Reply::Accepted)
            return stored;
        for (const QByteArray& storage : storagesToList())
            listStorage(storage, stored);
        // Whatever else reads the modem later finds it as it was.
        if (!lineLost_ && !homeStorage_.isEmpty())
            selectStorage(homeStorage_);
        if (!lineLost_)
            command("AT+CMGF=1");
    } catch (const SerialError&) {
        lineLost_ = true;
    }
    return stored;
}

// The names of a "+CPMS" list, e.g. ("SM","ME","SR") of "+CPMS: ("SM","ME","SR"),(...)".
namespace {
std::vector<QByteArray> quotedNames(const QByteArray& text)
{
    std::vector<QByteArray> names;
    for (qsizetype at = text.indexOf('"'); at >= 0;) {
        const qsizetype end = text.indexOf('"', at + 1);
        if (end < 0)
            break;
        names.push_back(text.mid(at + 1, end - at - 1).trimmed().toUpper());
        at = text.indexOf('"', end + 1);
    }
    return names;
}
} // namespace

std::vector<QByteArray> TSMS::storagesToList()
{
    if (!storagesOffered_) {
        storagesOffered_.emplace();
        const ReplyReader offers = command("AT+CPMS=?");
        const std::optional<QByteArray> value = answerValue(offers.transcript(), "+CPMS:");
        if (offers.verdict() == Reply::Accepted && value) {
            // The first list is where reading and deleting may happen.
            const qsizetype open = value->indexOf('(');
            const qsizetype close = value->indexOf(')', open + 1);
            if (open >= 0 && close > open)
                *storagesOffered_ = quotedNames(value->mid(open + 1, close - open - 1));
            const ReplyReader current = command("AT+CPMS?");
            const std::optional<QByteArray> now = answerValue(current.transcript(), "+CPMS:");
            const std::vector<QByteArray> inUse = now ? quotedNames(*now) : std::vector<QByteArray>();
            if (current.verdict() == Reply::Accepted && !inUse.empty()) {
                homeStorage_ = inUse.front();
                selectedStorage_ = homeStorage_;
                // The third is where messages received are put.
                if (inUse.size() >= 3)
                    storagesOffered_->push_back(inUse[2]);
            } else {
                storagesOffered_->clear();
            }
        }
    }
    std::vector<QByteArray> storages{homeStorage_};
    auto add = [&](const QByteArray& storage) {
        if (storage.isEmpty() || std::find(storages.begin(), storages.end(), storage) != storages.end())
            return;
        storages.push_back(storage);
    };
    const std::vector<QByteArray>& offered = *storagesOffered_;
    auto isOffered = [&](const char* name) { return std::find(offered.begin(), offered.end(), name) != offered.end(); };
    for (const QByteArray& storage : offered) {
        // Cell broadcasts are no business of ours; "MT" is "SM" and "ME" together,
        // which would list each message twice.
        if (storage == "BM" || (storage == "MT" && (isOffered("SM") || isOffered("ME"))))
            continue;
        add(storage);
    }
    // Only a modem that can select storages can be asked to read another.
    for (const QByteArray& named : scanner_.takeNoticedStorages()) {
        if (!homeStorage_.isEmpty())
            add(named);
    }
    return storages;
}

bool TSMS::selectStorage(const QByteArray& storage)
{
    if (storage.isEmpty() || storage == selectedStorage_)
        return true;
    if (command("AT+CPMS=\"" + storage + "\"").verdict() != Reply::Accepted)
        return false;
    selectedStorage_ = storage;
    return true;
}

void TSMS::listStorage(const QByteArray& storage, StoredMessages& stored)
{
    if (lineLost_ || !selectStorage(storage))
        return;
    discardStaleInput();
    port_.write("AT+CMGL=4\r\n");
    // However long the listing, it goes on as long as the modem keeps talking.
    ListingReader listing;
    while (!listing.done()) {
        const QByteArray bytes = readSome(settings_.commandTimeout);
        if (bytes.isEmpty())
            break;
        listing.feed(bytes);
    }
    for (ListedPdu& entry : listing.entries()) {
        entry.storage = storage;
        const std::optional<int> type = sms::messageTypeIndicator(entry.hex);
        if (type == 2) {
            std::optional<sms::StatusReport> decoded = sms::decodeStatusReport(entry.hex);
            stored.reports.push_back({std::move(entry.hex), std::move(decoded), entry.index, storage});
        } else if (type == 0 && (entry.stat == 0 || entry.stat == 1)) {
            // Received unread or read; what the modem keeps of its own sending is
            // not ours to touch.
            stored.received.push_back(std::move(entry));
        }
    }
}

void TSMS::DeleteStored(int index)
{
    DeleteStored(std::vector<StoredPlace>{{homeStorage_, index}});
}

void TSMS::DeleteStored(const std::vector<StoredPlace>& places)
{
    if (places.empty() || !port_.isOpen() || lineLost_)
        return;
    try {
        // Storage by storage, so that each is selected once.
        std::vector<QByteArray> storages;
        for (const StoredPlace& place : places) {
            if (std::find(storages.begin(), storages.end(), place.storage) == storages.end())
                storages.push_back(place.storage);
        }
        for (const QByteArray& storage : storages) {
            // An index means nothing in another storage: never delete there.
            if (lineLost_ || !selectStorage(storage.isEmpty() ? homeStorage_ : storage))
                continue;
            for (const StoredPlace& place : places) {
                if (place.storage == storage && !lineLost_)
                    command("AT+CMGD=" + QByteArray::number(place.index));
            }
        }
        if (!lineLost_ && !homeStorage_.isEmpty())
            selectStorage(homeStorage_);
    } catch (const SerialError&) {
        lineLost_ = true;
    }
}

void TSMS::ClosePort()
{
    port_.close();
    lineLost_ = false;
    answering_ = false;
    pduMode_.reset();
    scanner_.reset();
    storagesOffered_.reset();
    homeStorage_.clear();
    selectedStorage_.clear();
}

SendOutcome TSMS::attemptOnce(const QByteArray& command, const QByteArray& message, const QByteArray& echo, int part,
                              int parts, const std::function<void(const PartAccepted&)>& partAccepted,
                              std::optional<Refusal>& refusal)
{
    try {
        discardStaleInput();
        port_.write(command);
        ReplyReader prompt(ReplyReader::Expect::Prompt);
        collect(prompt, settings_.promptTimeout);
        if (prompt.verdict() != Reply::Prompt) {
            // A prompt may still come and leave the modem taking the next command for
            // the text of a message. The escape abandons that text; a modem at its
            // command line skips it while looking for the next "AT".
            port_.write(QByteArray(1, escape));
            if (prompt.verdict() != Reply::Rejected)
                return SendOutcome::NoPrompt;
            refusal = refusalOf(prompt.finalLine(), QStringLiteral("no prompt for the text"));
            return SendOutcome::Refused;
        }

        ReplyReader answer(ReplyReader::Expect::Message,
                           echoesCommand(prompt.transcript(), command) ? echo : QByteArray());
        port_.write(message);
        collect(answer, settings_.resultTimeout);
        int reference = answer.reference();
        if (answer.verdict() == Reply::Rejected) {
            refusal = refusalOf(answer.finalLine(), QStringLiteral("no message reference"));
            return SendOutcome::Refused;
        }
        if (answer.verdict() == Reply::Pending) {
            const LateAnswer late = recover();
            if (late.refusal) {
                refusal = refusalOf(*late.refusal, QStringLiteral("no message reference"));
                return SendOutcome::Refused;
            }
            if (!late.reference)
                return SendOutcome::Unknown;
            reference = *late.reference;
        }
        // Made durable by the caller before anything else is waited for.
        if (partAccepted)
            partAccepted(PartAccepted{part, parts, reference});
        if (answer.verdict() == Reply::Accepted && !answer.settled())
            collect(answer, settings_.commandTimeout, [&answer] { return answer.settled(); });
        return SendOutcome::Accepted;
    } catch (const SerialError&) {
        lineLost_ = true;
        return SendOutcome::LineLost;
    }
}

template <typename Reader, typename Done>
void TSMS::collect(Reader& reader, milliseconds timeout, Done done)
{
    const auto deadline = steady_clock::now() + timeout;
    while (!done()) {
        const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now());
        if (left <= milliseconds::zero())
            break;
        reader.feed(readSome(left));
    }
}

// Reads until the reader has a verdict or the time-out has passed; never waits
// once the answer is in.
void TSMS::collect(ReplyReader& reader, milliseconds timeout)
{
    collect(reader, timeout, [&reader] { return reader.verdict() != Reply::Pending; });
}

QByteArray TSMS::readSome(milliseconds timeout)
{
    QByteArray bytes = port_.readSome(chunkSize, timeout);
    scanner_.feed(bytes);
    return bytes;
}

// After a text whose answer did not come in time: the late answer is waited for
// (within the result time-out again) and counts for that text; then the modem is
// brought back to its command line. A modem that answers nothing at all any more
// has lost the line: nothing more is sent until the port is reopened.
TSMS::LateAnswer TSMS::recover()
{
    LateAnswer late;
    ReplyReader reader(ReplyReader::Expect::Message);
    collect(reader, settings_.lateAnswerTimeout.count() < 0 ? settings_.resultTimeout : settings_.lateAnswerTimeout);
    if (reader.verdict() == Reply::Accepted) {
        late.reference = reader.reference();
        collect(reader, settings_.commandTimeout, [&reader] { return reader.settled(); });
        return late;
    }
    if (reader.verdict() == Reply::Rejected) {
        late.refusal = reader.finalLine();
        return late;
    }
    // A modem still waiting for a text (it missed our Ctrl-Z) drops it on the escape.
    port_.write(QByteArray(1, escape));
    if (!answersAt())
        lineLost_ = true;
    return late;
}

// "AT" until the modem answers OK, within the configured number of tries.
bool TSMS::answersAt()
{
    for (int attempt = 0; attempt < settings_.attempts; ++attempt) {
        discardStaleInput();
        port_.write(commandBytes(QStringLiteral("AT")));
        ReplyReader reply(ReplyReader::Expect::Command);
        collect(reply, settings_.commandTimeout);
        if (reply.verdict() == Reply::Accepted) {
            // That OK may have been a late answer's own; then ours is still on its
            // way. The modem answers "AT" at once, so a short quiet spell settles it.
            drainUntilQuiet();
            return true;
        }
    }
    return false;
}

void TSMS::drainUntilQuiet()
{
    const auto giveUp = steady_clock::now() + settings_.commandTimeout;
    while (steady_clock::now() < giveUp && !readSome(kQuietSpell).isEmpty()) {
    }
}

bool TSMS::pduModeOffered()
{
    if (!pduMode_) {
        const ReplyReader reply = command("AT+CMGF=?");
        pduMode_ = reply.verdict() == Reply::Accepted && offersPduMode(reply.transcript());
    }
    return *pduMode_;
}

// Leftovers of an earlier exchange (the echo of the line end after Ctrl-Z, an
// answer that came after its time-out) must not be read as the next reply. The
// bound keeps a device that never stops talking from holding us here.
void TSMS::discardStaleInput()
{
    for (int chunk = 0; chunk < 64; ++chunk) {
        if (readSome(milliseconds::zero()).isEmpty())
            return;
    }
}

} // namespace halvex::modem
