// simulated-modem: the test modem as a program of its own, for the demo and for trying
// the engine by hand. Prints the device to map a port to, then every message it takes.
#include "tests/support/simulated_modem.h"

#include <QCoreApplication>

#include <csignal>
#include <cstdio>
#include <thread>

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }
} // namespace

int main(int argc, char* argv[]) {
    using namespace std::chrono_literals;
    QCoreApplication app(argc, argv);
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);

    halvex::testing::SimulatedModem modem;
    modem.setLatency(500ms);   // about what a real modem takes to hand a message to the network
    std::printf("%s\n", modem.slavePath().toLocal8Bit().constData());
    std::fflush(stdout);

    std::size_t reported = 0;
    while (!stop) {
        std::this_thread::sleep_for(200ms);
        // Whole texts, as a handset shows them: the parts of a long one put together.
        const auto messages = modem.delivered();
        for (; reported < messages.size(); ++reported) {
            std::printf("message to %s: %s\n", messages[reported].number.constData(),
                        messages[reported].text.toUtf8().constData());
            std::fflush(stdout);
        }
    }
    return 0;
}
