#include "config/launch_config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tovrel::config {
namespace {

TEST(JoinPath, SeparatorRules) {
    struct Case {
        const char* folder;
        const char* want;
    };
    const Case cases[] = {{"", "mods"},           {"/", "/mods"},           {"/a/b", "/a/b/mods"},
                          {"/a/b/", "/a/b/mods"}, {"a//b//", "a//b//mods"}, {"~/x/../y", "~/x/../y/mods"},
                          {" b ", " b /mods"}};
    for (const Case& c : cases) {
        EXPECT_EQ(join_path(c.folder, "mods"), c.want) << "folder='" << c.folder << "'";
    }
}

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
    ASSERT_TRUE(config.has_value()) << report_text(config.error());
    EXPECT_EQ(config->watched_pid, -42);
    EXPECT_EQ(config->live_path, "games/base/mods");
    EXPECT_EQ(config->saved_path, "games/base/mods.orig");
    EXPECT_EQ(config->alternate_path, "games/base/varnok-mods");
}

TEST_F(LaunchConfigEnv, EmptyBasePathGivesBareNames) {
    ::setenv("PID", "7", 1);
    ::setenv("BASE_PATH", "", 1);
    const auto config = read_launch_config();
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(config->live_path, "mods");
    EXPECT_EQ(config->saved_path, "mods.orig");
    EXPECT_EQ(config->alternate_path, "varnok-mods");
}

TEST_F(LaunchConfigEnv, PidIsCheckedBeforeBasePath) {
    ::setenv("PID", "12a", 1);
    const auto config = read_launch_config();
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(report_text(config.error()), "invalid digit found in string");
}

}  // namespace
}  // namespace tovrel::config
