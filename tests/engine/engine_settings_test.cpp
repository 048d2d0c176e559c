// The engine's part of halvex.conf: [Engine] and [Modem] as read, with their
// defaults, and the values refused with a text that names them.
#include "engine/engine.h"
#include "engine/engine_identity.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace halvex::engine {
namespace {

// Only a name here: the settings are parsed from text in memory. It still matters, because
// refusals must quote it and the path of the sent record is worked out from it.
const QString kFile = QStringLiteral("/opt/halvex/halvex.conf");

// Stands in for reading an installation from disk: the text becomes the parsed file, beside a
// single known port, COM3. Parsing happens here, while refusing a bad value is left to
// engineSettings.
InstallationSettings installation(const char* text) {
    InstallationSettings settings;
    settings.filePath = kFile;
    settings.serialPorts = {{QStringLiteral("COM3"), QStringLiteral("/dev/ttyUSB0")}};
    settings.file = IniFile::parse(QString::fromUtf8(text));
    return settings;
}

// What the engine made of the file, by the names the file uses.
QMap<QString, QString> asRead(const EngineSettings& s) {
    using std::chrono::duration_cast;
    using std::chrono::seconds;
    // Everything becomes text so that one map comparison covers all settings at once. The reply
    // timeout is cast to whole seconds, which keeps the expected number independent of the unit
    // the field is stored in. A Role that is not sender reads as empty.
    return {
        {QStringLiteral("CatchUpMinutes"), QString::number(s.schedule.catchUpWindow.count())},
        {QStringLiteral("ModemReplySeconds"), QString::number(duration_cast<seconds>(s.modem.resultTimeout).count())},
        {QStringLiteral("GiveUpHours"), QString::number(s.giveUpHours)},
        {QStringLiteral("HistoryDays"), QString::number(s.historyDays)},
        {QStringLiteral("Pin"), s.modem.pin},
        {QStringLiteral("ServiceCentre"), s.modem.serviceCentre},
        {QStringLiteral("DeliveryReports"), s.modem.deliveryReports ? QStringLiteral("yes") : QStringLiteral("no")},
        {QStringLiteral("Modems"), s.modems.join(QStringLiteral(","))},
        {QStringLiteral("Role"), s.sender ? QStringLiteral("sender") : QString()},
        {QStringLiteral("LeaseSeconds"), QString::number(s.leaseSeconds)},
    };
}

// What an empty file must give. The tests start from a copy of this map and change at most one
// entry, so a changed default has to be changed here too.
const QMap<QString, QString> kDefaults = {
    {QStringLiteral("CatchUpMinutes"), QStringLiteral("60")}, {QStringLiteral("ModemReplySeconds"), QStringLiteral("30")},
    {QStringLiteral("GiveUpHours"), QStringLiteral("24")},    {QStringLiteral("HistoryDays"), QStringLiteral("400")},
    {QStringLiteral("Pin"), QString()},                       {QStringLiteral("ServiceCentre"), QString()},
    {QStringLiteral("DeliveryReports"), QStringLiteral("yes")}, {QStringLiteral("Modems"), QStringLiteral("COM3")},
    {QStringLiteral("Role"), QString()},                      {QStringLiteral("LeaseSeconds"), QStringLiteral("180")},
};

// Compares the whole map and not just the key under test, so a value that also disturbs another
// setting fails the case.
TEST(EngineSettings, GoodValuesAreTakenAndTheRestKeepTheirDefaults) {
    struct Case {
        const char* text;
        const char* key;   // the one setting that differs from its default; null: none
        const char* value;
    };
    // An empty value counts as not set, and so does a key in the wrong section. Section and key
    // names ignore case, and a semicolon after a value starts a comment. The PIN stays text, so
    // 00012345 keeps its zeros; port names are put in capitals and keep their order, so "com4 ,
    // COM12" reads as COM4,COM12.
    const Case cases[] = {
        {"", nullptr, nullptr},
        {"[Engine]\n[Modem]\n", nullptr, nullptr},
        {"[Engine]\nCatchUpMinutes=\nHistoryDays=\n[Modem]\nPin=\nDeliveryReports=\n", nullptr, nullptr},
        {"[Modem]\nCatchUpMinutes=5\n[Engine]\nPin=1234\n", nullptr, nullptr},   // each in the other's section
        {"[Engine]\nCatchUpMinutes=5\n", "CatchUpMinutes", "5"},
        {"[engine]\ncatchupminutes = 15 ; a quarter of an hour\n", "CatchUpMinutes", "15"},
        {"[Engine]\nModemReplySeconds=90\n", "ModemReplySeconds", "90"},
        {"[Engine]\nModemReplySeconds=1\n", "ModemReplySeconds", "1"},
        {"[Engine]\nGiveUpHours=1\n", "GiveUpHours", "1"},
        {"[Engine]\nGiveUpHours=168\n", "GiveUpHours", "168"},
        {"[Engine]\nHistoryDays=3650\n", "HistoryDays", "3650"},
        {"[Modem]\nPin=1234\n", "Pin", "1234"},
        {"[Modem]\nPin=00012345\n", "Pin", "00012345"},
        {"[Modem]\nServiceCentre=+447700900000\n", "ServiceCentre", "+447700900000"},
        {"[Modem]\nServiceCentre = 07700900000\n", "ServiceCentre", "07700900000"},
        {"[Modem]\nDeliveryReports=no\n", "DeliveryReports", "no"},
        {"[Modem]\nDeliveryReports=NO\n", "DeliveryReports", "no"},
        {"[Modem]\nDeliveryReports=Yes\n", "DeliveryReports", "yes"},
        {"[Engine]\nModems = COM3\n", nullptr, nullptr},
        {"[Engine]\nModems = COM3, COM4,COM5\n", "Modems", "COM3,COM4,COM5"},
        {"[Engine]\nModems = com4 , COM12\n", "Modems", "COM4,COM12"},
        {"[Engine]\nRole = sender\n", "Role", "sender"},
        {"[Engine]\nRole = Sender\n", "Role", "sender"},
        {"[Engine]\nLeaseSeconds = 30\n", "LeaseSeconds", "30"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        QMap<QString, QString> expected = kDefaults;
        // A null key leaves the defaults as the full expectation. "CatchUpMinutes=5" replaces only
        // that entry, 60 by 5.
        if (c.key) expected[QString::fromLatin1(c.key)] = QString::fromLatin1(c.value);
        // Caught here so that a refused text fails its own case with the reason, and the loop goes
        // on to the next.
        try {
            EXPECT_EQ(asRead(engineSettings(installation(c.text))), expected);
        } catch (const SettingsError& e) {
            ADD_FAILURE() << "refused: " << e.what();
        }
    }
}

// Each case puts one bad value into an otherwise empty file, so the refusal can only be about that
// setting.
TEST(EngineSettings, BadValuesAreRefusedNamingTheSettingItsSectionAndTheFile) {
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    // Numbers must be plain whole decimals: a unit, a fraction or a 0x prefix is refused, and
    // 2147483648 is one more than a 32-bit int holds. PINs of 3 and 9 digits fail where 4 and 8
    // pass above. For the lease, the default catch-up window is 60 minutes or 3600 seconds, and a
    // lease of 3541 would leave only 59 of them.
    const Case cases[] = {
        {"Engine", "CatchUpMinutes", "0"},
        {"Engine", "CatchUpMinutes", "-5"},
        {"Engine", "CatchUpMinutes", "an hour"},
        {"Engine", "CatchUpMinutes", "1.5"},
        {"Engine", "CatchUpMinutes", "10 minutes"},
        {"Engine", "CatchUpMinutes", "2147483648"},
        {"Engine", "ModemReplySeconds", "0"},
        {"Engine", "ModemReplySeconds", "30s"},
        {"Engine", "GiveUpHours", "-24"},
        {"Engine", "GiveUpHours", "0x18"},
        {"Engine", "HistoryDays", "forever"},
        {"Engine", "HistoryDays", "0"},
        {"Engine", "HistoryDays", "36501"},
        {"Engine", "GiveUpHours", "8761"},
        {"Modem", "Pin", "123"},
        {"Modem", "Pin", "123456789"},
        {"Modem", "Pin", "12a4"},
        {"Modem", "Pin", "12 34"},
        {"Modem", "Pin", "+1234"},
        {"Modem", "ServiceCentre", "centre"},
        {"Modem", "ServiceCentre", "+44 7700 900000"},
        {"Modem", "ServiceCentre", "++447700900000"},
        {"Modem", "ServiceCentre", "447700900000+"},
        {"Modem", "ServiceCentre", "+"},
        {"Modem", "ServiceCentre", "123456789012345678901"},
        {"Modem", "DeliveryReports", "maybe"},
        {"Modem", "DeliveryReports", "1"},
        {"Modem", "DeliveryReports", "true"},
        {"Engine", "Modems", "COM3, COM3"},
        {"Engine", "Modems", "COM3, /dev/ttyUSB1"},
        {"Engine", "Modems", "COM3,,COM4"},
        {"Engine", "Modems", "COM0"},
        {"Engine", "Modems", "COM3;COM4"},
        {"Engine", "Modems", "../COM3"},
        {"Engine", "Role", "evaluator"},
        {"Engine", "Role", "sender, evaluator"},
        {"Engine", "LeaseSeconds", "0"},
        {"Engine", "LeaseSeconds", "86401"},
        // A takeover after the lease would come too late for the catch-up window.
        {"Engine", "LeaseSeconds", "3600"},
        {"Engine", "LeaseSeconds", "3541"},
    };
    for (const Case& c : cases) {
        // The first case becomes "[Engine]", then "CatchUpMinutes=0", each on its own line.
        const std::string text = std::string("[") + c.section + "]\n" + c.key + "=" + c.value + "\n";
        SCOPED_TRACE(text);
        try {
            engineSettings(installation(text.c_str()));
            // Reached only when the value was accepted. ADD_FAILURE records this without throwing,
            // so the remaining cases still run.
            ADD_FAILURE() << "taken";
        } catch (const SettingsError& e) {
            const QString message = e.text();
            EXPECT_TRUE(message.contains(QString::fromLatin1(c.key))) << e.what();
            // The section is looked for with its brackets, as the operator sees it in the file.
            EXPECT_TRUE(message.contains(QStringLiteral("[%1]").arg(QString::fromLatin1(c.section)))) << e.what();
            EXPECT_TRUE(message.contains(kFile)) << e.what();
            // The operator sees what is wrong, except a PIN: that is never written anywhere.
            const bool secret = QString::fromLatin1(c.key) == QStringLiteral("Pin");
            // One comparison checks both directions: "COM3,,COM4" must be quoted exactly as
            // written, while 12a4 given as a PIN must not appear in the message.
            EXPECT_EQ(message.contains(QString::fromLatin1(c.value)), !secret) << e.what();
        }
    }
}

// An empty file is enough, as neither value comes from a key in it. The port map is passed on from
// the installation, and /opt/halvex/halvex.conf leads to /opt/halvex/logs/halvex.sent.
TEST(EngineSettings, PortsComeFromSerialPortsAndTheSentRecordLiesInLogsBesideTheFile) {
    const EngineSettings settings = engineSettings(installation(""));
    EXPECT_EQ(settings.modem.portMap, (QMap<QString, QString>{{QStringLiteral("COM3"), QStringLiteral("/dev/ttyUSB0")}}));
    EXPECT_EQ(settings.sentJournalPath, QStringLiteral("/opt/halvex/logs/halvex.sent"));
}

// The engine's name is made once per installation and kept; a copy of the
// installation on another machine makes its own.
TEST(EngineIdentity, MadeOnceAndKeptButMadeAnewOnAnotherMachine) {
    // Two folders play two installations, and the second argument plays the machine, so both can
    // be varied without a second host.
    QTemporaryDir dir, other;
    const QString path = QDir(dir.path()).filePath(QStringLiteral("halvex.engine-id"));
    const QString name = engineIdentity(path, "machine one");
    // At most 40 characters of the host name and a colon come first. With the limit of 64 below,
    // that leaves at least 23 characters for the rest.
    EXPECT_TRUE(name.startsWith(QSysInfo::machineHostName().left(40) + u':')) << name.toStdString();
    EXPECT_LE(name.size(), 64);
    EXPECT_EQ(engineIdentity(path, "machine one"), name);   // a restart
    // Same machine but a fresh file: the name must differ, so it cannot be made from the host and
    // the machine alone.
    EXPECT_NE(engineIdentity(QDir(other.path()).filePath(QStringLiteral("halvex.engine-id")), "machine one"), name);

    // The file still holds the name made for machine one. It must be given up, and the next line
    // shows that its replacement is kept in turn.
    const QString cloned = engineIdentity(path, "machine two");
    EXPECT_NE(cloned, name);
    EXPECT_EQ(engineIdentity(path, "machine two"), cloned);

    // The folder is not there, so a name could not be kept for the next start. That has to be an
    // error, not a name that changes with each run.
    EXPECT_THROW(engineIdentity(QDir(dir.path()).filePath(QStringLiteral("missing/halvex.engine-id")), "machine one"),
                 SettingsError);
}

} // namespace
} // namespace halvex::engine
