// System calls of the purge, the restore and the wait made to fail under strace, and
// the exact report and folders each failure leaves.
#include <gtest/gtest.h>

#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "support/expected_text.hpp"
#include "support/helpers.hpp"
#include "support/scratch.hpp"
#include "support/strace.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

namespace fs = std::filesystem;
using Tree = std::vector<std::string>;

void lay_out(const Scratch& base) {
    make_folder(base / "mods", {"live1"});
    make_folder(base / "mods.orig", {"orig1", "orig2"});
    make_folder(base / "varnok-mods", {"a", "b", "c"});
}

const Tree k_untouched = {"mods.orig/",      "mods.orig/orig1=orig1", "mods.orig/orig2=orig2",
                          "mods/",           "mods/live1=live1",      "varnok-mods/",
                          "varnok-mods/a=a", "varnok-mods/b=b",       "varnok-mods/c=c"};

constexpr const char* k_no_strace = "needs strace that can trace the tool here (not under an emulator)";

// The numbers of the calls that tests hold: strace, and so these tests, are Linux's own.
#if defined(__linux__)
constexpr long k_openat = SYS_openat;
constexpr long k_unlinkat = SYS_unlinkat;
#if defined(SYS_rmdir)
constexpr long k_rmdir = SYS_rmdir;
#else
constexpr long k_rmdir = SYS_unlinkat;  // rmdir is unlinkat(AT_REMOVEDIR) on this architecture
#endif
constexpr long k_renameat = SYS_renameat;
constexpr long k_renameat2 = SYS_renameat2;
#if defined(SYS_rename)
constexpr long k_rename = SYS_rename;
#else
constexpr long k_rename = -1;           // only the *at forms on this architecture
#endif
#else
constexpr long k_openat = -1;
constexpr long k_unlinkat = -1;
constexpr long k_rmdir = -1;
constexpr long k_renameat = -1;
constexpr long k_renameat2 = -1;
constexpr long k_rename = -1;
#endif

struct Fault {
    const char* what;
    std::vector<std::string> options;  // strace options, as traced_run takes them
    std::string report;
    Tree after;
    void (*adjust)(const Scratch&) = nullptr;  // changes to the layout, if any
};

void without_live_folder(const Scratch& base) {
    fs::remove_all(base / "mods");
}

// varnok-mods a link that leads nowhere, and no live folder.
void alternate_as_dangling_link(const Scratch& base) {
    without_live_folder(base);
    fs::remove_all(base / "varnok-mods");
    fs::create_symlink("nowhere", base / "varnok-mods");
}

std::string rmdir_warning(int code, const char* kind) {
    return warn_line("couldn't delete empty varnok-mods Os { code: " + std::to_string(code) +
                     ", kind: " + kind + ", message: \"" + std::strerror(code) + "\" }");
}

const Tree k_restored = {"mods/", "mods/orig1=orig1", "mods/orig2=orig2", "varnok-mods/",
                         "varnok-mods/live1=live1"};

// varnok-mods holds only a sub-folder, which ends the run with an error before the restore.
void with_sub_folder(const Scratch& base) {
    fs::remove_all(base / "varnok-mods");
    fs::create_directories(base / "varnok-mods" / "sub");
}

const Tree k_sub_folder_left = {"mods.orig/",       "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/",
                                "mods/live1=live1", "varnok-mods/",          "varnok-mods/sub/"};

#if defined(__linux__)
constexpr int k_unlink_folder = EISDIR;  // what Linux's unlink says of a folder
#else
constexpr int k_unlink_folder = EPERM;
#endif

TEST(FaultInjection, EachFailingCallGivesItsReport) {
    const Fault faults[] = {
        {"listing cannot be opened",
         {"-P", "{alt}", "-e", "inject=openat:error=EACCES"},
         error_line("couldn't read varnok-mods\n\nCaused by:\n    " + os_error(EACCES)),
         k_untouched},
        {"entry cannot be read",
         {"-P", "{alt}", "-e", "inject=getdents64:error=EIO"},
         error_line(os_error(EIO)),
         k_untouched},
        {"second rename fails",
         {"-e", "inject=rename:error=EXDEV:when=1"},
         error_line(os_error(EXDEV)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "varnok-mods/",
          "varnok-mods/live1=live1"}},
        {"first rename fails",
         {"-e", "inject=renameat2:error=EXDEV:when=1"},
         error_line(os_error(EXDEV)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1"}},
        // The emptied folder stays, so the saved folder meets a live one that is not empty.
        // A name that was free when tested and is taken when the live folder is parked.
        {"alternate name taken since it was tested",
         {"-e", "inject=renameat2:error=EEXIST:when=1"},
         error_line(os_error(EEXIST)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1"}},
        // A file system without a rename that refuses to replace: a plain rename.
        {"no exclusive rename here", {"-e", "inject=renameat2:error=EINVAL"}, "", k_restored},
        // A container profile that filters renameat2 out.
        {"exclusive rename refused by a filter", {"-e", "inject=renameat2:error=EPERM"}, "", k_restored},
        // Another process (or macOS, with an AppleDouble companion) removed the entry
        // first: it is gone all the same, and the next pass takes what is left.
        {"entry already gone", {"-e", "inject=unlinkat:error=ENOENT:when=2"}, "", k_restored},
        {"emptied folder already gone",
         {"-e", "inject=rmdir:error=ENOENT:when=1"},
         "",
         {"mods/", "mods/orig1=orig1", "mods/orig2=orig2", "varnok-mods/"},
         without_live_folder},
        // A name that the listing yields and no lookup finds (a FAT volume on macOS lists
        // names decomposed and looks them up precomposed): one pass, then what is left
        // stays, with the warning and the restore's own error.
        {"no entry is ever found by its name",
         {"-e", "inject=unlinkat:error=ENOENT"},
         rmdir_warning(ENOTEMPTY, "DirectoryNotEmpty") + error_line(os_error(ENOTEMPTY)),
         k_untouched},
        {"link in its place already gone",
         {"-P", "{alt}", "-e", "inject=/unlink:error=ENOENT"},
         "",
         {"mods/", "mods/orig1=orig1", "mods/orig2=orig2", "varnok-mods -> nowhere"},
         alternate_as_dangling_link},
        {"saved folder cannot be looked at",
         {"-P", "{saved}", "-e", "trace=%%stat", "-e", "inject=%%stat:error=EACCES"},
         error_line("couldn't check mods.orig\n\nCaused by:\n    " + os_error(EACCES)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1"}},
        // A log write interrupted once still delivers its record; interrupted on every
        // call, the record is dropped and the run ends as always.
        {"log write interrupted once",
         {"-e", "inject=write:error=EINTR:when=1"},
         error_line("couldn't remove {alt}/sub\n\nCaused by:\n    " + os_error(k_unlink_folder)),
         k_sub_folder_left,
         with_sub_folder},
        {"log write interrupted on every call",
         {"-e", "inject=write:error=EINTR"},
         "",
         k_sub_folder_left,
         with_sub_folder},
        {"emptied folder cannot be removed",
         {"-e", "inject=rmdir:error=EBUSY"},
         rmdir_warning(EBUSY, "ResourceBusy") + error_line(os_error(ENOTEMPTY)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1",
          "varnok-mods/"}},
    };
    for (const Fault& fault : faults) {
        Scratch base;
        lay_out(base);
        if (fault.adjust != nullptr) {
            fault.adjust(base);
        }
        const auto out = traced_run(base.path(), fault.options);
        if (!out) {
            GTEST_SKIP() << k_no_strace;
        }
        EXPECT_EQ(out->exit_status, 0) << fault.what;
        std::string report = fault.report;
        if (const std::size_t at = report.find("{alt}"); at != std::string::npos) {
            report.replace(at, 5, (base / "varnok-mods").string());
        }
        EXPECT_EQ(mask_timestamps(out->stderr_text), report) << fault.what;
        EXPECT_EQ(tree(base.path()), fault.after) << fault.what;
    }
}

TEST(FaultInjection, FirstEntryThatCannotBeRemoved) {
    Scratch base;
    lay_out(base);
    const std::string first = listing_order(base / "varnok-mods").front();
    const auto out = traced_run(base.path(), {"-e", "inject=unlinkat:error=EROFS:when=1"});
    if (!out) {
        GTEST_SKIP() << k_no_strace;
    }
    EXPECT_EQ(mask_timestamps(out->stderr_text),
              error_line("couldn't remove " + (base / "varnok-mods" / first).string() +
                         "\n\nCaused by:\n    " + os_error(EROFS)));
    EXPECT_EQ(tree(base.path()), k_untouched);
}

TEST(FaultInjection, InterruptedPauseIsNotShortened) {
    // No exit notice, so the wait polls; its first pause is interrupted after 1 s (the
    // call fails with EINTR, having slept nothing of its own). The pause must then go on
    // for the whole interval, so the probe that finds the watched process gone comes
    // 3 s after the start, not 1 s.
    Scratch base;
    lay_out(base);
    Sleeper sleeper(std::chrono::milliseconds(500));
    std::thread collector([&] { sleeper.wait(); });
    const auto start = std::chrono::steady_clock::now();
    const auto out = traced_run(base.path(),
                                {"-e", "inject=pidfd_open:error=ENOSYS", "-e",
                                 "inject=clock_nanosleep,nanosleep:error=EINTR:delay_enter=1000000:when=1"},
                                sleeper.pid());
    const auto took = std::chrono::steady_clock::now() - start;
    collector.join();
    if (!out) {
        GTEST_SKIP() << k_no_strace;
    }
    EXPECT_EQ(out->exit_status, 0);
    EXPECT_EQ(out->stderr_text, "");
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_EQ(tree(base.path()), k_restored);
}

TEST(FaultInjection, ProcessOnItsWayOutIsProbedAgainSoon) {
    // The exit cannot be watched (the system answers as for a process it no longer has),
    // yet the probe still finds the process, which ends 0.3 s later: the tool must not
    // sleep a whole 2-second pause before it looks again.
    Scratch base;
    lay_out(base);
    Sleeper sleeper(std::chrono::milliseconds(300));
    std::thread collector([&] { sleeper.wait(); });
    const auto start = std::chrono::steady_clock::now();
    const auto out = traced_run(base.path(), {"-e", "inject=pidfd_open:error=ESRCH"}, sleeper.pid());
    const auto took = std::chrono::steady_clock::now() - start;
    collector.join();
    if (!out) {
        GTEST_SKIP() << k_no_strace;
    }
    EXPECT_EQ(out->stderr_text, "");
    // A whole pause would end it at 2 s at the earliest; tracing and a busy machine add
    // some of their own.
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    EXPECT_EQ(tree(base.path()), k_restored);
}

TEST(FaultInjection, ListingThatEndsEarlyIsReadAgain) {
    // The listing reports its end after its first batch, as a file system that skips
    // entries of a folder changed while listed may: a pass from the start finds the rest.
    Scratch base;
    lay_out(base);
    for (int i = 0; i < 3000; ++i) {
        write_file(base / "varnok-mods" / ("stale-" + std::to_string(i)), "");
    }
    const auto out = traced_run(base.path(), {"-e", "inject=getdents64:retval=0:when=2"});
    if (!out) {
        GTEST_SKIP() << k_no_strace;
    }
    EXPECT_EQ(out->stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_restored);
}

// The tool under strace with `options`, started in the background over `base`; `held`
// runs once the tool, holding its base-folder lock, is held in one of the calls `calls`
// (by a delay_enter of the options), and gets the tool's process id. Nothing when strace
// cannot be had.
template <typename Held>
std::optional<ToolOutcome> while_held(const Scratch& base, std::vector<std::string> options,
                                      std::initializer_list<long> calls, Held held) {
    for (std::string& option : options) {
        if (option == "{alt}") {
            option = (base / "varnok-mods").string();
        }
    }
    const auto wrapper = strace_wrapper(options);
    if (!wrapper) {
        return std::nullopt;
    }
    RunningProgram traced =
        start_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string(),
                            "ASAN_OPTIONS=detect_leaks=0"},
                    .wrapper = *wrapper});
    const pid_t tool = tool_child_of(traced.pid());
    EXPECT_GT(tool, 0) << "the traced tool never started";
    if (tool > 0) {
        // Every call held here comes after the base-folder lock is taken; before it, the
        // loader's own calls would pass for the held one.
        EXPECT_TRUE(wait_until_lock_state(tool, LockState::Holding, std::chrono::seconds(10)))
            << "the tool never took its lock";
        EXPECT_TRUE(wait_until_in_syscall(tool, calls, std::chrono::seconds(10)))
            << "the tool was never held";
        held(tool);
    }
    return traced.finish();
}

// Each of these holds the call it names for 2 s, which is time enough to act.
constexpr const char* k_hold = "delay_enter=2000000";

TEST(FaultInjection, PoliteStopDuringThePurgeWaitsForTheRestore) {
    for (int stop : {SIGTERM, SIGINT}) {
        Scratch base;
        lay_out(base);
        // The second unlink is held: the purge is under way when the signal comes.
        const auto out = while_held(base, {"-e", std::string("inject=unlinkat:when=2:") + k_hold},
                                    {k_unlinkat}, [&](pid_t tool) { ::kill(tool, stop); });
        if (!out) {
            GTEST_SKIP() << k_no_strace;
        }
        EXPECT_EQ(out->signal, 0) << strsignal(stop);
        EXPECT_EQ(out->exit_status, 0) << strsignal(stop);
        EXPECT_EQ(out->stderr_text, "") << strsignal(stop);
        EXPECT_EQ(tree(base.path()), k_restored) << strsignal(stop);
    }
}

TEST(FaultInjection, LinkSwappedInForTheFolderIsNotFollowed) {
    // After the checks and before the listing is opened, varnok-mods is replaced by a
    // link to a folder elsewhere: the purge must not empty that folder.
    Scratch base;
    Scratch elsewhere;
    lay_out(base);
    make_folder(elsewhere / "precious", {"a", "b"});
    const auto out = while_held(base, {"-P", "{alt}", "-e", std::string("inject=openat:") + k_hold},
                                {k_openat}, [&](pid_t) {
                                    fs::rename(base / "varnok-mods", base / "moved-away");
                                    fs::create_symlink(elsewhere / "precious", base / "varnok-mods");
                                });
    if (!out) {
        GTEST_SKIP() << k_no_strace;
    }
    EXPECT_EQ(mask_timestamps(out->stderr_text),
              error_line("couldn't read varnok-mods\n\nCaused by:\n    " + os_error(ENOTDIR)));
    EXPECT_EQ(tree(elsewhere.path()), (Tree{"precious/", "precious/a=a", "precious/b=b"}));
}

TEST(FaultInjection, FolderGoneBeforeItsListingOpensIsNoFailure) {
    // A cleaner beside the tool removes varnok-mods after the tool found it and before
    // its listing opens: the purge is done, and the restore follows.
    Scratch base;
    lay_out(base);
    const auto out = while_held(base, {"-P", "{alt}", "-e", std::string("inject=openat:") + k_hold},
                                {k_openat}, [&](pid_t) { fs::remove_all(base / "varnok-mods"); });
    if (!out) {
        GTEST_SKIP() << k_no_strace;
    }
    EXPECT_EQ(out->stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_restored);
}

TEST(FaultInjection, EntriesAddedDuringThePurgeAreRemovedByTheNextPass) {
    // While the first unlink is held, the listing has already been read to its end; what
    // is added meanwhile only a pass from the start can see.
    Scratch base;
    lay_out(base);
    const auto out =
        while_held(base, {"-e", std::string("inject=unlinkat:when=1:") + k_hold}, {k_unlinkat}, [&](pid_t) {
            for (int i = 0; i < 20; ++i) {
                write_file(base / "varnok-mods" / ("late-" + std::to_string(i)), "");
            }
        });
    if (!out) {
        GTEST_SKIP() << k_no_strace;
    }
    EXPECT_EQ(out->stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_restored);
}

TEST(FaultInjection, ParkNeverReplacesAFolderThatTookTheName) {
    // Another run parks its folder as varnok-mods between this run's check of the name and
    // its own park: the park must fail and leave that folder alone. Every rename call is
    // held, so that a park that lost its exclusive flag (glibc then sends renameat) is
    // held too.
    Scratch base;
    lay_out(base);
    fs::remove_all(base / "varnok-mods");
    const auto out =
        while_held(base, {"-e", std::string("inject=rename,renameat,renameat2:when=1:") + k_hold},
                   {k_rename, k_renameat, k_renameat2}, [&](pid_t) { make_folder(base / "varnok-mods"); });
    if (!out) {
        GTEST_SKIP() << k_no_strace;
    }
    EXPECT_EQ(mask_timestamps(out->stderr_text), error_line(os_error(EEXIST)));
    EXPECT_EQ(tree(base.path()), (Tree{"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2",
                                       "mods/", "mods/live1=live1", "varnok-mods/"}));
}

TEST(FaultInjection, AnEntryWrittenJustBeforeTheFolderIsRemovedIsRemovedToo) {
    // Finder writes .DS_Store into a folder open in a window: here it arrives while the
    // folder's removal is held, after the last pass. The folder is listed again, emptied
    // and removed, and the restore follows.
    Scratch base;
    lay_out(base);
    const auto out = while_held(base, {"-e", std::string("inject=rmdir:when=1:") + k_hold}, {k_rmdir},
                                [&](pid_t) { write_file(base / "varnok-mods" / ".DS_Store", "x"); });
    if (!out) {
        GTEST_SKIP() << k_no_strace;
    }
    EXPECT_EQ(out->stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_restored);
}

TEST(FaultInjection, ParkUndoneWhenTheSavedFolderVanishedBeforeItsRename) {
    // Between this run's look at mods.orig and its park, another run (or the launcher,
    // where the lock cannot help) has moved the live folder away and mods.orig back to
    // mods. The park then takes the user's own set as varnok-mods, which the next run
    // would delete; the rename of mods.orig fails, so the park is undone.
    Scratch base;
    Scratch elsewhere;
    lay_out(base);
    const auto out =
        while_held(base, {"-e", std::string("inject=rename,renameat,renameat2:when=1:") + k_hold},
                   {k_rename, k_renameat, k_renameat2}, [&](pid_t) {
                       fs::rename(base / "mods", elsewhere / "mods");
                       fs::rename(base / "mods.orig", base / "mods");
                   });
    if (!out) {
        GTEST_SKIP() << k_no_strace;
    }
    EXPECT_EQ(mask_timestamps(out->stderr_text), error_line(os_error(ENOENT)));
    EXPECT_EQ(tree(base.path()), (Tree{"mods/", "mods/orig1=orig1", "mods/orig2=orig2"}))
        << "the user's files must end in mods";
}

// How many records of each level a run wrote.
int records_at(const std::string& text, std::string_view level) {
    int count = 0;
    for (std::size_t at = text.find(level); at != std::string::npos; at = text.find(level, at + 1)) {
        ++count;
    }
    return count;
}

TEST(FaultSweep, EveryCallAndErrorEndsSafely) {
    // Each system call of the job, failing with each error it can really give, once and
    // on every call: the tool must end, exit 0, write at most one warning and one error,
    // and leave every saved file in mods or mods.orig.
    struct Call {
        const char* what;
        std::vector<std::string> options;  // what selects the call's uses of the job's own
        const char* names;
        std::vector<const char*> errors;
    };
    const std::vector<const char*> k_file_errors = {"EIO",    "EACCES", "EPERM", "ENOENT",
                                                    "ENOSPC", "EBUSY",  "ENOMEM"};
    std::vector<const char*> k_waits = k_file_errors;
    k_waits.push_back("EINTR");
    const Call calls[] = {
        {"listing open", {"-P", "{alt}"}, "openat", k_file_errors},
        {"listing read", {"-P", "{alt}"}, "getdents64", k_file_errors},
        {"unlink", {"-P", "{alt}"}, "unlinkat", k_file_errors},
        {"rmdir", {"-P", "{alt}"}, "rmdir", k_file_errors},
        {"stat", {"-P", "{alt}", "-P", "{saved}", "-P", "{live}"}, "%%stat", k_file_errors},
        {"renames", {"-P", "{live}"}, "rename,renameat,renameat2", k_file_errors},
        {"lock", {"-P", "{base}"}, "openat,flock", k_waits},
        // The lock's open succeeds, and its wait is what fails.
        {"lock wait", {"-P", "{base}"}, "flock", k_waits},
        {"exit notice", {}, "pidfd_open", k_file_errors},
        {"notice wait", {}, "poll", k_waits},
        {"pause", {"-e", "inject=pidfd_open:error=ENOSYS"}, "nanosleep,clock_nanosleep", k_waits},
    };
    struct Case {
        std::string label;
        std::vector<std::string> options;
    };
    std::vector<Case> cases;
    for (const Call& call : calls) {
        for (const char* error : call.errors) {
            for (const bool once : {true, false}) {
                std::vector<std::string> options = call.options;
                options.insert(options.end(), {"-e", std::string("inject=") + call.names + ":error=" + error +
                                                         (once ? ":when=1" : "")});
                cases.push_back(
                    {std::string(call.what) + " " + error + (once ? " once" : " always"), options});
            }
        }
    }
    if (!strace_wrapper({})) {
        GTEST_SKIP() << k_no_strace;
    }
    // In batches, each run watching a process that ends 200 ms after it starts.
    constexpr std::size_t k_batch = 8;
    for (std::size_t first = 0; first < cases.size(); first += k_batch) {
        struct Started {
            RunningProgram program;
            explicit Started(const ToolRun& run) : program(start_tool(run)) {}
        };
        struct Running {
            const Case* c;
            std::unique_ptr<Scratch> base;
            std::unique_ptr<Sleeper> watched;
            std::unique_ptr<Started> tool;
        };
        std::vector<Running> batch;
        std::vector<std::thread> collectors;
        for (std::size_t i = first; i < std::min(first + k_batch, cases.size()); ++i) {
            Running run{&cases[i], std::make_unique<Scratch>(),
                        std::make_unique<Sleeper>(std::chrono::milliseconds(200)), nullptr};
            lay_out(*run.base);
            std::vector<std::string> options = cases[i].options;
            for (std::string& option : options) {
                for (const auto& [mark, name] :
                     {std::pair{"{alt}", "varnok-mods"}, std::pair{"{saved}", "mods.orig"},
                      std::pair{"{live}", "mods"}}) {
                    if (option == mark) {
                        option = (*run.base / name).string();
                    }
                }
                if (option == "{base}") {
                    option = run.base->path().string();
                }
            }
            run.tool = std::make_unique<Started>(
                ToolRun{.env = {"PID=" + std::to_string(run.watched->pid()),
                                "BASE_PATH=" + run.base->path().string(), "ASAN_OPTIONS=detect_leaks=0"},
                        .wrapper = *strace_wrapper(options),
                        .timeout = std::chrono::seconds(20)});
            collectors.emplace_back([sleeper = run.watched.get()] { sleeper->wait(); });
            batch.push_back(std::move(run));
        }
        for (Running& run : batch) {
            const ToolOutcome out = run.tool->program.finish();
            const std::string& label = run.c->label;
            EXPECT_FALSE(out.timed_out) << label;
            EXPECT_EQ(out.exit_status, 0) << label;
            EXPECT_LE(records_at(out.stderr_text, " WARN  tovrel] "), 1) << label << "\n" << out.stderr_text;
            EXPECT_LE(records_at(out.stderr_text, " ERROR tovrel] "), 1) << label << "\n" << out.stderr_text;
            for (const char* saved : {"orig1", "orig2"}) {
                const bool kept = read_file(*run.base / "mods" / saved) == saved ||
                                  read_file(*run.base / "mods.orig" / saved) == saved;
                EXPECT_TRUE(kept) << label << ": " << saved << " lost";
            }
        }
        for (std::thread& collector : collectors) {
            collector.join();
        }
    }
}

}  // namespace
}  // namespace tovrel::test
