// What the program tells on standard error when it found no board: why each port entry that is
// there could not be opened, and where it looked when none was. Standard output stays as it is.
// On Windows the ports are the system's, and the program says nothing more.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "program_fixture.h"

namespace {

const std::string eAcute = "\xc3\xa9";

class WhyNotFound : public Program {
protected:
    void SetUp() override {
        Program::SetUp();
        if (onWine) GTEST_SKIP() << "the Windows program has no port folder of its own to tell about";
    }

    // Runs the program, which finds nothing, and gives what it told on standard error.
    std::string toldOnError() {
        const ProgramRun result = run();
        std::string expected = banner;
        for (std::size_t entry = 0; entry < portTable.size(); ++entry) expected += portLine(entry, "...");
        EXPECT_EQ(result.out, expected + notFound);
        EXPECT_EQ(result.exitStatus, 1);
        // Without what a tool such as valgrind adds ("==123== ...").
        std::istringstream lines(result.err);
        std::string told;
        for (std::string line; std::getline(lines, line);)
            if (!underATool() || line.rfind("==", 0) != 0) told += line + "\n";
        return told;
    }

    std::string entry(const std::string& name) const { return ports.path() + "/" + name; }

    PseudoTerminal& terminal() {
        terminals.push_back(std::make_unique<PseudoTerminal>());
        return *terminals.back();
    }
};

TEST_F(WhyNotFound, AnEmptyPortFolderIsNamedWithHowToMakeAnEntry) {
    EXPECT_EQ(toldOnError(), "aucun port comN dans " + ports.path() +
                                 " (CLOCK_SETTING_PORT_DIR) : voir man clock_setting pour en cr" + eAcute +
                                 "er un\n");
}

TEST_F(WhyNotFound, EachEntryThatIsNoTerminalIsNamed) {
    const std::string file = entry("notes.txt");
    std::ofstream(file) << "keep me";
    ports.link("com5", file);              // first entry
    ports.link("com6", entry("nowhere"));  // fourth: a link whose device has gone
    ports.link("com3", "/dev/null");       // fifth: a device, but no terminal
    boardOn(7);                            // sixth: a terminal without a board, nothing to say

    EXPECT_EQ(toldOnError(), entry("com5") + " : pas un terminal (lien vers un fichier ?)\n" + entry("com6") +
                                 " : lien vers un port absent (carte d" + eAcute + "branch" + eAcute +
                                 "e ?)\n" + entry("com3") + " : pas un terminal (lien vers un fichier ?)\n");
}

TEST_F(WhyNotFound, AnEntryHeldByAnotherProgramIsNamed) {
    const PseudoTerminal& held = terminal();
    ports.link("com25", held.slavePath());
    // Another program's lock, as serial terminals take it: a child process holds it for the run.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const int fd = open(held.slavePath().c_str(), O_RDWR | O_NOCTTY);
        const char locked = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
        (void)!write(ready[1], &locked, 1);
        pause();
        _exit(0);
    }
    char locked = 0;
    ASSERT_EQ(read(ready[0], &locked, 1), 1);
    close(ready[0]);
    close(ready[1]);

    const std::string told = toldOnError();
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    ASSERT_EQ(locked, 'y');
    EXPECT_EQ(told, entry("com25") + " : occup" + eAcute + " par un autre programme\n");
}

// Root opens any terminal: this one runs as an ordinary user (AsUser.WhyNotFound...).
TEST_F(WhyNotFound, ATerminalThisUserMayNotOpenNamesTheGroup) {
    if (geteuid() == 0) GTEST_SKIP() << "root may open any terminal";
    const PseudoTerminal& locked = terminal();
    ASSERT_EQ(chmod(locked.slavePath().c_str(), 0), 0);
    ports.link("com4", locked.slavePath());

    EXPECT_EQ(toldOnError(),
              entry("com4") + " : ouverture refus" + eAcute + "e, ajoutez l'utilisateur au groupe dialout\n");
}

// Windows tells no port folder and no entry: a search that finds nothing says nothing on standard
// error, and never a hint without a port's name (" : ouverture impossible (...)").
TEST_F(Program, WindowsSearchThatFindsNothingSaysNothingMore) {
    if (!onWine) GTEST_SKIP() << "the Linux and macOS programs tell why: the WhyNotFound tests";
    ports.link("com6", ports.path() + "/nowhere");  // a link whose device has gone
    boardOn(7);                                     // a port without a board
    const ProgramRun result = run();
    std::string expected = banner;
    for (std::size_t entry = 0; entry < portTable.size(); ++entry) expected += portLine(entry, "...");
    EXPECT_EQ(result.out, expected + notFound);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, "");
}

}  // namespace
