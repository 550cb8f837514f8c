// A FUSE file system for the tests alone, whose one folder varnok-mods lists the same
// 5,000 names for ever: each read of its listing yields more of them, every unlink
// succeeds, and the folder itself can never be removed. Beside it, the file
// entries-listed tells how many entries of varnok-mods the listing has yielded so far.
// Served in the foreground on the mount point its command line names (libfuse's own
// options), until it is unmounted.
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* k_folder = "/varnok-mods";
constexpr const char* k_count = "/entries-listed";
// Far more than a batch of the reader's holds, so that a pass that read on past the names
// by a batch is told apart from one that read them twice.
constexpr off_t k_names = 5000;

std::atomic<long long> g_listed{0};
// With --fresh-names: every name of the listing is new, and none is found by its name,
// so each unlink answers ENOENT.
bool g_fresh_names = false;

bool is_folder(const char* path) {
    return std::strcmp(path, "/") == 0 || std::strcmp(path, k_folder) == 0;
}

int get_attributes(const char* path, struct stat* info, fuse_file_info* /*file*/) {
    *info = {};
    if (std::strcmp(path, k_count) == 0) {
        info->st_mode = S_IFREG | 0444;
        info->st_nlink = 1;
        info->st_size = 32;  // read without the cache, so the size is only a bound
        return 0;
    }
    if (is_folder(path)) {
        info->st_mode = S_IFDIR | 0755;
        info->st_nlink = 2;
        return 0;
    }
    if (g_fresh_names) {
        return -ENOENT;
    }
    if (std::strncmp(path, k_folder, std::strlen(k_folder)) == 0) {
        info->st_mode = S_IFREG | 0644;
        info->st_nlink = 1;
        return 0;
    }
    return -ENOENT;
}

// Entry n of the listing sits at offset n + 1: the reader asks on from the last offset it
// was given, and there is always another.
int read_folder(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset, fuse_file_info* /*file*/,
                fuse_readdir_flags /*flags*/) {
    if (std::strcmp(path, "/") == 0) {
        if (offset == 0) {
            fill(buffer, "varnok-mods", nullptr, 1, fuse_fill_dir_flags{});
            fill(buffer, k_count + 1, nullptr, 2, fuse_fill_dir_flags{});
        }
        return 0;
    }
    for (off_t n = offset;; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%lld",
                      static_cast<long long>(g_fresh_names ? n : n % k_names));
        if (fill(buffer, name, nullptr, n + 1, fuse_fill_dir_flags{}) != 0) {
            return 0;  // the reader's buffer is full
        }
        ++g_listed;
    }
}

int open_file(const char* path, fuse_file_info* file) {
    if (std::strcmp(path, k_count) == 0) {
        file->direct_io = 1;  // each read sees the count as it is now
    }
    return 0;
}

int read_file(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* /*file*/) {
    if (std::strcmp(path, k_count) != 0) {
        return 0;
    }
    char text[32];
    const int length = std::snprintf(text, sizeof text, "%lld\n", g_listed.load());
    if (offset >= length) {
        return 0;
    }
    const size_t count = std::min(size, static_cast<size_t>(length - offset));
    std::memcpy(buffer, text + offset, count);
    return static_cast<int>(count);
}

int unlink_entry(const char* /*path*/) {
    return 0;
}

int remove_folder(const char* /*path*/) {
    return -ENOTEMPTY;
}

}  // namespace

int main(int argc, char** argv) {
    // Our own option, taken out before libfuse reads the rest.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--fresh-names") == 0) {
            g_fresh_names = true;
            for (int j = i; j < argc; ++j) {
                argv[j] = argv[j + 1];
            }
            --argc;
            break;
        }
    }
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_folder;
    operations.open = open_file;
    operations.read = read_file;
    operations.unlink = unlink_entry;
    operations.rmdir = remove_folder;
    return fuse_main(argc, argv, &operations, nullptr);
}
