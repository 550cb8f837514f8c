/*
 * Drives read_launch_config through the real process environment: a test sets PID and, where it
 * matters, BASE_PATH, reads the configuration once and checks either the derived values or the
 * error text. The environment outlives a single test, so the fixture unsets both names after each
 * one.
 */
#include "config/launch_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovrel::config {
namespace {

// Sets PID and BASE_PATH for one test and restores the environment afterwards.
class LaunchConfigEnv : public ::testing::Test {
  protected:
    void TearDown() override {
        ::unsetenv("PID");
        ::unsetenv("BASE_PATH");
    }
};

TEST_F(LaunchConfigEnv, BuildsTheThreePaths) {
    ::setenv("PID", "-0042", 1);
    ::setenv("BASE_PATH", "games/base/", 1);
    const auto config = read_launch_config();
    // ASSERT rather than EXPECT, since the checks below dereference config.
    ASSERT_TRUE(config.has_value()) << report_text(config.error());
    EXPECT_EQ(config->watched_pid, -42);
    // The slash that ends the base is not doubled: "games/base/" and "mods" give
    // "games/base/mods".
    EXPECT_EQ(config->folders.live, "games/base/mods");
    EXPECT_EQ(config->folders.saved, "games/base/mods.orig");
    EXPECT_EQ(config->folders.alternate, "games/base/varnok-mods");
}

TEST_F(LaunchConfigEnv, EmptyBasePathGivesBareNames) {
    ::setenv("PID", "7", 1);
    ::setenv("BASE_PATH", "", 1);
    const auto config = read_launch_config();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->folders.live, "mods");
    EXPECT_EQ(config->folders.saved, "mods.orig");
    EXPECT_EQ(config->folders.alternate, "varnok-mods");
}

TEST_F(LaunchConfigEnv, PidIsCheckedBeforeBasePath) {
    ::setenv("PID", "12a", 1);
    // BASE_PATH is unset here, so the digit message shows that PID's error is the one reported.
    const auto config = read_launch_config();
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(report_text(config.error()), "invalid digit found in string");
}

}  // namespace
}  // namespace tovrel::config
