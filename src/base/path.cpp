#include "base/path.hpp"

#include <sys/stat.h>

namespace tovrel {

std::string join_path(const PathInFolder& parts) {
    std::string path(parts.folder);
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += parts.name;
    return path;
}

bool exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

}  // namespace tovrel
