#include "restore/restore.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/os_error.hpp"
#include "support/scratch.hpp"

namespace tovrel::restore {
namespace {

using test::make_folder;
using test::Scratch;
using test::tree;
using Tree = std::vector<std::string>;

struct Folders {
    bool saved;
    bool live;
    bool alternate;
    bool saved_dangles = false;  // mods.orig a symbolic link that leads nowhere
    bool live_empty = false;     // mods, where present, holds nothing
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
        make_folder(base / "mods",
                    present.live_empty ? std::vector<std::string>{} : std::vector<std::string>{"live"});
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
        std::optional<int> error;  // the one the restore fails with, if any
    };
    const Case cases[] = {
        {{false, false, false}, {}},
        {{false, true, true}, {"mods/", "mods/live=live", "varnok-mods/", "varnok-mods/alt=alt"}},
        {{true, false, false}, {"mods/", "mods/saved=saved"}},
        {{true, false, true}, {"mods/", "mods/saved=saved", "varnok-mods/", "varnok-mods/alt=alt"}},
        {{true, true, false}, {"mods/", "mods/saved=saved", "varnok-mods/", "varnok-mods/live=live"}},
        // All three there: the move back meets the live folder still in place, which it
        // replaces only when that is empty.
        {{true, true, true},
         {"mods.orig/", "mods.orig/saved=saved", "mods/", "mods/live=live", "varnok-mods/",
          "varnok-mods/alt=alt"},
         ENOTEMPTY},
        {{.saved = true, .live = true, .alternate = true, .live_empty = true},
         {"mods/", "mods/saved=saved", "varnok-mods/", "varnok-mods/alt=alt"}},
        // A saved folder that a link only points at is absent: moving the link in as
        // mods would park the user's folder for the next run to delete.
        {{false, true, false, true}, {"mods.orig -> nowhere", "mods/", "mods/live=live"}},
    };
    for (const Case& c : cases) {
        Scratch base;
        const auto restored = restore_in(base, c.present);
        const auto present = [](bool there) { return there ? "1" : "0"; };
        const std::string row = std::string(present(c.present.saved)) + present(c.present.live) +
                                present(c.present.alternate) + (c.present.live_empty ? " empty" : "");
        if (c.error) {
            ASSERT_FALSE(restored.has_value()) << row;
            EXPECT_EQ(report_text(restored.error()), OsError{*c.error}.display()) << row;
        } else {
            EXPECT_TRUE(restored.has_value()) << row;
        }
        EXPECT_EQ(tree(base.path()), c.after) << row;
    }
}

}  // namespace
}  // namespace tovrel::restore
