#include "restore/base_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "restore/base_folder_platform.hpp"

namespace tovrel::restore {

namespace {

// Takes the lock on `folder`, or gives it up at once where the file system takes no
// lock. The wait lasts while another run (or the launcher) holds the lock, as it should,
// and ends only with the lock, with the file system's refusal, or with a stop (the tool
// catches neither SIGINT nor SIGTERM): a wait that a signal the tool catches interrupts
// is taken up again, however often that happens, since a lock given up would let the
// run move the folders under whoever holds it.
bool lock(int folder) {
    while (::flock(folder, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

const char* opened_path(const std::string& base_path) {
    return base_path.empty() ? "." : base_path.c_str();
}

}  // namespace

std::optional<BaseFolder> BaseFolder::open_locked(const std::string& base_path) {
    UniqueFd folder(::open(opened_path(base_path), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        return std::nullopt;
    }
    const bool locked = lock(folder.get());
    return BaseFolder(std::move(folder), base_path, {.lockable = true, .locked = locked});
}

std::optional<BaseFolder> BaseFolder::adopt_locked(UniqueFd handed_over, const std::string& base_path) {
    const UniqueFd fresh(::open(opened_path(base_path), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat handed {};
    struct stat opened {};
    if (!fresh.valid() || ::fstat(handed_over.get(), &handed) != 0 || ::fstat(fresh.get(), &opened) != 0 ||
        !S_ISDIR(handed.st_mode) || handed.st_dev != opened.st_dev || handed.st_ino != opened.st_ino) {
        return std::nullopt;
    }
    // Someone holds the lock, since a fresh open cannot have it; the handed-over
    // descriptor can, so that someone is its open file. Asked the other way round, a
    // handed-over descriptor that held nothing would take the lock first, and the fresh
    // open would find it held. A fresh open that gets the lock lets go of it as it closes.
    if (::flock(fresh.get(), LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK ||
        ::flock(handed_over.get(), LOCK_EX | LOCK_NB) != 0) {
        return std::nullopt;
    }
    return BaseFolder(std::move(handed_over), base_path,
                      {.lockable = true, .locked = true, .handed_over = true});
}

BaseFolder BaseFolder::open(const std::string& base_path) {
    if (auto locked = open_locked(base_path)) {
        return std::move(*locked);
    }
    // A folder this user may search but not list: no lock can be taken on such a
    // descriptor, but the calls still go to the folder that was opened.
    UniqueFd folder;
    if (const int search_only = search_only_flags(); search_only != 0) {
        folder.reset(::open(opened_path(base_path), search_only | O_DIRECTORY | O_CLOEXEC));
    }
    return BaseFolder(std::move(folder), base_path, {});
}

BaseFolder::~BaseFolder() {
    if (m_lock.locked && m_lock.handed_over) {
        ::flock(m_folder.get(), LOCK_UN);
    }
}

void BaseFolder::let_go() {
    if (m_lock.locked) {
        ::flock(m_folder.get(), LOCK_UN);
        m_lock.locked = false;
    }
}

void BaseFolder::lock_again() {
    if (m_lock.lockable && !m_lock.locked) {
        m_lock.locked = lock(m_folder.get());
    }
}

std::optional<struct stat> BaseFolder::identity() const {
    struct stat info {};
    if (!m_folder.valid() || ::fstat(m_folder.get(), &info) != 0) {
        return std::nullopt;
    }
    return info;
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
