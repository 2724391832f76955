// clock_setting: finds the board on one of the PC's COM ports, sets its clock from the PC's local
// time, then shows what it sends until it sends STOP (or the user presses Ctrl-C).
//
// The search tries the ports of no_com in order: it opens each, writes the time message, and reads
// three times, a little more than 100 ms apart, until a block holds the board's word. A board that
// resets when its port opens (most do) loses that first message in its boot loader, so each later
// read of a port that has not answered goes with the message again, with the time of that moment.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "console.h"
#include "monitor.h"
#include "protocol.h"
#include "serial_port.h"
#include "system_clock.h"

namespace {

// The port numbers, tried in this order.
const int no_com[13] = {5, 25, 4, 6, 3, 7, 2, 8, 1, 9, 10, 26, 24};
// Reads per port, less one.
const int nbessai = 2;
const int debug = CLOCK_SETTING_DEBUG;

// The port's device path, then each block read, as text.
char readbuffer[100];
// The time message and its NUL.
char sendbuffer[timeMessageLength + 1];

SerialHandle h = 0;
unsigned nport = 0;  // index into no_com of the port being tried
unsigned xport = 0;  // index into no_com of the port that answered
int i = 0;           // reads made on the current port; 999 marks a find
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

}  // namespace

int main() {
    say("ZAPLI.2013. Mise " A_GRAVE " l'heure d'un ARDUINO, recherche sur port COM");

    for (nport = 0; nport <= 12; nport++) {
        std::snprintf(readbuffer, sizeof readbuffer, "\\\\.\\COM%u", static_cast<unsigned>(no_com[nport]));
        say("\n%2u port <%s> ", nport + 1, readbuffer);

        h = openSerialPort(readbuffer, 9600, 0, 0);
        if (debug > 0) say("\nopenSerialPort %u\n", static_cast<unsigned>(h));
        if (h == invalidSerialHandle) {
            if (debug > 0) say("%s\n", lastSerialOpenFailure().reason.c_str());
            noteOpenFailure();
        } else {
            anyPortEntry = true;
        }

        formatTimeMessageNow();
        if (debug > 0) say("dateheure=%s\n", std::asctime(&timeinfo));

        // The first read falls due a little more than 100 ms after the message goes out.
        xst = systemMillisecondOfMinute();
        vst = nextDueValue(xst);

        bytesWritten = writeTimeMessage();
        if (debug > 0)
            say("\n%d Bytes were written:%s (l=%u)\n", bytesWritten, sendbuffer,
                static_cast<unsigned>(std::strlen(sendbuffer)));

        i = 0;
        do {
            // Polls the clock until the read is due: a missing port fails its reads at once.
            xst = systemMillisecondOfMinute();
            if (!readIsDue(xst, vst)) continue;
            vst = nextDueValue(xst);

            // No answer yet, from a port that opened: whatever came (silence, a boot loader's
            // noise, the sketch's start-up line), the board may have missed the message.
            if (i > 0 && h != invalidSerialHandle) {
                formatTimeMessageNow();
                bytesWritten = writeTimeMessage();
                if (debug > 0)
                    say("\nno answer: %d Bytes were written again:%s (l=%u)\n", bytesWritten, sendbuffer,
                        static_cast<unsigned>(std::strlen(sendbuffer)));
            }

            bytesRead = readFromSerialPort(h, readbuffer, 99);
            readbuffer[bytesRead > 0 ? bytesRead : 0] = '\0';
            if (debug <= 0)
                say(".");
            else
                say("\ntime=%d %d Bytes were read:#%s#\n", xst, bytesRead, readbuffer);

            if (holdsIdentification(readbuffer)) {
                say("ARDUINO trouv" E_ACUTE " OK <%s>\n", readbuffer);
                xport = nport;
                i = 999;
                nport = 999;
            }
            i++;
        } while (i <= nbessai);

        if (i <= 998) closeSerialPort(h);
    }

    if (i <= 998) {
        say("ERREUR ! pas trouv" E_ACUTE "\n");
        tellWhyNothingWasFound();
        // A search that found nothing is a failure to whoever started the program.
        return 1;
    }
    monitorMessages(h, static_cast<unsigned>(no_com[xport]), readbuffer, secondMessagesFor(readbuffer));
    closeSerialPort(h);
    return 0;
}
