// Paths as the tool builds and tests them: the join rule of the folder paths, and the
// existence test shared by the purge and the restore.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace tovrel {

// The three mod folders of a base folder: the launch parameters build them, the purge
// and the restore work on them.
struct FolderPaths {
    std::string live;       // base/mods
    std::string saved;      // base/mods.orig
    std::string alternate;  // base/varnok-mods
};

// A name inside a folder, for join_path.
struct PathInFolder {
    std::string_view folder;
    std::string_view name;
};

// The folder, one "/" unless it is empty or already ends with one, then the name.
// Nothing else is changed: no separator merged, no "." or ".." resolved, nothing trimmed.
std::string join_path(const PathInFolder& parts);

// Whether a status of a path follows a symbolic link there (stat) or describes the link
// itself (lstat).
enum class Links { Followed, NotFollowed };

// stat(2) or lstat(2) of `path` into `info`: 0, or -1 with errno set.
int file_status(const std::string& path, struct stat& info, Links links);

// True when stat() succeeds on `path`, following symbolic links; any failure counts as
// absent. A file or anything else at the path counts as present.
bool exists(const std::string& path);

}  // namespace tovrel
