// Report texts: the input is split at NUL bytes into a message and its causes. A
// report text never ends with a line feed (the tool's messages never do), holds every
// cause, and has a "Caused by:" section exactly when there are causes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/error_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::string> parts{""};
    for (std::size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            parts.emplace_back();
        } else {
            parts.back() += static_cast<char>(data[i]);
        }
    }
    std::string message = parts.front();
    while (!message.empty() && message.back() == '\n') {
        message.pop_back();
    }
    const std::vector<std::string> causes(parts.begin() + 1, parts.end());
    const std::string text = tovrel::report_text(message, causes, std::nullopt);
    if (!text.empty() && text.back() == '\n') {
        std::abort();
    }
    if (!text.starts_with(message) ||
        (text.find("\n\nCaused by:", message.size()) == message.size()) != !causes.empty()) {
        std::abort();
    }
    std::size_t at = message.size();
    for (const std::string& cause : causes) {
        // Each cause's first line appears in order after the one before it.
        const std::string first_line = cause.substr(0, cause.find('\n'));
        at = text.find(first_line, at);
        if (at == std::string::npos) {
            std::abort();
        }
        at += first_line.size();
    }
    return 0;
}
