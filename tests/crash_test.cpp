// A restore killed at any point, then run again, never loses a file of mods.orig.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>

#include "support/child.hpp"
#include "support/scratch.hpp"

namespace tovrel::testing {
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

}  // namespace
}  // namespace tovrel::testing
