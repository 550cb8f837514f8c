/*
 * Asks stat whether a path resolves, and discards the status read.
 */
#include "restore/folder.hpp"

#include <sys/stat.h>

namespace tovrel::restore {

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace tovrel::restore
