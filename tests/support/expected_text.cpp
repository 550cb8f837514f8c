/*
 * Produces both sides of a text comparison: mask_timestamps rewrites real output, and record_line,
 * behind error_line and warn_line, writes the same literal <time> mark into the expected records.
 */
#include "support/expected_text.hpp"

#include <cstring>
#include <string_view>

namespace tovrel::test {

std::string mask_timestamps(const std::string& text) {
    // By hand: std::regex recurses per character and overflows on long outputs.
    constexpr std::string_view shape = "dddd-dd-ddTdd:dd:ddZ";
    auto timestamp_at = [&](std::size_t at) {
        for (std::size_t i = 0; i < shape.size(); ++i) {
            const char c = text[at + i];
            // Only digits are checked, not ranges, so "9999-99-99T99:99:99Z" is masked too.
            if (shape[i] == 'd' ? (c < '0' || c > '9') : c != shape[i]) {
                return false;
            }
        }
        return true;
    };
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        // The length test must come first, since timestamp_at reads 20 characters unchecked; in a
        // 25-character text it runs for positions 0 to 5 only.
        if (at + shape.size() <= text.size() && timestamp_at(at)) {
            out += "<time>";
            at += shape.size();
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::string os_error(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

namespace {

std::string record_line(std::string_view level, const std::string& message) {
    std::string line = "[<time> " + std::string(level) + " tovrel] ";
    for (char c : message) {
        line += c;
        if (c == '\n') {
            // "a\nb" gives "a\n    b"; a message ending in a newline leaves a last line of four
            // spaces.
            line += "    ";
        }
    }
    return line + "\n";
}

}  // namespace

std::string error_line(const std::string& message) {
    return record_line("ERROR", message);
}

std::string warn_line(const std::string& message) {
    return record_line("WARN ", message);
}

}  // namespace tovrel::test
