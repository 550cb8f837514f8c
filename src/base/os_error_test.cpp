#include "base/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace tovrel {
namespace {

TEST(OsErrorKind, MappedByName) {
    struct Case {
        int code;
        const char* want;
    };
    // Every named errno the tool knows, then codes it has no name for.
    const Case cases[] = {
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
        {EWOULDBLOCK, "WouldBlock"},
        {EIO, "Uncategorized"},
        {EMFILE, "Uncategorized"},
        {0, "Uncategorized"},
        {-1, "Uncategorized"},
        {200000, "Uncategorized"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_kind_name(c.code), c.want) << c.code;
    }
}

TEST(OsErrorText, ShortAndStructuredForms) {
    for (int code : {EPERM, ENOENT, EACCES, ENOTEMPTY, EIO}) {
        const std::string message = std::strerror(code);
        const OsError error{code};
        EXPECT_EQ(error.display(), message + " (os error " + std::to_string(code) + ")");
        EXPECT_EQ(error.structured(), "Os { code: " + std::to_string(code) +
                                          ", kind: " + std::string(error_kind_name(code)) + ", message: \"" +
                                          message + "\" }");
    }
}

TEST(OsErrorText, UnknownCodeUsesTheSystemsText) {
    const std::string message = std::strerror(200000);
    EXPECT_EQ(OsError{200000}.display(), message + " (os error 200000)");
    EXPECT_EQ(system_message(0), std::strerror(0));
}

}  // namespace
}  // namespace tovrel
