#include "common/phonenumber.h"

#include <gtest/gtest.h>

namespace halvex {
namespace {

TEST(PhoneNumber, FormattingIsDroppedAndDigitsKept) {
    const std::pair<const char*, const char*> cases[] = {
        {"0123456789", "0123456789"},
        {"+44 7700 900123", "+447700900123"},
        {"(020) 7946-0000", "02079460000"},
        {"  0049.171.555.1234 ", "00491715551234"},
        {"555", "555"},
        {"+12", "+12"},
        {"12345678901234567890", "12345678901234567890"},
        {"+1234567890123456789", "+1234567890123456789"},
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(normalisePhoneNumber(QString::fromUtf8(input)), QString::fromUtf8(expected)) << input;
}

TEST(PhoneNumber, AnythingElseIsRefusedNamingTheValue) {
    const char* cases[] = {"", "12", "+", "++44123", "44+123", "0800 CALL NOW", "12/34/56", "123456789012345678901",
                           "+12345678901234567890", "12#", "٣٤٥٦٧"};
    for (const char* input : cases) {
        try {
            normalisePhoneNumber(QString::fromUtf8(input));
            ADD_FAILURE() << "accepted " << input;
        } catch (const InputError& e) {
            EXPECT_TRUE(e.text().contains(QStringLiteral("\"%1\"").arg(QString::fromUtf8(input)))) << e.what();
        }
    }
}

TEST(PhoneNumber, NormalisedFormIsStable) {
    for (const char* input : {"+44 (0) 20 7946 0000", "0171-555 1234"}) {
        const QString once = normalisePhoneNumber(QString::fromUtf8(input));
        EXPECT_TRUE(isNormalisedPhoneNumber(once));
        EXPECT_EQ(normalisePhoneNumber(once), once);
    }
}

} // namespace
} // namespace halvex
