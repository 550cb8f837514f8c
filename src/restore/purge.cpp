#include "restore/purge.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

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

bool is_symbolic_link(const BaseFolder& base) {
    struct stat info {};
    return base.status(k_alternate_name, info, Links::NotFollowed) == 0 && S_ISLNK(info.st_mode);
}

// Opens the folder itself, never a link in its place, so that the deletions cannot be
// sent elsewhere by a link swapped in after the checks. An empty listing when the folder
// is gone by then: something else removed it first, which is what the purge wanted.
Result<Listing> open_listing(const BaseFolder& base) {
    UniqueFd fd(base.open_folder(k_alternate_name));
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

// A pass ends with its listing, or earlier where the listing yields a name that this
// pass has already seen: a file system whose listing starts over, or yields the same
// names for ever, would otherwise keep one pass going for ever. A listing of names never
// seen before, one after another, is ended by k_most_entries_a_pass, far more than a
// folder of mods holds.
constexpr std::size_t k_most_entries_a_pass = std::size_t{1} << 20;

// k_most_entries_a_pass, or in a debug build a lower bound that TOVREL_TEST_ENTRIES_A_PASS
// gives, for the tests alone: a file system whose listing never ends reaches the real
// bound only after minutes. A release build has no such variable.
std::size_t most_entries_a_pass() {
#if defined(TOVREL_TEST_KNOBS)
    if (const char* lowered = std::getenv("TOVREL_TEST_ENTRIES_A_PASS")) {
        std::size_t bound = 0;
        const char* end = lowered + std::strlen(lowered);
        if (std::from_chars(lowered, end, bound).ptr == end && bound < k_most_entries_a_pass) {
            return bound;
        }
    }
#endif
    return k_most_entries_a_pass;
}

// The names one pass has met, each kept as a 64-bit hash (FNV-1a) in a table that is at
// most half full and doubles before it would be more, so that every probe of it ends at
// an empty slot. Two names that share a hash would end a pass early, which costs no more
// than another pass. No floating point: a standard hash set's load factor would bring
// libm into the Linux binary, and a sorted set of the names costs the purge a tenth of
// its time.
class NamesMet {
  public:
    // Whether `name` was met before; it is met from now on.
    bool met_before(const char* name) {
        if ((m_count + 1) * 2 > m_slots.size()) {
            grow();
        }
        if (!insert(hash_of(name))) {
            return true;
        }
        ++m_count;
        return false;
    }

  private:
    static std::uint64_t hash_of(const char* name) {
        std::uint64_t hash = 14695981039346656037ULL;
        for (; *name != '\0'; ++name) {
            hash = (hash ^ static_cast<unsigned char>(*name)) * 1099511628211ULL;
        }
        return hash | 1;  // 0 marks an empty slot
    }

    // False when `hash` is there already.
    bool insert(std::uint64_t hash) {
        const std::size_t mask = m_slots.size() - 1;
        for (std::size_t slot = hash & mask;; slot = (slot + 1) & mask) {
            if (m_slots[slot] == 0) {
                m_slots[slot] = hash;
                return true;
            }
            if (m_slots[slot] == hash) {
                return false;
            }
        }
    }

    void grow() {
        std::vector<std::uint64_t> old(std::max<std::size_t>(64, m_slots.size() * 2), 0);
        old.swap(m_slots);
        for (const std::uint64_t hash : old) {
            if (hash != 0) {
                insert(hash);
            }
        }
    }

    std::vector<std::uint64_t> m_slots;
    std::size_t m_count = 0;
};

// What one pass over the folder's listing did.
enum class Pass { RemovedSome, RemovedNothing, FolderGone };

// One pass: opens the listing and unlinks every entry, relative to the listing's own
// descriptor, in the order the listing yields them; stops at the first failure.
Result<Pass> remove_listed_entries(const BaseFolder& base, const std::string& path) {
    auto listing = open_listing(base);
    if (!listing) {
        return fail(listing.error());
    }
    if (!*listing) {
        return Pass::FolderGone;  // something else removed it first
    }
    DIR* dir = listing->get();
    NamesMet met;
    bool removed_some = false;
    const std::size_t most_entries = most_entries_a_pass();
    for (std::size_t read = 0; read < most_entries; ++read) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) {
                return fail(ErrorReport::from(OsError::last()));
            }
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
            continue;
        }
        if (met.met_before(name)) {
            break;  // yielded again: the listing has started over
        }
        // An entry that is gone already has left the folder all the same: another
        // process removed it, or the file system took it along with the entry it
        // belongs to (macOS removes the AppleDouble companion "._foo" with "foo" on
        // volumes without native extended attributes). A name that the listing yields
        // and no lookup finds (macOS's FAT driver lists names decomposed and looks them
        // up precomposed) is left for the folder's removal to report.
        if (::unlinkat(::dirfd(dir), name, 0) == 0) {
            removed_some = true;
        } else if (errno != ENOENT) {
            const OsError error = OsError::last();  // before building the path, which may allocate
            return fail(removal_failed(join_path({.folder = path, .name = name}), error));
        }
    }
    return removed_some ? Pass::RemovedSome : Pass::RemovedNothing;
}

// The passes over the folder's listing, each followed by the folder's removal. Some file
// systems skip entries when a folder changes while it is listed (HFS+ says so), and an
// entry may be written after the last one was removed (Finder's .DS_Store in a folder
// open in a window): a removal that fails after a pass that removed something, or that
// finds the folder not empty, is followed by another pass, so that a folder which cannot
// be removed (a mount point, say) is still left empty. A few passes serve that; an unbounded number would
// never end on a file system that keeps each removed name alive under another (FUSE mounted without
// hard_remove renames a file that is still open to .fuse_hiddenNNNN, so every unlink succeeds and the folder
// never empties). Whatever the last pass leaves makes the warning.
constexpr int k_most_passes = 4;

// A removal of the folder that failed because it still holds something. POSIX allows
// EEXIST for it as well as ENOTEMPTY.
bool still_holds_entries(int error) {
    return error == ENOTEMPTY || error == EEXIST;
}

// Empties the folder and removes it, in at most k_most_passes passes, each listing closed
// before the folder's removal is tried.
Result<void> remove_folder_and_entries(const BaseFolder& base, const std::string& path) {
    for (int pass = 1;; ++pass) {
        const auto listed = remove_listed_entries(base, path);
        if (!listed) {
            return fail(listed.error());
        }
        // A folder that someone else removed meanwhile is what the purge wanted.
        if (*listed == Pass::FolderGone || base.remove_folder(k_alternate_name) == 0 || errno == ENOENT) {
            return {};
        }
        const OsError error = OsError::last();
        const bool another_pass = *listed == Pass::RemovedSome || still_holds_entries(error.code);
        if (!another_pass || pass == k_most_passes) {
            log::warn("couldn't delete empty varnok-mods " + error.structured());
            return {};
        }
    }
}

}  // namespace

Result<void> purge_alternate(const BaseFolder& base, const std::string& alternate_path) {
    if (is_symbolic_link(base)) {
        if (base.unlink(k_alternate_name) != 0 && errno != ENOENT) {
            return fail(removal_failed(alternate_path, OsError::last()));
        }
        return {};
    }
    if (!base.has(k_alternate_name)) {
        return {};
    }
    return remove_folder_and_entries(base, alternate_path);
}

}  // namespace tovrel::restore
