// The quoted form of any bytes is valid UTF-8 between double quotes, and every
// character that needs an escape (controls, invisible characters, quotes, backslashes)
// is escaped, never written raw.
#include "base/quoted_form.hpp"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string quoted = tovrel::quoted_form({reinterpret_cast<const char*>(data), size});
    if (!tovrel::is_valid_utf8(quoted) || quoted.size() < 2 || quoted.front() != '"' ||
        quoted.back() != '"') {
        std::abort();
    }
    std::string_view inner(quoted);
    inner = inner.substr(1, inner.size() - 2);
    while (!inner.empty()) {
        const auto step = tovrel::decode_utf8(inner);
        const char32_t c = step.code_point;
        if (c == U'\\') {
            // An escape: the next character is one of the escape letters.
            if (inner.size() < 2 || std::string_view("\\\"'trnux").find(inner[1]) == std::string_view::npos) {
                std::abort();
            }
            inner.remove_prefix(2);
            continue;
        }
        if (c == U'"' || c == U'\'' || tovrel::needs_unicode_escape(c)) {
            std::abort();
        }
        inner.remove_prefix(step.length);
    }
    return 0;
}
