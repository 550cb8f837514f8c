/*
 * These tests set up combinations of mods.orig, mods and varnok-mods in a scratch base folder, run
 * the restore once and compare the whole resulting tree. Each filled folder holds one file named
 * after the role it started in, so the tree shows which folder ended up under which name.
 */
#include "restore/restore.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/os_error.hpp"
#include "support/scratch.hpp"

namespace tovrel::restore {
namespace {

using test::make_folder;
using test::Scratch;
using test::tree;
using Tree = std::vector<std::string>;

// The default on the last field lets most rows give three values. A row sets at most one of saved
// and saved_dangles, as both create mods.orig.
struct Folders {
    bool saved;
    bool live;
    bool alternate;
    bool saved_dangles = false;  // mods.orig a symbolic link that leads nowhere
};

Result<void> restore_in(const Scratch& base) {
    return restore_saved(BaseFolder::open(base.path().string()));
}

Result<void> restore_in(const Scratch& base, Folders present) {
    if (present.saved) {
        make_folder(base / "mods.orig", {"saved"});
    }
    if (present.saved_dangles) {
        std::filesystem::create_symlink("nowhere", base / "mods.orig");
    }
    if (present.live) {
        make_folder(base / "mods", {"live"});
    }
    if (present.alternate) {
        make_folder(base / "varnok-mods", {"alt"});
    }
    return restore_in(base);
}

TEST(Restore, EachRowOfFolders) {
    struct Case {
        Folders present;
        Tree after;
    };
    // With saved and live only, the alternate name is free, so mods is parked as varnok-mods
    // before mods.orig becomes mods. Without a live folder nothing is parked, and an existing
    // varnok-mods keeps its content.
    const Case cases[] = {
        {{false, false, false}, {}},
        {{false, true, true}, {"mods/", "mods/live=live", "varnok-mods/", "varnok-mods/alt=alt"}},
        {{true, false, false}, {"mods/", "mods/saved=saved"}},
        {{true, false, true}, {"mods/", "mods/saved=saved", "varnok-mods/", "varnok-mods/alt=alt"}},
        {{true, true, false}, {"mods/", "mods/saved=saved", "varnok-mods/", "varnok-mods/live=live"}},
        // A saved folder that a link only points at is absent: moving the link in as
        // mods would park the user's folder for the next run to delete.
        {{false, true, false, true}, {"mods.orig -> nowhere", "mods/", "mods/live=live"}},
    };
    for (const Case& c : cases) {
        Scratch base;
        EXPECT_TRUE(restore_in(base, c.present).has_value());
        EXPECT_EQ(tree(base.path()), c.after) << c.present.saved << c.present.live << c.present.alternate;
    }
}

TEST(Restore, AllThreePresentAndLiveFolderNotEmpty) {
    Scratch base;
    const auto restored = restore_in(base, {true, true, true});
    ASSERT_FALSE(restored.has_value());
    // The taken alternate name rules out the park, and a rename cannot replace a folder that has
    // entries. The error comes bare, and all three folders stay as they were.
    EXPECT_EQ(report_text(restored.error()), OsError{ENOTEMPTY}.display());
    EXPECT_EQ(tree(base.path()), (Tree{"mods.orig/", "mods.orig/saved=saved", "mods/", "mods/live=live",
                                       "varnok-mods/", "varnok-mods/alt=alt"}));
}

TEST(Restore, EmptyLiveFolderIsReplaced) {
    Scratch base;
    make_folder(base / "mods");
    // Keeps the alternate name taken; were it free, the empty mods would be parked and the rename
    // would have nothing to replace.
    make_folder(base / "varnok-mods", {"alt"});
    make_folder(base / "mods.orig", {"saved"});
    EXPECT_TRUE(restore_in(base).has_value());
    EXPECT_EQ(tree(base.path()), (Tree{"mods/", "mods/saved=saved", "varnok-mods/", "varnok-mods/alt=alt"}));
}

}  // namespace
}  // namespace tovrel::restore
