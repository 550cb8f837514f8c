#include "restore/restore.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include "log/os_error.hpp"
#include "restore/folder.hpp"

namespace tovrel::restore {

namespace {

// A rename that refuses to replace anything at `to`; where the file system or the
// kernel has no such rename, a plain one.
int rename_without_replacing(const char* from, const char* to) {
#if defined(__linux__)
    const int rc = ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
#elif defined(__APPLE__)
    const int rc = ::renamex_np(from, to, RENAME_EXCL);
#else
    errno = ENOSYS;
    const int rc = -1;
#endif
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP)) {
        return std::rename(from, to);
    }
    return rc;
}

Result<void> rename_path(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
        return fail(ErrorReport::from(OsError::from_errno(errno)));
    }
    return {};
}

// Parks the live folder under the alternate name. A folder that took that name since it
// was found free (another run's parked folder, say) is never replaced: the park fails.
Result<void> park_path(const std::string& from, const std::string& to) {
    if (rename_without_replacing(from.c_str(), to.c_str()) != 0) {
        return fail(ErrorReport::from(OsError::from_errno(errno)));
    }
    return {};
}

}  // namespace

Result<void> restore_saved(const std::string& live_path, const std::string& saved_path,
                           const std::string& alternate_path) {
    if (!exists(saved_path)) {
        return {};
    }
    // The alternate name is looked at only when there is a live folder to park.
    if (exists(live_path) && !exists(alternate_path)) {
        if (auto parked = park_path(live_path, alternate_path); !parked) {
            return parked;
        }
    }
    return rename_path(saved_path, live_path);
}

}  // namespace tovrel::restore
