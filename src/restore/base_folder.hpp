// The base folder, opened once, at the start where it can be and else after the wait:
// the one descriptor that every later call of the purge and the restore is made relative
// to, and the lock that keeps runs on one base folder apart (an exclusive flock(2) on
// that descriptor, which a launcher can take around its own moves of the folders). A
// link or folder swapped on the way to BASE_PATH after the opening changes nothing of
// what the run touches or locks.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>

#include "base/path.hpp"
#include "base/unique_fd.hpp"

namespace tovrel::restore {

class BaseFolder {
  public:
    // Opens `base_path` (an empty one is "."), following a link there, for reading, and
    // blocks until its lock is had; nothing where it cannot be opened so. The lock is
    // skipped, at once, where the file system takes none.
    static std::optional<BaseFolder> open_locked(const std::string& base_path);

    // The base folder through `handed_over`, a descriptor that the launcher locked it
    // with and handed down, so that no other run comes between its set-up and the tool:
    // where it is open on the folder that `base_path` opens now (the same device and
    // inode) and holds its lock (a fresh open of the folder cannot have it, and this one
    // can), the tool holds the lock with it from now on. Nothing where it does not, and
    // `handed_over` is closed.
    static std::optional<BaseFolder> adopt_locked(UniqueFd handed_over, const std::string& base_path);

    // The same, but where the folder cannot be opened for reading it is opened for
    // search only where the system can (O_PATH, O_SEARCH), without the lock, and where
    // even that fails every call goes by the path built from `base_path`, as the texts
    // name it.
    static BaseFolder open(const std::string& base_path);

    // Each call on `name`, a name inside the base folder, is the system call relative to
    // the folder: 0 (or a descriptor), or -1 with errno set.
    int status(const char* name, struct stat& info, Links links) const;
    int open_folder(const char* name) const;  // O_RDONLY | O_DIRECTORY | O_NOFOLLOW
    int unlink(const char* name) const;
    int remove_folder(const char* name) const;
    int rename(const char* from, const char* to) const;
    // A rename that refuses to replace anything at `to`; where the file system or the
    // kernel has no such rename, a plain one.
    int rename_without_replacing(const char* from, const char* to) const;

    // Whether `name` is there: its status, following links, can be had.
    bool has(const char* name) const;

    // Lets go of the lock, which lock_again takes once more, waiting for it as
    // open_locked does; neither does anything where the folder was opened without it.
    void let_go();
    void lock_again();
    // Whether the lock is held now.
    bool locked() const { return m_lock.locked; }

    // The device and inode of the folder, as its status gives them; nothing where the
    // folder has no descriptor.
    std::optional<struct stat> identity() const;

    BaseFolder(BaseFolder&& other) noexcept
        : m_folder(std::move(other.m_folder)),
          m_base_path(std::move(other.m_base_path)),
          m_lock(std::exchange(other.m_lock, {})) {}
    BaseFolder& operator=(BaseFolder&& other) noexcept {
        if (this != &other) {
            let_go();
            m_folder = std::move(other.m_folder);
            m_base_path = std::move(other.m_base_path);
            m_lock = std::exchange(other.m_lock, {});
        }
        return *this;
    }
    BaseFolder(const BaseFolder&) = delete;
    BaseFolder& operator=(const BaseFolder&) = delete;
    // Lets go of a lock that was handed over before its descriptor closes: copies of it
    // that the launcher kept would hold the lock on. Closing an own descriptor lets go.
    ~BaseFolder();

  private:
    // Whether the folder was opened so that it can be locked (for reading), whether the
    // lock is held now, and whether its descriptor was handed down, when copies of it
    // that the launcher kept would hold the lock on once it is closed.
    struct Lock {
        bool lockable = false;
        bool locked = false;
        bool handed_over = false;
    };

    BaseFolder(UniqueFd folder, std::string base_path, Lock lock)
        : m_folder(std::move(folder)), m_base_path(std::move(base_path)), m_lock(lock) {}

    // The folder the calls are relative to, and what they name for `name` there: the
    // name itself, or, with no descriptor, the path from the working folder.
    int at() const;
    std::string relative(const char* name) const;

    UniqueFd m_folder;
    std::string m_base_path;
    Lock m_lock;
};

}  // namespace tovrel::restore
