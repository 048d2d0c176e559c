/*
 * Runs TSMS port scans against simulated devices and checks which port is chosen, what ScanPorts
 * returns and what noteModemPort then stores. The fixture's `ports` map takes a port name to a
 * device path; it starts with no serial ports, and a test puts its devices in before handing it to
 * a scanner along with a time-out. ScanPorts gives an empty string on success and the error text
 * otherwise. Devices made by replyOn write to one shared log, so its order shows the order of
 * probing.
 */
#include "platform/registry.h"
#include "setup/installer/modem_scan.h"
#include "tests/setup/installer/installer_fixture.h"
#include "tests/support/simulated_modem.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace halvex::setup {
namespace {

using namespace std::chrono_literals;
using testing::ScratchFolder;

const QString kSettingsKey = QStringLiteral("\\SOFTWARE\\Halvex\\Scheduler");

class ModemScanTest : public ::testing::Test {
protected:
    // Each call makes a new object on the same scratch file, so commPort() reads a value back
    // through a different object from the one that wrote it.
    platform::Registry registry() const { return platform::Registry(scratch.path("registry.json")); }

    // Empty both when the key is missing and when it holds no CommPort value.
    std::optional<QString> commPort() const {
        const auto key = registry().openKey(kSettingsKey);
        return key ? key->readString(QStringLiteral("CommPort")) : std::nullopt;
    }

    // A device on `port` that answers every line with `reply`.
    void replyOn(const QString& port, const QByteArray& reply) {
        // The map keeps only the path, so the device object itself has to stay in `devices` while
        // a scan runs.
        devices.push_back(std::make_unique<testing::ReplyingDevice>(port, reply, log, logMutex));
        ports[port] = devices.back()->slavePath();
    }

    std::vector<QString> triedPorts() const {
        // Copies under the mutex the devices were given, so the caller can compare the result
        // without holding it.
        std::lock_guard lock(*logMutex);
        return *log;
    }

    ScratchFolder scratch;
    // Initialised from `scratch`, so it has to be declared after it.
    QMap<QString, QString> ports = testing::noSerialPorts(scratch);
    std::shared_ptr<std::vector<QString>> log = std::make_shared<std::vector<QString>>();
    std::shared_ptr<std::mutex> logMutex = std::make_shared<std::mutex>();
    std::vector<std::unique_ptr<testing::ReplyingDevice>> devices;
};

TEST_F(ModemScanTest, AModemOnCom4IsFoundAndNoted) {
    testing::SimulatedModem modem;
    ports["COM4"] = modem.slavePath();

    TSMS scanner(ports, 300ms);
    EXPECT_EQ(scanner.ScanPorts(), QString());

    // Root's part notes the port the window's scan found.
    EXPECT_TRUE(noteModemPort(registry(), scanner.PortName()));
    EXPECT_EQ(commPort(), QStringLiteral("COM4"));
    // Exactly one command: the modem is probed once, and noting the port sends it nothing more.
    EXPECT_EQ(modem.commands(), std::vector<QByteArray>{"AT+CMGF=1"});
    // The port stays taken until the wizard ends.
    EXPECT_TRUE(scanner.IsOpen());
    EXPECT_EQ(scanner.PortName(), QStringLiteral("COM4"));
    scanner.ClosePort();
    EXPECT_FALSE(scanner.IsOpen());
}

TEST_F(ModemScanTest, DevicesThatDoNotAnswerOkAreNoModem) {
    // Each row: what the device on COM3 answers; a modem waits on COM1 behind it.
    const std::vector<QByteArray> replies{"\r\nERROR\r\n", "\r\nOK\r\n\r\nERROR\r\n", "\r\n+CME ERROR: 10\r\nOK\r\n"};
    // The second and third rows hold an OK together with an error, one after it and one before, so
    // an OK somewhere in the reply is not enough to accept a port.
    for (const QByteArray& reply : replies) {
        // The rows share one fixture: without clearing, the log would still hold the COM3 entry of
        // the row before.
        devices.clear();
        log->clear();
        testing::SimulatedModem modem;
        ports = testing::noSerialPorts(scratch);
        replyOn(QStringLiteral("COM3"), reply);
        ports["COM1"] = modem.slavePath();

        TSMS scanner(ports, 300ms);
        EXPECT_EQ(scanner.ScanPorts(), QString()) << reply.toStdString();
        EXPECT_EQ(scanner.PortName(), QStringLiteral("COM1")) << reply.toStdString();
        // Only replyOn devices write to the log, so COM1 is absent although the scan took it.
        EXPECT_EQ(triedPorts(), std::vector<QString>{"COM3"});
        scanner.ClosePort();
    }
}

TEST_F(ModemScanTest, ASilentDeviceCostsItsTimeOutAndTheScanGoesOn) {
    replyOn(QStringLiteral("COM3"), {});
    testing::SimulatedModem modem;
    ports["COM1"] = modem.slavePath();

    TSMS scanner(ports, 300ms);
    EXPECT_EQ(scanner.ScanPorts(), QString());
    EXPECT_EQ(scanner.PortName(), QStringLiteral("COM1"));
    EXPECT_EQ(triedPorts(), std::vector<QString>{"COM3"});
}

TEST_F(ModemScanTest, EveryPortIsTriedInItsOrderAndTheLastFailureIsTheResult) {
    for (const QString& port : scanPortNames()) replyOn(port, "\r\nERROR\r\n");

    TSMS scanner(ports, 100ms);
    EXPECT_EQ(scanner.ScanPorts(), QStringLiteral("Error initing GSM modem"));

    // COM3 and COM4 come first, then the rest by number. Comparing the whole list also catches a
    // port tried twice, which would give an eleventh entry.
    const std::vector<QString> order{"COM3", "COM4", "COM1", "COM2", "COM5",
                                     "COM6", "COM7", "COM8", "COM9", "COM10"};
    EXPECT_EQ(triedPorts(), order);
    EXPECT_FALSE(scanner.IsOpen()) << "a port without a modem is let go at once";
    EXPECT_EQ(scanner.PortName(), QString());
}

TEST_F(ModemScanTest, NoSerialPortsAtAllFailsAtOnce) {
    TSMS scanner(ports, 300ms);
    // COM10 is last in the scan's order, so its error is the one that remains after the nine
    // before it.
    EXPECT_EQ(scanner.ScanPorts(), QStringLiteral("Unable to open COM10"));
    EXPECT_FALSE(scanner.IsOpen());
    EXPECT_EQ(scanner.PortName(), QString());
}

// The port comes from the window, which runs as the desktop user: root notes only a
// port of the scan's own list, and a store that cannot be written costs nothing.
TEST_F(ModemScanTest, RootNotesOnlyAPortOfTheScan) {
    // One past the last port, a device path, lower case and a trailing line break are all refused,
    // so the name has to match exactly.
    for (const QString& port : {QStringLiteral("COM11"), QStringLiteral("/dev/ttyS0"), QStringLiteral("com3"),
                                QStringLiteral(""), QStringLiteral("COM3\n")}) {
        EXPECT_FALSE(noteModemPort(registry(), port)) << port.toStdString();
        EXPECT_FALSE(commPort()) << port.toStdString();
    }
    // A regular file stands where the store's folder would be, so nothing can be created below it.
    // The result is still true: it says the port was accepted, not that it was written.
    const QString blocked = scratch.write("not-a-folder", "x") + "/registry.json";
    EXPECT_TRUE(noteModemPort(platform::Registry(blocked), QStringLiteral("COM10")));
    EXPECT_FALSE(platform::Registry(blocked).keyExists(kSettingsKey));
}

} // namespace
} // namespace halvex::setup
