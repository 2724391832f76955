// The environment of every Wine call of a test run whose prefix wine-session made in `dir`: the
// same as the script's, so that every call talks to the one warm server it keeps running. And
// Wine's own messages, told apart from what a program under it wrote on standard error.
#pragma once

#include <map>
#include <regex>
#include <sstream>
#include <string>

inline std::map<std::string, std::string> wineEnvironment(const std::string& dir) {
    // One TMPDIR for every Wine call of the run, or each talks to a cold server of its own.
    return {{"WINEPREFIX", dir + "/prefix"}, {"TMPDIR", dir + "/tmp"}, {"WINEDEBUG", "-all"}};
}

// A program's standard error under Wine, split into the program's own lines and Wine's ("wine: ...",
// "wine client error:...", and debug channels such as "0024:fixme:comm:..."), each in order.
struct WineStandardError {
    std::string program;
    std::string wine;
};
inline WineStandardError splitWineMessages(const std::string& err) {
    static const std::regex wineLine("^(wine: |wine client error|[0-9a-f]{4,8}:(err|fixme|warn|trace):)");
    WineStandardError split;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (!lines.eof()) line += '\n';  // a last line without its end stays so
        (std::regex_search(line, wineLine) ? split.wine : split.program) += line;
    }
    return split;
}
