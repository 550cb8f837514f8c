// A restore killed at any point, then run again, never loses a file of mods.orig; nor
// does a run that memory runs out for.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "support/helpers.hpp"
#include "support/scratch.hpp"
#include "support/strace.hpp"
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
        std::vector<std::string> options;
    };
    const KillPoint points[] = {
        {"taking the lock", {"-e", "inject=flock:signal=SIGKILL"}},
        {"existence test of varnok-mods", {"-P", "{alt}", "-e", "inject=newfstatat:signal=SIGKILL:when=1"}},
        {"opening the listing", {"-P", "{alt}", "-e", "inject=openat:signal=SIGKILL"}},
        {"first unlink", {"-e", "inject=unlinkat:signal=SIGKILL:when=1"}},
        {"half-way through the purge", {"-e", "inject=unlinkat:signal=SIGKILL:when=150"}},
        {"last unlink", {"-e", "inject=unlinkat:signal=SIGKILL:when=300"}},
        {"rmdir", {"-e", "inject=rmdir:signal=SIGKILL"}},
        {"test of the saved folder", {"-P", "{saved}", "-e", "inject=newfstatat:signal=SIGKILL:when=1"}},
        {"first rename", {"-e", "inject=renameat2:signal=SIGKILL:when=1"}},
        {"between the renames", {"-e", "inject=rename:signal=SIGKILL:when=1"}},
        {"exit", {"-e", "inject=exit_group:signal=SIGKILL"}},
    };
    for (const KillPoint& point : points) {
        Scratch base;
        lay_out(base);
        const std::vector<std::string> saved = tree(base / "mods.orig");
        const auto killed = traced_run(base.path(), point.options);
        if (!killed) {
            GTEST_SKIP() << "needs strace that can trace here";
        }
        EXPECT_EQ(killed->signal, SIGKILL) << point.what << ": the kill point was never reached";

        const ToolOutcome again =
            run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string()}});
        EXPECT_EQ(again.exit_status, 0) << point.what;
        EXPECT_EQ(again.stderr_text, "") << point.what;
        ASSERT_TRUE(fs::is_directory(base / "mods")) << point.what;
        EXPECT_EQ(tree(base / "mods"), saved) << point.what;
        EXPECT_FALSE(fs::exists(base / "mods.orig")) << point.what;
    }
}

// Each line the tool may write: a record (or a line of one), or the loader's word that the
// program could not even be started under the limit.
bool well_formed_line(const std::string& line) {
    return line.starts_with("[") || line.starts_with("    ") || line.empty() ||
           line.find("error while loading shared libraries") != std::string::npos;
}

#if defined(TOVREL_SANITIZED)
constexpr bool k_sanitized = true;
#else
constexpr bool k_sanitized = false;
#endif

TEST(CrashSafety, AddressSpaceLimitsNeverKillTheTool) {
    if (k_sanitized) {
        GTEST_SKIP() << "a sanitizer build reserves more address space than any limit swept here";
    }
    std::string filter;
    for (int i = 0; i < 3000; ++i) {
        filter += "t" + std::to_string(i) + ",";
    }
    int full_runs = 0;
    for (rlim_t kib = 2048; kib <= 16384; kib += 64) {
        Scratch base;
        lay_out(base);
        const std::vector<std::string> saved = tree(base / "mods.orig");
        const ToolOutcome out =
            run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string(),
                              "TOVREL_LOG=" + filter},
                      .address_space = kib * 1024});
        EXPECT_EQ(out.signal, 0) << kib << " KiB";
        // 127: the loader (or exec) could not start the program at all.
        EXPECT_TRUE(out.exit_status == 0 || out.exit_status == 127) << kib << " KiB: " << out.exit_status;
        std::istringstream lines(out.stderr_text);
        for (std::string line; std::getline(lines, line);) {
            EXPECT_TRUE(well_formed_line(line)) << kib << " KiB: " << line;
        }
        // Wherever it stopped, the saved files are still in mods.orig or already in mods.
        const fs::path holder = fs::exists(base / "mods.orig") ? base / "mods.orig" : base / "mods";
        EXPECT_EQ(tree(holder), saved) << kib << " KiB";
        full_runs += out.exit_status == 0 && out.stderr_text.empty() ? 1 : 0;
    }
    EXPECT_GT(full_runs, 0) << "no limit in the sweep let the tool do its whole job";
}

}  // namespace
}  // namespace tovrel::test
