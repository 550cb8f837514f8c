// A restore killed at any point, then run again, never loses a file of mods.orig; nor
// does a run that memory runs out for.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/expected_text.hpp"
#include "support/helpers.hpp"
#include "support/injection.hpp"
#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

namespace fs = std::filesystem;

void lay_out(const Scratch& base) {
    fs::create_directories(base / "mods.orig" / "textures");
    for (int i = 0; i < 300; ++i) {
        const std::string name = "saved-" + std::to_string(i);
        write_file(base / "mods.orig" / (i % 10 == 0 ? "textures/" + name : name), "content " + name);
    }
    make_folder(base / "mods", {"session-1", "session-2"});
    fs::create_directories(base / "varnok-mods");
    for (int i = 0; i < 300; ++i) {
        write_file(base / "varnok-mods" / ("stale-" + std::to_string(i)), "stale");
    }
}

TEST(CrashSafety, KilledAtAnyStepThenRunAgainKeepsTheSavedFiles) {
    struct KillPoint {
        const char* what;
        Injection kill;
    };
    const KillPoint points[] = {
        {"taking the lock", {.call = calls::lock, .kill = true}},
        {"existence test of varnok-mods",
         {.call = calls::status, .kill = true, .when = 1, .under = {"{alt}"}}},
        {"opening the listing", {.call = calls::open, .kill = true, .under = {"{alt}"}}},
        {"first unlink", {.call = calls::unlink_entry, .kill = true, .when = 1}},
        {"half-way through the purge", {.call = calls::unlink_entry, .kill = true, .when = 150}},
        {"last unlink", {.call = calls::unlink_entry, .kill = true, .when = 300}},
        {"rmdir", {.call = calls::remove_folder, .kill = true}},
        {"test of the saved folder", {.call = calls::status, .kill = true, .when = 1, .under = {"{saved}"}}},
        {"first rename", {.call = calls::exclusive_rename, .kill = true, .when = 1}},
        {"between the renames", {.call = calls::plain_rename, .kill = true, .when = 1}},
        {"exit", {.call = calls::exit, .kill = true}},
    };
    const auto injector = preferred_injector();
    if (!injector) {
        GTEST_SKIP() << k_no_injector;
    }
    for (const KillPoint& point : points) {
        Scratch base;
        lay_out(base);
        const std::vector<std::string> saved = tree(base / "mods.orig");
        const InjectedOutcome killed = injected_run(*injector, base.path(), {point.kill});
        EXPECT_EQ(killed.tool.signal, SIGKILL) << point.what << ": the kill point was never reached";
        EXPECT_GT(killed.fired.at(0), 0) << point.what << ": the kill point was never reached";

        const ToolOutcome again =
            run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string()}});
        EXPECT_EQ(again.exit_status, 0) << point.what;
        EXPECT_EQ(again.stderr_text, "") << point.what;
        ASSERT_TRUE(fs::is_directory(base / "mods")) << point.what;
        EXPECT_EQ(tree(base / "mods"), saved) << point.what;
        EXPECT_FALSE(fs::exists(base / "mods.orig")) << point.what;
    }
}

// How far a run under an address-space limit got.
enum class Reach {
    NoLimit,     // the limit could not be set (macOS refuses one below the process's size)
    NotStarted,  // the loader could not start the program (status 127)
    Stopped,     // the tool ran out of memory and said so
    Whole,       // the whole job, silently
};

// One run of the tool under a limit of `kib`, with the checks that hold at any limit:
// no signal; status 0, or the loader's 127 with no record (the program never ran);
// nothing but the out-of-memory line; the saved files never lost.
Reach run_under(rlim_t kib, const std::string& filter) {
    Scratch base;
    lay_out(base);
    const std::vector<std::string> saved = tree(base / "mods.orig");
    const ToolOutcome out = run_tool({.env = {"PID=" + std::to_string(vanished_pid()),
                                              "BASE_PATH=" + base.path().string(), "TOVREL_LOG=" + filter},
                                      .address_space = kib * 1024});
    const std::string at = std::to_string(kib) + " KiB";
    if (out.exit_status == k_no_limit) {
        return Reach::NoLimit;
    }
    EXPECT_EQ(out.signal, 0) << at;
    // Wherever it stopped, the saved files are still in mods.orig or already in mods.
    const fs::path holder = fs::exists(base / "mods.orig") ? base / "mods.orig" : base / "mods";
    EXPECT_EQ(tree(holder), saved) << at;
    if (out.exit_status == 127) {
        // What the loader says varies with the machine (its cache, the libraries); that no
        // line is a record of the tool's shows that the tool itself never ran.
        EXPECT_EQ(out.stderr_text.find("tovrel]"), std::string::npos) << at << ": " << out.stderr_text;
        return Reach::NotStarted;
    }
    EXPECT_EQ(out.exit_status, 0) << at;
    const std::string text = mask_timestamps(out.stderr_text);
    if (text.empty()) {
        EXPECT_EQ(tree(base / "mods"), saved) << at << ": silent, but the job was not done";
        return Reach::Whole;
    }
    EXPECT_EQ(text, "[<time> ERROR tovrel] out of memory\n") << at;
    return Reach::Stopped;
}

TEST(CrashSafety, AddressSpaceLimitsNeverKillTheTool) {
    if (k_sanitized) {
        GTEST_SKIP() << "a sanitizer build reserves more address space than any limit swept here";
    }
    if (emulated()) {
        GTEST_SKIP() << "an emulator reserves more address space than any limit swept here";
    }
    std::string filter;
    for (int i = 0; i < 3000; ++i) {
        filter.append("t").append(std::to_string(i)).append(",");
    }
    // A coarse sweep finds where the program starts and where it does its whole job;
    // between the two, where memory runs out at one allocation or another, a fine one.
    constexpr rlim_t k_coarse = 1024;
    constexpr rlim_t k_fine = 64;
    rlim_t last_not_started = 2048 - k_coarse;
    rlim_t first_whole = 0;
    for (rlim_t kib = 2048; kib <= 16384 && first_whole == 0; kib += k_coarse) {
        switch (run_under(kib, filter)) {
            case Reach::NoLimit:
                GTEST_SKIP() << "this system refuses an address-space limit of " << kib
                             << " KiB (macOS refuses one below the process's own size)";
            case Reach::NotStarted:
                last_not_started = kib;
                break;
            case Reach::Stopped:
                break;
            case Reach::Whole:
                first_whole = kib;
                break;
        }
    }
    ASSERT_NE(first_whole, 0U) << "no limit up to 16 MiB let the tool do its whole job";
    int stopped = 0;
    for (rlim_t kib = last_not_started + k_fine; kib < first_whole; kib += k_fine) {
        stopped += run_under(kib, filter) == Reach::Stopped ? 1 : 0;
    }
    EXPECT_GT(stopped, 0) << "no limit between " << last_not_started << " and " << first_whole
                          << " KiB made the tool run out of memory";
}

}  // namespace
}  // namespace tovrel::test
