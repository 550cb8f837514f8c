// Operating-system errors: an errno code with its kind name and the system's message,
// in a short form for report texts and a structured form for the purge's warning.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

namespace tovrel {

struct OsError {
    int code;

    // The error the last failed call left in errno. Take it right after that call, before
    // anything that may allocate or make another call and so change errno.
    static OsError last() { return OsError{errno}; }

    // "Permission denied (os error 13)".
    std::string display() const;

    // "Os { code: 13, kind: PermissionDenied, message: \"Permission denied\" }".
    std::string structured() const;
};

// The kind name of an errno value ("NotFound", "DirectoryNotEmpty", ...), mapped by the
// value's symbolic name so it holds on every platform; "Uncategorized" for the rest.
std::string_view error_kind_name(int code);

// The system's text for `code` from strerror_r, as valid UTF-8.
std::string system_message(int code);

}  // namespace tovrel
