// Both forms of an operating-system error for any code: valid UTF-8 on one line, the
// code in decimal, a known kind name, the message quoted with its escapes.
#include "base/os_error.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int code = 0;
    std::memcpy(&code, data, std::min(size, sizeof code));
    const tovrel::OsError error{code};
    const std::string display = error.display();
    const std::string structured = error.structured();
    const std::string number = std::to_string(code);
    const std::string head =
        "Os { code: " + number + ", kind: " + std::string(tovrel::error_kind_name(code)) + ", message: \"";
    if (!display.ends_with(" (os error " + number + ")") || !structured.starts_with(head) ||
        !structured.ends_with("\" }")) {
        std::abort();
    }
    for (const std::string* text : {&display, &structured}) {
        if (!tovrel::is_valid_utf8(*text) || text->find('\n') != std::string::npos) {
            std::abort();
        }
    }
    return 0;
}
