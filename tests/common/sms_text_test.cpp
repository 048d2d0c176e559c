#include "common/sms/sms_text.h"

#include <gtest/gtest.h>

namespace halvex::sms {
namespace {

TEST(SmsText, SanitisingDropsControlCharactersButLineEnds)
{
    const QString nul(QChar(0));
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Hi\x1a" "ATD999;\r"), QStringLiteral("HiATD999;\r")},
        {QStringLiteral("Hi\x1b" "AT+CMGF=0"), QStringLiteral("HiAT+CMGF=0")},
        {QStringLiteral("a") + nul + QStringLiteral("b"), QStringLiteral("ab")},
        {QStringLiteral("tab\there"), QStringLiteral("tabhere")},
        {QStringLiteral("\x01\x07\x08\x0b\x0c\x1f"), QString()},
        {QStringLiteral("line 1\r\nline 2\nline 3\r"), QStringLiteral("line 1\r\nline 2\nline 3\r")},
        {QStringLiteral("Grüße, Zoë — ¿qué tal? Привет 😀"), QStringLiteral("Grüße, Zoë — ¿qué tal? Привет 😀")},
        {QStringLiteral("Dear Ann, see you at 10:30 > ERROR < OK"),
         QStringLiteral("Dear Ann, see you at 10:30 > ERROR < OK")},
        {QString(), QString()},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(sanitiseSmsText(text), expected) << text.toStdString();
}

} // namespace
} // namespace halvex::sms
