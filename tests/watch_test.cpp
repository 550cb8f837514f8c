// The binary waits silently while the watched process lives, and ends soon after it exits.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/child.hpp"
#include "support/scratch.hpp"

namespace tovrel::testing {
namespace {

using namespace std::chrono_literals;

TEST(Watch, WaitsSilentlyUntilTheProcessExits) {
    Scratch base;
    make_folder(base / "mods.orig", {"a"});
    Sleeper sleeper(2500ms);
    std::thread collector([&] { sleeper.wait(); });
    const auto start = std::chrono::steady_clock::now();
    const ToolOutcome out =
        run_tool({.env = {"PID=" + std::to_string(sleeper.pid()), "BASE_PATH=" + base.path().string()}});
    const auto took = std::chrono::steady_clock::now() - start;
    collector.join();
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_GE(took, 2400ms);
    EXPECT_LT(took, 8s);
    // The job ran only after the wait.
    EXPECT_EQ(tree(base.path()), (std::vector<std::string>{"mods/", "mods/a=a"}));
}

}  // namespace
}  // namespace tovrel::testing
