/*
 * Checks that joining adds a slash only when the folder is non-empty and does not already end in
 * one, and keeps the folder's own doubled slashes, dots, tilde and spaces untouched.
 */
#include "base/path.hpp"

#include <gtest/gtest.h>

namespace tovrel {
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
        EXPECT_EQ(join_path({.folder = c.folder, .name = "mods"}), c.want) << "folder='" << c.folder << "'";
    }
}

}  // namespace
}  // namespace tovrel
