// tovrel: waits for the process named by PID to exit, then puts the mod folders under
// BASE_PATH back in order. Its only output is log lines on standard error; it always
// exits with status 0.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <ctime>
#include <new>

#include "config/launch_config.hpp"
#include "log/logger.hpp"
#include "restore/base_lock.hpp"
#include "restore/purge.hpp"
#include "restore/restore.hpp"
#include "watch/wait_for_exit.hpp"

namespace tovrel {

namespace {

// A polite stop (SIGINT, SIGTERM) ends the tool while it waits, but once the folders
// start to move it stays pending until the process ends, and is then dropped: no purge
// or restore is left half done, and the exit status stays 0.
void hold_stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
}

// The error record for a run that could not go on, "[2024-03-05T14:07:09Z ERROR tovrel]
// out of memory", formed and written without allocating: when memory has run out, the
// logger cannot be relied on. No colour and no filter; nothing past the year 9999.
void write_fixed_error(const char* message) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    if (::gmtime_r(&now.tv_sec, &utc) == nullptr || utc.tm_year + 1900 > 9999) {
        return;
    }
    char line[128];
    const int length = std::snprintf(line, sizeof line, "[%04d-%02d-%02dT%02d:%02d:%02dZ ERROR tovrel] %s\n",
                                     utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                                     utc.tm_sec, message);
    if (length > 0 && static_cast<std::size_t>(length) < sizeof line) {
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line, static_cast<std::size_t>(length));
    }
}

}  // namespace

// The whole job, in its fixed order; the first failure ends it. Not in an anonymous
// namespace, so that stack traces can name it.
Result<void> run();

Result<void> run() {
    auto config = config::read_launch_config();
    if (!config) {
        return fail(config.error());
    }
    watch::wait_for_exit(config->watched_pid);
    // One run at a time moves the folders of a base folder; the lock is held until the
    // restore is done.
    const auto lock = restore::BaseFolderLock::take(config->base_path);
    hold_stop_signals();
    if (auto purged = restore::purge_alternate(config->alternate_path); !purged) {
        return purged;
    }
    return restore::restore_saved(config->live_path, config->saved_path, config->alternate_path);
}

}  // namespace tovrel

int main() {
    // A closed standard error must not end the run half-way: writes fail with EPIPE
    // instead, and the logger ignores them. The tool outlives the launcher and the
    // terminal it was started from, so a hang-up changes nothing either.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGHUP, SIG_IGN);
    try {
        tovrel::log::init_from_environment();
        if (auto outcome = tovrel::run(); !outcome) {
            tovrel::log::error(tovrel::report_text(outcome.error()));
        }
    } catch (const std::bad_alloc&) {
        tovrel::write_fixed_error("out of memory");
    } catch (...) {
        // Nothing else is thrown on purpose; should anything be, the run still ends
        // with a line and status 0 rather than an abort.
        tovrel::write_fixed_error("internal error");
    }
    return 0;
}
