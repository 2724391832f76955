// The environment of every Wine call of a test run whose prefix wine-session made in `dir`: the
// same as the script's, so that every call talks to the one warm server it keeps running.
#pragma once

#include <map>
#include <string>

inline std::map<std::string, std::string> wineEnvironment(const std::string& dir) {
    // One TMPDIR for every Wine call of the run, or each talks to a cold server of its own.
    return {{"WINEPREFIX", dir + "/prefix"}, {"TMPDIR", dir + "/tmp"}, {"WINEDEBUG", "-all"}};
}
