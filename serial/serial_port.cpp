// The error hook, the same on every system.
#include "serial_port.h"

#include <deque>

namespace {

constexpr std::size_t errorsKept = 32;

std::deque<std::string>& errorRecord() {
    static std::deque<std::string> record;
    return record;
}

}  // namespace

void ErrorExit(const char* functionName) {
    auto& record = errorRecord();
    if (record.size() == errorsKept) record.pop_front();
    record.emplace_back(functionName);
}

std::vector<std::string> recentSerialErrors() {
    const auto& record = errorRecord();
    return {record.begin(), record.end()};
}

void clearSerialErrors() { errorRecord().clear(); }
