#pragma once

#include <QString>

namespace halvex::sms {

// Rules on a text itself, whichever way it is sent (a modem's AT commands, Kannel).

// Drops every C0 control character except CR and LF. Inside the text, Ctrl-Z
// would end the message early and ESC abandon it; either way the rest of the
// text would then reach the modem as commands.
QString sanitiseSmsText(const QString& text);

}  // namespace halvex::sms
