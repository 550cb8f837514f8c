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

// One pass over the listing: unlinks every entry, relative to the listing's own
// descriptor, in the order the listing yields them; stops at the first failure. Tells
// whether this pass removed anything itself.
Result<bool> remove_listed_entries(DIR* dir, const std::string& path) {
    bool removed = false;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                return fail(ErrorReport::from(OsError::last()));
            }
            return removed;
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
        // FAT driver lists names decomposed and looks them up precomposed) would
        // otherwise bring pass after pass for ever.
        if (errno != ENOENT) {
            const OsError error = OsError::last();  // before building the path, which may allocate
            return fail(removal_failed(join_path({.folder = path, .name = name}), error));
        }
    }
}

// Some file systems skip entries when a folder changes while it is listed (HFS+ says
// so), so a pass that removed anything is followed by another from the start; the pass
// that removes nothing is the last, and whatever it leaves makes the folder's removal
// fail with the warning.
Result<void> remove_entries(DIR* dir, const std::string& path) {
    for (;;) {
        auto removed = remove_listed_entries(dir, path);
        if (!removed) {
            return fail(removed.error());
        }
        if (!*removed) {
            return {};
        }
        ::rewinddir(dir);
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
    {
        auto listing = open_listing(alternate_path);
        if (!listing) {
            return fail(listing.error());
        }
        if (!*listing) {
            return {};
        }
        if (auto removed = remove_entries(listing->get(), alternate_path); !removed) {
            return removed;
        }
    }
    // A folder that someone else removed meanwhile is what the purge wanted.
    if (::rmdir(alternate_path.c_str()) != 0 && errno != ENOENT) {
        const OsError error = OsError::last();
        log::warn("couldn't delete empty varnok-mods " + error.structured());
    }
    return {};
}

}  // namespace tovrel::restore
