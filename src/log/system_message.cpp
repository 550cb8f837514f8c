// strerror_r comes in two shapes: glibc with _GNU_SOURCE (which g++ always defines)
// has the GNU one, returning a pointer that may or may not point into the buffer;
// macOS and the other C libraries have the XSI one, returning an int.
#include <cstring>
#include <string>

#include "log/os_error.hpp"
#include "log/utf8.hpp"

namespace tovrel {

std::string system_message(int code) {
    char buffer[128] = {};
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
#else
    // On failure (an unknown code, a text longer than the buffer) the buffer may still
    // hold the system's text, such as "Unknown error: 200".
    const int rc = ::strerror_r(code, buffer, sizeof buffer);
    const char* text = rc == 0 || buffer[0] != '\0' ? buffer : nullptr;
#endif
    if (text == nullptr) {
        return "Unknown error " + std::to_string(code);
    }
    return log::display_utf8(text);
}

}  // namespace tovrel
