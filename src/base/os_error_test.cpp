#include "base/os_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace tovrel {
namespace {

TEST(OsErrorKind, MappedByName) {
    // The kind is the errno's name as the purge's warning shows it, whatever number this
    // system gives that name. The errors the folder's removal can end with:
    struct Case {
        int code;
        const char* want;
    };
    const Case removal[] = {
        {ENOTEMPTY, "DirectoryNotEmpty"},
        {EEXIST, "AlreadyExists"},
        {EBUSY, "ResourceBusy"},
        {EACCES, "PermissionDenied"},
        {EPERM, "PermissionDenied"},
        {EROFS, "ReadOnlyFilesystem"},
        {ENOENT, "NotFound"},
        {ENOTDIR, "NotADirectory"},
        {EINVAL, "InvalidInput"},
        {ELOOP, "FilesystemLoop"},
        {ENAMETOOLONG, "InvalidFilename"},
        {EIO, "Uncategorized"},
    };
    for (const Case& c : removal) {
        EXPECT_EQ(error_kind_name(c.code), c.want) << c.code;
    }
    // Names that share a number here share a kind.
    EXPECT_EQ(error_kind_name(EWOULDBLOCK), error_kind_name(EAGAIN));
    // Names with the number macOS gives them: where this system numbers them otherwise, the
    // kind stays with the name, not with the number.
    struct Numbered {
        int here;
        int on_macos;
        const char* kind;
    };
    const Numbered renumbered[] = {
        {ENOTEMPTY, 66, "DirectoryNotEmpty"},  {EAGAIN, 35, "WouldBlock"},  {ELOOP, 62, "FilesystemLoop"},
        {ENAMETOOLONG, 63, "InvalidFilename"}, {ENOSYS, 78, "Unsupported"}, {ETIMEDOUT, 60, "TimedOut"},
    };
    for (const Numbered& n : renumbered) {
        EXPECT_EQ(error_kind_name(n.here), n.kind);
        if (n.here != n.on_macos) {
            EXPECT_NE(error_kind_name(n.on_macos), n.kind)
                << n.on_macos << " is not this system's " << n.kind;
        }
    }
    // A code without a name the table knows, or none at all.
    for (const int unnamed : {0, -1, 200000, EMFILE}) {
        EXPECT_EQ(error_kind_name(unnamed), "Uncategorized") << unnamed;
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
