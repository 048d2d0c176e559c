#include "common/modem/modem_errors.h"

#include <QByteArrayView>

namespace halvex::modem {

namespace {

using enum RefusalKind;

struct Code {
    int code;
    RefusalKind kind;
    const char* meaning;
};

// +CMS ERROR (3GPP TS 27.005, 3.2.5). A refusal wrongly taken as Message fails
// every queued message one by one, so Message is kept for codes about this
// message or its destination; what speaks of the sender's side is Modem.
constexpr Code kCmsCodes[] = {
    // 0-127: the network's cause for refusing the transfer (TS 24.011, E.2).
    // The destination is unknown, rejected or barred to us.
    {1, Message, "unassigned (unallocated) number"},
    {10, Message, "call barred"},
    {21, Message, "short message transfer rejected"},
    {28, Message, "unidentified subscriber"},
    {29, Message, "facility rejected"},
    {30, Message, "unknown subscriber"},
    // Operators report a SIM without credit as a barring of its sender; then
    // nothing at all can go, whatever the destination.
    {8, Modem, "operator determined barring"},
    {50, Modem, "requested facility not subscribed"},
    {69, Modem, "requested facility not implemented"},
    // The network or the destination's side is struggling; later may do.
    {17, Temporary, "network failure"},
    {22, Temporary, "congestion"},
    {27, Temporary, "destination out of service"},
    {38, Temporary, "network out of order"},
    {41, Temporary, "temporary failure"},
    {42, Temporary, "congestion"},
    {47, Temporary, "resources unavailable, unspecified"},
    {81, Temporary, "invalid short message transfer reference value"},
    {111, Temporary, "protocol error, unspecified"},
    {127, Temporary, "interworking, unspecified"},
    // The network found the message itself malformed: sending it again changes nothing.
    {95, Message, "invalid message, unspecified"},
    {96, Message, "invalid mandatory information"},
    {97, Message, "message type non-existent or not implemented"},
    {98, Message, "message not compatible with short message protocol state"},
    {99, Message, "information element non-existent or not implemented"},

    // 128-255: the service centre's failure cause (TS 23.040, TP-FCS). What it
    // cannot do with this message's protocol, coding or destination.
    {128, Message, "telematic interworking not supported"},
    {129, Message, "short message type 0 not supported"},
    {130, Message, "cannot replace short message"},
    {143, Message, "unspecified TP-PID error"},
    {144, Message, "data coding scheme (alphabet) not supported"},
    {145, Message, "message class not supported"},
    {159, Message, "unspecified TP-DCS error"},
    {160, Message, "command cannot be actioned"},
    {161, Message, "command unsupported"},
    {175, Message, "unspecified TP-Command error"},
    {176, Message, "TPDU not supported"},
    {195, Message, "invalid SME address"},
    {196, Message, "destination SME barred"},
    {197, Message, "SM rejected-duplicate SM"},
    {198, Message, "TP-VPF not supported"},
    {199, Message, "TP-VP not supported"},
    // The sender has no service with the centre, or the SIM cannot take part.
    {193, Modem, "no SC subscription"},
    {208, Modem, "(U)SIM SMS storage full"},
    {209, Modem, "no SMS storage capability in (U)SIM"},
    {210, Modem, "error in MS"},
    {211, Modem, "memory capacity exceeded"},
    {192, Temporary, "SC busy"},
    {194, Temporary, "SC system failure"},
    {212, Temporary, "(U)SIM Application Toolkit busy"},
    {213, Temporary, "(U)SIM data download error"},
    {255, Temporary, "unspecified error cause"},

    // 300 and on: the modem's own.
    {300, Modem, "ME failure"},
    {301, Modem, "SMS service of ME reserved"},
    {302, Modem, "operation not allowed"},
    {303, Modem, "operation not supported"},
    {310, Modem, "SIM not inserted"},
    {311, Modem, "SIM PIN required"},
    {312, Modem, "PH-SIM PIN required"},
    {313, Modem, "SIM failure"},
    {315, Modem, "SIM wrong"},
    {316, Modem, "SIM PUK required"},
    {317, Modem, "SIM PIN2 required"},
    {318, Modem, "SIM PUK2 required"},
    {320, Modem, "memory failure"},
    {322, Modem, "memory full"},
    {330, Modem, "SMSC address unknown"},
    {331, Modem, "no network service"},
    // The parameters of this one command: what this message made of them.
    {304, Message, "invalid PDU mode parameter"},
    {305, Message, "invalid text mode parameter"},
    {321, Message, "invalid memory index"},
    {314, Temporary, "SIM busy"},
    {332, Temporary, "network timeout"},
    {340, Temporary, "no +CNMA acknowledgement expected"},
    {500, Temporary, "unknown error"},
};

// +CME ERROR (3GPP TS 27.007, 9.2): the modem, its SIM and its network.
constexpr Code kCmeCodes[] = {
    {0, Modem, "phone failure"},
    {1, Modem, "no connection to phone"},
    {2, Modem, "phone-adaptor link reserved"},
    {3, Modem, "operation not allowed"},
    {4, Modem, "operation not supported"},
    {5, Modem, "PH-SIM PIN required"},
    {6, Modem, "PH-FSIM PIN required"},
    {7, Modem, "PH-FSIM PUK required"},
    {10, Modem, "SIM not inserted"},
    {11, Modem, "SIM PIN required"},
    {12, Modem, "SIM PUK required"},
    {13, Modem, "SIM failure"},
    {15, Modem, "SIM wrong"},
    {16, Modem, "incorrect password"},
    {17, Modem, "SIM PIN2 required"},
    {18, Modem, "SIM PUK2 required"},
    {20, Modem, "memory full"},
    {23, Modem, "memory failure"},
    {30, Modem, "no network service"},
    {32, Modem, "network not allowed - emergency calls only"},
    {40, Modem, "network personalization PIN required"},
    {41, Modem, "network personalization PUK required"},
    {42, Modem, "network subset personalization PIN required"},
    {43, Modem, "network subset personalization PUK required"},
    {44, Modem, "service provider personalization PIN required"},
    {45, Modem, "service provider personalization PUK required"},
    {46, Modem, "corporate personalization PIN required"},
    {47, Modem, "corporate personalization PUK required"},
    // What the command carried: this message's number or text.
    {21, Message, "invalid index"},
    {22, Message, "not found"},
    {24, Message, "text string too long"},
    {25, Message, "invalid characters in text string"},
    {26, Message, "dial string too long"},
    {27, Message, "invalid characters in dial string"},
    {50, Message, "incorrect parameters"},
    {14, Temporary, "SIM busy"},
    {31, Temporary, "network timeout"},
    {100, Temporary, "unknown"},
};

template <std::size_t N>
const Code* byNumber(const Code (&table)[N], int code)
{
    for (const Code& c : table)
        if (c.code == code)
            return &c;
    return nullptr;
}

// Modems word the verbose form (AT+CMEE=2) as the standard does, give or take
// the case.
template <std::size_t N>
const Code* byMeaning(const Code (&table)[N], QByteArrayView text)
{
    for (const Code& c : table)
        if (QLatin1String(c.meaning).compare(QLatin1String(text.data(), text.size()), Qt::CaseInsensitive) == 0)
            return &c;
    return nullptr;
}

bool isNumber(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > 9)
        return false;
    for (const char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

template <std::size_t N>
Refusal refusalFrom(const Code (&table)[N], const QByteArray& line, QByteArrayView detail)
{
    const Code* code = isNumber(detail) ? byNumber(table, detail.toInt()) : byMeaning(table, detail);
    if (code)
        return {code->kind, line, QString::fromLatin1(code->meaning)};
    // An unknown code, or wording of the modem's own: it says why, but not how
    // lasting it is.
    return {Temporary, line, isNumber(detail) ? QString() : QString::fromUtf8(detail)};
}

} // namespace

QString Refusal::text() const
{
    const QString whole = QString::fromUtf8(line).trimmed();
    // A verbose line carries its meaning already.
    if (meaning.isEmpty() || whole.endsWith(meaning, Qt::CaseInsensitive))
        return whole;
    return whole + QStringLiteral(" (") + meaning + QLatin1Char(')');
}

std::optional<Refusal> classifyRefusal(const QByteArray& line)
{
    const QByteArray result = line.trimmed();
    if (result == "ERROR")
        return Refusal{Temporary, line, QString()};
    static constexpr QByteArrayView cms = "+CMS ERROR:";
    static constexpr QByteArrayView cme = "+CME ERROR:";
    if (result.startsWith(cms))
        return refusalFrom(kCmsCodes, line, QByteArrayView(result).sliced(cms.size()).trimmed());
    if (result.startsWith(cme))
        return refusalFrom(kCmeCodes, line, QByteArrayView(result).sliced(cme.size()).trimmed());
    return std::nullopt;
}

} // namespace halvex::modem
