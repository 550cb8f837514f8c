// Launch configuration: reads the watched process id (PID) and the base folder
// (BASE_PATH) from the environment once, at start-up, and derives the folder paths.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log/error_report.hpp"

namespace tovrel::config {

struct LaunchConfig {
    std::int32_t watched_pid;
    std::string live_path;       // base/mods
    std::string saved_path;      // base/mods.orig
    std::string alternate_path;  // base/varnok-mods
    std::string base_path;       // as given; only the lock on the base folder uses it
};

// Fails at the first variable that is missing, not UTF-8 or (for PID) not a number;
// BASE_PATH is looked at only once PID has been read. Touches no folder.
Result<LaunchConfig> read_launch_config();

// `folder`, one "/" unless it is empty or already ends with one, then `name`. Nothing
// else is changed.
std::string join_path(std::string_view folder, std::string_view name);

}  // namespace tovrel::config
