#include <fcntl.h>
#include <stdio.h>  // renameatx_np and RENAME_EXCL

#include "restore/base_folder_platform.hpp"

namespace tovrel::restore {

int rename_exclusive_at(int folder, const char* from, const char* to) {
    return ::renameatx_np(folder, from, folder, to, RENAME_EXCL);
}

// O_SEARCH, O_EXEC | O_DIRECTORY: opened with it, a folder can be searched (openat,
// fstatat, unlinkat, renameat of the names in it) but not listed, as XNU's own tests of
// it show. The SDK of an older toolchain lacks the names; O_EXEC is the kernel's bit
// 0x40000000. A kernel that does not know it fails the open, or opens for reading, which
// fails as the first open did: the calls then go by path.
int search_only_flags() {
#if defined(O_SEARCH)
    return O_SEARCH;
#else
    constexpr int k_exec = 0x40000000;
    return k_exec | O_DIRECTORY;
#endif
}

}  // namespace tovrel::restore
