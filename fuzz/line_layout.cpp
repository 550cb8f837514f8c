// The line layout for any level, colour, clock reading and message: one terminating
// line feed, four spaces after every inner one, and no escape sequence without colour
// unless the message brought it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/line_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 10) {
        return 0;
    }
    const auto level = static_cast<tovrel::log::Level>(1 + data[0] % 5);
    const bool colour = (data[1] & 1U) != 0;
    std::int64_t seconds = 0;
    std::memcpy(&seconds, data + 2, sizeof seconds);
    const std::string message(reinterpret_cast<const char*>(data + 10), size - 10);

    std::string line;
    const bool written = tovrel::log::append_line(line, {level, "tovrel", message}, seconds, colour);
    const bool in_range = seconds >= -62'167'219'200 && seconds <= 253'402'300'799;
    if (written != in_range || (!written && !line.empty())) {
        std::abort();
    }
    if (!written) {
        return 0;
    }
    if (line.back() != '\n') {
        std::abort();
    }
    for (std::size_t at = line.find('\n'); at + 1 < line.size(); at = line.find('\n', at + 1)) {
        if (line.compare(at + 1, 4, "    ") != 0) {
            std::abort();
        }
    }
    if (!colour && message.find('\x1b') == std::string::npos && line.find('\x1b') != std::string::npos) {
        std::abort();
    }
    return 0;
}
