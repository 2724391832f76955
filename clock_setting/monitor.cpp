#include "monitor.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "block_rule.h"
#include "console.h"
#include "look_pause.h"
#include "protocol.h"
#include "second_schedule.h"
#include "system_clock.h"
#include "system_zone.h"

namespace {

constexpr int debug = CLOCK_SETTING_DEBUG;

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

// Shows the block of `bytesRead` bytes just read into `readbuffer`; true when it ends the run with
// the stop word, in it or across the end of `blockBefore`, which it then becomes.
bool takeBlock(char* readbuffer, std::int32_t bytesRead, std::string& blockBefore) {
    std::string block(readbuffer, static_cast<std::size_t>(bytesRead));
    showBlock(readbuffer, bytesRead);
    if (holdsStopWord(block, blockBefore)) return true;
    blockBefore = std::move(block);
    return false;
}

// The board's bytes that the monitor has read and not yet shown: the start of a block still coming.
// Shows the first `size` of them (at most a block's) as a block; true when it ends the run.
bool takeHeld(std::string& held, std::size_t size, char* readbuffer, std::string& blockBefore) {
    held.copy(readbuffer, size);
    held.erase(0, size);
    return takeBlock(readbuffer, static_cast<std::int32_t>(size), blockBefore);
}

std::int64_t monotonicMicroseconds() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A read that lasted this close to its 1000 ms may have ended at them inside a line: a Windows timer
// ends it up to a tick of 15.6 ms either side.
constexpr std::int64_t readLimitTickMicroseconds = 20000;

// Watches the port with no read in progress, since a write cannot pass a read on Windows: writes the
// messages on the second that `schedule` plans while their moments are near, each timed to end on
// the line as the second it names begins. Meanwhile it reads the board's bytes into `held` about
// every millisecond, as they come (a terminal that is hung up may drop what waits in it), and shows
// them in blocks where a read of 99 bytes would have ended them, at 99 bytes or a pause. Returns
// where a block has ended with no message near and nothing held, for the plain reads to go on from
// there; or the run's end, as soon as it comes, with what came before a lost port shown first.
// `blockBefore` is the last block shown, for a STOP cut in two.
std::optional<MonitorEnd> watchThePort(SerialHandle handle, char* readbuffer, SecondSchedule& schedule,
                                       std::string& held, std::string& blockBefore, ZoneTeller& zoneTeller) {
    SecondWrite plan = planSecondWrite(systemTimeMicroseconds(), schedule.notBefore);
    BlockRule rule(monotonicMicroseconds());
    SleepTimer timer;
    for (;;) {
        std::int64_t now = systemTimeMicroseconds();
        if (followClockStep(schedule, now, monotonicMicroseconds()))
            plan = planSecondWrite(now, schedule.notBefore);
        if (!schedule.done) {
            const SecondWriteState state = secondWriteState(plan, now);
            if (state == SecondWriteState::due) {
                char sendbuffer[timeMessageLength + 1];
                formatTimeMessage(localTimeOf(plan.second), sendbuffer,
                                  schedule.repeated ? secondMessageEnd : timeMessageEnd);
                const std::int32_t bytesWritten =
                    writeToSerialPort(handle, sendbuffer, static_cast<std::int32_t>(std::strlen(sendbuffer)));
                noteSecondMessageSent(schedule, plan.second);
                // The line is free for a second: the zone, to a board that asked for it.
                for (const std::string& zone : zoneTeller.due(systemTimeMicroseconds()))
                    writeToSerialPort(handle, zone.data(), static_cast<std::int32_t>(zone.size()));
                if (debug > 0)
                    say("\non the second: %d Bytes were written:%s (l=%u)\n", bytesWritten, sendbuffer,
                        static_cast<unsigned>(std::strlen(sendbuffer)));
                now = systemTimeMicroseconds();
            }
            // After a write, the next message; past its moment (the program was preempted), the next
            // second rather than a message off by more.
            if (state != SecondWriteState::early) plan = planSecondWrite(now, schedule.notBefore);
        }

        const std::int32_t waiting = bytesWaitingOnSerialPort(handle);
        if (waiting > 0) {
            char bytes[4096];
            const std::int32_t got =
                readFromSerialPort(handle, bytes, std::min<std::int32_t>(waiting, sizeof bytes));
            if (got > 0) held.append(bytes, static_cast<std::size_t>(got));
        } else if (serialPortLost(handle)) {
            while (!held.empty())
                if (takeHeld(held, std::min<std::size_t>(held.size(), BlockRule::blockBytes), readbuffer,
                             blockBefore))
                    return MonitorEnd::stopped;
            return MonitorEnd::portLost;
        }
        const int block = rule.look(monotonicMicroseconds(), static_cast<int>(held.size()));
        if (block > 0 && takeHeld(held, static_cast<std::size_t>(block), readbuffer, blockBefore))
            return MonitorEnd::stopped;
        // A read would end here: the plain reads take over as they would have gone on.
        if (block != 0 && held.empty() && !secondMessageNear(schedule, systemTimeMicroseconds()))
            return std::nullopt;

        const std::int64_t untilWrite =
            schedule.done ? BlockRule::readMicroseconds : plan.writeAtMicroseconds - systemTimeMicroseconds();
        const std::int64_t pause = pauseBeforeLook(untilWrite, timer.coarse());
        if (pause < lookIntervalMicroseconds) {
            if (pause > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
            continue;
        }
        const std::int64_t sleptFrom = monotonicMicroseconds();
        sleepMilliseconds(1);
        timer.noteSleep(monotonicMicroseconds() - sleptFrom);
    }
}

}  // namespace

MonitorEnd monitorMessages(SerialHandle handle, unsigned portNumber, std::string_view answer,
                           SecondMessages secondMessages) {
    say("\nLecture des messages de l'ARDUINO COM%u (fin=STOP ou Ctrl-C)\n\n", portNumber);
    // A board that stops in its answer wants nothing more: no message, no read.
    if (holdsStopWord(answer)) return MonitorEnd::stopped;

    char readbuffer[BlockRule::blockBytes + 1];
    // The block before the next, for a STOP that a read cuts: the answer at first.
    std::string blockBefore(answer);
    // Bytes read and not yet shown, for the watch of the port.
    std::string held;
    SecondSchedule schedule = startSecondSchedule(secondMessages, systemTimeMicroseconds());
    ZoneTeller zoneTeller(asksForZone(answer), readSystemZone);
    for (;;) {
        followClockStep(schedule, systemTimeMicroseconds(), monotonicMicroseconds());
        // A read must not be in progress at the moment of a message on the second.
        if (secondMessageNear(schedule, systemTimeMicroseconds())) {
            if (const auto end = watchThePort(handle, readbuffer, schedule, held, blockBefore, zoneTeller))
                return *end;
            continue;
        }
        const std::int64_t readBegan = monotonicMicroseconds();
        const std::int32_t bytesRead = readFromSerialPort(handle, readbuffer, BlockRule::blockBytes);
        if (bytesRead <= 0) {
            if (serialPortLost(handle)) return MonitorEnd::portLost;
            // A read that failed at once must not make this a busy loop.
            sleepMilliseconds(10);
            continue;
        }
        // A line that the read's limit cut goes on to its pause, watched as above.
        if (bytesRead < BlockRule::blockBytes &&
            monotonicMicroseconds() - readBegan >= BlockRule::readMicroseconds - readLimitTickMicroseconds) {
            held.assign(readbuffer, static_cast<std::size_t>(bytesRead));
            if (const auto end = watchThePort(handle, readbuffer, schedule, held, blockBefore, zoneTeller))
                return *end;
            continue;
        }
        if (takeBlock(readbuffer, bytesRead, blockBefore)) return MonitorEnd::stopped;
    }
}
