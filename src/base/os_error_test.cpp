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
    const Case cases[] = {
        {EPERM, "PermissionDenied"},
        {EACCES, "PermissionDenied"},
        {ENOENT, "NotFound"},
        {ENOTEMPTY, "DirectoryNotEmpty"},
        {EAGAIN, "WouldBlock"},
        {EISDIR, "IsADirectory"},
        {ENOTDIR, "NotADirectory"},
        {EXDEV, "CrossesDevices"},
        {ELOOP, "FilesystemLoop"},
        {ENAMETOOLONG, "InvalidFilename"},
        {EDQUOT, "FilesystemQuotaExceeded"},
        {ENOSYS, "Unsupported"},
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
