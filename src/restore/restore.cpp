#include "restore/restore.hpp"

#include <cerrno>
#include <cstdio>

#include "log/os_error.hpp"
#include "restore/folder.hpp"

namespace tovrel::restore {

namespace {

Result<void> rename_path(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) {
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
        if (auto parked = rename_path(live_path, alternate_path); !parked) {
            return parked;
        }
    }
    return rename_path(saved_path, live_path);
}

}  // namespace tovrel::restore
