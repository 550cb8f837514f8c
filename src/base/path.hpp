// Paths as the tool builds and tests them: the names and join rule of the folder paths,
// and the status of a name in a folder.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

namespace tovrel {

// The names of the three mod folders inside the base folder.
inline constexpr const char* k_live_name = "mods";
inline constexpr const char* k_saved_name = "mods.orig";
inline constexpr const char* k_alternate_name = "varnok-mods";

// The three mod folders of a base folder as the texts name them: the launch parameters
// build them from BASE_PATH.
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

// fstatat(2) of `name` in the folder open as `folder` (AT_FDCWD: the working folder)
// into `info`: 0, or -1 with errno set.
int file_status_at(int folder, const char* name, struct stat& info, Links links);

}  // namespace tovrel
