// clock_setting: finds the board on one of the PC's COM ports, sets its clock from the PC's local
// time, then shows what it sends until it sends STOP (or the user presses Ctrl-C).
//
// The search tries the ports of no_com in order: it opens each, writes the time message, and reads
// three times, a little more than 100 ms apart, until a block holds the board's word. A board that
// resets when its port opens (most do) loses that first message in its boot loader, so each later
// read of a port that has not answered goes with the message again, with the time of that moment.
//
// A board unplugged while the monitor runs is waited for: the program looks for its port again
// about every half second, and once it opens, runs the same handshake on it alone; a board that
// answers is set again and the monitor goes on.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

#include "console.h"
#include "monitor.h"
#include "protocol.h"
#include "search_pacing.h"
#include "serial_port.h"
#include "system_clock.h"

namespace {

// The port numbers, tried in this order.
const int no_com[13] = {5, 25, 4, 6, 3, 7, 2, 8, 1, 9, 10, 26, 24};
// Reads per port, less one.
const int nbessai = 2;
// More reads for a port whose board has said that its sketch started: a sketch that prints without
// a pause has its answer wait behind the bytes it queued before, and it comes a read or two later.
const int moreReadsOnceStarted = 3;
const int debug = CLOCK_SETTING_DEBUG;

// The port's device path, then each block read.
char readbuffer[100];
// The board's answer: the read that ended its word (behind the one before, when the word straddled
// them, and with the one after, when a full read cut its line).
std::string answer;
// The time message and its NUL.
char sendbuffer[timeMessageLength + 1];

SerialHandle h = 0;
unsigned nport = 0;  // index into no_com of the port being tried, then of the port that answered
int i = 0;           // reads made on the current port
int lastRead = 0;    // the number of the port's last read, from 0
int xst = 0;         // millisecond-of-minute clock
int vst = 0;         // clock value after which the next read falls due
std::time_t rawtime = 0;
std::tm timeinfo{};
std::int32_t bytesWritten = 0;
std::int32_t bytesRead = 0;

// The time message of this moment, from the calendar time to sendbuffer.
void formatTimeMessageNow() {
    rawtime = std::time(nullptr);
    timeinfo = localTimeOf(rawtime);
    formatTimeMessage(timeinfo, sendbuffer);
}

std::int32_t writeTimeMessage() {
    return writeToSerialPort(h, sendbuffer, static_cast<std::int32_t>(std::strlen(sendbuffer)));
}

// Why nothing was found, for standard error: a line per port entry that is there but could not be
// opened, and where the ports were looked for when none was there. Linux and macOS only: the layer
// tells nothing on Windows, whose ports are the system's.
std::string openHints;
bool anyPortEntry = false;

void noteOpenFailure() {
    using Kind = SerialOpenFailure::Kind;
    const SerialOpenFailure failure = lastSerialOpenFailure();
    if (failure.kind != Kind::noEntry) anyPortEntry = true;
    if (failure.entry.empty()) return;
    switch (failure.kind) {
        case Kind::none:
        case Kind::noEntry: return;
        case Kind::danglingLink:
            openHints +=
                failure.entry + " : lien vers un port absent (carte d" E_ACUTE "branch" E_ACUTE "e ?)\n";
            return;
        case Kind::notATerminal:
            openHints += failure.entry + " : pas un terminal (lien vers un fichier ?)\n";
            return;
        case Kind::noPermission:
            openHints +=
                failure.entry + " : ouverture refus" E_ACUTE "e, ajoutez l'utilisateur au groupe dialout\n";
            return;
        case Kind::busy: openHints += failure.entry + " : occup" E_ACUTE " par un autre programme\n"; return;
        case Kind::other:
            openHints += failure.entry + " : ouverture impossible (" + failure.reason + ")\n";
            return;
    }
}

void tellWhyNothingWasFound() {
    const std::string folder = serialPortFolder();
    if (!anyPortEntry && !folder.empty())
        openHints += "aucun port comN dans " + folder +
                     (folder != "/dev" ? " (CLOCK_SETTING_PORT_DIR)" : "") +
                     " : voir man clock_setting pour en cr" E_ACUTE "er un\n";
    std::fputs(openHints.c_str(), stderr);
}

// A dot for each read; the trace shows what came.
void tellRead(const std::string& block) {
    if (debug <= 0) {
        say(".");
        return;
    }
    say("\ntime=%d %d Bytes were read:#", xst, bytesRead);
    show(block + "#\n");
}

// One read of up to 99 bytes from the port, told as a dot (the trace shows it); empty when nothing
// came or the read failed.
std::string readBlock() {
    bytesRead = readFromSerialPort(h, readbuffer, 99);
    std::string block(readbuffer, static_cast<std::size_t>(bytesRead > 0 ? bytesRead : 0));
    tellRead(block);
    return block;
}

// The handshake on the port just opened (h, no_com[nport]; an invalid handle fails each step at once):
// the time message, then up to three reads (six once the board said it started), each with the
// message again while no answer came, a dot each. On a find, says so with the answer and returns true, the
// port left open.
bool handshake() {
    formatTimeMessageNow();
    if (debug > 0) say("dateheure=%s\n", std::asctime(&timeinfo));

    // The first read falls due a little more than 100 ms after the message goes out.
    xst = systemMillisecondOfMinute();
    vst = nextDueValue(xst);

    bytesWritten = writeTimeMessage();
    auto sentAt = std::chrono::steady_clock::now();
    bool startedSinceSent = false;
    if (debug > 0)
        say("\n%d Bytes were written:%s (l=%u)\n", bytesWritten, sendbuffer,
            static_cast<unsigned>(std::strlen(sendbuffer)));

    // A busy board's answer may straddle two reads.
    std::string blockBefore;
    lastRead = nbessai;
    i = 0;
    do {
        // Polls the clock until the read is due: a missing port fails its reads at once.
        xst = systemMillisecondOfMinute();
        if (!readIsDue(xst, vst)) continue;
        vst = nextDueValue(xst);

        // No answer yet, from a port that opened: whatever came (silence, a boot loader's
        // noise, the sketch's start-up line), the board may have missed the message. A read that
        // came back early with a stray byte does not make it go again into a boot loader.
        const auto sinceSent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt);
        if (i > 0 && h != invalidSerialHandle && sendsAgain(sinceSent.count(), startedSinceSent)) {
            formatTimeMessageNow();
            bytesWritten = writeTimeMessage();
            sentAt = std::chrono::steady_clock::now();
            startedSinceSent = false;
            if (debug > 0)
                say("\nno answer: %d Bytes were written again:%s (l=%u)\n", bytesWritten, sendbuffer,
                    static_cast<unsigned>(std::strlen(sendbuffer)));
        }

        const std::string block = readBlock();
        if (holdsIdentification(block, blockBefore)) {
            answer = holdsIdentification(block) ? block : blockBefore + block;
            if (answerGoesOn(answer, bytesRead)) answer += readBlock();
            show("ARDUINO trouv" E_ACUTE " OK <" + answer + ">\n");
            return true;
        }
        if (holdsStartLine(block, blockBefore)) {
            startedSinceSent = true;
            if (lastRead == nbessai) lastRead += moreReadsOnceStarted;
        }
        blockBefore = block;
        i++;
    } while (i <= lastRead);
    return false;
}

void nameThePort() {
    std::snprintf(readbuffer, sizeof readbuffer, "\\\\.\\COM%u", static_cast<unsigned>(no_com[nport]));
}

// Until the port of no_com[nport] opens again and its board answers the handshake, looking about
// every half second: an open that fails costs next to nothing.
void waitForTheBoardAgain() {
    for (;;) {
        sleepMilliseconds(500);
        nameThePort();
        h = openSerialPort(readbuffer, 9600, 0, 0);
        if (h == invalidSerialHandle) continue;
        say("\n%2u port <%s> ", nport + 1, readbuffer);
        if (handshake()) return;
        closeSerialPort(h);
    }
}

}  // namespace

int main() {
    // Before anything opens: a port must never become standard output.
    keepStandardDescriptorsOpen();
    prepareStandardOutput();
    releaseSerialPortsAtTheEnd();

    say("ZAPLI.2013. Mise " A_GRAVE " l'heure d'un ARDUINO, recherche sur port COM");

    bool found = false;
    for (nport = 0; nport <= 12; nport++) {
        nameThePort();
        say("\n%2u port <%s> ", nport + 1, readbuffer);

        h = openSerialPort(readbuffer, 9600, 0, 0);
        if (debug > 0) say("\nopenSerialPort %u\n", static_cast<unsigned>(h));
        if (h == invalidSerialHandle) {
            if (debug > 0) say("%s\n", lastSerialOpenFailure().reason.c_str());
            noteOpenFailure();
        } else {
            anyPortEntry = true;
        }

        found = handshake();
        if (found) break;
        closeSerialPort(h);
    }

    if (!found) {
        say("ERREUR ! pas trouv" E_ACUTE "\n");
        tellWhyNothingWasFound();
        // A search that found nothing is a failure to whoever started the program.
        return 1;
    }
    while (monitorMessages(h, static_cast<unsigned>(no_com[nport]), answer, secondMessagesFor(answer)) ==
           MonitorEnd::portLost) {
        std::fprintf(stderr, "COM%u perdu (carte d" E_ACUTE "branch" E_ACUTE "e ?) : attente de son retour\n",
                     static_cast<unsigned>(no_com[nport]));
        closeSerialPort(h);
        waitForTheBoardAgain();
    }
    closeSerialPort(h);
    return 0;
}
