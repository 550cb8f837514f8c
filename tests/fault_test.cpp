// System calls of the purge, the restore and the wait made to fail under strace, and
// the exact report and folders each failure leaves.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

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

constexpr const char* k_no_strace = "needs strace that can trace here";

struct Fault {
    const char* what;
    std::vector<std::string> options;  // strace options, as traced_run takes them
    std::string report;
    Tree after;
    bool live = true;  // false: the base folder has no live mods
};

const Tree k_restored = {"mods/", "mods/orig1=orig1", "mods/orig2=orig2", "varnok-mods/",
                         "varnok-mods/live1=live1"};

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
         false},
        {"saved folder cannot be looked at",
         {"-P", "{saved}", "-e", "trace=%%stat", "-e", "inject=%%stat:error=EACCES"},
         error_line("couldn't check mods.orig\n\nCaused by:\n    " + os_error(EACCES)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1"}},
        {"emptied folder cannot be removed",
         {"-e", "inject=rmdir:error=EBUSY"},
         warn_line("couldn't delete empty varnok-mods Os { code: " + std::to_string(EBUSY) +
                   ", kind: ResourceBusy, message: \"" + std::strerror(EBUSY) + "\" }") +
             error_line(os_error(ENOTEMPTY)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1",
          "varnok-mods/"}},
    };
    for (const Fault& fault : faults) {
        Scratch base;
        lay_out(base);
        if (!fault.live) {
            fs::remove_all(base / "mods");
        }
        const auto out = traced_run(base.path(), fault.options);
        if (!out) {
            GTEST_SKIP() << k_no_strace;
        }
        EXPECT_EQ(out->exit_status, 0) << fault.what;
        EXPECT_EQ(mask_timestamps(out->stderr_text), fault.report) << fault.what;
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

TEST(FaultInjection, PoliteStopDuringThePurgeWaitsForTheRestore) {
    for (int stop : {SIGTERM, SIGINT}) {
        Scratch base;
        lay_out(base);
        // Each unlink is held 200 ms, so the purge of varnok-mods takes 600 ms.
        const auto wrapper = strace_wrapper({"-e", "inject=unlinkat:delay_enter=200000"});
        if (!wrapper) {
            GTEST_SKIP() << k_no_strace;
        }
        RunningProgram traced =
            start_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string(),
                                "ASAN_OPTIONS=detect_leaks=0"},
                        .wrapper = *wrapper});
        const pid_t tool = child_of(traced.pid());
        ASSERT_GT(tool, 0) << "the traced tool never started";
        // Stop it once the purge is under way: the first entry is gone.
        const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (listing_order(base / "varnok-mods").size() == 3 &&
               std::chrono::steady_clock::now() < patience) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::kill(tool, stop);
        const ToolOutcome out = traced.finish();
        EXPECT_EQ(out.signal, 0) << strsignal(stop);
        EXPECT_EQ(out.exit_status, 0) << strsignal(stop);
        EXPECT_EQ(out.stderr_text, "") << strsignal(stop);
        EXPECT_EQ(tree(base.path()), k_restored) << strsignal(stop);
    }
}

}  // namespace
}  // namespace tovrel::test
