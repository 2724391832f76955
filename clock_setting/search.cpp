// The search tries the ports of no_com in order: it opens each, writes the time message, and reads
// three times, a little more than 100 ms apart, until a block holds the board's word. A board that
// resets when its port opens (most do) loses that first message in its boot loader, so each later
// read of a port that has not answered goes with the message again, with the time of that moment.
//
// A board unplugged while the monitor runs is waited for: the program looks for its port again
// about every half second, and once it opens, runs the same handshake on it alone.
#include "search.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "console.h"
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

// The time message of this moment, from the calendar time to sendbuffer.
void formatTimeMessageNow(Search& s) {
    s.rawtime = std::time(nullptr);
    s.timeinfo = localTimeOf(s.rawtime);
    formatTimeMessage(s.timeinfo, s.sendbuffer);
}

std::int32_t writeTimeMessage(const Search& s) {
    return writeToSerialPort(s.h, s.sendbuffer, static_cast<std::int32_t>(std::strlen(s.sendbuffer)));
}

// A line per port entry that is there but could not be opened. Linux and macOS only: the layer
// tells nothing on Windows, whose ports are the system's.
void noteOpenFailure(Search& s) {
    using Kind = SerialOpenFailure::Kind;
    const SerialOpenFailure failure = lastSerialOpenFailure();
    if (failure.kind != Kind::noEntry) s.anyPortEntry = true;
    if (failure.entry.empty()) return;
    switch (failure.kind) {
        case Kind::none:
        case Kind::noEntry: return;
        case Kind::danglingLink:
            s.hints +=
                failure.entry + " : lien vers un port absent (carte d" E_ACUTE "branch" E_ACUTE "e ?)\n";
            return;
        case Kind::notATerminal:
            s.hints += failure.entry + " : pas un terminal (lien vers un fichier ?)\n";
            return;
        case Kind::noPermission:
            s.hints +=
                failure.entry + " : ouverture refus" E_ACUTE "e, ajoutez l'utilisateur au groupe dialout\n";
            return;
        case Kind::busy: s.hints += failure.entry + " : occup" E_ACUTE " par un autre programme\n"; return;
        case Kind::other:
            s.hints += failure.entry + " : ouverture impossible (" + failure.reason + ")\n";
            return;
    }
}

// A dot for each read; the trace shows what came.
void tellRead(const Search& s, const std::string& block) {
    if (debug <= 0) {
        say(".");
        return;
    }
    say("\ntime=%d %d Bytes were read:#", s.xst, s.bytesRead);
    show(block + "#\n");
}

// One read of up to 99 bytes from the port, told as a dot (the trace shows it); empty when nothing
// came or the read failed.
std::string readBlock(Search& s) {
    s.bytesRead = readFromSerialPort(s.h, s.readbuffer, 99);
    std::string block(s.readbuffer, static_cast<std::size_t>(s.bytesRead > 0 ? s.bytesRead : 0));
    tellRead(s, block);
    return block;
}

void nameThePort(Search& s) { std::snprintf(s.readbuffer, sizeof s.readbuffer, "\\\\.\\COM%u", s.port()); }

void sayThePortLine(const Search& s) { say("\n%2u port <%s> ", s.nport + 1, s.readbuffer); }

}  // namespace

unsigned Search::port() const { return static_cast<unsigned>(no_com[nport]); }

bool handshake(Search& s) {
    formatTimeMessageNow(s);
    if (debug > 0) say("dateheure=%s\n", std::asctime(&s.timeinfo));

    // The first read falls due a little more than 100 ms after the message goes out.
    s.xst = systemMillisecondOfMinute();
    s.vst = nextDueValue(s.xst);

    s.bytesWritten = writeTimeMessage(s);
    auto sentAt = std::chrono::steady_clock::now();
    bool startedSinceSent = false;
    if (debug > 0)
        say("\n%d Bytes were written:%s (l=%u)\n", s.bytesWritten, s.sendbuffer,
            static_cast<unsigned>(std::strlen(s.sendbuffer)));

    // A busy board's answer may straddle two reads.
    std::string blockBefore;
    s.lastRead = nbessai;
    s.i = 0;
    do {
        // Polls the clock until the read is due: a missing port fails its reads at once.
        s.xst = systemMillisecondOfMinute();
        if (!readIsDue(s.xst, s.vst)) continue;
        s.vst = nextDueValue(s.xst);

        // No answer yet, from a port that opened: whatever came (silence, a boot loader's
        // noise, the sketch's start-up line), the board may have missed the message. A read that
        // came back early with a stray byte does not make it go again into a boot loader.
        const auto sinceSent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sentAt);
        if (s.i > 0 && s.h != invalidSerialHandle && sendsAgain(sinceSent.count(), startedSinceSent)) {
            formatTimeMessageNow(s);
            s.bytesWritten = writeTimeMessage(s);
            sentAt = std::chrono::steady_clock::now();
            startedSinceSent = false;
            if (debug > 0)
                say("\nno answer: %d Bytes were written again:%s (l=%u)\n", s.bytesWritten, s.sendbuffer,
                    static_cast<unsigned>(std::strlen(s.sendbuffer)));
        }

        const std::string block = readBlock(s);
        if (holdsIdentification(block, blockBefore)) {
            s.answer = holdsIdentification(block) ? block : blockBefore + block;
            if (answerGoesOn(s.answer, s.bytesRead)) s.answer += readBlock(s);
            show("ARDUINO trouv" E_ACUTE " OK <" + s.answer + ">\n");
            return true;
        }
        if (holdsStartLine(block, blockBefore)) {
            startedSinceSent = true;
            if (s.lastRead == nbessai) s.lastRead += moreReadsOnceStarted;
        }
        blockBefore = block;
        s.i++;
    } while (s.i <= s.lastRead);
    return false;
}

bool searchThePorts(Search& s) {
    say("ZAPLI.2013. Mise " A_GRAVE " l'heure d'un ARDUINO, recherche sur port COM");
    for (s.nport = 0; s.nport <= 12; s.nport++) {
        nameThePort(s);
        sayThePortLine(s);

        s.h = openSerialPort(s.readbuffer, 9600, 0, 0);
        if (debug > 0) say("\nopenSerialPort %u\n", static_cast<unsigned>(s.h));
        if (s.h == invalidSerialHandle) {
            if (debug > 0) say("%s\n", lastSerialOpenFailure().reason.c_str());
            noteOpenFailure(s);
        } else {
            s.anyPortEntry = true;
        }

        if (handshake(s)) return true;
        closeSerialPort(s.h);
    }
    say("ERREUR ! pas trouv" E_ACUTE "\n");
    return false;
}

void tellWhyNothingWasFound(const Search& s) {
    std::string told = s.hints;
    const std::string folder = serialPortFolder();
    if (!s.anyPortEntry && !folder.empty())
        told += "aucun port comN dans " + folder + (folder != "/dev" ? " (CLOCK_SETTING_PORT_DIR)" : "") +
                " : voir man clock_setting pour en cr" E_ACUTE "er un\n";
    std::fputs(told.c_str(), stderr);
}

void tellThePortLost(const Search& s) {
    std::fprintf(stderr, "COM%u perdu (carte d" E_ACUTE "branch" E_ACUTE "e ?) : attente de son retour\n",
                 s.port());
}

// Looks about every half second: an open that fails costs next to nothing.
void waitForTheBoardAgain(Search& s) {
    closeSerialPort(s.h);
    for (;;) {
        sleepMilliseconds(500);
        nameThePort(s);
        s.h = openSerialPort(s.readbuffer, 9600, 0, 0);
        if (s.h == invalidSerialHandle) continue;
        sayThePortLine(s);
        if (handshake(s)) return;
        closeSerialPort(s.h);
    }
}
