#include "common/sms/sms_text.h"

namespace halvex::sms {

QString sanitiseSmsText(const QString& text)
{
    QString clean;
    clean.reserve(text.size());
    for (const QChar c : text) {
        if (c.unicode() >= 0x20 || c == u'\r' || c == u'\n')
            clean.append(c);
    }
    return clean;
}

}  // namespace halvex::sms
