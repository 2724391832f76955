#include "monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "console.h"
#include "protocol.h"
#include "system_clock.h"

namespace {

constexpr int debug = CLOCK_SETTING_DEBUG;

// A system whose timer is coarse (Windows' ticks of 15.6 ms) overruns a sleep of a millisecond by
// up to a tick: there, this close to the moment of the write, the monitor looks without sleeping.
// Elsewhere it sleeps until the moment: a process that wakes is soon back on a busy core, where
// one that never sleeps waits its turn like any other.
constexpr std::int64_t coarseSleepMicroseconds = 3000;
constexpr std::int64_t spinBeforeWriteMicroseconds = 17000;

// Prints the block of `bytesRead` bytes in `readbuffer` behind the local time, without its line end.
// Every byte goes out as it came, a NUL too: the terminal shows it as it takes it.
void showBlock(char* readbuffer, std::int32_t bytesRead) {
    const int length = trimLineEnd(readbuffer, bytesRead);

    const std::time_t rawtime = std::time(nullptr);
    const std::tm timeinfo = localTimeOf(rawtime);
    char stamp[32];
    const auto hour = static_cast<unsigned>(timeinfo.tm_hour);
    const auto minute = static_cast<unsigned>(timeinfo.tm_min);
    const auto second = static_cast<unsigned>(timeinfo.tm_sec);
    if (debug <= 0)
        std::snprintf(stamp, sizeof stamp, "%2u:%02u:%02u ", hour, minute, second);
    else
        std::snprintf(stamp, sizeof stamp, "%2u:%02u:%02u %3u:<", hour, minute, second,
                      static_cast<unsigned>(bytesRead));
    std::string line = stamp;
    line.append(readbuffer, static_cast<std::size_t>(length));
    line += debug <= 0 ? "\n" : ">\n";
    show(line);
}

std::int64_t monotonicMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes the time message of a whole second of the PC, timed to end on the line as that second
// begins. Meanwhile the blocks go on as in the reads: the monitor looks at the bytes waiting about
// every millisecond and takes each block where a read of 99 bytes would have ended it, since a
// write cannot pass a read in progress on Windows. Returns once the message has gone and the block
// then in progress has been taken, or as soon as the run is to end (true).
bool writeOnTheSecond(SerialHandle handle, char* readbuffer) {
    SecondWrite plan = planSecondWrite(systemTimeMicroseconds());
    BlockRule rule(monotonicMicroseconds());
    bool written = false;
    int coarseSleeps = 0;
    int fineSleeps = 0;
    for (;;) {
        std::int64_t untilWrite = 0;
        if (!written) {
            const std::int64_t now = systemTimeMicroseconds();
            const SecondWriteState state = secondWriteState(plan, now);
            if (state == SecondWriteState::due) {
                char sendbuffer[timeMessageLength + 1];
                formatTimeMessage(localTimeOf(plan.second), sendbuffer);
                const std::int32_t bytesWritten =
                    writeToSerialPort(handle, sendbuffer, static_cast<std::int32_t>(std::strlen(sendbuffer)));
                written = true;
                if (debug > 0)
                    say("\non the second: %d Bytes were written:%s (l=%u)\n", bytesWritten, sendbuffer,
                        static_cast<unsigned>(std::strlen(sendbuffer)));
            } else if (state == SecondWriteState::late) {
                // Preempted past the moment: the next second, rather than a message off by more.
                plan = planSecondWrite(now);
            }
            untilWrite = plan.writeAtMicroseconds - now;
        }

        const std::int32_t waiting = bytesWaitingOnSerialPort(handle);
        // Between blocks, the plain reads take over from here as they would have gone on.
        if (written && waiting == 0) return false;
        const int block = rule.look(monotonicMicroseconds(), waiting);
        if (block != 0) {
            // An empty read leaves the text last held, which the stop test looks at as after any read.
            const std::int32_t bytesRead = block > 0 ? readFromSerialPort(handle, readbuffer, block) : 0;
            if (bytesRead > 0) showBlock(readbuffer, bytesRead);
            if (holdsStopWord(readbuffer)) return true;
            if (written && bytesRead > 0) return false;
        }

        // Till the next look, a millisecond; or till the moment, when it comes sooner or, with a
        // coarse timer, near it.
        const bool coarse = coarseSleeps > fineSleeps;
        if (!written && untilWrite <= (coarse ? spinBeforeWriteMicroseconds : 1000)) {
            if (!coarse && untilWrite > 0) std::this_thread::sleep_for(std::chrono::microseconds(untilWrite));
            continue;
        }
        const std::int64_t sleptFrom = monotonicMicroseconds();
        sleepMilliseconds(1);
        if (monotonicMicroseconds() - sleptFrom > coarseSleepMicroseconds)
            ++coarseSleeps;
        else
            ++fineSleeps;
    }
}

}  // namespace

MonitorEnd monitorMessages(SerialHandle handle, unsigned portNumber, std::string_view answer,
                           bool messageOnTheSecond) {
    say("\nLecture des messages de l'ARDUINO COM%u (fin=STOP ou Ctrl-C)\n\n", portNumber);
    // A board that stops in its answer wants nothing more: no message, no read.
    if (holdsStopWord(answer)) return MonitorEnd::stopWord;

    char readbuffer[100];
    const std::size_t kept = std::min<std::size_t>(answer.size(), 99);
    std::memcpy(readbuffer, answer.data(), kept);
    readbuffer[kept] = '\0';
    // The block before the next, for a STOP that a read cuts: the answer, or the last block taken
    // while the message on the second went.
    std::string blockBefore(answer);
    if (messageOnTheSecond) {
        if (writeOnTheSecond(handle, readbuffer)) return MonitorEnd::stopWord;
        blockBefore = readbuffer;
    }
    for (;;) {
        const std::int32_t bytesRead = readFromSerialPort(handle, readbuffer, 99);
        if (bytesRead <= 0) {
            if (serialPortLost(handle)) return MonitorEnd::portLost;
            // A read that failed at once must not make this a busy loop.
            sleepMilliseconds(10);
            continue;
        }
        const std::string block(readbuffer, static_cast<std::size_t>(bytesRead));
        showBlock(readbuffer, bytesRead);
        if (holdsStopWord(block, blockBefore)) return MonitorEnd::stopWord;
        blockBefore = block;
    }
}
