#include "restore/base_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "restore/base_folder_platform.hpp"

namespace tovrel::restore {

namespace {

constexpr int k_most_interruptions = 100;

// Takes the lock on `folder`, or gives it up at once where the file system takes no
// lock. The wait lasts while another run (or the launcher) holds the lock, as it should;
// a stop ends the run there, since the tool catches neither SIGINT nor SIGTERM. An
// interrupted wait is rare (a signal the tool catches); one interrupted again and again
// is given up after k_most_interruptions, like a lock the folder refuses.
void lock(int folder) {
    for (int interruptions = 0;
         ::flock(folder, LOCK_EX) != 0 && errno == EINTR && interruptions < k_most_interruptions;
         ++interruptions) {
    }
}

}  // namespace

BaseFolder BaseFolder::open(const std::string& base_path) {
    const char* path = base_path.empty() ? "." : base_path.c_str();
    UniqueFd folder(::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.valid()) {
        lock(folder.get());
    } else if (const int search_only = search_only_flags(); search_only != 0) {
        // A folder this user may search but not list: no lock can be taken on such a
        // descriptor, but the calls still go to the folder that was opened.
        folder.reset(::open(path, search_only | O_DIRECTORY | O_CLOEXEC));
    }
    return BaseFolder(std::move(folder), base_path);
}

int BaseFolder::at() const {
    return m_folder.valid() ? m_folder.get() : AT_FDCWD;
}

std::string BaseFolder::relative(const char* name) const {
    return m_folder.valid() ? std::string(name) : join_path({.folder = m_base_path, .name = name});
}

int BaseFolder::status(const char* name, struct stat& info, Links links) const {
    return file_status_at(at(), relative(name).c_str(), info, links);
}

bool BaseFolder::has(const char* name) const {
    struct stat info {};
    return status(name, info, Links::Followed) == 0;
}

int BaseFolder::open_folder(const char* name) const {
    return ::openat(at(), relative(name).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int BaseFolder::unlink(const char* name) const {
    return ::unlinkat(at(), relative(name).c_str(), 0);
}

int BaseFolder::remove_folder(const char* name) const {
    return ::unlinkat(at(), relative(name).c_str(), AT_REMOVEDIR);
}

int BaseFolder::rename(const char* from, const char* to) const {
    return ::renameat(at(), relative(from).c_str(), at(), relative(to).c_str());
}

int BaseFolder::rename_without_replacing(const char* from, const char* to) const {
    const int rc = rename_exclusive_at(at(), relative(from).c_str(), relative(to).c_str());
    // EPERM: some container profiles filter renameat2 out; where the rename itself is
    // not allowed, the plain one says so with the same error.
    if (rc != 0 &&
        (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EPERM)) {
        return rename(from, to);
    }
    return rc;
}

}  // namespace tovrel::restore
