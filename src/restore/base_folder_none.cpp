/*
 * ENOSYS sends rename_without_replacing to the plain rename; 0 skips the search-only open.
 */
#include <cerrno>

#include "restore/base_folder_platform.hpp"

namespace tovrel::restore {

int rename_exclusive_at(int /*folder*/, const char* /*from*/, const char* /*to*/) {
    errno = ENOSYS;
    return -1;
}

int search_only_flags() {
    return 0;
}

}  // namespace tovrel::restore
