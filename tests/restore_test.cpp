// The binary's whole job on real folders: purge of varnok-mods, restore of mods.orig,
// the exact lines of each failure and the folders it leaves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "support/child.hpp"
#include "support/scratch.hpp"

namespace tovrel::testing {
namespace {

namespace fs = std::filesystem;
using Tree = std::vector<std::string>;

ToolOutcome run_in(const std::string& base_path, bool unprivileged = false, StderrTo to = StderrTo::Pipe) {
    ToolOutcome out = run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base_path},
                                .stderr_to = to,
                                .unprivileged = unprivileged});
    EXPECT_EQ(out.exit_status, 0);
    return out;
}

// The usual state after a session: a live folder, the saved one, and an old alternate.
void lay_out_session(const Scratch& base) {
    make_folder(base / "mods", {"live1", "live2"});
    make_folder(base / "mods.orig", {"orig1", "orig2", "orig3"});
    make_folder(base / "varnok-mods", {"old1", "old2", "old3"});
}

const Tree k_after_session = {
    "mods/",        "mods/orig1=orig1",        "mods/orig2=orig2",       "mods/orig3=orig3",
    "varnok-mods/", "varnok-mods/live1=live1", "varnok-mods/live2=live2"};

#define SKIP_UNLESS_PERMISSIONS_BIND() \
    if (!permissions_bind_tool())      \
    GTEST_SKIP() << "needs a non-root user to run the tool as (\"nobody\")"

TEST(WholeJob, PurgesParksAndRestoresSilently) {
    Scratch base;
    lay_out_session(base);
    EXPECT_EQ(run_in(base.path().string()).stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_after_session);
}

TEST(WholeJob, SecondRunOnlyPurgesTheParkedFolder) {
    Scratch base;
    lay_out_session(base);
    run_in(base.path().string());
    EXPECT_EQ(run_in(base.path().string()).stderr_text, "");
    EXPECT_EQ(tree(base.path()), (Tree{"mods/", "mods/orig1=orig1", "mods/orig2=orig2", "mods/orig3=orig3"}));
}

TEST(WholeJob, ClosedStandardErrorStillRestores) {
    Scratch base;
    lay_out_session(base);
    run_in(base.path().string(), false, StderrTo::ClosedPipe);
    EXPECT_EQ(tree(base.path()), k_after_session);
}

TEST(WholeJob, RelativeAndEmptyBasePathsResolveAgainstTheWorkingFolder) {
    Scratch base;
    lay_out_session(base);
    const fs::path before = fs::current_path();
    fs::current_path(base.path());
    const ToolOutcome out = run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH="}});
    fs::current_path(before);
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_after_session);
}

TEST(Purge, SubFolderEndsTheRunBeforeTheRestore) {
    for (const std::string suffix : {"", "/"}) {
        Scratch base;
        lay_out_session(base);
        fs::create_directory(base / "varnok-mods" / "extra");
        const std::string err = mask_timestamps(run_in(base.path().string() + suffix).stderr_text);
        const int code = unlink_folder_errno(base.path());
        EXPECT_EQ(err, record_line("ERROR", "couldn't remove " + (base / "varnok-mods" / "extra").string() +
                                                "\n\nCaused by:\n    " + os_error(code)))
            << "suffix '" << suffix << "'";
        EXPECT_TRUE(fs::exists(base / "mods.orig"));
        EXPECT_TRUE(fs::exists(base / "mods" / "live1"));
    }
}

TEST(Purge, RegularFileInItsPlace) {
    Scratch base;
    write_file(base / "varnok-mods", "not a folder");
    make_folder(base / "mods.orig", {"a"});
    EXPECT_EQ(mask_timestamps(run_in(base.path().string()).stderr_text),
              record_line("ERROR", "couldn't read varnok-mods\n\nCaused by:\n    " + os_error(ENOTDIR)));
    EXPECT_EQ(tree(base.path()), (Tree{"mods.orig/", "mods.orig/a=a", "varnok-mods=not a folder"}));
}

TEST(Purge, LinkToAFolderElsewhereLeavesItsFilesAlone) {
    Scratch base;
    Scratch elsewhere;
    make_folder(elsewhere / "precious", {"keep1", "keep2"});
    make_folder(base / "mods", {"live1"});
    make_folder(base / "mods.orig", {"orig1"});
    fs::create_symlink(elsewhere / "precious", base / "varnok-mods");
    EXPECT_EQ(run_in(base.path().string()).stderr_text, "");
    EXPECT_EQ(tree(elsewhere.path()), (Tree{"precious/", "precious/keep1=keep1", "precious/keep2=keep2"}));
    EXPECT_EQ(tree(base.path()),
              (Tree{"mods/", "mods/orig1=orig1", "varnok-mods/", "varnok-mods/live1=live1"}));
}

TEST(Purge, NameThatIsNotUtf8ShowsAReplacementCharacter) {
    Scratch base;
    make_folder(base / "varnok-mods", {"file\xfe"});
    fs::create_directory(base / "varnok-mods" / "dir\xff");
    const int code = unlink_folder_errno(base.path());
    EXPECT_EQ(mask_timestamps(run_in(base.path().string()).stderr_text),
              record_line("ERROR", "couldn't remove " + (base / "varnok-mods").string() +
                                       "/dir\xef\xbf\xbd\n\nCaused by:\n    " + os_error(code)));
}

TEST(Purge, FolderThatCannotBeRemovedGivesTheWarningAndTheRunGoesOn) {
    SKIP_UNLESS_PERMISSIONS_BIND();
    Scratch base;
    make_folder(base / "varnok-mods", {"a", "b"});
    make_folder(base / "mods.orig", {"orig1"});
    give_to_tool_user(base / "varnok-mods");
    fs::permissions(base.path(), fs::perms(0555));  // the emptied folder cannot leave it
    const std::string err = mask_timestamps(run_in(base.path().string(), true).stderr_text);
    fs::permissions(base.path(), fs::perms(0755));
    EXPECT_EQ(err, record_line("WARN ",
                               "couldn't delete empty varnok-mods Os { code: " + std::to_string(EACCES) +
                                   ", kind: PermissionDenied, message: \"" + std::strerror(EACCES) + "\" }") +
                       record_line("ERROR", os_error(EACCES)));
    EXPECT_EQ(tree(base.path()), (Tree{"mods.orig/", "mods.orig/orig1=orig1", "varnok-mods/"}));
}

TEST(Purge, FolderThatCannotBeListed) {
    SKIP_UNLESS_PERMISSIONS_BIND();
    Scratch base;
    make_folder(base / "varnok-mods", {"a"});
    fs::permissions(base / "varnok-mods", fs::perms::none);
    const std::string err = mask_timestamps(run_in(base.path().string(), true).stderr_text);
    fs::permissions(base / "varnok-mods", fs::perms(0755));
    EXPECT_EQ(err, record_line("ERROR", "couldn't read varnok-mods\n\nCaused by:\n    " + os_error(EACCES)));
    EXPECT_EQ(tree(base.path()), (Tree{"varnok-mods/", "varnok-mods/a=a"}));
}

TEST(Restore, RenameRefusedMovesNothing) {
    SKIP_UNLESS_PERMISSIONS_BIND();
    Scratch base;
    make_folder(base / "mods", {"live1"});
    make_folder(base / "mods.orig", {"orig1"});
    fs::permissions(base.path(), fs::perms(0555));
    const std::string err = mask_timestamps(run_in(base.path().string(), true).stderr_text);
    fs::permissions(base.path(), fs::perms(0755));
    EXPECT_EQ(err, record_line("ERROR", os_error(EACCES)));
    EXPECT_EQ(tree(base.path()), (Tree{"mods.orig/", "mods.orig/orig1=orig1", "mods/", "mods/live1=live1"}));
}

}  // namespace
}  // namespace tovrel::testing
