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
#include "look_pause.h"
#include "search_pacing.h"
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

// Shown, or held while the probe is quiet.
void tell(Search& s, const std::string& text) {
    if (s.quiet)
        s.held += text;
    else
        show(text);
}

// A dot for each read; the trace shows what came.
void tellRead(Search& s, const std::string& block) {
    if (debug <= 0) {
        tell(s, ".");
        return;
    }
    say("\ntime=%d %d Bytes were read:#", s.xst, s.bytesRead);
    show(block + "#\n");
}

// One read of a block from the port, told as a dot (the trace shows it); empty when nothing
// came or the read failed.
std::string readBlock(Search& s) {
    s.bytesRead = readFromSerialPort(s.h, s.readbuffer, blockReadBytes);
    std::string block(s.readbuffer, static_cast<std::size_t>(s.bytesRead > 0 ? s.bytesRead : 0));
    tellRead(s, block);
    return block;
}

void nameThePort(Search& s) { std::snprintf(s.readbuffer, sizeof s.readbuffer, "\\\\.\\COM%u", s.port()); }

void tellThePortLine(Search& s) {
    char line[sizeof s.readbuffer + 16];
    std::snprintf(line, sizeof line, "\n%2u port <%s> ", s.nport + 1, s.readbuffer);
    tell(s, line);
}

void tellFound(Search& s) {
    if (s.quiet) show(s.held);
    s.held.clear();
    show("ARDUINO trouv" E_ACUTE " OK <" + s.answer + ">\n");
}

// Until the read falls due, sleeping a millisecond at a time rather than polling the clock in a tight
// loop, which would keep a core busy for the 0.3 s of each missing port; on a timer whose sleeps
// overrun (Windows' ticks of 15.6 ms), polling for the last 17 ms, as the monitor does.
void waitALittle(Search& s) {
    constexpr int millisecondsPerMinute = 60000;
    const int untilDue = (s.vst - s.xst + millisecondsPerMinute) % millisecondsPerMinute + 1;
    if (pauseBeforeLook(std::int64_t{untilDue} * 1000, s.timer.coarse()) == 0) return;
    const auto before = std::chrono::steady_clock::now();
    sleepMilliseconds(1);
    s.timer.noteSleep(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before)
            .count());
}

// What a port that found nothing said, for standard error at the end of the search.
void noteWhatThePortSaid(Search& s) {
    char line[400];
    switch (s.heard) {
        case Search::Heard::nothing: return;
        case Search::Heard::lost:
            std::snprintf(line, sizeof line,
                          "COM%u perdu pendant sa recherche (carte d" E_ACUTE "branch" E_ACUTE "e ?)\n",
                          s.port());
            break;
        case Search::Heard::text:
            std::snprintf(line, sizeof line,
                          "COM%u : du texte, mais pas le mot ARDUINO (le sketch ne r" E_ACUTE
                          "pond pas au message de l'heure)\n",
                          s.port());
            break;
        case Search::Heard::noise:
            std::snprintf(line, sizeof line,
                          "COM%u : des octets, mais pas le mot ARDUINO (la carte doit parler " A_GRAVE
                          " 9600 bauds)\n",
                          s.port());
            break;
        case Search::Heard::started:
            std::snprintf(
                line, sizeof line,
                "COM%u : ClockCompanion started, mais pas de r" E_ACUTE
                "ponse : le sketch semble lire le port " A_GRAVE
                " la place de ClockCompanion (le message de l'heure doit lui arriver : update() avant les "
                "lectures du sketch, ou available()/read() de ClockCompanion)\n",
                s.port());
            break;
    }
    s.hints += line;
}

}  // namespace

bool holdsLibraryAnswer(std::string_view answer) {
    for (std::size_t word = answer.find(identificationWord); word != std::string_view::npos;
         word = answer.find(identificationWord, word + 1)) {
        const std::size_t end = answer.find_first_of("\r\n", word);
        const std::string_view line = answer.substr(word, end == std::string_view::npos ? end : end - word);
        if (line.find(" set to ") != std::string_view::npos) return true;
    }
    return false;
}

bool startLineAfterTheWord(std::string_view answer) {
    const std::size_t word = answer.find(identificationWord);
    return word != std::string_view::npos && answer.find(startLine, word) != std::string_view::npos;
}

unsigned Search::port() const { return static_cast<unsigned>(no_com[nport]); }

bool handshake(Search& s) {
    formatTimeMessageNow(s);
    if (debug > 0) say("dateheure=%s\n", std::asctime(&s.timeinfo));

    // The first read falls due a little more than 100 ms after the message goes out.
    s.xst = systemMillisecondOfMinute();
    s.vst = nextDueValue(s.xst);

    // A port that fails from the start (Wine's COM1 without a serial chip behind it) was not lost
    // during its probe.
    const bool failedFromTheStart = s.h == invalidSerialHandle || serialPortLost(s.h);
    s.bytesWritten = writeTimeMessage(s);
    auto sentAt = std::chrono::steady_clock::now();
    bool startedSinceSent = false;
    if (debug > 0)
        say("\n%d Bytes were written:%s (l=%u)\n", s.bytesWritten, s.sendbuffer,
            static_cast<unsigned>(std::strlen(s.sendbuffer)));

    // A busy board's answer may straddle two reads.
    std::string blockBefore;
    // What came meanwhile: the library's start-up line, any byte, a line of the sketch's own that
    // holds the word (taken only if the library's answer never comes).
    bool started = false;
    int bytesCame = 0;
    int textBytes = 0;
    std::string sketchsOwnLine;
    s.lastRead = nbessai;
    s.i = 0;
    do {
        // Waits until the read is due: a missing port fails its reads at once.
        s.xst = systemMillisecondOfMinute();
        if (!readIsDue(s.xst, s.vst)) {
            waitALittle(s);
            continue;
        }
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
        bytesCame += static_cast<int>(block.size());
        for (const char c : block)
            if ((c >= ' ' && c <= '~') || c == '\r' || c == '\n' || c == '\t') ++textBytes;
        bool startLineCame = holdsStartLine(block, blockBefore);
        if (holdsIdentification(block, blockBefore)) {
            std::string answer = holdsIdentification(block) ? block : blockBefore + block;
            if (answerGoesOn(answer, s.bytesRead)) answer += readBlock(s);
            // A sketch of the library that prints the word in a line of its own: the library's
            // start-up line after it, or before it with no answer of the library's in it. Any other
            // answer is taken, as every sketch's always was, and so is a line that a read cut.
            const bool startedAfter = startLineAfterTheWord(answer);
            const bool wholeLine =
                answer.find_first_of("\r\n", answer.find(identificationWord)) != std::string::npos;
            if (holdsLibraryAnswer(answer) || !wholeLine || (!startedAfter && !started)) {
                s.answer = answer;
                tellFound(s);
                return true;
            }
            if (sketchsOwnLine.empty()) sketchsOwnLine = answer;
            startLineCame = startedAfter;
            if (debug > 0) say("\nthe sketch's own line, not the library's answer\n");
        }
        if (startLineCame) {
            started = true;
            startedSinceSent = true;
            if (s.lastRead == nbessai) s.lastRead += moreReadsOnceStarted;
        }
        blockBefore = block;
        s.i++;
    } while (s.i <= s.lastRead);

    if (!sketchsOwnLine.empty()) {
        s.answer = sketchsOwnLine;
        tellFound(s);
        return true;
    }
    if (!failedFromTheStart && serialPortLost(s.h))
        s.heard = Search::Heard::lost;
    else if (started)
        s.heard = Search::Heard::started;
    // A line at 9600 baud takes a board's bytes at 115200 as bytes of few bits each: 0x00, 0x80,
    // 0xf8... A sketch's text may hold a few bytes that are not ASCII.
    else if (bytesCame > 0)
        s.heard = textBytes * 10 >= bytesCame * 9 ? Search::Heard::text : Search::Heard::noise;
    else
        s.heard = Search::Heard::nothing;
    s.held.clear();
    return false;
}

bool searchThePorts(Search& s) {
    say("ZAPLI.2013. Mise " A_GRAVE " l'heure d'un ARDUINO, recherche sur port COM");
    for (s.nport = 0; s.nport <= 12; s.nport++) {
        nameThePort(s);
        tellThePortLine(s);

        s.h = openSerialPort(s.readbuffer, 9600, 0, 0);
        if (debug > 0) say("\nopenSerialPort %u\n", static_cast<unsigned>(s.h));
        if (s.h == invalidSerialHandle) {
            if (debug > 0) say("%s\n", lastSerialOpenFailure().reason.c_str());
            noteOpenFailure(s);
        } else {
            s.anyPortEntry = true;
        }

        if (handshake(s)) return true;
        noteWhatThePortSaid(s);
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

// Looks about every half second: an open that fails costs next to nothing. A port that opens but
// does not answer is said once, and probed on without a port line of its own until it answers.
void waitForTheBoardAgain(Search& s) {
    closeSerialPort(s.h);
    s.quiet = false;
    for (;;) {
        sleepMilliseconds(500);
        nameThePort(s);
        s.h = openSerialPort(s.readbuffer, 9600, 0, 0);
        if (s.h == invalidSerialHandle) continue;
        tellThePortLine(s);
        if (handshake(s)) {
            s.quiet = false;
            return;
        }
        closeSerialPort(s.h);
        // A port that went again during its probe has not come back.
        if (s.quiet || s.heard == Search::Heard::lost) continue;
        std::fprintf(stderr, "COM%u de retour, mais sans r" E_ACUTE "ponse ARDUINO : attente de la carte\n",
                     s.port());
        s.quiet = true;
    }
}
