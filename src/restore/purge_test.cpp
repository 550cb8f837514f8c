/*
 * Runs the purge on real scratch folders and checks both its result and what is left on disk.
 * Every purge goes through one helper, which opens the base folder anew. Links get a second
 * scratch folder, so that damage to their targets would show.
 */
#include "restore/purge.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/scratch.hpp"

namespace tovrel::restore {
namespace {

namespace fs = std::filesystem;
using test::make_folder;
using test::Scratch;
using test::tree;
using Tree = std::vector<std::string>;

// The purge of the alternate folder of `base`.
Result<void> purge_in(const Scratch& base) {
    // The temporary BaseFolder lives until the full expression ends, so a lock it took covers the
    // whole purge and is gone before the next call.
    return purge_alternate(BaseFolder::open(base.path().string()), (base / "varnok-mods").string());
}

TEST(Purge, AbsentEmptyAndFilledFolders) {
    Scratch base;
    const std::string alternate = (base / "varnok-mods").string();
    EXPECT_TRUE(purge_in(base).has_value());
    EXPECT_EQ(tree(base.path()), Tree{});

    make_folder(alternate);
    EXPECT_TRUE(purge_in(base).has_value());
    EXPECT_FALSE(fs::exists(alternate));

    make_folder(alternate, {"a", "b", ".hidden"});
    // Unlinking removes the link itself, whether "a" is still there or already gone.
    fs::create_symlink("a", base / "varnok-mods" / "link");
    EXPECT_TRUE(purge_in(base).has_value());
    EXPECT_EQ(tree(base.path()), Tree{});
}

TEST(Purge, SymbolicLinkIsRemovedAndItsTargetLeftAlone) {
    struct Case {
        const char* what;
        const char* target;  // inside a folder outside the base folder
    };
    // The missing target needs the purge to test for a link first: has() follows links and would
    // report a dangling one as absent, leaving it behind.
    const Case cases[] = {{"folder", "precious"}, {"file", "precious/a"}, {"nothing", "missing"}};
    for (const Case& c : cases) {
        Scratch base;
        Scratch elsewhere;
        make_folder(elsewhere / "precious", {"a", "b"});
        fs::create_symlink(elsewhere / c.target, base / "varnok-mods");
        EXPECT_TRUE(purge_in(base).has_value()) << c.what;
        EXPECT_EQ(tree(base.path()), Tree{}) << c.what;
        EXPECT_EQ(tree(elsewhere.path()), (Tree{"precious/", "precious/a=a", "precious/b=b"})) << c.what;
    }
}

TEST(Purge, NameThatIsNotUtf8IsRemovedLikeAnyOther) {
    Scratch base;
    const fs::path alternate = base / "varnok-mods";
    make_folder(alternate);
    // The byte 0xff never occurs in UTF-8.
    const int error = test::make_file(alternate / "bad\xff name");
    if (error == EILSEQ) {
        GTEST_SKIP() << "this file system refuses names that are not UTF-8 (APFS)";
    }
    ASSERT_EQ(error, 0) << std::strerror(error);
    EXPECT_TRUE(purge_in(base).has_value());
    EXPECT_FALSE(fs::exists(alternate));
}

}  // namespace
}  // namespace tovrel::restore
