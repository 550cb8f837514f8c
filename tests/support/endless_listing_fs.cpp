// A FUSE file system for the tests alone, whose one folder varnok-mods lists the same
// hundred names for ever: each read of its listing yields more of them, every unlink
// succeeds, and the folder itself can never be removed. Served in the foreground on the
// mount point its command line names (libfuse's own options), until it is unmounted.
#define FUSE_USE_VERSION 31

#include <fuse.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* k_folder = "/varnok-mods";
constexpr off_t k_names = 100;

bool is_folder(const char* path) {
    return std::strcmp(path, "/") == 0 || std::strcmp(path, k_folder) == 0;
}

int get_attributes(const char* path, struct stat* info, fuse_file_info* /*file*/) {
    *info = {};
    if (is_folder(path)) {
        info->st_mode = S_IFDIR | 0755;
        info->st_nlink = 2;
        return 0;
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
        }
        return 0;
    }
    for (off_t n = offset;; ++n) {
        char name[32];
        std::snprintf(name, sizeof name, "entry-%lld", static_cast<long long>(n % k_names));
        if (fill(buffer, name, nullptr, n + 1, fuse_fill_dir_flags{}) != 0) {
            return 0;  // the reader's buffer is full
        }
    }
}

int unlink_entry(const char* /*path*/) {
    return 0;
}

int remove_folder(const char* /*path*/) {
    return -ENOTEMPTY;
}

}  // namespace

int main(int argc, char** argv) {
    fuse_operations operations{};
    operations.getattr = get_attributes;
    operations.readdir = read_folder;
    operations.unlink = unlink_entry;
    operations.rmdir = remove_folder;
    return fuse_main(argc, argv, &operations, nullptr);
}
