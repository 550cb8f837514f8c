// Launch configuration: reads the watched process id (PID) and the base folder
// (BASE_PATH) from the environment once, at start-up, and derives the folder paths.
#pragma once

#include <cstdint>
#include <string>

#include "base/path.hpp"
#include "base/result.hpp"

namespace tovrel::config {

struct LaunchConfig {
    std::int32_t watched_pid;
    FolderPaths folders;
    std::string base_path;  // as given; opened once, after the wait
};

// Fails at the first variable that is missing, not UTF-8 or (for PID) not a number;
// BASE_PATH is looked at only once PID has been read. Touches no folder.
Result<LaunchConfig> read_launch_config();

}  // namespace tovrel::config
