/*
 * Cuts the modem's byte stream into lines and turns them into status reports, storage notices and
 * listing entries. Both readers accept chunks of any size, because an unfinished line stays in
 * line_ until a later feed brings its end. ReportScanner is fed whatever TSMS reads, and its
 * findings wait until they are taken; ListingReader is fed the answer to one listing command and
 * stops at its result line. Each needs memory across two lines, since a PDU follows its header on
 * a line of its own.
 */
#include "common/modem/modem_reports.h"

#include <QList>
#include <QTimeZone>

#include <algorithm>

namespace halvex::modem {

namespace {

// Bytes beyond this are dropped up to the next line end, so an overlong line is cut short, not
// split in two.
constexpr qsizetype kMaxLine = 1024;
constexpr std::size_t kMaxPushed = 10000;

// Splits at commas outside quotes, and drops the quotes.
QList<QByteArray> fields(const QByteArray& text)
{
    // Starting with one empty field means the result is never empty: "" gives one field and "a,,b"
    // gives three.
    QList<QByteArray> result{QByteArray()};
    bool quoted = false;
    for (const char c : text) {
        if (c == '"')
            quoted = !quoted;
        else if (c == ',' && !quoted)
            result.append(QByteArray());
        else
            result.back().append(c);
    }
    for (QByteArray& field : result)
        field = field.trimmed();
    return result;
}

// "yy/MM/dd,hh:mm:ss±zz", zz in quarter hours: the moment in UTC.
QDateTime textTimestamp(const QByteArray& text)
{
    if (text.size() < 17)
        return {};
    const QDate date = QDate::fromString(QString::fromLatin1(text.left(8)), QStringLiteral("yy/MM/dd"));
    const QTime time = QTime::fromString(QString::fromLatin1(text.mid(9, 8)), QStringLiteral("hh:mm:ss"));
    if (!date.isValid() || !time.isValid())
        return {};
    // Without a zone the offset stays 0 and the time counts as UTC. "24/05/01,12:30:00+08" has 8
    // quarters, 7200 seconds, and so becomes 10:30:00 UTC.
    int quarters = 0;
    if (text.size() > 17) {
        bool ok = false;
        quarters = text.mid(18).toInt(&ok);
        if (!ok || (text[17] != '+' && text[17] != '-'))
            return {};
        if (text[17] == '-')
            quarters = -quarters;
    }
    // Two-digit years are this century's.
    const QDateTime local(date.addYears(date.year() < 2000 ? 100 : 0), time, Qt::OffsetFromUTC, quarters * 15 * 60);
    return local.toUTC();
}

// The whole text must be one integer that fits an int, so "25" passes while "25,1" and "" give
// nullopt.
std::optional<int> number(const QByteArray& text)
{
    bool ok = false;
    const int value = text.toInt(&ok);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

std::optional<sms::StatusReport> parseTextStatusReport(const QByteArray& line)
{
    if (!line.startsWith("+CDS:"))
        return std::nullopt;
    const QList<QByteArray> f = fields(line.mid(5).trimmed());
    // fo, mr, ra, tora, scts (one field: its comma is quoted), dt, st
    if (f.size() < 7)
        return std::nullopt;
    const auto reference = number(f[1]);
    const auto status = number(f[6]);
    if (!reference || !status || *reference < 0 || *reference > 255)
        return std::nullopt;
    sms::StatusReport report;
    report.reference = *reference;
    report.recipient = QString::fromLatin1(f[2]);
    if (f[3] == "145" && !report.recipient.startsWith(u'+') && !report.recipient.isEmpty())
        report.recipient.prepend(u'+');
    // An unreadable time leaves a null QDateTime here and does not reject the report.
    report.submittedAt = textTimestamp(f[4]);
    report.dischargedAt = textTimestamp(f[5]);
    report.status = *status;
    return report;
}

void ReportScanner::feed(QByteArrayView bytes)
{
    for (const char byte : bytes) {
        if (byte == '\r' || byte == '\n')
            completeLine();
        else if (line_.size() < kMaxLine)
            line_.append(byte);
    }
}

void ReportScanner::completeLine()
{
    // Emptying line_ first lets the next byte start a new line whichever branch returns. The blank
    // line between '\r' and '\n' ends here too, so it cannot use up pduFollows_.
    QByteArray line = std::exchange(line_, {});
    if (line.isEmpty())
        return;
    if (pduFollows_) {
        pduFollows_ = false;
        // Once the list is full the PDU line is still consumed, just not kept.
        if (reports_.size() < kMaxPushed)
            reports_.push_back({pduHeader_ + "\n" + line, sms::decodeStatusReport(line)});
        return;
    }
    if (line.startsWith("+CDSI:") || line.startsWith("+CMTI:")) {
        storedNotice_ = true;
        // "+CDSI: "SR",3": the report waits in the storage named, which need not be
        // the one the modem lists by default.
        const QList<QByteArray> f = fields(line.mid(6).trimmed());
        // Upper case makes "sr" and "SR" one storage in the duplicate check below.
        const QByteArray storage = f.isEmpty() ? QByteArray() : f.front().toUpper();
        if (!storage.isEmpty() && storage.size() <= 4 &&
            std::find(noticedStorages_.begin(), noticedStorages_.end(), storage) == noticedStorages_.end())
            noticedStorages_.push_back(storage);
    } else if (line.startsWith("+CDS:")) {
        // One number alone is the PDU form: the PDU is the next line.
        if (number(line.mid(5).trimmed())) {
            // "+CDS: 25" comes this way; the text form has commas, so number() fails on it.
            pduFollows_ = true;
            pduHeader_ = line;
        } else if (reports_.size() < kMaxPushed) {
            // A line that does not parse is kept as well, with its raw text and no report.
            reports_.push_back({line, parseTextStatusReport(line)});
        }
    }
}

std::vector<PushedReport> ReportScanner::take()
{
    // A line or PDU still half received is untouched and turns up in a later call.
    return std::exchange(reports_, {});
}

bool ReportScanner::takeStoredNotice()
{
    return std::exchange(storedNotice_, false);
}

std::vector<QByteArray> ReportScanner::takeNoticedStorages()
{
    return std::exchange(noticedStorages_, {});
}

void ListingReader::feed(QByteArrayView bytes)
{
    for (const char byte : bytes) {
        // Whatever follows the result line in the same chunk is ignored here; the scanner has
        // already seen it in TSMS::readSome.
        if (done_)
            return;
        if (byte == '\r' || byte == '\n')
            completeLine();
        else if (line_.size() < kMaxLine)
            line_.append(byte);
    }
}

void ListingReader::completeLine()
{
    QByteArray line = std::exchange(line_, {});
    if (line.isEmpty())
        return;
    if (line == "OK" || line == "ERROR" || line.startsWith("+CMS ERROR:") || line.startsWith("+CME ERROR:")) {
        done_ = true;
        failed_ = line != "OK";
        finalLine_ = line;
        return;
    }
    if (line.startsWith("+CMGL:")) {
        const QList<QByteArray> f = fields(line.mid(6).trimmed());
        const auto index = f.isEmpty() ? std::nullopt : number(f[0]);
        const auto stat = f.size() < 2 ? std::nullopt : number(f[1]);
        // Drops an earlier header that got no PDU, and keeps the line after an unreadable header
        // from being stored under the wrong index.
        header_.reset();
        if (index && stat)
            header_ = ListedPdu{*index, *stat, {}, {}};
        return;
    }
    if (header_) {
        header_->hex = line;
        if (entries_.size() < kMaxEntries)
            entries_.push_back(std::move(*header_));
        // Moving from the value leaves the optional engaged, so without this the next line would
        // be taken for another PDU.
        header_.reset();
    }
}

} // namespace halvex::modem
