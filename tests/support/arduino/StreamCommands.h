// A stand-in for the command libraries that are given a Stream (the sketch passes &Serial, or any
// Stream, to their constructor), as their documentation describes them: readCommands() from loop()
// reads every byte the stream has, gathers a line up to its CR LF, and calls the handler of the
// line's first word with the rest of the line, or the default handler with the whole line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Arduino.h"

class StreamCommands {
public:
    using Handler = void (*)(StreamCommands& sender, const std::string& arguments);

    explicit StreamCommands(Stream* stream) : stream_(stream) {}
    void addCommand(const char* word, Handler handler) { commands_.emplace_back(word, handler); }
    void setDefaultHandler(Handler handler) { defaultHandler_ = handler; }
    Stream* stream() { return stream_; }

    void readCommands() {
        while (stream_->available() > 0) {
            const int byte = stream_->read();
            if (byte < 0) return;
            line_ += static_cast<char>(byte);
            if (line_.size() < 2 || line_.compare(line_.size() - 2, 2, "\r\n") != 0) continue;
            line_.resize(line_.size() - 2);
            run(line_);
            line_.clear();
        }
    }

private:
    void run(const std::string& line) {
        const std::size_t space = line.find(' ');
        const std::string word = line.substr(0, space);
        for (const auto& command : commands_) {
            if (word == command.first) {
                command.second(*this, space == std::string::npos ? "" : line.substr(space + 1));
                return;
            }
        }
        if (defaultHandler_ != nullptr) defaultHandler_(*this, line);
    }

    Stream* stream_;
    std::vector<std::pair<std::string, Handler>> commands_;
    Handler defaultHandler_ = nullptr;
    std::string line_;
};
