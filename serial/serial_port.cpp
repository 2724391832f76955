// The error hook, the same on every system.
#include "serial_port.h"

#include <cerrno>
#include <deque>

namespace {

constexpr std::size_t errorsKept = 32;

struct ReportedError {
    std::string name;
    std::string reason;
};

std::deque<ReportedError>& errorRecord() {
    static std::deque<ReportedError> record;
    return record;
}

}  // namespace

void ErrorExit(const char* functionName) {
    // The reason first: on Windows even reading errno may clear GetLastError (through TlsGetValue).
    const std::string reason = systemErrorReason();
    // The layer's next step may look at errno again: keeping the record must not change it.
    const int savedErrno = errno;
    auto& record = errorRecord();
    if (record.size() == errorsKept) record.pop_front();
    record.push_back({functionName, std::string(functionName) + ": " + reason});
    errno = savedErrno;
}

std::vector<std::string> recentSerialErrors() {
    std::vector<std::string> names;
    for (const auto& error : errorRecord()) names.push_back(error.name);
    return names;
}

std::vector<std::string> recentSerialErrorReasons() {
    std::vector<std::string> reasons;
    for (const auto& error : errorRecord()) reasons.push_back(error.reason);
    return reasons;
}

void clearSerialErrors() { errorRecord().clear(); }
