#pragma once

#include "common/db/database.h"
#include "messages/message_states.h"

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace halvex::engine::gateway {

// A message whose request went out but whose answer never came is "unknown"
// (kStatusUnknown): it may have been sent, so it is never sent again blindly; a
// delivery report that comes for it later still settles it.

// What a delivery report from Kannel means for its message: Kannel's report type
// (the dlr-url's %d) as a history status and a reason. Null for a type Kannel does
// not send.
struct ReportMeaning {
    QString status;   // "delivered", "delivery failed" or "delivery pending"
    QString detail;
};
std::optional<ReportMeaning> reportMeaning(int kannelType);

struct GatewayReportOutcome {
    enum class Kind {
        Changed,     // the history took the report's status
        Unchanged,   // the message had that status already, or a final one
        Queued,      // the message is still in the queue: its acceptance is being recorded
        Unknown,     // nothing has ever been queued under that key
    };
    Kind kind = Kind::Unknown;
    QString number;
    QString status;   // the new status, when changed
    QString detail;
};

// Writes a gateway's delivery reports into the history by the message's key (the
// queue key, which is also the history's). A final status (delivered, delivery
// failed, failed, expired) is never undone; a message the engine never heard
// Kannel's answer for ("unknown") is settled by its report.
class GatewayReports {
public:
    explicit GatewayReports(db::Connection& connection) : db_(connection) {}

    GatewayReportOutcome apply(std::int64_t queueId, const ReportMeaning& meaning, const QDateTime& now);

    struct Report {
        std::int64_t queueId;
        ReportMeaning meaning;
    };
    // Several in one transaction, each as apply would; all are written or none is.
    std::vector<GatewayReportOutcome> applyAll(const std::vector<Report>& reports, const QDateTime& now);

    struct Applied {
        std::optional<GatewayReportOutcome> outcome;   // none when the database refused it
        QString refusal;
    };
    // Several in one transaction; when the database refuses one, it takes the
    // others' transaction with it, so each is then written alone and only the
    // refused ones come back without an outcome.
    std::vector<Applied> applyEach(const std::vector<Report>& reports, const QDateTime& now);

private:
    GatewayReportOutcome apply(db::Transaction& tx, std::int64_t queueId, const ReportMeaning& meaning,
                               const QDateTime& now);

    db::Connection& db_;
};

} // namespace halvex::engine::gateway
