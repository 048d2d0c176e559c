#include "common/inifile.h"

#include <gtest/gtest.h>

namespace halvex {
namespace {

TEST(IniFile, ValuesAreTakenLiterallyAndNamesIgnoreCase) {
    const IniFile ini = IniFile::parse(QStringLiteral("; comment\n"
                                                      "[Database]\n"
                                                      "Password = a,b;c\\d\"e\" \r\n"
                                                      "# another comment\n"
                                                      "Server=dbhost/3051\n"
                                                      "Empty=\n"
                                                      "[serialports]\n"
                                                      "COM3 = /dev/pts/4\n"
                                                      "no equals sign here\n"));
    EXPECT_EQ(ini.value(QStringLiteral("database"), QStringLiteral("PASSWORD")), QStringLiteral("a,b;c\\d\"e\""));
    EXPECT_EQ(ini.value(QStringLiteral("Database"), QStringLiteral("Server")), QStringLiteral("dbhost/3051"));
    EXPECT_TRUE(ini.contains(QStringLiteral("Database"), QStringLiteral("Empty")));
    EXPECT_EQ(ini.value(QStringLiteral("Database"), QStringLiteral("Empty"), QStringLiteral("x")), QString());
    EXPECT_EQ(ini.value(QStringLiteral("Database"), QStringLiteral("Missing"), QStringLiteral("x")), QStringLiteral("x"));
    EXPECT_EQ(ini.keys(QStringLiteral("SerialPorts")), QStringList{QStringLiteral("COM3")});
    EXPECT_EQ(ini.value(QStringLiteral("SerialPorts"), QStringLiteral("com3")), QStringLiteral("/dev/pts/4"));
}

TEST(IniFile, MissingFileIsNoValue) {
    EXPECT_FALSE(IniFile::read(QStringLiteral("/nonexistent/halvex.conf")).has_value());
}

} // namespace
} // namespace halvex
