/*
 * Runs the clock-setting program as a child process, natively, through a wrapper or on Wine, and
 * checks what it shows and sends. SetUp fixes the time zone, then a test links pseudo-terminals or
 * simulated boards into a ports folder, and run() starts the program on that folder. run() notes
 * when the program started and ended and evens out line ends and known noise; the time checks lean
 * on those notes, so they hold for the latest run and must come after it. Expected texts are built
 * from the same banner, port table and line builders, so a test compares whole outputs.
 */
#include "program_fixture.h"

#include <glob.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>

#include "wine_environment.h"

// A zone at least three hours from UTC, so that a time message or a stamp in UTC cannot pass for
// local time, and with a local hour below ten for hours to come, so that a stamp must pad its hour
// with a space (" 9:05:03", not "09:05:03"). POSIX counts the offset westwards: "XYZ-5:30" is
// five and a half hours east of Greenwich.
namespace {

// Tries local hours 2 to 7 and takes the first at least three hours from UTC. At 14:10 UTC hour 2
// is 12 hours east, giving "XYZ-12:30" and a local time of 02:40. At 05:10 UTC hour 2 is three
// hours west, giving "XYZ3:30": the half hour then goes further west, to 01:40, still a single
// digit.
std::string zoneWithASingleDigitHour() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    for (int localHour = 2; localHour <= 7; ++localHour) {
        // Adding 24 keeps the remainder from being negative; the next line folds 13 to 23 into -11
        // to -1, the short way round. For UTC hour 5 and local hour 2, 21 becomes -3.
        int east = (localHour - utc.tm_hour + 24) % 24;
        if (east > 12) east -= 24;
        if (std::abs(east) >= 3) return "XYZ" + std::to_string(-east) + ":30";
    }
    return "XYZ-5:30";  // never reached: of six hours in a row, one is three or more from UTC
}

}  // namespace

// Computed once, as the program's globals are initialised, so that tests and child processes share
// one zone. Globals in other source files can't count on it being ready during their own
// initialisation.
const std::string testZone = zoneWithASingleDigitHour();

#ifdef WINE_DIR
// Wine's COMn is the link comN of the prefix's dosdevices folder.
const bool onWine = true;
const std::vector<std::string> plainProgram = {WINE, WINDOWS_PROGRAM_DIR "/clock_setting.exe"};
const std::vector<std::string> traceProgram = {WINE, WINDOWS_PROGRAM_DIR "/clock_setting_trace.exe"};
const std::map<std::string, std::string> wineCalls = wineEnvironment(WINE_DIR);
// The console's code page.
static const std::string aGrave = "\x85";
static const std::string eAcute = "\x82";
#else
const bool onWine = false;
// CLOCK_SETTING_TEST_PROGRAM_DIR: the programs of another build instead (cross-built, or unpacked
// from a package), with CLOCK_SETTING_TEST_WRAPPER to run them (qemu-user).
namespace {
// A variable that is set but empty counts as unset, and the path given by the build is used. The
// environment is read while globals are initialised, so a later setenv in the test process changes
// nothing.
std::string programIn(const char* name, const char* built) {
    const char* dir = std::getenv("CLOCK_SETTING_TEST_PROGRAM_DIR");
    return dir != nullptr && dir[0] != '\0' ? std::string(dir) + "/" + name : built;
}
}  // namespace
const std::vector<std::string> plainProgram = {programIn("clock_setting", PLAIN_PROGRAM)};
const std::vector<std::string> traceProgram = {programIn("clock_setting_trace", TRACE_PROGRAM)};
const std::map<std::string, std::string> wineCalls;
static const std::string aGrave = "\xc3\xa0";
static const std::string eAcute = "\xc3\xa9";
#endif

// Needs the accented letters defined above it, as globals within one source file are initialised
// from top to bottom.
const std::string banner = "ZAPLI.2013. Mise " + aGrave + " l'heure d'un ARDUINO, recherche sur port COM";
const std::string found = "ARDUINO trouv" + eAcute + " OK <";
// run() looks for this text, newline included, at the very end of the output to recognise a failed
// search.
const std::string notFound = "ERREUR ! pas trouv" + eAcute + "\n";

// Text-mode output on Windows ends lines with CR LF (and Wine writes a CR LF of the text as
// CR CR LF): compare with LF line ends.
std::string withLinuxLineEnds(const std::string& out) {
    if (!onWine) return out;
    std::string text;
    // Drops a CR just where an LF follows directly. A lone CR stays, and CR CR LF becomes CR LF,
    // which keeps the CR LF that belonged to the text itself.
    for (std::size_t k = 0; k < out.size(); ++k)
        if (!(out[k] == '\r' && k + 1 < out.size() && out[k + 1] == '\n')) text += out[k];
    return text;
}

// The table's ports, in the order they are tried.
const std::vector<int> portTable = {5, 25, 4, 6, 3, 7, 2, 8, 1, 9, 10, 26, 24};

// `entry` counts from 0 but is shown from 1, padded to two places: entry 1 gives a newline, then "
// 2 port <\\.\COM25> " and `rest`. It indexes the table unchecked, so it must stay below the
// table's size.
std::string portLine(std::size_t entry, const std::string& rest) {
    char head[64];
    std::snprintf(head, sizeof head, "\n%2zu port <\\\\.\\COM%d> ", entry + 1, portTable[entry]);
    return head + rest;
}

std::string monitorHeader(int port) {
    return "\nLecture des messages de l'ARDUINO COM" + std::to_string(port) + " (fin=STOP ou Ctrl-C)\n\n";
}

// Entries before the found one had no answer and show "..."; `dots` is what the found entry shows
// ahead of its answer. For entry 1 that is COM5 with "...", then COM25 with the reply, then the
// monitor's header for COM25.
std::string shownUntilTheMonitor(std::size_t entry, const std::string& reply, const std::string& dots) {
    std::string shown = banner;
    for (std::size_t before = 0; before < entry; ++before) shown += portLine(before, "...");
    return shown + portLine(entry, dots + found + reply + ">\n") + monitorHeader(portTable[entry]);
}

// Adds to `settings` what a child needs to run under libfaketime. An empty map means the library
// isn't installed, even if settings were passed in, so a caller has to test for that before
// running.
std::map<std::string, std::string> fakedClock(std::map<std::string, std::string> settings) {
    glob_t libraries{};
    const bool installed = glob("/usr/lib/*/faketime/libfaketime.so.1", 0, nullptr, &libraries) == 0;
    // The path is copied into the map here, before globfree releases the list that holds it.
    if (installed) settings["LD_PRELOAD"] = libraries.gl_pathv[0];
    globfree(&libraries);
    if (!installed) return {};
    // Leaves the monotonic clock real, so that waits measured on it keep their true length while
    // the calendar time is faked.
    settings["FAKETIME_DONT_FAKE_MONOTONIC"] = "1";
    const char* asan = std::getenv("ASAN_OPTIONS");
    // AddressSanitizer stops a program at startup if its runtime isn't loaded first, which a
    // preloaded library prevents. The option is appended to inherited ones: "detect_leaks=0"
    // becomes "detect_leaks=0:verify_asan_link_order=0".
    settings["ASAN_OPTIONS"] =
        std::string(asan != nullptr && asan[0] != '\0' ? std::string(asan) + ":" : "") +
        "verify_asan_link_order=0";
    return settings;
}

// Converts in this process's zone, so it agrees with the program's stamps once SetUp has set TZ.
std::string localStamp(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char text[16];
    std::snprintf(text, sizeof text, "%2d:%02d:%02d", local.tm_hour, local.tm_min, local.tm_sec);
    return text;
}

// The last value is resetsOnOpen; where it is false, simulatedFirmwareOn passes --no-reset-on-open
// to the simulator.
const BoardKind uno{"Uno", "optiboot_atmega328.hex", true};
const BoardKind oldNano{"OldNano", "ATmegaBOOT_168_atmega328.hex", true};
const BoardKind unoWithoutAutoReset{"UnoWithoutAutoReset", "optiboot_atmega328.hex", false};
// GoogleTest finds this overload by argument lookup and prints the name instead of the object's
// raw bytes.
void PrintTo(const BoardKind& kind, std::ostream* out) { *out << kind.name; }

// The time messages in what a board received, in order.
std::vector<std::string> timeMessagesIn(const std::string& received) {
    std::vector<std::string> messages;
    // A match is always 19 characters: "T", two digits, five groups of a comma and two digits, and
    // "*". expectTimeMessages relies on that length.
    const std::regex message("T[0-9]{2}(,[0-9]{2}){5}\\*");
    for (std::sregex_iterator it(received.begin(), received.end(), message), end; it != end; ++it)
        messages.push_back(it->str());
    return messages;
}

namespace {
// Reads digits at positions 0, 3 and 6 and ignores what separates them, so "09:05:03" and the
// "09,05,03" of a time message both give 32703.
int secondOfDay(const std::string& hhmmss) {
    return std::stoi(hhmmss.substr(0, 2)) * 3600 + std::stoi(hhmmss.substr(3, 2)) * 60 +
           std::stoi(hhmmss.substr(6, 2));
}
}  // namespace

// Seconds from `a` to `b`, times of day, across midnight.
int secondsBetween(const std::string& a, const std::string& b) {
    // From 23:59:58 to 00:00:01 the remainder is 3. The other way round it is 86397, more than
    // half a day, and becomes -3. The result therefore lies between -43199 and 43200.
    const int difference = (secondOfDay(b) - secondOfDay(a) + 86400) % 86400;
    return difference > 43200 ? difference - 86400 : difference;
}

// Splits what follows the monitor's header into lines, each with its stamp or an empty one.
// Without the header the result is empty. `whole` describes a complete line from the board and
// decides which pieces belong together.
std::vector<ShownLine> shownLines(const std::string& out, const std::regex& whole) {
    static const std::regex stamped("^([ 0-9][0-9]:[0-9]{2}:[0-9]{2}) (.*)$");
    const std::string header = " (fin=STOP ou Ctrl-C)\n\n";
    const std::size_t at = out.find(header);
    std::vector<ShownLine> lines;
    if (at == std::string::npos) return lines;
    std::istringstream rest(out.substr(at + header.size()));
    for (std::string piece; std::getline(rest, piece);) {
        // In this regex grammar "." doesn't match a CR, so one left at the end would make a
        // stamped line look unstamped.
        if (!piece.empty() && piece.back() == '\r') piece.pop_back();
        std::smatch match;
        const bool isStamped = std::regex_match(piece, match, stamped);
        const ShownLine line = isStamped ? ShownLine{match[1].str(), match[2].str()} : ShownLine{"", piece};
        // A board's line may be shown in two stamped pieces. With `whole` matching "STOP", "ST"
        // and "OP" become one line under the first stamp. The join needs the last line to be
        // incomplete and the sum to match, so two complete lines in a row stay apart; "S", "T",
        // "OP" would stay three lines.
        if (isStamped && !lines.empty() && !std::regex_match(lines.back().text, whole) &&
            std::regex_match(lines.back().text + line.text, whole))
            lines.back().text += line.text;
        else
            lines.push_back(line);
    }
    return lines;
}

BoardScript answering(milliseconds after, std::string reply, std::vector<BoardScript::Block> blocks) {
    return BoardScript{after, std::move(reply), std::move(blocks)};
}

#ifdef WINE_DIR
Program::Program() : ports(WINE_DIR "/prefix/dosdevices") {}
std::string Program::wineLog() { return WINE_DIR "/wine.log"; }
#else
Program::Program() = default;
std::string Program::wineLog() { return ""; }
#endif

Program::~Program() {
    // The thread uses the ports, terminals and boards, so it must end before those members are
    // destroyed; destroying a joinable std::thread would also terminate the process.
    if (plugger.joinable()) plugger.join();
}

// Call this before run(), which joins the thread once the program has ended. Until then the thread
// changes `terminals` and `boards` without a lock, so the test must not add boards meanwhile.
// `gone` is held by reference and has to outlive the thread. A second call needs the first thread
// joined, as assigning to a joinable thread terminates the process.
void Program::plugInAgain(const Board& gone, int port, milliseconds away, BoardScript script) {
    const std::string name = "com" + std::to_string(port);
    plugger = std::thread([this, &gone, name, away, script = std::move(script)]() mutable {
        // The limit lets the join return even if the board is never seen to go; after 30 seconds
        // the replugging simply proceeds.
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(30000);
        while (!gone.hasGone() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(5));
        // The link goes before the pause, so that the port is absent from the folder for the whole
        // of `away`. The port then returns under the same name on a new terminal.
        ports.unlink(name);
        std::this_thread::sleep_for(away);
        terminals.push_back(std::make_unique<PseudoTerminal>());
        ports.link(name, terminals.back()->slavePath());
        boards.push_back(std::make_unique<Board>(*terminals.back(), std::move(script)));
    });
}

void Program::SetUp() {
    if (onWine && plainProgram[0].empty())
        GTEST_SKIP() << "Wine is not installed: the Windows program is not tested";
    // The child gets its zone from run(); this sets it for the test process, whose localtime_r and
    // mktime compute the expected times. tzset is needed because localtime_r isn't bound to reread
    // TZ.
    setenv("TZ", testZone.c_str(), 1);
    tzset();
}

void BoardTiming::SetUp() {
    Program::SetUp();
    // GTEST_SKIP returns from the function it stands in, so a skip in Program::SetUp still comes
    // back here.
    if (IsSkipped()) return;
    if (underATool()) GTEST_SKIP() << "timed to the millisecond: not under a tool";
    if (onWine) GTEST_SKIP() << "the library's side, tested with the Linux build";
}

// The wrapper is split at white space, with no quoting: "qemu-aarch64 -L /sysroot" puts three
// arguments before the program's path. A path containing a space can't be given this way.
std::vector<std::string> Program::wrapped(const std::vector<std::string>& program) {
    std::vector<std::string> command;
    if (const char* wrapper = std::getenv("CLOCK_SETTING_TEST_WRAPPER")) {
        std::istringstream words(wrapper);
        for (std::string word; words >> word;) command.push_back(word);
    }
    command.insert(command.end(), program.begin(), program.end());
    return command;
}
bool Program::underATool() { return std::getenv("CLOCK_SETTING_TEST_WRAPPER") != nullptr; }

void Program::simulatedBoardOn(int port, const std::string& example, const BoardKind& kind,
                               const std::vector<std::string>& options) {
    simulatedFirmwareOn(port, example + "/" + example + ".ino.elf", kind, options);
}
void Program::simulatedFirmwareOn(int port, const std::string& firmware, const BoardKind& kind,
                                  std::vector<std::string> options) {
#if defined(SIMULATOR_BRIDGE) && defined(FIRMWARE_DIR)
    options.insert(options.end(),
                   {"--boot-loader", FIRMWARE_DIR "/boot-loaders/" + std::string(kind.bootLoader)});
    if (!kind.resetsOnOpen) options.push_back("--no-reset-on-open");
    simulated.push_back(std::make_unique<SimulatedBoard>(SIMULATOR_BRIDGE, FIRMWARE_DIR "/" + firmware,
                                                         ports.path(), port, options));
#else
    (void)port, (void)firmware, (void)kind, (void)options;
    // The skip leaves this function, not the test that called it: a test must check IsSkipped()
    // before it goes on to use the board.
    GTEST_SKIP() << "the firmware and the simulator bridge are not built: no simulated board";
#endif
}

// COM25 is the table's second entry, so the program must first pass over COM5, which has no board
// here. The scripted STOP ends the monitor, which lets the run finish with status 0.
const Board& Program::expectFoundOnTheSecondEntry() {
    const Board& next =
        boardOn(25, answering(milliseconds(20), "ARDUINO\r\n", {{milliseconds(200), "STOP\r\n"}}));
    const ProgramRun result = run();
    EXPECT_EQ(withStampsChecked(result.out), shownUntilTheMonitor(1, "ARDUINO\r\n") + "hh:mm:ss STOP\n");
    EXPECT_EQ(result.exitStatus, 0);
    return next;
}

// The returned reference stays valid as more boards are added: the vector holds pointers, so
// growing it doesn't move the boards. The board works on the terminal made just before it, whose
// slave side is linked as "comN".
Board& Program::boardOn(int port, BoardScript script, bool xonXoff) {
    terminals.push_back(std::make_unique<PseudoTerminal>(xonXoff));
    ports.link("com" + std::to_string(port), terminals.back()->slavePath());
    boards.push_back(std::make_unique<Board>(*terminals.back(), std::move(script)));
    return *boards.back();
}

ProgramRun Program::run(const std::vector<std::string>& program, RunOptions options) {
    options.environment.try_emplace("TZ", testZone);  // unless the test runs it in a zone of its own
    // insert leaves existing keys alone, so a test's own settings win over Wine's.
    options.environment.insert(wineCalls.begin(), wineCalls.end());
    started = std::time(nullptr);
    // The two clocks are read together so that shownAt can turn a steady-clock moment into a time
    // of day.
    startedWall = std::chrono::system_clock::now();
    startedSteady = std::chrono::steady_clock::now();
    ProgramRun result = runProgram(wrapped(program), ports.path(), options);
    ended = std::time(nullptr);
    // Waits for the replugging to end, so that the caller can use the boards without sharing them
    // with the thread.
    if (plugger.joinable()) plugger.join();
    result.out = withLinuxLineEnds(result.out);
    if (onWine) {
        // Wine's own messages to its log; the program's are checked as on Linux.
        const WineStandardError split = splitWineMessages(result.err);
        std::ofstream(wineLog(), std::ios::app) << split.wine;
        result.err = withLinuxLineEnds(split.program);
    }
    // valgrind knows no argument of TIOCEXCL and TIOCNXCL, which take none, and says so.
    static const std::regex unknownIoctl(
        "==[0-9]+== Warning: noted but unhandled ioctl 0x540[cd] with no size/direction hints\\.\n"
        "(==[0-9]+==    [^\n]*\n){2}");
    result.err = std::regex_replace(result.err, unknownIoctl, "");
    std::string err = result.err;
    // After a search without a find the program says why on standard error, a line per port
    // entry and one for a folder without any: why_not_found_test.cpp checks what it says.
    if (result.out.size() >= notFound.size() &&
        result.out.compare(result.out.size() - notFound.size(), notFound.size(), notFound) == 0) {
        std::istringstream lines(err);
        err.clear();
        // Filters the local copy; result.err keeps the reasons for tests that read them. rfind
        // with position 0 tests for a prefix.
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(ports.path() + "/com", 0) != 0 && line.rfind("aucun port comN dans ", 0) != 0)
                err += line + "\n";
    }
    if (options.errChecked) {
        EXPECT_EQ(err, "");
    }
    return result;
}

// Replaces each stamp at the start of a line by "hh:mm:ss", so that outputs can be compared
// exactly: " 9:05:03 STOP" becomes "hh:mm:ss STOP". Before that, each stamp must equal one of the
// local times from a second before the run to a second after it.
std::string Program::withStampsChecked(const std::string& out) const {
    std::set<std::string> possible;
    for (std::time_t t = started - 1; t <= ended + 1; ++t) possible.insert(localStamp(t));
    const std::regex stamp("(^|\n)([ 0-9][0-9]:[0-9][0-9]:[0-9][0-9])( )");
    for (std::sregex_iterator it(out.begin(), out.end(), stamp), end; it != end; ++it)
        EXPECT_TRUE(possible.count((*it)[2].str()))
            << "stamp " << (*it)[2] << " is not the local time of the run";
    return std::regex_replace(out, stamp, "$1hh:mm:ss$3");
}

bool Program::isLocalTimeOfTheRun(const std::string& text, const char* format) const {
    return isLocalTimeBetween(text, format, started, ended);
}
bool Program::isLocalTimeBetween(const std::string& text, const char* format, std::time_t from,
                                 std::time_t to) {
    // Formats each second of the range and compares texts, so no parsing is needed and padding
    // counts too. The expansion of `format` must fit in 63 characters, or the buffer's contents
    // are unspecified.
    for (std::time_t t = from - 1; t <= to + 1; ++t) {
        std::tm local{};
        localtime_r(&t, &local);
        char expected[64];
        std::strftime(expected, sizeof expected, format, &local);
        if (text == expected) return true;
    }
    return false;
}

bool Program::isLocalTimeMessage(const std::string& message) const {
    return isLocalTimeOfTheRun(message, "T%H,%M,%S,%d,%m,%y*");
}

void Program::expectTimeMessages(const std::string& received, std::size_t count, int secondsApart) const {
    const auto messages = timeMessagesIn(received);
    EXPECT_EQ(messages.size(), count) << received;
    // Shows that nothing but time messages arrived: two messages must make exactly 38 bytes.
    EXPECT_EQ(received.size(), 19 * messages.size()) << received;
    for (std::size_t k = 0; k < messages.size(); ++k) {
        EXPECT_TRUE(isLocalTimeMessage(messages[k])) << messages[k];
        if (k == 0) continue;
        // Characters 1 to 8 are the time, "09,05,03" in "T09,05,03,...". One second more than
        // `secondsApart` is allowed, as whole seconds hide the fractions.
        const int apart = secondsBetween(messages[k - 1].substr(1, 8), messages[k].substr(1, 8));
        EXPECT_TRUE(apart >= secondsApart && apart <= secondsApart + 1)
            << messages[k - 1] << " then " << messages[k];
    }
}

// Gives the moment of the piece that completes `text`, even if it came split, as "ARDUINO tr" and
// "ouv". Nothing is returned if it never appeared. `result` must come from the latest run, whose
// start times are used for the conversion.
std::optional<std::chrono::system_clock::time_point> Program::shownAt(const ProgramRun& result,
                                                                      const std::string& text) const {
    std::string shown;
    for (const auto& [moment, piece] : result.outPieces) {
        shown += piece;
        if (shown.find(text) != std::string::npos)
            return startedWall +
                   std::chrono::duration_cast<std::chrono::system_clock::duration>(moment - startedSteady);
    }
    return {};
}

void Program::expectSetWithinTheProbe(const ProgramRun& result, const std::string& setTime) const {
    const auto portShown = shownAt(result, "COM3> ");
    const auto foundShown = shownAt(result, "ARDUINO trouv");
    ASSERT_TRUE(portShown && foundShown);
    EXPECT_LT(std::chrono::duration<double>(*foundShown - *portShown).count(), 2.0);
    std::tm set{};
    ASSERT_NE(strptime(setTime.c_str(), "%H:%M:%S %d/%m/%Y", &set), nullptr) << setTime;
    // Lets mktime work out whether summer time applies instead of taking the zeroed field as "no".
    set.tm_isdst = -1;
    const double late =
        std::chrono::duration<double>(*foundShown - std::chrono::system_clock::from_time_t(std::mktime(&set)))
            .count();
    // The answer takes about 0.1 s to come and be shown; the second it names began up to 1 s before.
    EXPECT_GE(late, -0.1) << setTime;
    EXPECT_LT(late, 1.5) << setTime;
}

// Needs a board from simulatedFirmwareOn, as it asks the last one for problems. `file` and `line`
// are the caller's, so that a failure names the test's own line. An empty result means that a
// failure has already been recorded.
std::optional<Program::FoundOnCom3> Program::runFindingOnCom3(const std::string& replyStart,
                                                              const std::string& dots,
                                                              const RunOptions& options, const char* file,
                                                              int line) {
    const ::testing::ScopedTrace trace(file, line, "the run against the simulated board on COM3");
    FoundOnCom3 finding{run(plainProgram, options), {}, {}, {}};
    const ProgramRun& result = finding.result;
    // Checked before the output, so that a failing simulator isn't reported as wrong text from the
    // program.
    const std::string problem = simulated.back()->problem();
    EXPECT_EQ(problem, "");
    if (!problem.empty()) return {};
    finding.out = withStampsChecked(result.out);
    if (options.signal == 0) {
        EXPECT_EQ(result.exitStatus, 0);
    }
    const auto reply = foundOnCom3(finding.out, replyStart, dots);
    if (!reply) return {};
    std::tie(finding.setTime, finding.lines) = *reply;
    expectSetWithinTheProbe(result, finding.setTime);
    return finding;
}

// Returns the time in the reply and the text after it. COM3 is the table's fifth entry, so four
// entries without an answer come first. `dots` is a regular expression, as the number of dots may
// vary, while `replyStart` is compared literally.
std::optional<std::pair<std::string, std::string>> Program::foundOnCom3(const std::string& out,
                                                                        const std::string& replyStart,
                                                                        const std::string& dots) const {
    const std::string head = banner + portLine(0, "...") + portLine(1, "...") + portLine(2, "...") +
                             portLine(3, "...") + portLine(4, "");
    const std::string answer = found + replyStart;
    std::smatch probe;
    // The order matters: the iterator past `head` is valid once `head` has matched, and the
    // answer's position is known once the dots have.
    if (out.compare(0, head.size(), head) != 0 ||
        !std::regex_search(out.begin() + static_cast<std::ptrdiff_t>(head.size()), out.end(), probe,
                           std::regex("^(" + dots + ")")) ||
        out.compare(head.size() + static_cast<std::size_t>(probe.length()), answer.size(), answer) != 0) {
        ADD_FAILURE() << "expected " << head << dots << answer << "\nin " << out;
        return {};
    }
    const std::regex reply(
        "^([0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{2}/[0-9]{2}/[0-9]{4})( \\[sync2?\\])?\\r\\n>\\n");
    std::smatch set;
    // Kept in a named string because the matches in `set` point into it until the return.
    const std::string rest =
        out.substr(head.size() + static_cast<std::size_t>(probe.length()) + answer.size());
    if (!std::regex_search(rest, set, reply)) {
        ADD_FAILURE() << "no time in the reply: " << rest;
        return {};
    }
    EXPECT_TRUE(isLocalTimeOfTheRun(set[1].str(), "%H:%M:%S %d/%m/%Y")) << set[1];
    return std::make_pair(set[1].str(), rest.substr(static_cast<std::size_t>(set.length())));
}
