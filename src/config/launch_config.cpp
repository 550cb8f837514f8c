#include "config/launch_config.hpp"

#include "config/env_var.hpp"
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
    return LaunchConfig{*pid, join_path(*base, "mods"), join_path(*base, "mods.orig"),
                        join_path(*base, "varnok-mods"), *base};
}

std::string join_path(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (!path.empty() && path.back() != '/') {
        path += '/';
    }
    path += name;
    return path;
}

}  // namespace tovrel::config
