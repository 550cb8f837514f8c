/*
 * Chains the environment reads, the pid parse and the path joins, returning at the first failure,
 * so a configuration is built only when both inputs were read.
 */
#include "config/launch_config.hpp"

#include "base/env_var.hpp"
#include "base/path.hpp"
#include "config/pid_syntax.hpp"

namespace tovrel::config {

Result<LaunchConfig> read_launch_config() {
    auto pid_text = read_env_var("PID");
    if (!pid_text) {
        return fail(ErrorReport::wrap("no pid given", pid_text.error()));
    }
    auto pid = parse_pid(*pid_text);
    if (!pid) {
        return fail(ErrorReport::from(pid.error()));
    }
    auto base = read_env_var("BASE_PATH");
    if (!base) {
        return fail(ErrorReport::wrap("no path given", base.error()));
    }
    // With a BASE_PATH of "/a/b/" the joined folders get no second slash, while base_path keeps
    // its trailing one.
    return LaunchConfig{.watched_pid = *pid,
                        .folders = {.live = join_path({.folder = *base, .name = k_live_name}),
                                    .saved = join_path({.folder = *base, .name = k_saved_name}),
                                    .alternate = join_path({.folder = *base, .name = k_alternate_name})},
                        .base_path = *base};
}

}  // namespace tovrel::config
