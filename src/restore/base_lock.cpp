#include "restore/base_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace tovrel::restore {

std::optional<BaseFolderLock> BaseFolderLock::take(const std::string& base_path) {
    const char* folder = base_path.empty() ? "." : base_path.c_str();
    const int fd = ::open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    int rc = 0;
    while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        ::close(fd);
        return std::nullopt;
    }
    return BaseFolderLock(fd);
}

BaseFolderLock::~BaseFolderLock() {
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

}  // namespace tovrel::restore
