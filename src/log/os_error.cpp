/*
 * Renders a system error code as text in two forms. display gives the system's message followed by
 * the code; structured gives a debug-style record that adds the kind from error_kind_name and
 * quotes the message. Both work from the stored code through system_message, so errno may have
 * changed by the time they are called.
 */
#include "log/os_error.hpp"

#include <cerrno>

namespace tovrel {

namespace {

// The message between double quotes, with the escapes of a debug string.
void append_quoted(std::string& out, std::string_view text) {
    out += '"';
    // Going byte by byte is enough for UTF-8: the bytes of a multi-byte character are 0x80 or
    // above and never equal one of the escaped characters.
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

}  // namespace

std::string OsError::display() const {
    return system_message(code) + " (os error " + std::to_string(code) + ")";
}

std::string OsError::structured() const {
    // On Linux, code 2 (ENOENT) gives: Os { code: 2, kind: NotFound, message: "No such file or
    // directory" }.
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
    // The names are string literals, so the returned view stays valid after the call.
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
    // Codes outside the table, 0 and EIO among them, end here, so the result is never empty.
    return "Uncategorized";
}

}  // namespace tovrel
