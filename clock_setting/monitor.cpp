#include "monitor.h"

#include <ctime>

#include "console.h"
#include "protocol.h"
#include "system_clock.h"

namespace {

constexpr int debug = CLOCK_SETTING_DEBUG;

}  // namespace

int monitorMessages(SerialHandle handle, unsigned portNumber, char* readbuffer) {
    say("\nLecture des messages de l'ARDUINO COM%u (fin=STOP ou Ctrl-C)\n\n", portNumber);
    do {
        const std::int32_t bytesRead = readFromSerialPort(handle, readbuffer, 99);
        if (bytesRead <= 0) {
            // Silence or a failed read: the stop test below still looks at the text last held.
            sleepMilliseconds(10);
            continue;
        }
        trimLineEnd(readbuffer, bytesRead);

        const std::time_t rawtime = std::time(nullptr);
        const std::tm timeinfo = localTimeOf(rawtime);
        const auto hour = static_cast<unsigned>(timeinfo.tm_hour);
        const auto minute = static_cast<unsigned>(timeinfo.tm_min);
        const auto second = static_cast<unsigned>(timeinfo.tm_sec);
        if (debug <= 0)
            say("%2u:%02u:%02u %s\n", hour, minute, second, readbuffer);
        else
            say("%2u:%02u:%02u %3u:<%s>\n", hour, minute, second, static_cast<unsigned>(bytesRead),
                readbuffer);
    } while (!holdsStopWord(readbuffer));

    closeSerialPort(handle);
    return 0;
}
