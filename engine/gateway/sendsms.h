#pragma once

#include "engine/gateway/kannel_settings.h"

#include <QByteArray>
#include <QString>

#include <cstdint>

namespace halvex::engine::gateway {

// The request target (path and query) of one text for Kannel's sendsms interface.
// Every value is percent-encoded from its UTF-8 bytes, so no text, number or
// password can add or change a parameter. The text goes as UTF-8; one that the GSM
// alphabet cannot carry asks for UCS-2 (coding=2), and Kannel splits long texts
// itself. Every delivery report is asked for (dlr-mask 31), to a dlr-url that
// carries the message's key and the installation's secret, with Kannel's escapes
// for the report's type (%d) and the centre's answer (%A).
QByteArray sendsmsTarget(const KannelSettings& settings, std::int64_t queueId, const QString& number,
                         const QString& text, const QString& secret);

// The dlr-url of one message, before it is encoded into the request. It carries the
// message's token, never the secret: whoever reads it learns nothing that works for
// another message.
QString deliveryReportCallback(const QUrl& deliveryReportUrl, std::int64_t queueId, const QString& secret);

// The token a message's dlr-url carries: HMAC-SHA256 of its key under the
// installation's secret, in hexadecimal.
QString reportToken(const QString& secret, std::int64_t queueId);
// The token Kannel's sms-service carries with every text people send.
QString receivedToken(const QString& secret);

// Where the engine takes the texts people send through Kannel: beside the delivery
// reports, at their path + "/received".
QUrl receivedUrl(const QUrl& deliveryReportUrl);
// The get-url of Kannel's sms-service for them, with the installation's token and
// Kannel's escapes for the sender (%p), the text as sent (%b) with its coding (%c)
// and character set (%C), the time (%T) and Kannel's id of the message (%I).
QString receivedCallback(const QUrl& deliveryReportUrl, const QString& secret);

// How Kannel's answer to one request is to be taken.
enum class AnswerKind {
    Accepted,    // "Accepted for delivery" (or queued for later): Kannel has the text
    Refused,     // this text is refused for good
    Temporary,   // Kannel cannot take it now; worth trying again later
    Gateway,     // Kannel refuses us as a whole (our user or password, its set-up): nothing more is sent
};

struct Answer {
    AnswerKind kind = AnswerKind::Refused;
    // "Kannel 400: Number(s) has/have been denied by white- and/or black-lists."
    QString reason;
};

Answer judgeAnswer(int httpStatus, const QByteArray& body);

// Compares without an early exit, so the time taken says nothing about how much of
// a guess was right.
bool sameSecret(const QByteArray& a, const QByteArray& b);

} // namespace halvex::engine::gateway
