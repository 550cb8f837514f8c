#include "base/os_error.hpp"

#include <cerrno>
#include <cstring>

#include "base/utf8.hpp"

namespace tovrel {

namespace {

// The message between double quotes, with the escapes of a debug string.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            default:
                out += c;
        }
    }
    out += '"';
}

// strerror_r comes in two shapes, told apart by what it returns: the GNU one (glibc
// with _GNU_SOURCE, which g++ always defines) returns a pointer that may or may not point
// into the buffer; the XSI one (macOS, the other C libraries) returns an int, and on
// failure (an unknown code, a text longer than the buffer) the buffer may still hold the
// system's text, such as "Unknown error: 200".
[[maybe_unused]] const char* message_text(const char* gnu_result, const char* /*buffer*/) {
    return gnu_result;
}

[[maybe_unused]] const char* message_text(int xsi_result, const char* buffer) {
    return xsi_result == 0 || buffer[0] != '\0' ? buffer : nullptr;
}

}  // namespace

std::string system_message(int code) {
    char buffer[128] = {};
    const char* text = message_text(::strerror_r(code, buffer, sizeof buffer), buffer);
    if (text == nullptr) {
        return "Unknown error " + std::to_string(code);
    }
    return display_utf8(text);
}

std::string OsError::display() const {
    return system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string OsError::structured() const {
    std::string out = "Os { code: " + std::to_string(code) + ", kind: ";
    out += error_kind_name(code);
    out += ", message: ";
    append_quoted(out, system_message(code));
    out += " }";
    return out;
}

std::string_view error_kind_name(int code) {
    // A switch would reject platforms where two names share a value (EAGAIN and
    // EWOULDBLOCK do on some); the first listed name wins.
    struct Kind {
        int code;
        std::string_view name;
    };
    static constexpr Kind kinds[] = {
        {EPERM, "PermissionDenied"},
        {ENOENT, "NotFound"},
        {EINTR, "Interrupted"},
        {E2BIG, "ArgumentListTooLong"},
        {EDEADLK, "Deadlock"},
        {ENOMEM, "OutOfMemory"},
        {EACCES, "PermissionDenied"},
        {EBUSY, "ResourceBusy"},
        {EEXIST, "AlreadyExists"},
        {EXDEV, "CrossesDevices"},
        {ENOTDIR, "NotADirectory"},
        {EISDIR, "IsADirectory"},
        {EINVAL, "InvalidInput"},
        {ETXTBSY, "ExecutableFileBusy"},
        {EFBIG, "FileTooLarge"},
        {ENOSPC, "StorageFull"},
        {ESPIPE, "NotSeekable"},
        {EROFS, "ReadOnlyFilesystem"},
        {EMLINK, "TooManyLinks"},
        {EPIPE, "BrokenPipe"},
        {EAGAIN, "WouldBlock"},
        {EADDRINUSE, "AddrInUse"},
        {EADDRNOTAVAIL, "AddrNotAvailable"},
        {ENETDOWN, "NetworkDown"},
        {ENETUNREACH, "NetworkUnreachable"},
        {ECONNABORTED, "ConnectionAborted"},
        {ECONNRESET, "ConnectionReset"},
        {ENOTCONN, "NotConnected"},
        {ETIMEDOUT, "TimedOut"},
        {ECONNREFUSED, "ConnectionRefused"},
        {ELOOP, "FilesystemLoop"},
        {ENAMETOOLONG, "InvalidFilename"},
        {EHOSTUNREACH, "HostUnreachable"},
        {ENOTEMPTY, "DirectoryNotEmpty"},
        {EDQUOT, "FilesystemQuotaExceeded"},
        {ESTALE, "StaleNetworkFileHandle"},
        {ENOSYS, "Unsupported"},
    };
    for (const Kind& kind : kinds) {
        if (kind.code == code) {
            return kind.name;
        }
    }
    return "Uncategorized";
}

}  // namespace tovrel
