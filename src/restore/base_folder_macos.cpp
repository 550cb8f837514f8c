#include <fcntl.h>
#include <stdio.h>  // renameatx_np and RENAME_EXCL

#include "restore/base_folder_platform.hpp"

namespace tovrel::restore {

int rename_exclusive_at(int folder, const char* from, const char* to) {
    return ::renameatx_np(folder, from, folder, to, RENAME_EXCL);
}

// O_EXEC | O_DIRECTORY: opened with it, a folder can be searched (openat, fstatat,
// unlinkat, renameat of the names in it) but not listed, as XNU's own tests of it show.
int search_only_flags() {
    return O_SEARCH;
}

}  // namespace tovrel::restore
