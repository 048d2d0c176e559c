#pragma once

#include "common/settings.h"

#include <QString>
#include <QUrl>

#include <chrono>
#include <optional>

namespace halvex::engine::gateway {

// Where the engine hands its texts: the modem on COM3 (as always), or a Kannel
// gateway that drives the modems (and SMPP links) itself.
enum class TransportKind { Modem, Kannel };

struct KannelSettings {
    QUrl sendUrl;                 // smsbox's sendsms interface
    QString user;
    QString password;             // never logged, never shown
    QString smscId;               // routes every text to one of Kannel's links; empty: Kannel chooses
    // Where Kannel calls back with delivery reports, and so where the engine listens:
    // its host, port and path.
    QUrl deliveryReportUrl;
    // Requests in flight at once: Kannel answers each only once bearerbox has the
    // text, so a few side by side keep both sides busy.
    int inFlight = 32;
    // How long Kannel may take to answer one request before its outcome counts as
    // unknown.
    std::chrono::milliseconds answerTimeout = std::chrono::seconds(30);
};

// [Transport] Kind: "modem" (the default) or "kannel". Anything else is a
// SettingsError naming it.
TransportKind transportKind(const InstallationSettings& settings);

// [Kannel] SendUrl, User, Password, SmscId, DeliveryReportUrl. SendUrl and
// DeliveryReportUrl must be plain http URLs; the report URL must name a port and a
// path and carry no query of its own, since the engine adds the message's key and
// the secret there. A SettingsError names what is wrong (never the password).
KannelSettings kannelSettings(const InstallationSettings& settings);

// SendUrl as it may be logged: scheme, host, port and path only.
QString loggableUrl(const QUrl& url);

} // namespace halvex::engine::gateway
