#pragma once

#include "common/sms/status_report.h"

#include <QByteArray>
#include <QByteArrayView>

#include <optional>
#include <vector>

namespace halvex::modem {

// Status reports as a modem hands them over: pushed unasked ("+CDS"), or listed
// from its storage ("+CMGL").

// "+CDS: <fo>,<mr>,[<ra>],[<tora>],<scts>,<dt>,<st>": a report pushed in text mode
// (3GPP TS 27.005, 3.4.1). nullopt for anything else.
std::optional<sms::StatusReport> parseTextStatusReport(const QByteArray& line);

// A report the modem pushed: its lines as they came, decoded where they could be.
struct PushedReport {
    QByteArray raw;
    std::optional<sms::StatusReport> report;
};

// Picks the modem's own reports out of everything it sends, whatever was being
// waited for at the time: "+CDS" in text form, "+CDS: <length>" followed by the PDU
// line in PDU mode, "+CDSI" (a report was stored) and "+CMTI" (a message was).
class ReportScanner {
public:
    void feed(QByteArrayView bytes);
    std::vector<PushedReport> take();
    // A "+CDSI" or "+CMTI" came since the last call: a report or a message someone
    // sent waits in the modem's storage.
    bool takeStoredNotice();
    // The storages those notices named ("SR", "ME"), each once, since the last call.
    std::vector<QByteArray> takeNoticedStorages();
    // Starts afresh at a line boundary (after the echo of a text, which is no line
    // of the modem's own).
    void reset() { line_.clear(); pduFollows_ = false; }

private:
    void completeLine();

    QByteArray line_;
    bool pduFollows_ = false;
    QByteArray pduHeader_;
    std::vector<PushedReport> reports_;
    bool storedNotice_ = false;
    std::vector<QByteArray> noticedStorages_;
};

// One entry of "AT+CMGL" in PDU mode: "+CMGL: <index>,<stat>,[<alpha>],<length>"
// and the PDU's hex on the next line.
struct ListedPdu {
    int index = 0;
    int stat = 0;
    QByteArray hex;
    // The storage it was listed from ("SR", "ME"); empty when the modem names none.
    QByteArray storage;
};

// Where a modem keeps a message or report: its storage and its index there.
struct StoredPlace {
    QByteArray storage;   // empty: the storage selected when the port was opened
    int index = 0;
    bool operator==(const StoredPlace&) const = default;
};

// Reads a listing as it comes, however long: every entry is kept (up to a bound
// far above any modem's storage), the rest of the text is not.
class ListingReader {
public:
    static constexpr std::size_t kMaxEntries = 100000;

    void feed(QByteArrayView bytes);
    bool done() const { return done_; }
    bool failed() const { return failed_; }   // the listing ended in an error result
    const QByteArray& finalLine() const { return finalLine_; }
    std::vector<ListedPdu>& entries() { return entries_; }

private:
    void completeLine();

    QByteArray line_;
    std::optional<ListedPdu> header_;
    std::vector<ListedPdu> entries_;
    bool done_ = false;
    bool failed_ = false;
    QByteArray finalLine_;
};

} // namespace halvex::modem
