#pragma once

#include <QString>
#include <QStringList>

namespace halvex {

// A message's status in the history, as the engine writes it and the console shows
// and filters by it: the words are stored, so every program takes them from here.
inline const QString kStatusSent = QStringLiteral("sent");                 // accepted, no report asked for
inline const QString kStatusPending = QStringLiteral("delivery pending");  // accepted, its report not come yet
inline const QString kStatusDelivered = QStringLiteral("delivered");
inline const QString kStatusDeliveryFailed = QStringLiteral("delivery failed");
inline const QString kStatusFailed = QStringLiteral("failed");             // refused for good
inline const QString kStatusExpired = QStringLiteral("expired");           // given up after refusals
inline const QString kStatusUnknown = QStringLiteral("unknown");           // no answer; never sent again blindly
// The number was on the opt-out list when the text was to be handed over: never sent.
inline const QString kStatusOptedOut = QStringLiteral("opted out");

inline const QStringList kMessageStatuses = {kStatusSent,          kStatusDelivered, kStatusPending,
                                             kStatusDeliveryFailed, kStatusFailed,    kStatusExpired,
                                             kStatusUnknown,        kStatusOptedOut};

} // namespace halvex
