#include "restore/base_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace tovrel::restore {

namespace {

constexpr int k_most_interruptions = 100;

}  // namespace

std::optional<BaseFolderLock> BaseFolderLock::take(const std::string& base_path) {
    const char* folder = base_path.empty() ? "." : base_path.c_str();
    UniqueFd fd(::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        return std::nullopt;
    }
    // The wait lasts while another run (or the launcher) holds the lock, as it should.
    // The tool catches no signal during it, so an interrupted wait is rare; one that is
    // interrupted again and again is given up, after k_most_interruptions, like a lock
    // the folder refuses.
    int rc = 0;
    for (int interruptions = 0;
         (rc = ::flock(fd.get(), LOCK_EX)) != 0 && errno == EINTR && interruptions < k_most_interruptions;
         ++interruptions) {
    }
    if (rc != 0) {
        return std::nullopt;
    }
    return BaseFolderLock(std::move(fd));
}

}  // namespace tovrel::restore
