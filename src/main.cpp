// tovrel: waits for the process named by PID to exit, then puts the mod folders under
// BASE_PATH back in order. Its only output is log lines on standard error; it always
// exits with status 0.
#include <csignal>

#include "config/launch_config.hpp"
#include "log/logger.hpp"
#include "restore/purge.hpp"
#include "restore/restore.hpp"
#include "watch/wait_for_exit.hpp"

namespace tovrel {

// The whole job, in its fixed order; the first failure ends it. Not in an anonymous
// namespace, so that stack traces can name it.
Result<void> run();

Result<void> run() {
    auto config = config::read_launch_config();
    if (!config) {
        return fail(config.error());
    }
    watch::wait_for_exit(config->watched_pid);
    if (auto purged = restore::purge_alternate(config->alternate_path); !purged) {
        return purged;
    }
    return restore::restore_saved(config->live_path, config->saved_path, config->alternate_path);
}

}  // namespace tovrel

int main() {
    // A closed standard error must not end the run half-way: writes fail with EPIPE
    // instead, and the logger ignores them.
    std::signal(SIGPIPE, SIG_IGN);
    tovrel::log::init_from_environment();
    if (auto outcome = tovrel::run(); !outcome) {
        tovrel::log::error(tovrel::report_text(outcome.error()));
    }
    return 0;
}
