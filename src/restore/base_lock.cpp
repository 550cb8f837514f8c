#include "restore/base_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tovrel::restore {

std::optional<BaseFolderLock> BaseFolderLock::take(const std::string& base_path) {
    const char* folder = base_path.empty() ? "." : base_path.c_str();
    UniqueFd fd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    int rc = 0;
    while ((rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        return std::nullopt;
    }
    return BaseFolderLock(std::move(fd));
}

}  // namespace tovrel::restore
