#include "restore/purge.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/os_error.hpp"
#include "base/path.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "log/logger.hpp"

namespace tovrel::restore {

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};
using Listing = std::unique_ptr<DIR, DirCloser>;

ErrorReport removal_failed(const std::string& path, OsError error) {
    return ErrorReport::wrap("couldn't remove " + display_path(path), error);
}

ErrorReport listing_failed(OsError error) {
    return ErrorReport::wrap("couldn't read varnok-mods", error);
}

bool is_symbolic_link(const std::string& path) {
    struct stat info {};
    return file_status(path, info, Links::NotFollowed) == 0 && S_ISLNK(info.st_mode);
}

// Opens the folder itself, never a link in its place, so that the deletions cannot be
// sent elsewhere by a link swapped in after the checks. An empty listing when the folder
// is gone by then: something else removed it first, which is what the purge wanted.
Result<Listing> open_listing(const std::string& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) {
            return Listing();
        }
        return fail(listing_failed(OsError::last()));
    }
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) {
        return fail(listing_failed(OsError::last()));
    }
    fd.release();  // the listing owns it now
    return Listing(dir);
}

// What one pass over the folder's listing did.
enum class Pass { RemovedSome, RemovedNothing, FolderGone };

// One pass: opens the listing and unlinks every entry, relative to the listing's own
// descriptor, in the order the listing yields them; stops at the first failure. A pass
// ends with its listing: the names that one opening of the folder yields.
Result<Pass> remove_listed_entries(const std::string& path) {
    auto listing = open_listing(path);
    if (!listing) {
        return fail(listing.error());
    }
    if (!*listing) {
        return Pass::FolderGone;  // something else removed it first
    }
    DIR* dir = listing->get();
    bool removed = false;
    // Ends with the listing: each round reads one entry, and the folder's listing ends.
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                return fail(ErrorReport::from(OsError::last()));
            }
            return removed ? Pass::RemovedSome : Pass::RemovedNothing;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        if (::unlinkat(::dirfd(dir), name, 0) == 0) {
            removed = true;
            continue;
        }
        // An entry that is gone already has left the folder all the same: another
        // process removed it, or the file system took it along with the entry it
        // belongs to (macOS removes the AppleDouble companion "._foo" with "foo" on
        // volumes without native extended attributes). It is no failure, but no
        // progress either: a name that the listing yields and no lookup finds (macOS's
        // FAT driver lists names decomposed and looks them up precomposed) is left for
        // the folder's removal to report.
        if (errno != ENOENT) {
            const OsError error = OsError::last();  // before building the path, which may allocate
            return fail(removal_failed(join_path({.folder = path, .name = name}), error));
        }
    }
}

// The passes over the folder's listing, its removal's retries included. Some file
// systems skip entries when a folder changes while it is listed (HFS+ says so), so a pass
// that removed anything is followed by another, and a pass that removes nothing is the
// last. A few passes serve that; an unbounded number would never end on a file system
// that keeps each removed name alive under another (FUSE mounted without hard_remove
// renames a file that is still open to .fuse_hiddenNNNN, so every unlink succeeds and the
// folder never empties). Whatever the last pass leaves makes the folder's removal fail
// with the warning.
constexpr int k_most_passes = 4;

// A removal of the folder that failed because it still holds something: an entry written
// since the last pass (Finder's .DS_Store in a folder open in a window). POSIX allows
// EEXIST for it as well as ENOTEMPTY.
bool still_holds_entries(int error) {
    return error == ENOTEMPTY || error == EEXIST;
}

// Empties the folder and removes it: at most k_most_passes passes in all, each listing
// closed before the folder's removal is tried. A removal that finds the folder not empty
// is followed by one more pass and another removal, within the same bound.
Result<void> remove_folder_and_entries(const std::string& path) {
    for (int pass = 1;; ++pass) {
        const auto outcome = remove_listed_entries(path);
        if (!outcome) {
            return fail(outcome.error());
        }
        if (*outcome == Pass::FolderGone) {
            return {};
        }
        const bool last = pass == k_most_passes;
        if (*outcome == Pass::RemovedSome && !last) {
            continue;
        }
        // A folder that someone else removed meanwhile is what the purge wanted.
        if (::rmdir(path.c_str()) == 0 || errno == ENOENT) {
            return {};
        }
        const OsError error = OsError::last();
        if (!still_holds_entries(error.code) || last) {
            log::warn("couldn't delete empty varnok-mods " + error.structured());
            return {};
        }
    }
}

}  // namespace

Result<void> purge_alternate(const std::string& alternate_path) {
    if (is_symbolic_link(alternate_path)) {
        if (::unlink(alternate_path.c_str()) != 0 && errno != ENOENT) {
            return fail(removal_failed(alternate_path, OsError::last()));
        }
        return {};
    }
    if (!exists(alternate_path)) {
        return {};
    }
    return remove_folder_and_entries(alternate_path);
}

}  // namespace tovrel::restore
