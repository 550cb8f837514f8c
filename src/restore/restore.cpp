#include "restore/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/fs.h>  // RENAME_NOREPLACE, which glibc before 2.28 lacks
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <cstdio>

#include "base/os_error.hpp"
#include "base/path.hpp"

namespace tovrel::restore {

namespace {

// A rename of one path to another.
struct Move {
    const std::string& from;
    const std::string& to;
};

// A rename that refuses to replace anything at `to`; where the file system or the
// kernel has no such rename, a plain one. The one call that differs per platform.
int rename_without_replacing(const Move& move) {
#if defined(__linux__)
    // Through syscall(): the C library may predate the call's wrapper (glibc 2.28).
    const int rc = static_cast<int>(
        ::syscall(SYS_renameat2, AT_FDCWD, move.from.c_str(), AT_FDCWD, move.to.c_str(), RENAME_NOREPLACE));
#elif defined(__APPLE__)
    const int rc = ::renamex_np(move.from.c_str(), move.to.c_str(), RENAME_EXCL);
#else
    errno = ENOSYS;
    const int rc = -1;
#endif
    // EPERM: some container profiles filter renameat2 out; where the rename itself is
    // not allowed, the plain one says so with the same error.
    if (rc != 0 &&
        (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP || errno == EOPNOTSUPP || errno == EPERM)) {
        return std::rename(move.from.c_str(), move.to.c_str());
    }
    return rc;
}

// What a rename call gave: success, or its operating-system error alone.
Result<void> rename_outcome(int rc) {
    if (rc != 0) {
        return fail(ErrorReport::from(OsError::last()));
    }
    return {};
}

// Whether the saved folder is there. Only a path that leads nowhere (ENOENT, ENOTDIR:
// a dangling link among them) counts as absent: a saved folder that cannot be looked at
// (no access, a sandbox's denial, an I/O error) is reported, not taken for absent, or
// the run would end silently with nothing restored.
Result<bool> saved_folder_present(const std::string& saved) {
    struct stat info {};
    if (file_status(saved, info, Links::Followed) == 0) {
        return true;
    }
    const OsError error = OsError::last();
    if (error.code == ENOENT || error.code == ENOTDIR) {
        return false;
    }
    return fail(ErrorReport::wrap("couldn't check mods.orig", error));
}

}  // namespace

Result<void> restore_saved(const FolderPaths& folders) {
    const auto saved = saved_folder_present(folders.saved);
    if (!saved) {
        return fail(saved.error());
    }
    if (!*saved) {
        return {};
    }
    // The alternate name is looked at only when there is a live folder to park. A folder
    // that took that name since it was found free (another run's parked folder, say) is
    // never replaced: the park fails.
    const Move park{.from = folders.live, .to = folders.alternate};
    bool parked = false;
    if (exists(folders.live) && !exists(folders.alternate)) {
        if (auto outcome = rename_outcome(rename_without_replacing(park)); !outcome) {
            return outcome;
        }
        parked = true;
    }
    // Replacing an empty live folder left in place is how this rename is meant to work.
    if (std::rename(folders.saved.c_str(), folders.live.c_str()) == 0) {
        return {};
    }
    const OsError error = OsError::last();
    // The saved folder was there when it was tested and is gone now: another run (or the
    // launcher) moved it to mods in between, so what was just parked is the user's own set
    // that it restored, which the next purge would delete. It goes back to mods, again
    // without replacing anything; the failed rename is still what the run reports.
    if (parked && error.code == ENOENT) {
        rename_without_replacing({.from = park.to, .to = park.from});
    }
    return fail(ErrorReport::from(error));
}

}  // namespace tovrel::restore
