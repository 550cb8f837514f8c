// tovrel: waits for the process named by PID to exit, then puts the mod folders under
// BASE_PATH back in order. Its only output is log lines on standard error; it always
// exits with status 0.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <string_view>

#include "base/inherited_fds.hpp"
#include "base/os_error.hpp"
#include "base/unique_fd.hpp"
#include "base/write_all.hpp"
#include "config/launch_config.hpp"
#include "log/logger.hpp"
#include "restore/base_folder.hpp"
#include "restore/purge.hpp"
#include "restore/restore.hpp"
#include "watch/process_probe.hpp"
#include "watch/wait_for_exit.hpp"

namespace tovrel {

namespace {

// Memory that runs out ends the run where it stands, with one line and status 0. The
// handler runs inside operator new, before any bad_alloc is thrown: under a tight limit
// the C++ runtime may have no room left even for the exception.
[[noreturn]] void out_of_memory() {
    log::write_error_without_allocating("out of memory");
    ::_exit(0);
}

constexpr std::string_view k_usage =
    "Usage: PID=<pid> BASE_PATH=<folder> tovrel\n"
    "\n"
    "Waits until the process PID has exited, then puts the mod folders under\n"
    "BASE_PATH back in order: empties and removes varnok-mods, and, if mods.orig\n"
    "exists, renames mods to varnok-mods and mods.orig to mods.\n"
    "\n"
    "Writes nothing on success, log lines on standard error otherwise, and always\n"
    "exits with status 0. Command-line arguments are ignored, but for:\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "\n"
    "See tovrel(1).\n";

constexpr std::string_view k_version_line = "tovrel " TOVREL_VERSION "\n";

// The answer to a lone --version or --help, for standard output; nothing for every other
// argument list, which is ignored.
std::optional<std::string_view> answer_to(std::span<char* const> arguments) {
    if (arguments.size() != 2) {
        return std::nullopt;
    }
    const std::string_view argument = arguments[1];
    if (argument == "--version") {
        return k_version_line;
    }
    if (argument == "--help") {
        return k_usage;
    }
    return std::nullopt;
}

// The interval timers handed down are stopped at the earliest point the platform gives a
// program of its own, since one may ring at any moment: on Linux from the executable's
// pre-initialisation array, which the loader runs once it has relocated every library
// and before any library's initialisers or the tool's own static ones; on macOS from a
// constructor, which dyld runs after the initialisers of the system's libraries and
// before the executable's other static initialisers (this object is linked first). Only
// exec and the loading of the libraries come before it: a timer that rings within them
// ends the tool as it ends any program.
void quiet_timers_first(int, char**, char**) {
    quiet_inherited_timers();
}
#if defined(__linux__)
using Initialiser = void (*)(int, char**, char**);
[[gnu::section(".preinit_array"), gnu::used]] const Initialiser k_quiet_timers_first = quiet_timers_first;
#else
[[gnu::constructor]] void quiet_timers_at_construction() {
    quiet_timers_first(0, nullptr, nullptr);
}
#endif

}  // namespace

// The whole job, in its fixed order; the first failure ends it. `handed_over_lock` is the
// descriptor that TOVREL_LOCK_FD named, if it named one. Not in an anonymous namespace, so
// that stack traces can name it.
Result<void> run(std::optional<int> handed_over_lock);

Result<void> run(std::optional<int> handed_over_lock) {
    UniqueFd handed_over(handed_over_lock.value_or(-1));
    auto config = config::read_launch_config();
    if (!config) {
        return fail(config.error());
    }
    // The exit notice is armed first, before anything that may hold the tool up: should
    // the watched process exit while the tool queues for the lock, and its id go to
    // another process, the notice still tells of the one that was watched.
    watch::WatchedProcess watched = watch::start_watching(config->watched_pid);
    // One run at a time moves the folders of a base folder, and the lock that keeps them
    // apart is taken now, before the wait, and held through it: a launcher that takes
    // the lock the moment its game has exited then finds the job done, rather than
    // racing the tool for it and having its next session's folders moved under it. A
    // launcher that locked the folder around its set-up and handed the lock down has it
    // held on from there, whatever the game's life. Not where the watched process may be
    // the tool's own launcher or one of its ancestors, which may still take the lock for
    // moves of its own before it exits, and would then wait for the tool, which waits
    // for it: there, and where the folder cannot be opened for reading now, the folder
    // is opened after the wait. The lock is held until the restore is done, and released
    // when `run` returns, before any error line is written.
    std::optional<restore::BaseFolder> locked;
    if (handed_over.valid()) {
        locked = restore::BaseFolder::adopt_locked(std::move(handed_over), config->base_path);
    }
    const bool gone = watch::was_gone_at_the_start(watched);
    if (!locked && !watch::locks_after_the_wait(config->watched_pid, !gone)) {
        locked = restore::BaseFolder::open_locked(config->base_path);
    }
    // A process gone at the start is not waited for: its id may have been given to
    // another while the tool queued. One that the tool holds back cannot be told apart
    // from a launcher in every case (one that started the tool detached, under a reaper
    // that took both in): should it, or a process it started, come to wait for the lock,
    // it can only get it from the tool, which lets go and takes the lock again after the
    // wait.
    if (!gone) {
        const auto file = locked ? locked->identity() : std::nullopt;
        watch::wait_for_exit(watched, [&]() {
            if (!file || !locked->locked()) {
                return false;
            }
            if (watch::line_waits_for(config->watched_pid,
                                      {.device = static_cast<std::uint64_t>(file->st_dev),
                                       .inode = static_cast<std::uint64_t>(file->st_ino)})) {
                locked->let_go();
                return false;
            }
            return true;
        });
    }
    if (locked) {
        locked->lock_again();
    }
    const auto base = locked ? std::move(*locked) : restore::BaseFolder::open(config->base_path);
    if (auto purged = restore::purge_alternate(base, config->folders.alternate); !purged) {
        return purged;
    }
    return restore::restore_saved(base);
}

}  // namespace tovrel

int main(int argc, char** argv) {
    // The timers handed down are already stopped (quiet_timers_first). Whatever the
    // launcher left open beyond the three standard streams is not ours, nor is a folder
    // in their place: a lock it took on the base folder through one, say, would keep the
    // tool from its own. A lock handed down on purpose (TOVREL_LOCK_FD) is kept, out of
    // the standard descriptors' way.
    std::optional<int> handed_over_lock = tovrel::handed_over_lock();
    tovrel::close_inherited_descriptors(handed_over_lock);
    if (handed_over_lock) {
        handed_over_lock = tovrel::moved_above_standard(*handed_over_lock);
    }
    tovrel::replace_standard_folders();
    // Writing the log must not end or stop the run half-way. A closed standard error
    // fails with EPIPE instead of SIGPIPE, one past the file-size limit with EFBIG
    // instead of SIGXFSZ, and the logger drops what it could not write; a write to a
    // terminal from the background (`tovrel &` under `stty tostop`) goes through
    // instead of stopping the tool with SIGTTOU. The tool outlives the launcher and the
    // terminal it was started from, so a hang-up changes nothing either.
    for (const int ignored : {SIGPIPE, SIGXFSZ, SIGTTOU, SIGHUP}) {
        std::signal(ignored, SIG_IGN);
    }
    if (const auto answer = tovrel::answer_to({argv, static_cast<std::size_t>(argc)})) {
        // Asked for text, the tool must say when the text could not be written, as
        // command-line tools do; the job itself always ends with status 0.
        // Each stream has a patience of its own, so a standard output that takes nothing
        // leaves the line that says so its own time.
        tovrel::WritePatience for_stdout;
        if (!tovrel::write_all(STDOUT_FILENO, *answer, for_stdout)) {
            const tovrel::OsError error = tovrel::OsError::last();
            tovrel::WritePatience for_stderr;
            tovrel::write_all(STDERR_FILENO,
                              "tovrel: couldn't write to standard output: " + error.display() + "\n",
                              for_stderr);
            return 1;
        }
        return 0;
    }
    std::set_new_handler(tovrel::out_of_memory);
    try {
        tovrel::log::init_from_environment();
        if (auto outcome = tovrel::run(handed_over_lock); !outcome) {
            tovrel::log::error(tovrel::report_text(outcome.error()));
        }
    } catch (const std::bad_alloc&) {
        tovrel::log::write_error_without_allocating("out of memory");
    } catch (...) {
        // Nothing else is thrown on purpose; should anything be, the run still ends
        // with a line and status 0 rather than an abort.
        tovrel::log::write_error_without_allocating("internal error");
    }
    return 0;
}
