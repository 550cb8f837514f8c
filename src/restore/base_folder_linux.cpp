#include <fcntl.h>
#include <linux/fs.h>  // RENAME_NOREPLACE, which glibc before 2.28 lacks
#include <sys/syscall.h>
#include <unistd.h>

#include "restore/base_folder_platform.hpp"

namespace tovrel::restore {

int rename_exclusive_at(int folder, const char* from, const char* to) {
    // Through syscall(): the C library may predate the call's wrapper (glibc 2.28).
    return static_cast<int>(::syscall(SYS_renameat2, folder, from, folder, to, RENAME_NOREPLACE));
}

int search_only_flags() {
    return O_PATH;
}

}  // namespace tovrel::restore
