// The binary's whole job on real folders: purge of varnok-mods, restore of mods.orig,
// the exact lines of each failure and the folders it leaves.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#if defined(__linux__)
#include <sys/mount.h>
#include <sys/syscall.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "support/expected_text.hpp"
#include "support/helpers.hpp"
#include "support/injection.hpp"
#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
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
void lay_out_session(const fs::path& base) {
    make_folder(base / "mods", {"live1", "live2"});
    make_folder(base / "mods.orig", {"orig1", "orig2", "orig3"});
    make_folder(base / "varnok-mods", {"old1", "old2", "old3"});
}

const Tree k_session = {"mods.orig/",
                        "mods.orig/orig1=orig1",
                        "mods.orig/orig2=orig2",
                        "mods.orig/orig3=orig3",
                        "mods/",
                        "mods/live1=live1",
                        "mods/live2=live2",
                        "varnok-mods/",
                        "varnok-mods/old1=old1",
                        "varnok-mods/old2=old2",
                        "varnok-mods/old3=old3"};

const Tree k_after_session = {
    "mods/",        "mods/orig1=orig1",        "mods/orig2=orig2",       "mods/orig3=orig3",
    "varnok-mods/", "varnok-mods/live1=live1", "varnok-mods/live2=live2"};

#define SKIP_UNLESS_PERMISSIONS_BIND() \
    if (!permissions_bind_tool())      \
    GTEST_SKIP() << "needs a non-root user to run the tool as (\"nobody\")"

TEST(WholeJob, PurgesParksAndRestoresSilently) {
    Scratch base;
    lay_out_session(base.path());
    EXPECT_EQ(run_in(base.path().string()).stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_after_session);
}

TEST(WholeJob, SecondRunOnlyPurgesTheParkedFolder) {
    Scratch base;
    lay_out_session(base.path());
    run_in(base.path().string());
    EXPECT_EQ(run_in(base.path().string()).stderr_text, "");
    EXPECT_EQ(tree(base.path()), (Tree{"mods/", "mods/orig1=orig1", "mods/orig2=orig2", "mods/orig3=orig3"}));
}

// A tmpfs of two blocks mounted on `at`, one of them taken by a file of its own, so that
// a file written there has one block and then a full disk (Linux, root). Unmounted on
// destruction.
class OneBlockLeft {
  public:
    explicit OneBlockLeft(const fs::path& at) : m_at(at) {
#if defined(__linux__)
        const long block = ::sysconf(_SC_PAGESIZE);
        const std::string options = "size=" + std::to_string(2 * block) + ",mode=0755";
        m_mounted = ::mount("tovrel-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
        if (!m_mounted) {
            return;
        }
        write_file(at / "filler", std::string(static_cast<std::size_t>(block), 'f'));
        struct statvfs room {};
        m_ready = ::statvfs(at.c_str(), &room) == 0 && room.f_bavail == 1 &&
                  room.f_frsize == static_cast<unsigned long>(block);
        m_block = static_cast<std::size_t>(block);
#endif
    }
    OneBlockLeft(const OneBlockLeft&) = delete;
    OneBlockLeft& operator=(const OneBlockLeft&) = delete;
    ~OneBlockLeft() {
        if (m_mounted) {
#if defined(__linux__)
            ::umount2(m_at.c_str(), MNT_DETACH);
#endif
        }
    }
    bool ready() const { return m_ready; }
    std::size_t block() const { return m_block; }

  private:
    fs::path m_at;
    bool m_mounted = false;
    bool m_ready = false;
    std::size_t m_block = 0;
};

#if defined(__linux__)
// The full path of the system program `name`: on PATH, or in the folders of the
// administrator's programs, which a user's PATH may lack.
std::optional<std::string> find_system_program(const std::string& name) {
    if (auto found = find_program(name)) {
        return found;
    }
    for (const char* folder : {"/usr/sbin/", "/sbin/"}) {
        if (::access((folder + name).c_str(), X_OK) == 0) {
            return folder + name;
        }
    }
    return std::nullopt;
}
#endif

// An ext4 file system of 8 MiB in blocks of 4 KiB with a tenth of them kept in reserve,
// on a loop device, mounted on `at` (Linux, root, losetup and mkfs.ext4): the file `log`
// there holds `prelaid`, and then tool_user() filled the rest until the file system
// refused it more, which leaves only the reserve free: the log's last block has room,
// and no new block is to be had by anyone but root outside a user namespace. Unmounted
// and let go of on destruction.
class ReserveLeft {
  public:
    ReserveLeft(const fs::path& at, const std::string& prelaid) : m_at(at) {
#if defined(__linux__)
        const auto losetup = find_system_program("losetup");
        const auto mkfs = find_system_program("mkfs.ext4");
        m_losetup = losetup.value_or("");
        if (::geteuid() != 0 || !losetup || !mkfs || !permissions_bind_tool()) {
            m_why_not = "needs root, losetup and mkfs.ext4 to make a full ext4 file system on a loop device";
            return;
        }
        const fs::path image = m_image_folder / "ext4.img";
        write_file(image, "");
        fs::resize_file(image, std::uintmax_t{8} << 20);
        const ToolOutcome made = run_program(
            {*mkfs, "-q", "-F", "-b", "4096", "-m", "10", "-O", "^has_journal", image.string()}, {});
        const ToolOutcome attached = run_program({*losetup, "--find", "--show", image.string()}, {});
        m_device = attached.stdout_text.substr(0, attached.stdout_text.find('\n'));
        if (made.exit_status != 0 || attached.exit_status != 0 || m_device.empty()) {
            m_why_not = "could not make an ext4 file system on a loop device: " + made.stderr_text +
                        attached.stderr_text;
            return;
        }
        // Without delayed allocation, a write that needs a block it may not have fails at
        // once, and nothing is left for a later flush to refuse.
        if (::mount(m_device.c_str(), at.c_str(), "ext4", MS_NOSUID | MS_NODEV, "nodelalloc") != 0) {
            m_why_not = "could not mount the ext4 file system: " + std::string(std::strerror(errno));
            return;
        }
        m_mounted = true;
        give_to_tool_user(at);
        fill_as_tool_user(prelaid);
        struct statvfs room {};
        if (::statvfs(at.c_str(), &room) != 0 || room.f_bavail != 0 || room.f_bfree == 0 ||
            room.f_frsize != 4096) {
            m_why_not = "the filled ext4 file system has other than its reserve left";
            return;
        }
        m_block = room.f_frsize;
#else
        (void)prelaid;
        m_why_not = "needs Linux's loop devices and ext4";
#endif
    }
    ReserveLeft(const ReserveLeft&) = delete;
    ReserveLeft& operator=(const ReserveLeft&) = delete;
    ~ReserveLeft() {
        if (m_mounted) {
#if defined(__linux__)
            ::umount2(m_at.c_str(), 0);
#endif
        }
        if (!m_device.empty()) {
            run_program({m_losetup, "--detach", m_device}, {});
        }
    }
    // Why the file system is not there as it should be; nothing when it is.
    const std::optional<std::string>& why_not() const { return m_why_not; }
    std::size_t block() const { return m_block; }

  private:
    // The log, then a filler a block a write until the file system refuses it, both
    // written as tool_user() and flushed to the disk.
    void fill_as_tool_user(const std::string& prelaid) const {
        const pid_t filler = ::fork();
        if (filler == 0) {
            const auto [uid, gid] = tool_user();
            if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
                ::_exit(1);
            }
            const int log = ::open((m_at / "log").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (log < 0 ||
                ::write(log, prelaid.data(), prelaid.size()) != static_cast<ssize_t>(prelaid.size()) ||
                ::fsync(log) != 0) {
                ::_exit(1);
            }
            const int fill = ::open((m_at / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            const std::string block(4096, 'f');
            while (::write(fill, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
            }
            const bool full = errno == ENOSPC;
            ::fsync(fill);
            ::_exit(full ? 0 : 1);
        }
        int status = 0;
        ::waitpid(filler, &status, 0);
    }

    fs::path m_at;
    Scratch m_image_folder;
    std::string m_losetup;
    std::string m_device;  // the loop device, once attached
    bool m_mounted = false;
    std::optional<std::string> m_why_not;
    std::size_t m_block = 0;
};

// Where the log file of a row lies: a folder of the tests' own, or a full file system.
enum class LogDisk { Own, OneBlockLeft, ReserveLeft };

// Where standard error leads, and what of the log reaches it. Set-up warnings make the
// tool write before it does the job; wherever standard error leads, the writes must
// neither end nor stop the tool. A record that a log file could take only in part, at
// its size limit or on a full disk, is left out whole: a record cut short has no line
// feed, and the next writer's line would join it.
struct LogCase {
    const char* what;
    StderrTo to;
    std::optional<rlim_t> file_size_limit;  // soft and hard, unless file_size_hard is set
    // What reaches the reader after `prelaid`; on a full disk, the one record repeated as
    // often as whole ones fit in the log's one block.
    std::string written;
    std::string filter = "x=loud";
    LogDisk disk = LogDisk::Own;
    // What the log holds before the run, which the tool appends to (`tovrel 2>>log`), as
    // the block size of its disk gives it; unset: the log is opened anew, empty.
    std::string (*prelaid)(std::size_t block) = nullptr;
    std::optional<rlim_t> file_size_hard;
    bool root_of_user_namespace = false;
    bool stop_pending = false;  // SIGTERM handed down blocked, and already sent
};

const std::string k_loud = "warning: invalid logging spec 'loud', ignoring it\n";
const std::string k_louder = "warning: invalid logging spec 'louder', ignoring it\n";

// An earlier line of `size` bytes, a line feed last.
std::string earlier_line(std::size_t size) {
    return std::string(size - 1, 'e') + "\n";
}

const std::vector<LogCase>& log_cases() {
    static const std::vector<LogCase> cases = [] {
        std::string many_loud = "x=loud";
        for (int i = 1; i < 200; ++i) {
            many_loud += ",x=loud";
        }
        const std::size_t both = k_loud.size() + k_louder.size();
        const std::size_t earlier = 30;  // the size of the line that an appended log holds
        return std::vector<LogCase>{
            {"a pipe whose reader is gone", StderrTo::ClosedPipe, std::nullopt, ""},
            {"a file at its size limit", StderrTo::File, 0, ""},
            {"a file with room for less than its first record", StderrTo::File, k_loud.size() - 1, ""},
            {"a file one record short of its size limit", StderrTo::File, both - 1, k_loud,
             "x=loud,y=louder"},
            {"a file with room for every record, to the byte", StderrTo::File, both, k_loud + k_louder,
             "x=loud,y=louder"},
            // The check is against the limit that a write meets, the soft one.
            {"a file one record short of its soft size limit, the hard one far above", StderrTo::File,
             both - 1, k_loud, "x=loud,y=louder", LogDisk::Own, nullptr, both + 4096},
            // Opened for appending, the descriptor's offset stays at 0 until the first write,
            // while each write goes to the end.
            {"a file appended to, with room for less than its first record", StderrTo::File,
             earlier + k_loud.size() - 1, "", "x=loud", LogDisk::Own,
             [](std::size_t) { return earlier_line(30); }},
            {"a file appended to, one record short of its size limit", StderrTo::File, earlier + both - 1,
             k_loud, "x=loud,y=louder", LogDisk::Own, [](std::size_t) { return earlier_line(30); }},
            {"a file on a disk with one block left", StderrTo::File, std::nullopt, k_loud, many_loud,
             LogDisk::OneBlockLeft},
            // The earlier line takes the last free block, and leaves room in it for all
            // but one byte of the first record.
            {"a file appended to on a full disk, the first record one byte into a new block", StderrTo::File,
             std::nullopt, k_loud, many_loud, LogDisk::OneBlockLeft,
             [](std::size_t block) { return earlier_line(block + 1 - k_loud.size()); }},
            // Root of a user namespace has user id 0 and may not take the reserve.
            {"a file appended to on a disk with only its reserve left, by root of a user namespace",
             StderrTo::File, std::nullopt, k_loud, many_loud, LogDisk::ReserveLeft,
             [](std::size_t) { return earlier_line(30); }, std::nullopt, true},
            {"a terminal under stty tostop, the tool in the background", StderrTo::BackgroundTerminal,
             std::nullopt, k_loud},
            // The writes' own alarm is let through, and nothing else of what the launcher
            // held off: a stop that waits for its mask to open must not get through with it,
            // on any of the lines.
            {"a pipe, with a stop handed down blocked and pending", StderrTo::Pipe, std::nullopt,
             [] {
                 std::string lines;
                 for (int i = 0; i < 200; ++i) {
                     lines += k_loud;
                 }
                 return lines;
             }(),
             many_loud, LogDisk::Own, nullptr, std::nullopt, false, true},
        };
    }();
    return cases;
}

// Runs the tool as `c` says; why it could not be run here, if it could not.
std::optional<std::string> write_the_log(const LogCase& c) {
    Scratch base;
    Scratch log_folder;
    lay_out_session(base.path());
    std::optional<OneBlockLeft> one_block_left;
    std::optional<ReserveLeft> reserve_left;
    std::size_t block = 0;
    const fs::path log = log_folder / "log";
    const auto prelaid = [&] { return c.prelaid != nullptr ? c.prelaid(block) : std::string(); };
    if (c.disk == LogDisk::OneBlockLeft) {
        one_block_left.emplace(log_folder.path());
        if (!one_block_left->ready()) {
            return "needs root to mount a tmpfs";
        }
        block = one_block_left->block();
        if (c.prelaid != nullptr) {
            write_file(log, prelaid());
        }
    } else if (c.disk == LogDisk::ReserveLeft) {
        reserve_left.emplace(log_folder.path(), c.prelaid(4096));
        if (reserve_left->why_not()) {
            return *reserve_left->why_not();
        }
        block = reserve_left->block();
    } else if (c.prelaid != nullptr) {
        write_file(log, prelaid());
    }
    if (c.root_of_user_namespace) {
        give_to_tool_user(base.path());
        for (const char* name : {"mods", "mods.orig", "varnok-mods"}) {
            for (const auto& entry : fs::recursive_directory_iterator(base / name)) {
                give_to_tool_user(entry.path());
            }
            give_to_tool_user(base / name);
        }
    }
    std::string expected = prelaid() + c.written;
    if (c.disk != LogDisk::Own) {
        expected = prelaid();
        const std::size_t whole_ones = (block - expected.size() % block) / c.written.size();
        for (std::size_t n = 0; n < whole_ones; ++n) {
            expected += c.written;
        }
    }
    const ToolOutcome out =
        run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string(),
                          "TOVREL_LOG=" + c.filter},
                  .stderr_to = c.to,
                  .unprivileged = c.root_of_user_namespace,
                  .timeout = std::chrono::seconds(10),
                  .file_size_limit = c.file_size_limit,
                  .file_size_hard = c.file_size_hard,
                  .stderr_file = log.string(),
                  .stderr_appended = c.prelaid != nullptr,
                  .root_of_user_namespace = c.root_of_user_namespace,
                  .blocked_signals = c.stop_pending ? std::vector{SIGTERM} : std::vector<int>{},
                  .pending_signals = c.stop_pending ? std::vector{SIGTERM} : std::vector<int>{}});
    if (out.exit_status == k_no_user_namespace) {
        return "needs a user namespace of its own for the tool";
    }
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.signal, 0);
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(c.to == StderrTo::File ? read_file(log) : out.stderr_text, expected);
    EXPECT_EQ(tree(base.path()), k_after_session);
    return std::nullopt;
}

// Each row a test of its own, so that a row that cannot run here skips alone.
class WritingTheLog : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WritingTheLog, NeverStopsTheJob) {
    if (const auto why = write_the_log(log_cases().at(GetParam()))) {
        GTEST_SKIP() << *why;
    }
}

INSTANTIATE_TEST_SUITE_P(WholeJob, WritingTheLog, ::testing::Range<std::size_t>(0, log_cases().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(log_cases().at(info.param).what);
                         });

TEST(WholeJob, CpuTimersHandedDownEndNothing) {
    if (emulated()) {
        GTEST_SKIP()
            << "under an emulator the timers count the emulator's own start-up too, which can outlast "
               "the first ring before the program has run a line of its own";
    }
    if (k_sanitized) {
        GTEST_SKIP()
            << "a sanitizer build's own start-up takes up to tens of milliseconds of CPU time, as much "
               "as the run's work, so no first ring falls safely between the two";
    }
    // A launcher may leave ITIMER_VIRTUAL or ITIMER_PROF armed across exec (a profiler's,
    // say), whose signals end the process by default once it has spent that much CPU
    // time: the tool must do its whole job all the same, through a long filter (time of
    // its own) and a long purge (time in the system). Where the system counts CPU time by
    // clock ticks (Linux's default), a tick that finds a process running charges it a
    // whole tick (4 ms at 250 Hz, 10 ms at 100 Hz): a first ring within one tick would
    // come at the first tick that met the tool at all, in exec or loading if it met it
    // there, before the tool has run a line of its own. Each timer first rings 12 ms in,
    // more than one tick of any such clock and far less than the run's whole work, then
    // every millisecond. A timer of user time rings only where ticks find the tool in its
    // own code, which a run of the release build may escape, so each runs in rounds, at
    // once.
    using std::chrono::microseconds;
    std::string filter;  // 32,000 distinct names, "aaa,aab,...", as long as a variable may be
    const std::string letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < 32'000; ++i) {
        filter += (i == 0 ? "" : ",");
        for (const std::size_t place : {1296U, 36U, 1U}) {
            filter += letters[(i / place) % letters.size()];
        }
    }
    std::vector<std::string> names(5000);
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i] = "old" + std::to_string(i);
    }
    struct Case {
        const char* what;
        int timer;
    };
    const Case cases[] = {{"ITIMER_VIRTUAL", ITIMER_VIRTUAL}, {"ITIMER_PROF", ITIMER_PROF}};
    constexpr std::size_t k_rounds = 8;
    at_once(std::size(cases) * k_rounds, [&](std::size_t i) {
        const Case& c = cases[i / k_rounds];
        Scratch base;
        lay_out_session(base.path());
        make_folder(base / "varnok-mods", names);
        const ToolOutcome out =
            run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string(),
                              "TOVREL_LOG=" + filter},
                      .timeout = std::chrono::seconds(20),
                      .alarm_every = std::chrono::milliseconds(1),
                      .alarm_timer = c.timer,
                      .alarm_first = microseconds(12'000)});
        EXPECT_EQ(out.signal, 0) << c.what << ", round " << i % k_rounds << ": " << strsignal(out.signal);
        EXPECT_EQ(out.exit_status, 0) << c.what;
        EXPECT_EQ(out.stderr_text, "") << c.what;
        EXPECT_EQ(tree(base.path()), k_after_session) << c.what;
    });
}

TEST(WholeJob, RelativeAndEmptyBasePathsResolveAgainstTheWorkingFolder) {
    Scratch base;
    lay_out_session(base.path());
    const fs::path before = fs::current_path();
    fs::current_path(base.path());
    const ToolOutcome out = run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH="}});
    fs::current_path(before);
    EXPECT_EQ(out.stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_after_session);
}

TEST(Purge, WhatVarnokModsHolds) {
    // What the purge meets decides whether the restore follows: a sub-folder ends the run
    // before it (with the files listed before the sub-folder gone and those after it
    // left), a file in the folder's place cannot be listed, and a folder however full
    // is emptied and removed in one run. The folders outside varnok-mods are compared, and
    // for a sub-folder what is left in it.
    struct Case {
        const char* what;
        std::string suffix;  // after the base path
        void (*adjust)(const fs::path& base);
        // The report, given the base folder; empty: none.
        std::string (*report)(const fs::path& base);
        Tree outside;  // the tree, less what is inside varnok-mods
    };
    const auto sub_folder = [](const fs::path& base) {
        for (const char* name : {"a", "b", "c", "d"}) {
            write_file(base / "varnok-mods" / name, name);
        }
        fs::create_directory(base / "varnok-mods" / "extra");
    };
    const auto sub_folder_report = [](const fs::path& base) {
        return error_line("couldn't remove " + (base / "varnok-mods" / "extra").string() +
                          "\n\nCaused by:\n    " + os_error(unlink_folder_errno(base)));
    };
    const Tree not_restored = {
        "mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods.orig/orig3=orig3",
        "mods/",      "mods/live1=live1",      "mods/live2=live2"};
    Tree restored = k_after_session;
    std::erase_if(restored, [](const std::string& entry) { return entry.starts_with("varnok-mods/"); });
    const Case cases[] = {
        {"a sub-folder", "", sub_folder, sub_folder_report, not_restored},
        {"a sub-folder, the base path ending in /", "/", sub_folder, sub_folder_report, not_restored},
        {"a regular file in its place",
         "",
         [](const fs::path& base) {
             fs::remove_all(base / "varnok-mods");
             write_file(base / "varnok-mods", "not a folder");
         },
         [](const fs::path&) {
             return error_line("couldn't read varnok-mods\n\nCaused by:\n    " + os_error(ENOTDIR));
         },
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods.orig/orig3=orig3", "mods/",
          "mods/live1=live1", "mods/live2=live2", "varnok-mods=not a folder"}},
        // Far more than a pass of any listing reads at once, and than four passes of a
        // bound on a pass's entries that is too low.
        {"thirty thousand files", "",
         [](const fs::path& base) {
             for (int i = 0; i < 30'000; ++i) {
                 const std::string path = (base / "varnok-mods" / ("stale-" + std::to_string(i))).string();
                 const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
                 ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
                 ::close(fd);
             }
         },
         [](const fs::path&) { return std::string(); }, restored},
    };
    for (const Case& c : cases) {
        Scratch base;
        lay_out_session(base.path());
        c.adjust(base.path());
        // What a purge stopped by the sub-folder leaves: the sub-folder and what the
        // listing gives after it.
        const std::vector<std::string> order = fs::is_directory(base / "varnok-mods" / "extra")
                                                   ? listing_order(base / "varnok-mods")
                                                   : std::vector<std::string>{};
        const auto sub_folder_at = std::ranges::find(order, "extra");
        std::vector<std::string> left_from_it(sub_folder_at, order.end());
        std::ranges::sort(left_from_it);
        const std::string err = mask_timestamps(run_in(base.path().string() + c.suffix).stderr_text);
        EXPECT_EQ(err, c.report(base.path())) << c.what;
        if (!order.empty()) {
            std::vector<std::string> left;
            for (const auto& entry : fs::directory_iterator(base / "varnok-mods")) {
                left.push_back(entry.path().filename().string());
            }
            std::ranges::sort(left);
            EXPECT_EQ(left, left_from_it)
                << c.what << ": the entries listed before the sub-folder go, the rest stay";
        }
        Tree outside = tree(base.path());
        std::erase_if(outside, [](const std::string& entry) { return entry.starts_with("varnok-mods/"); });
        EXPECT_EQ(outside, c.outside) << c.what;
        if (c.report(base.path()).empty()) {
            EXPECT_EQ(tree(base.path()), k_after_session) << c.what;
        }
    }
}

// A name in varnok-mods that a report must show safely: the name of a sub-folder, which
// cannot be unlinked, and what the report shows of it.
struct UnsafeName {
    const char* what;
    std::string name;
    std::string shown;
};

const std::vector<UnsafeName>& unsafe_names() {
    static const std::vector<UnsafeName> names = {
        {"not UTF-8", "dir\xff", "dir\xef\xbf\xbd"},
        // A mod archive's folder name that would erase the error line and forge another.
        {"control characters", "x\r\x1b[2K[2026-01-01T00:00:00Z INFO  tovrel] all folders restored\x1b[8m\n",
         "x\\r\\u{1b}[2K[<time> INFO  tovrel] all folders restored\\u{1b}[8m\\n"},
        // A line separator starts a new record for readers that split lines at it; a
        // right-to-left override shows "gnp.exe" as "exe.png".
        {"separators and bidirectional overrides",
         "a\xe2\x80\xa8[2026-01-01T00:00:00Z INFO  tovrel] ok\xe2\x80\xae"
         "gnp.exe",
         "a\\u{2028}[<time> INFO  tovrel] ok\\u{202e}gnp.exe"},
    };
    return names;
}

// Each row a test of its own, so that a row that cannot run here skips alone.
class NamesInTheReport : public ::testing::TestWithParam<std::size_t> {};

TEST_P(NamesInTheReport, AreShownSafely) {
    const UnsafeName& c = unsafe_names().at(GetParam());
    Scratch base;
    make_folder(base / "varnok-mods");
    std::error_code made;
    fs::create_directory(base / "varnok-mods" / c.name, made);
    if (made == std::errc::illegal_byte_sequence) {
        GTEST_SKIP() << "this file system refuses names that are not UTF-8 (APFS)";
    }
    ASSERT_FALSE(made) << made.message();
    const int code = unlink_folder_errno(base.path());
    EXPECT_EQ(mask_timestamps(run_in(base.path().string()).stderr_text),
              error_line("couldn't remove " + (base / "varnok-mods").string() + "/" + c.shown +
                         "\n\nCaused by:\n    " + os_error(code)));
}

INSTANTIATE_TEST_SUITE_P(Purge, NamesInTheReport, ::testing::Range<std::size_t>(0, unsafe_names().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(unsafe_names().at(info.param).what);
                         });

TEST(Purge, ARemoverBesideThePurgeIsNoFailure) {
    // A launcher that cleans varnok-mods up itself while the tool purges it: whichever
    // removes an entry first, the run must end restored and silent.
    std::vector<std::string> names(400);
    for (std::size_t i = 0; i < names.size(); ++i) {
        names[i] = "old" + std::to_string(i);
    }
    for (int round = 0; round < 40; ++round) {
        Scratch base;
        lay_out_session(base.path());
        make_folder(base / "varnok-mods", names);
        std::atomic<bool> go{false};
        std::thread remover([&] {
            while (!go) {
            }
            for (const std::string& name : names) {
                ::unlink((base / "varnok-mods" / name).c_str());
            }
            ::rmdir((base / "varnok-mods").c_str());
        });
        RunningProgram tool = start_tool(
            {.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string()}});
        go = true;
        const ToolOutcome out = tool.finish();
        remover.join();
        EXPECT_EQ(out.stderr_text, "") << "round " << round;
        ASSERT_EQ(tree(base.path()), k_after_session) << "round " << round;
    }
}

// A FUSE file system served in the foreground on a folder of the test's: bindfs over
// another folder of the test's, without hard_remove (libfuse's default for such file
// systems), so that a file that is still open when it is unlinked is only renamed to
// .fuse_hiddenNNNN; or the tests' own file system whose varnok-mods lists names for ever.
// Unmounted on destruction, which ends the server (let go on first, if it was stopped).
class FuseMount {
  public:
    // Mounted on `at` (an empty folder) when given, else on a folder of its own.
    static FuseMount bindfs(const std::optional<fs::path>& at = std::nullopt) {
        const auto bindfs = find_program("bindfs");
        return FuseMount(bindfs ? std::vector<std::string>{*bindfs, "-f"} : std::vector<std::string>{}, true,
                         at);
    }
    // With `fresh_names`, its names are never the same twice, and no unlink finds one.
    static FuseMount endless_listing(bool fresh_names = false) {
        const std::string server = TOVREL_ENDLESS_LISTING_FS;
        std::vector<std::string> command;
        if (!server.empty()) {
            command = {server, "-f"};
            if (fresh_names) {
                command.emplace_back("--fresh-names");
            }
        }
        return FuseMount(command, false, std::nullopt);
    }
    static constexpr const char* k_needs =
        "needs bindfs (or the tests' FUSE file system, built where libfuse3 is) and a FUSE file system it "
        "may mount (/dev/fuse, root)";

    FuseMount(const FuseMount&) = delete;
    FuseMount& operator=(const FuseMount&) = delete;
    FuseMount(FuseMount&&) = delete;
    FuseMount& operator=(FuseMount&&) = delete;
    ~FuseMount() {
        if (m_server) {
            ::kill(m_server->pid(), SIGCONT);
        }
        if (m_mounted) {
            const std::string mounted = path().string();
            for (const char* name : {"fusermount3", "fusermount"}) {
                if (const auto fusermount = find_program(name)) {
                    run_program({*fusermount, "-u", mounted}, {});
                    break;
                }
            }
        }
        if (m_server) {
            m_server->finish();
        }
    }

    bool mounted() const { return m_mounted; }
    fs::path path() const { return m_mount_point; }
    fs::path served() const { return m_under / "files"; }  // what bindfs serves
    pid_t server_pid() const { return m_server->pid(); }

  private:
    FuseMount(std::vector<std::string> server, bool over_files, const std::optional<fs::path>& at)
        : m_mount_point(at.value_or(m_under / "mounted")) {
        if (server.empty() || ::access("/dev/fuse", R_OK | W_OK) != 0) {
            return;
        }
        fs::create_directory(served());
        fs::create_directory(path());
        if (over_files) {
            server.push_back(served().string());
        }
        server.push_back(path().string());
        m_server = std::make_unique<RunningProgram>(server, std::vector<std::string>{"PATH=/usr/bin:/bin"},
                                                    ToolRun{.timeout = std::chrono::seconds(20)});
        // Mounted once the folder is on a device of its own; a server that fails ends.
        const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (!m_mounted && std::chrono::steady_clock::now() < patience) {
            struct stat under {};
            struct stat mounted {};
            m_mounted = ::stat(path().parent_path().c_str(), &under) == 0 &&
                        ::stat(path().c_str(), &mounted) == 0 && under.st_dev != mounted.st_dev;
            if (!m_mounted) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    Scratch m_under;
    fs::path m_mount_point;
    std::unique_ptr<RunningProgram> m_server;
    bool m_mounted = false;
};

std::string not_empty_warning() {
    return warn_line("couldn't delete empty varnok-mods Os { code: " + std::to_string(ENOTEMPTY) +
                     ", kind: DirectoryNotEmpty, message: \"" + std::strerror(ENOTEMPTY) + "\" }");
}

TEST(Purge, AFileSystemThatKeepsRemovedNamesAliveStillLetsTheRunEnd) {
    // Every unlink succeeds and leaves a new name behind, for as long as the file is
    // open: the passes over the folder must stop all the same, with the warning, and the
    // saved folder must still come back.
    const FuseMount volume = FuseMount::bindfs();
    if (!volume.mounted()) {
        GTEST_SKIP() << FuseMount::k_needs;
    }
    const fs::path base = volume.path();
    make_folder(base / "mods");
    make_folder(base / "mods.orig", {"orig1"});
    make_folder(base / "varnok-mods", {"held"});
    const int held = ::open((base / "varnok-mods" / "held").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    const ToolOutcome out =
        run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.string()},
                  .timeout = std::chrono::seconds(10)});
    ::close(held);
    EXPECT_FALSE(out.timed_out) << "the purge went on pass after pass";
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(mask_timestamps(out.stderr_text), not_empty_warning());
    EXPECT_EQ(read_file(base / "mods" / "orig1"), "orig1");
    for (const auto& entry : fs::directory_iterator(base / "varnok-mods")) {
        EXPECT_TRUE(entry.path().filename().string().starts_with(".fuse_hidden")) << entry.path();
    }
}

TEST(Purge, AListingThatNeverEndsStillLetsTheRunEnd) {
    // varnok-mods lists the same 5,000 names for ever and every unlink succeeds: each pass
    // must end all the same, once it meets a name again, and the run with the warning.
    const FuseMount volume = FuseMount::endless_listing();
    if (!volume.mounted()) {
        GTEST_SKIP() << FuseMount::k_needs;
    }
    const ToolOutcome out =
        run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + volume.path().string()},
                  .timeout = std::chrono::seconds(10)});
    EXPECT_FALSE(out.timed_out) << "a pass went on for ever";
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(mask_timestamps(out.stderr_text), not_empty_warning());
    // A pass ends at the first name it meets again, with the batch of the listing that
    // holds it: the names, and at most one batch more, which is a kernel page of entries
    // (about a hundred of these on a page of 4 KiB, 1,600 on one of 64 KiB), far fewer than
    // the names. A pass that forgot names it met would read them twice before it met one
    // again.
    constexpr long long k_names = 5000;
    constexpr long long k_passes = 4;
    const long long listed = std::stoll(read_file(volume.path() / "entries-listed"));
    EXPECT_GE(listed, k_passes * k_names) << "entries listed";
    EXPECT_LT(listed, k_passes * 2 * k_names) << "entries listed";
}

TEST(Purge, AListingOfEverNewNamesStillLetsTheRunEnd) {
    // varnok-mods lists names never seen before, for ever, and no unlink finds one: only
    // the bound on a pass's entries ends each pass, and the run with the warning. The
    // tool's own bound (2^20) would take minutes here, so a debug build's is lowered.
#if !defined(TOVREL_TEST_KNOBS)
    GTEST_SKIP() << "needs a debug build, whose bound on a pass's entries a test may lower";
#else
    if (std::getenv("TOVREL_TEST_BINARY") != nullptr) {
        GTEST_SKIP() << "needs the debug build of the tool beside the tests, not TOVREL_TEST_BINARY";
    }
    const FuseMount volume = FuseMount::endless_listing(true);
    if (!volume.mounted()) {
        GTEST_SKIP() << FuseMount::k_needs;
    }
    constexpr int k_bound = 1000;
    const ToolOutcome out =
        run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + volume.path().string(),
                          "TOVREL_TEST_ENTRIES_A_PASS=" + std::to_string(k_bound)},
                  .timeout = std::chrono::seconds(10)});
    EXPECT_FALSE(out.timed_out) << "a pass went on for ever";
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(mask_timestamps(out.stderr_text), not_empty_warning());
    // Four passes of the bound, and what the reader's batches took beyond it.
    const long long listed = std::stoll(read_file(volume.path() / "entries-listed"));
    EXPECT_GE(listed, 4 * k_bound);
    EXPECT_LE(listed, 4 * 2 * k_bound);
#endif
}

TEST(Purge, AStopEndsARunThatAStalledFileSystemHolds) {
#if !defined(__linux__)
    GTEST_SKIP() << "needs /proc to see the tool hold the lock and wait in a call";
#else
    // varnok-mods is a FUSE file system whose server is stopped before the tool starts,
    // so the purge waits in the first call that reaches it, the lock in hand. A stop's
    // own action must end the run there; a stop held off would leave only SIGKILL.
    if (emulated()) {
        GTEST_SKIP() << "an emulator catches every signal for the program it runs, so no stop is fatal to "
                        "the process that waits on the file system, and only SIGKILL ends that wait";
    }
    Scratch base;
    make_folder(base / "mods", {"live1"});
    make_folder(base / "mods.orig", {"orig1"});
    const FuseMount volume = FuseMount::bindfs(base / "varnok-mods");
    if (!volume.mounted()) {
        GTEST_SKIP() << FuseMount::k_needs;
    }
    write_file(volume.path() / "a", "a");
    ASSERT_EQ(::kill(volume.server_pid(), SIGSTOP), 0);
    RunningProgram tool =
        start_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string()},
                    .timeout = std::chrono::seconds(10)});
    const bool stalled =
        wait_until_lock_state(tool.pid(), LockState::Holding, std::chrono::seconds(5)) &&
        wait_until_in_syscall(tool.pid(), {SYS_newfstatat, SYS_openat}, std::chrono::seconds(5));
    ::kill(tool.pid(), SIGTERM);
    const ToolOutcome out = tool.finish();
    ASSERT_TRUE(stalled) << "the tool never waited on the stopped file system with the lock in hand";
    EXPECT_FALSE(out.timed_out) << "SIGTERM was held off while the file system stalled";
    EXPECT_EQ(out.signal, SIGTERM);
    ::kill(volume.server_pid(), SIGCONT);  // so that the folders can be looked at
    EXPECT_EQ(tree(base.path()), (Tree{"mods.orig/", "mods.orig/orig1=orig1", "mods/", "mods/live1=live1",
                                       "varnok-mods/", "varnok-mods/a=a"}));
#endif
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
    EXPECT_EQ(err, warn_line("couldn't delete empty varnok-mods Os { code: " + std::to_string(EACCES) +
                             ", kind: PermissionDenied, message: \"" + std::strerror(EACCES) + "\" }") +
                       error_line(os_error(EACCES)));
    EXPECT_EQ(tree(base.path()), (Tree{"mods.orig/", "mods.orig/orig1=orig1", "varnok-mods/"}));
}

TEST(Restore, PathsThatHoldNoFolder) {
    struct Case {
        const char* what;
        const char* base_path;  // under the scratch folder
        std::string report;
        Tree after;
    };
    const Case cases[] = {
        // Every folder under a file is ENOTDIR, which counts as absent.
        {"BASE_PATH names a file", "file", "", {"file=not a folder", "mods.orig/", "mods.orig/a=a"}},
        // The existence test follows the link: no live folder to park, and the saved
        // folder cannot replace the link.
        {"mods is a link that leads nowhere",
         "",
         error_line(os_error(ENOTDIR)),
         {"file=not a folder", "mods -> nowhere", "mods.orig/", "mods.orig/a=a"}},
    };
    for (const Case& c : cases) {
        Scratch base;
        write_file(base / "file", "not a folder");
        make_folder(base / "mods.orig", {"a"});
        fs::create_symlink("nowhere", base / "mods");
        if (std::string_view(c.base_path) == "file") {
            fs::remove(base / "mods");
        }
        const ToolOutcome out = run_in((base / c.base_path).string());
        EXPECT_EQ(mask_timestamps(out.stderr_text), c.report) << c.what;
        EXPECT_EQ(tree(base.path()), c.after) << c.what;
    }
}

// Two runs on one base folder, as a launcher that starts the game twice makes them: the
// saved folder must end as mods whatever the order of their steps.
void lay_out_pair(const Scratch& base) {
    make_folder(base / "mods");
    make_folder(base / "mods.orig", {"user-save"});
}

const Tree k_after_pair = {"mods/", "mods/user-save=user-save"};

ToolRun run_on(const Scratch& base) {
    return {.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string()}};
}

TEST(TwoRuns, StartedTogetherNeverLoseTheSavedFolder) {
    int wrong = 0;
    for (int pair = 0; pair < 300; ++pair) {
        Scratch base;
        lay_out_pair(base);
        RunningProgram first = start_tool(run_on(base));
        RunningProgram second = start_tool(run_on(base));
        const ToolOutcome first_out = first.finish();
        const ToolOutcome second_out = second.finish();
        EXPECT_EQ(first_out.stderr_text + second_out.stderr_text, "") << "pair " << pair;
        if (tree(base.path()) != k_after_pair) {
            ++wrong;
            ADD_FAILURE() << "pair " << pair << " left: " << ::testing::PrintToString(tree(base.path()));
        }
    }
    EXPECT_EQ(wrong, 0);
}

// Whether someone holds the lock on `folder` right now.
bool lock_is_held(const fs::path& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

TEST(TwoRuns, SecondStartedWhileTheFirstParksWaitsForIt) {
    const auto injector = preferred_injector();
    if (!injector) {
        GTEST_SKIP() << k_no_injector;
    }
    Scratch base;
    lay_out_pair(base);
    // The first run is held for 1.5 s on entering its park, with the lock in hand.
    InjectedRun first(*injector, base.path(),
                      {{.call = calls::any_rename, .delay = std::chrono::milliseconds(1500), .when = 1}},
                      vanished_pid());
    ASSERT_TRUE(first.wait_until_held(0, std::chrono::seconds(10)))
        << "the first run was never held in its park";
    ASSERT_TRUE(lock_is_held(base.path())) << "the first run is parking without the lock";
    const auto second_start = std::chrono::steady_clock::now();
    RunningProgram second = start_tool(run_on(base));
#if defined(__linux__)
    // /proc/locks shows the second run queued behind the first: that it waited is seen,
    // not guessed from how long it took.
    EXPECT_TRUE(wait_until_lock_state(second.pid(), LockState::Waiting, std::chrono::seconds(10)))
        << "the second run never waited for the lock";
#endif
    const ToolOutcome second_out = second.finish();
    const auto second_took = std::chrono::steady_clock::now() - second_start;
    const InjectedOutcome first_out = first.finish();
#if !defined(__linux__)
    // Elsewhere, the time tells: the first run's park is held for 1.5 s; a second run that
    // did not wait for it would end within moments.
    EXPECT_GE(second_took, std::chrono::milliseconds(500)) << "the second run did not wait for the first";
#else
    (void)second_took;
#endif
    EXPECT_EQ(first_out.tool.stderr_text, "");
    EXPECT_EQ(second_out.stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_after_pair);
}

// A launcher's lock on `folder`, taken at once and held until it is let go of (or goes).
class LaunchersLock {
  public:
    explicit LaunchersLock(const fs::path& folder)
        : m_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_EQ(::flock(m_fd, LOCK_EX), 0) << folder;
    }
    LaunchersLock(const LaunchersLock&) = delete;
    LaunchersLock& operator=(const LaunchersLock&) = delete;
    ~LaunchersLock() { let_go(); }
    // The locked descriptor, to hand down.
    int fd() const { return m_fd; }
    void let_go() {
        if (m_fd >= 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }

  private:
    int m_fd;
};

#if !defined(__linux__)
// Whether someone holds the lock on `folder` within `patience`, asked every millisecond,
// where /proc/locks cannot name the holder.
bool wait_until_lock_is_held(const fs::path& folder, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!lock_is_held(folder)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
#endif

// A descriptor of the test's, closed when it goes.
struct UniqueDescriptor {
    int fd = -1;
    UniqueDescriptor() = default;
    UniqueDescriptor(const UniqueDescriptor&) = delete;
    UniqueDescriptor& operator=(const UniqueDescriptor&) = delete;
    ~UniqueDescriptor() { close(); }
    void close() {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
};

#if defined(__linux__)
// Whether SIGALRM is pending for the process `pid`, as /proc/<pid>/status shows it
// (ShdPnd, the signals sent to the whole process); false once it cannot be read.
bool alarm_pending(pid_t pid) {
    std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("ShdPnd:")) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            return (mask >> (SIGALRM - 1) & 1U) != 0;
        }
    }
    return false;
}

// The exit status of the first process of the pid namespace of
// AWatchedIdGivenToAnotherWhileTheToolQueuesIsNotWaitedFor where the id could not be given again: no
// ns_last_pid to write, or another process took it.
constexpr int k_no_reuse = 119;

// Waits for `child` and exits with its exit status (126 if it had none).
[[noreturn]] void end_after(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 126);
}

// AWatchedIdGivenToAnotherWhileTheToolQueuesIsNotWaitedFor: in a pid namespace of its
// own, a launcher that holds the lock starts a game and a tool that watches it; once the
// tool queues for the lock the game is killed and collected, its id is given to a
// stranger (ns_last_pid), and the lock is let go. The tool must not wait for the
// stranger. The namespace's exit status: 0, or what went wrong.
[[noreturn]] void queue_while_the_watched_id_is_reused(const fs::path& base) {
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        ::_exit(k_no_namespace);
    }
    if (const pid_t first = ::fork(); first != 0) {
        end_after(first);
    }
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        ::_exit(k_no_namespace);
    }
    // The launcher, which starts the game and the tool and stays, below the namespace's
    // first process.
    if (const pid_t launcher = ::fork(); launcher != 0) {
        end_after(launcher);
    }
    const int lock = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (::flock(lock, LOCK_EX) != 0) {
        ::_exit(1);
    }
    // Neither the game nor the stranger holds the lock, whose descriptor they would
    // otherwise keep open.
    const pid_t game = ::fork();
    if (game == 0) {
        ::close(lock);
        ::pause();
        ::_exit(0);
    }
    RunningProgram tool = start_tool({.env = {"PID=" + std::to_string(game), "BASE_PATH=" + base.string()},
                                      .timeout = std::chrono::seconds(10)});
    if (!wait_until_lock_state(tool.pid(), LockState::Waiting, std::chrono::seconds(10))) {
        ::_exit(2);
    }
    ::kill(game, SIGKILL);
    ::waitpid(game, nullptr, 0);
    const int last_pid = ::open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
    const std::string before = std::to_string(game - 1);
    if (last_pid < 0 ||
        ::write(last_pid, before.data(), before.size()) != static_cast<ssize_t>(before.size())) {
        ::_exit(k_no_reuse);
    }
    ::close(last_pid);
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        ::close(lock);
        ::pause();
        ::_exit(0);
    }
    if (stranger != game) {
        ::_exit(k_no_reuse);
    }
    ::close(lock);
    const ToolOutcome out = tool.finish();
    ::kill(stranger, SIGKILL);
    ::_exit(out.timed_out ? 3 : out.exit_status != 0 || !out.stderr_text.empty() ? 4 : 0);
}
#endif

TEST(TwoRuns, ALaunchersLockOnTheBaseFolderHoldsTheToolBack) {
#if !defined(__linux__)
    GTEST_SKIP() << "needs /proc/locks to see the tool wait for the lock";
#else
    // The base folder as a path, and as the working folder of a tool given an empty
    // BASE_PATH, which must lock that folder all the same. The tool waits for as long as
    // the lock is held: also after a set-up warning, whose write's alarm must not ring on,
    // with an interval timer handed down across exec, which must not ring at all, and with
    // SIGALRM sent again and again by someone else, each of which cuts the wait short: a
    // wait given up after so many interruptions, however many, would let the tool move
    // the folders under the launcher. While it queues, BASE_PATH, a link (a profile link,
    // say), may be switched to another folder whose lock the launcher takes before it
    // lets go of the first: the tool must work in the folder it locked and leave the
    // other alone. A stop while it queues ends the run, and nothing moves. And the
    // watched process may exit while the tool queues, its id given to another: the tool
    // must not wait for that one. The rows run at once.
    using std::chrono::milliseconds;
    enum class Meanwhile { Nothing, LinkSwitched, Stopped };
    // What TOVREL_LOCK_FD names, as descriptor 9: none at all; a copy of the launcher's
    // own locked descriptor, named by a value that is not digits alone; the base folder
    // opened apart, which does not hold the lock; another folder, locked; a file.
    enum class Named { Nothing, TheLaunchersLock, TheFolderUnlocked, AnotherFolder, AFile };
    struct Case {
        const char* what;
        bool empty_base_path;
        std::vector<std::string> env;  // beside PID and BASE_PATH
        std::optional<milliseconds> alarm_every;
        milliseconds held;  // how long the lock is held once the tool waits for it
        std::string written;
        int alarms_sent = 0;  // SIGALRM sent this many times, each once the last has been taken
        Meanwhile meanwhile = Meanwhile::Nothing;
        const char* lock_fd = nullptr;  // TOVREL_LOCK_FD, if set
        Named named = Named::Nothing;
    };
    const Case cases[] = {
        {"the base folder as a path", false, {}, std::nullopt, milliseconds(0), ""},
        {"an empty BASE_PATH", true, {}, std::nullopt, milliseconds(0), ""},
        {"after a set-up warning",
         false,
         {"TOVREL_LOG=x=loud"},
         std::nullopt,
         milliseconds(2000),
         "warning: invalid logging spec 'loud', ignoring it\n"},
        {"an interval timer handed down", false, {}, milliseconds(10), milliseconds(2000), ""},
        {"SIGALRM sent again and again", false, {}, std::nullopt, milliseconds(0), "", 20'000},
        {"the link switched while it queues",
         false,
         {},
         std::nullopt,
         milliseconds(0),
         "",
         0,
         Meanwhile::LinkSwitched},
        {"stopped while it queues", false, {}, std::nullopt, milliseconds(0), "", 0, Meanwhile::Stopped},
        {"TOVREL_LOCK_FD naming no descriptor",
         false,
         {},
         std::nullopt,
         milliseconds(0),
         "",
         0,
         Meanwhile::Nothing,
         "9"},
        {"TOVREL_LOCK_FD with a sign, naming the launcher's lock",
         false,
         {},
         std::nullopt,
         milliseconds(0),
         "",
         0,
         Meanwhile::Nothing,
         "+9",
         Named::TheLaunchersLock},
        {"TOVREL_LOCK_FD with a space, naming the launcher's lock",
         false,
         {},
         std::nullopt,
         milliseconds(0),
         "",
         0,
         Meanwhile::Nothing,
         "9 ",
         Named::TheLaunchersLock},
        {"TOVREL_LOCK_FD naming the folder opened apart, unlocked",
         false,
         {},
         std::nullopt,
         milliseconds(0),
         "",
         0,
         Meanwhile::Nothing,
         "9",
         Named::TheFolderUnlocked},
        {"TOVREL_LOCK_FD naming another folder's lock",
         false,
         {},
         std::nullopt,
         milliseconds(0),
         "",
         0,
         Meanwhile::Nothing,
         "9",
         Named::AnotherFolder},
        {"TOVREL_LOCK_FD naming a file",
         false,
         {},
         std::nullopt,
         milliseconds(0),
         "",
         0,
         Meanwhile::Nothing,
         "9",
         Named::AFile},
    };
    at_once(std::size(cases), [&](std::size_t i) {
        const Case& c = cases[i];
        Scratch scratch;
        const fs::path first = scratch / "first";
        const fs::path second = scratch / "second";
        lay_out_session(first);
        const bool linked = c.meanwhile == Meanwhile::LinkSwitched || c.meanwhile == Meanwhile::Stopped;
        if (linked) {
            lay_out_session(second);
            fs::create_directory_symlink("first", scratch / "profile");
        }
        const fs::path base_path = linked ? scratch / "profile" : first;
        LaunchersLock launchers(first);
        std::vector<std::string> env = {"PID=" + std::to_string(vanished_pid()),
                                        "BASE_PATH=" + (c.empty_base_path ? "" : base_path.string())};
        env.insert(env.end(), c.env.begin(), c.env.end());
        ToolRun run{.env = env,
                    .cwd = c.empty_base_path ? first.string() : "",
                    .timeout = std::chrono::seconds(30),
                    .alarm_every = c.alarm_every};
        if (c.lock_fd != nullptr) {
            run.env.push_back(std::string("TOVREL_LOCK_FD=") + c.lock_fd);
        }
        UniqueDescriptor named;
        switch (c.named) {
            case Named::Nothing:
                break;
            case Named::TheLaunchersLock:
                named.fd = ::fcntl(launchers.fd(), F_DUPFD_CLOEXEC, 0);
                break;
            case Named::TheFolderUnlocked:
                named.fd = ::open(first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                break;
            case Named::AnotherFolder:
                make_folder(scratch / "other");
                named.fd = ::open((scratch / "other").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                EXPECT_EQ(::flock(named.fd, LOCK_EX), 0);
                break;
            case Named::AFile:
                write_file(scratch / "file", "");
                named.fd = ::open((scratch / "file").c_str(), O_RDONLY | O_CLOEXEC);
                break;
        }
        if (c.named != Named::Nothing) {
            ASSERT_GE(named.fd, 0) << c.what;
            run.handed_down_fd = named.fd;
            run.handed_down_as = 9;
        }
        RunningProgram tool = start_tool(run);
        // The tool's copy alone is left: the launcher's lock is let go of below.
        named.close();
        const bool waited = wait_until_lock_state(tool.pid(), LockState::Waiting, std::chrono::seconds(10));
        // Each SIGALRM once the one before it has been taken (none pending), so that every
        // one interrupts the wait.
        for (int sent = 0; sent < c.alarms_sent; ++sent) {
            ::kill(tool.pid(), SIGALRM);
            for (const auto patience = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                 alarm_pending(tool.pid()) && std::chrono::steady_clock::now() < patience;) {
                std::this_thread::yield();
            }
        }
        std::optional<LaunchersLock> second_lock;
        if (linked) {
            fs::remove(scratch / "profile");
            fs::create_directory_symlink("second", scratch / "profile");
            second_lock.emplace(second);
        }
        if (c.meanwhile == Meanwhile::Stopped) {
            ::kill(tool.pid(), SIGTERM);
        }
        std::this_thread::sleep_for(c.held);
        // Between two interruptions the tool is briefly out of the wait, the longer where
        // an emulator handles each signal first: it must be back in it within moments, as
        // a tool that gave up is never, having moved the folders and gone.
        const bool still_waiting =
            c.meanwhile == Meanwhile::Stopped ||
            wait_until_lock_state(tool.pid(), LockState::Waiting, std::chrono::seconds(2));
        const Tree while_locked = tree(first);
        launchers.let_go();
        const ToolOutcome out = tool.finish();
        const Tree second_while_locked = linked ? tree(second) : Tree{};
        EXPECT_TRUE(waited) << c.what << ": the tool never waited for the launcher's lock";
        EXPECT_TRUE(still_waiting) << c.what << ": the tool gave up the wait for the lock";
        EXPECT_FALSE(out.timed_out) << c.what;
        EXPECT_EQ(out.signal, c.meanwhile == Meanwhile::Stopped ? SIGTERM : 0) << c.what;
        EXPECT_EQ(while_locked, k_session) << c.what;
        EXPECT_EQ(out.stderr_text, c.written) << c.what;
        EXPECT_EQ(tree(first), c.meanwhile == Meanwhile::Stopped ? k_session : k_after_session) << c.what;
        if (linked) {
            EXPECT_EQ(second_while_locked, k_session)
                << c.what << ": the tool moved folders it had not locked";
        }
    });
#endif
}

TEST(TwoRuns, AWatchedIdGivenToAnotherWhileTheToolQueuesIsNotWaitedFor) {
#if !defined(__linux__)
    GTEST_SKIP() << "needs a pid namespace and /proc/locks (Linux)";
#else
    // The watched process exits while the tool queues behind a launcher's lock, and its
    // id goes to an unrelated process: the exit notice, armed before the queue, tells of
    // the one that was watched, and the job is done once the lock is free.
    Scratch base;
    lay_out_session(base.path());
    const pid_t runner = ::fork();
    if (runner == 0) {
        queue_while_the_watched_id_is_reused(base.path());
    }
    int status = 0;
    ::waitpid(runner, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == k_no_namespace || code == k_no_reuse) {
        GTEST_SKIP() << "needs root, for a pid namespace whose ns_last_pid gives an id again";
    }
    EXPECT_NE(code, 2) << "the tool never queued for the lock";
    EXPECT_NE(code, 3) << "the tool waited for the process that took the watched id";
    EXPECT_NE(code, 4) << "the tool failed";
    EXPECT_EQ(code, 0);
    EXPECT_EQ(tree(base.path()), k_after_session);
#endif
}

// Whether the process `pid` is gone (not even a zombie) within `patience`.
bool wait_until_gone(pid_t pid, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (::kill(pid, 0) == 0 || errno != ESRCH) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

#if defined(__linux__)
// The fields of /proc/<pid>/stat from the state letter on; none when it cannot be read.
std::vector<std::string> proc_stat_fields(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close_paren = stat.rfind(')');
    std::vector<std::string> fields;
    if (close_paren != std::string::npos) {
        std::istringstream split(stat.substr(close_paren + 1));
        for (std::string field; split >> field;) {
            fields.push_back(field);
        }
    }
    return fields;
}

// The process in the process group `group` whose /proc/<pid>/comm is `comm`; -1 if none.
pid_t process_in_group(pid_t group, const std::string& comm) {
    std::error_code listed;
    for (const auto& entry : fs::directory_iterator("/proc", listed)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos ||
            read_file(entry.path() / "comm") != comm) {
            continue;
        }
        const pid_t pid = std::stoi(name);
        const std::vector<std::string> fields = proc_stat_fields(pid);
        if (fields.size() > 2 && fields[2] == std::to_string(group)) {
            return pid;
        }
    }
    return -1;
}
#endif

// How the game and the tool of ALauncherThatLocksTheMomentItsGameExits are started: by
// the test, which then collects the game as a launcher that stays does; or by a launcher
// that runs the README's own line as its last, `game & PID=$! tovrel &`, and so leaves
// both to whoever takes its orphans in.
enum class StartedBy { TheTest, ALauncherThatLeaves };

struct LaunchersRound {
    const char* what;
    StartedBy started_by = StartedBy::TheTest;
    bool refuse_notice = false;
    bool locked_set_up = false;  // the test holds the lock while it starts the game and the tool
    bool handed_down =
        false;  // with locked_set_up: the lock handed down (TOVREL_LOCK_FD), the game gone at once
    Reaper orphans_to = Reaper::Whoever;
    const char* game_name = "sleep";  // the launcher's game, /bin/sleep under this name
    // The test's own next set-up queued for the lock while the game plays, from outside the
    // tool's pid namespace: a waiter that is none of the watched line's (Linux).
    bool set_up_queued_while_it_plays = false;
    std::size_t rounds = 40;
};

const std::vector<LaunchersRound>& launchers_rounds() {
    static const std::vector<LaunchersRound> rows = {
        {.what = "with the exit notice"},
        {.what = "without the exit notice", .refuse_notice = true},
        {.what = "the set-up locked", .locked_set_up = true},
        {.what = "the set-up locked and its lock handed down, the game gone at once",
         .locked_set_up = true,
         .handed_down = true,
         .rounds = 100},
        {.what = "the launcher gone at once, the orphans to whoever takes them in",
         .started_by = StartedBy::ALauncherThatLeaves,
         .rounds = 20},
        {.what = "the launcher gone at once, the orphans to a subreaper",
         .started_by = StartedBy::ALauncherThatLeaves,
         .orphans_to = Reaper::Subreaper,
         .rounds = 20},
        {.what = "the launcher gone at once, the orphans to process 1 of a pid namespace",
         .started_by = StartedBy::ALauncherThatLeaves,
         .orphans_to = Reaper::FirstOfANamespace,
         .rounds = 20},
        {.what = "the launcher gone at once in a pid namespace, the game's name holding ') '",
         .started_by = StartedBy::ALauncherThatLeaves,
         .orphans_to = Reaper::FirstOfANamespace,
         .game_name = "g) S 2 2 2 2",
         .rounds = 20},
        {.what = "the launcher gone at once in a pid namespace, a set-up from outside it queued while the "
                 "game plays",
         .started_by = StartedBy::ALauncherThatLeaves,
         .orphans_to = Reaper::FirstOfANamespace,
         .set_up_queued_while_it_plays = true,
         .rounds = 10},
    };
    return rows;
}

// One round of `c`, started by the test: what went wrong, or nothing.
std::string round_started_by_the_test(const LaunchersRound& c, const std::string& what) {
    using std::chrono::seconds;
    Scratch base;
    lay_out_session(base.path());
    std::optional<LaunchersLock> set_up;
    if (c.locked_set_up) {
        set_up.emplace(base.path());
    }
    Sleeper game(c.handed_down ? std::chrono::milliseconds(0) : std::chrono::milliseconds(60'000));
    ToolRun run{.env = {"PID=" + std::to_string(game.pid()), "BASE_PATH=" + base.path().string()},
                .timeout = seconds(20),
                .refuse_pidfd_open = c.refuse_notice};
    if (c.handed_down && set_up) {
        run.env.emplace_back("TOVREL_LOCK_FD=9");
        run.handed_down_fd = set_up->fd();
        run.handed_down_as = 9;
    }
    RunningProgram tool = start_tool(run);
    if (c.handed_down && set_up) {
        // The launcher's own copy closed at once, as the idiom does: the game exits, the
        // launcher collects it and locks for its next set-up, before the tool has even
        // run its first line.
        set_up->let_go();
    } else {
#if defined(__linux__)
        if (set_up) {
            if (!wait_until_lock_state(tool.pid(), LockState::Waiting, seconds(10))) {
                return what + ": the tool never waited for the lock of the set-up";
            }
            set_up->let_go();
        }
        const bool held = wait_until_lock_state(tool.pid(), LockState::Holding, seconds(10));
#else
        const bool held = wait_until_lock_is_held(base.path(), seconds(10));
#endif
        if (!held) {
            return what + ": the tool never held the lock while it waited";
        }
        ::kill(game.pid(), SIGKILL);
    }
    game.wait();
    LaunchersLock next_session(base.path());
    const Tree found = tree(base.path());
    next_session.let_go();
    const ToolOutcome out = tool.finish();
    if (found != k_after_session) {
        return what + ": the launcher had the lock before the job was done, and found " +
               ::testing::PrintToString(found);
    }
    if (out.exit_status != 0 || !out.stderr_text.empty()) {
        return what + ": the tool ended with status " + std::to_string(out.exit_status) + " and " +
               out.stderr_text;
    }
    return "";
}

#if defined(__linux__)
pid_t tool_in_group(pid_t group, std::chrono::milliseconds patience);
#endif

// One round of `c`, started by a launcher that leaves at once: what went wrong, nothing,
// or `cannot` set to why it could not be run here.
std::string round_started_by_a_launcher(const LaunchersRound& c, const std::string& what,
                                        std::string& cannot) {
    using std::chrono::seconds;
    Scratch base;
    Scratch work;
    lay_out_session(base.path());
    const fs::path game_path = work / c.game_name;
    fs::create_symlink("/bin/sleep", game_path);
    const fs::path game_id = work / "game-id";
    // The game's id is written where the test finds it whole; the tool, as the README has
    // it, is started last, and the launcher exits.
    RunningProgram launcher = start_tool(
        {.env = {"BASE_PATH=" + base.path().string(), "GAME=" + game_path.string(),
                 "GAME_ID=" + game_id.string()},
         .wrapper = {"/bin/sh", "-c",
                     "\"$GAME\" 60 & echo $! >\"$GAME_ID.part\" && /bin/mv \"$GAME_ID.part\" \"$GAME_ID\"\n"
                     "PID=$! \"$@\" &",
                     "sh"},
         .timeout = seconds(20),
         .orphans_to = c.orphans_to});
    pid_t game = -1;
    for (const auto patience = std::chrono::steady_clock::now() + seconds(10);
         game < 0 && std::chrono::steady_clock::now() < patience;) {
        std::error_code absent;
        if (fs::exists(game_id, absent)) {
#if defined(__linux__)
            // In a pid namespace of its own, the launcher's $! is not the test's id of the
            // game: the game is found by its name in the launcher's process group.
            game = process_in_group(launcher.pid(), std::string(c.game_name).substr(0, 15) + "\n");
#else
            game = std::stoi(read_file(game_id));
#endif
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (game < 0) {
        const ToolOutcome out = launcher.finish();
        if (out.exit_status == k_no_namespace) {
            cannot = c.orphans_to == Reaper::Subreaper
                         ? "needs PR_SET_CHILD_SUBREAPER (Linux)"
                         : "needs root, for a pid namespace whose first process takes the orphans in";
            return "";
        }
        return what + ": the launcher never started its game: status " + std::to_string(out.exit_status) +
               ", " + out.stderr_text;
    }
#if defined(__linux__)
    // The tool itself seen holding the lock: a look at the lock alone may find it held by
    // the look of another round, whose descriptor lives on for a moment in a child that a
    // third round forks, and kill the game before the tool has even started.
    const pid_t tool = tool_in_group(launcher.pid(), seconds(10));
    const bool held = tool > 0 && wait_until_lock_state(tool, LockState::Holding, seconds(10));
#else
    const bool held = wait_until_lock_is_held(base.path(), seconds(10));
#endif
    bool game_lived = ::kill(game, 0) == 0;
    // The next set-up queued while the game plays is shown as no process of the tool's
    // namespace, which the watched line cannot be: the tool must not let it in. It looks
    // at the waiters 250 ms into its wait and 1 s after that; the lock is watched over
    // both looks, the set-up still queued.
    std::atomic<bool> let_in_while_it_played = false;
    std::atomic<bool> playing = true;
    std::thread queued_set_up;
    if (c.set_up_queued_while_it_plays && held && game_lived) {
        queued_set_up = std::thread([&] {
            const LaunchersLock set_up(base.path());
            let_in_while_it_played = let_in_while_it_played || playing;
        });
        if (!wait_until_lock_state(::getpid(), LockState::Waiting, seconds(10))) {
            cannot = "needs /proc/locks to see the test's set-up queued";
        }
        const auto over_the_looks = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
        while (!let_in_while_it_played && std::chrono::steady_clock::now() < over_the_looks) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        game_lived = ::kill(game, 0) == 0;
        playing = false;
    }
    ::kill(game, SIGKILL);
    const bool game_gone = wait_until_gone(game, seconds(10));
    if (queued_set_up.joinable()) {
        queued_set_up.join();
    }
    LaunchersLock next_session(base.path());
    const Tree found = tree(base.path());
    next_session.let_go();
    const ToolOutcome out = launcher.finish();
    if (!held || !game_lived) {
        return what + ": the lock was free while the game ran";
    }
    if (let_in_while_it_played) {
        return what + ": the tool let in a set-up from outside its namespace while the game played";
    }
    if (!game_gone) {
        return what + ": the game was never collected";
    }
    if (found != k_after_session) {
        return what + ": the launcher had the lock before the job was done, and found " +
               ::testing::PrintToString(found);
    }
    if (out.timed_out || out.exit_status != 0 || !out.stderr_text.empty()) {
        return what + ": the launcher ended with status " + std::to_string(out.exit_status) + " and " +
               out.stderr_text;
    }
    return "";
}

// Each row a test of its own, so that a row that cannot run here skips alone.
class ALauncherThatLocksTheMomentItsGameExits : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ALauncherThatLocksTheMomentItsGameExits, FindsTheJobDone) {
    // A launcher that collects its game (waitpid) and at once takes the base folder's lock
    // to set up the next session must find the job done: the tool holds the lock from its
    // start, through its wait, until the restore is done. A tool that took it only after
    // the wait lost that race in a third of the rounds on busy CPUs, and then moved the
    // next session's folders under its game. The game is killed once the lock is held, so
    // that no round depends on how soon the tool starts. With the exit notice, and
    // without (pidfd_open refused, so the tool polls); for a launcher that holds the lock
    // around its set-up while it starts the game and the tool, which the tool waits for
    // before its wait, then holds the lock through the game as well; and for one that
    // hands that lock down, whose game exits at once, before the tool could queue. And a
    // launcher that runs the README's line last and exits: the game and the tool are
    // orphans, beside each other under whoever takes them in, and the lock must be held
    // through the game all the same. The rounds run at once.
    const LaunchersRound& c = launchers_rounds().at(GetParam());
    if (c.refuse_notice &&
        run_tool({.env = {"PID=0", "BASE_PATH=/nonexistent"}, .refuse_pidfd_open = true}).exit_status ==
            k_no_seccomp) {
        GTEST_SKIP() << "needs a seccomp filter to refuse pidfd_open";
    }
#if !defined(__linux__)
    if (c.locked_set_up && !c.handed_down) {
        GTEST_SKIP() << "needs /proc/locks to see the tool wait for the lock";
    }
#endif
    const std::size_t rounds = k_sanitized ? std::min<std::size_t>(c.rounds, 10) : c.rounds;
    std::vector<std::string> failures(rounds);
    std::vector<std::string> cannot(rounds);
    const auto round = [&](std::size_t i) {
        const std::string what = std::string(c.what) + ", round " + std::to_string(i);
        failures[i] = c.started_by == StartedBy::TheTest ? round_started_by_the_test(c, what)
                                                         : round_started_by_a_launcher(c, what, cannot[i]);
    };
#if defined(__linux__)
    at_once(rounds, round);
#else
    // Where /proc/locks cannot name the holder, a look at the lock stands in for it: its
    // descriptor may live on for a moment in a child that another round forks, and pass for
    // the tool's lock, so the rounds run one after another.
    for (std::size_t i = 0; i < rounds; ++i) {
        round(i);
    }
#endif
    if (!cannot.front().empty()) {
        GTEST_SKIP() << cannot.front();
    }
    for (const std::string& failure : failures) {
        EXPECT_EQ(failure, "");
    }
}

INSTANTIATE_TEST_SUITE_P(TwoRuns, ALauncherThatLocksTheMomentItsGameExits,
                         ::testing::Range<std::size_t>(0, launchers_rounds().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(launchers_rounds().at(info.param).what);
                         });

#if defined(__linux__)
// The tool in the process group `group` (a wrapper's, which started it some way down),
// waiting up to `patience` for it to show; -1 when it never did.
// Whether the process of /proc/<pid> at `entry` is the tool: its name, or under an
// emulator, which is the process that runs it, the emulator's command line (the wrapper's
// shells hold the tool's path among their arguments too, so that alone tells nothing).
bool runs_the_tool(const fs::path& entry) {
    if (!emulated()) {
        return read_file(entry / "comm") == "tovrel\n";
    }
    const std::string command_line = read_file(entry / "cmdline");
    return command_line.substr(0, command_line.find('\0')) == emulator().front();
}

pid_t tool_in_group(pid_t group, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    do {
        std::error_code listed;
        for (const auto& entry : fs::directory_iterator("/proc", listed)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos || !runs_the_tool(entry.path())) {
                continue;
            }
            const pid_t pid = std::stoi(name);
            const std::vector<std::string> fields = proc_stat_fields(pid);
            if (fields.size() > 2 && fields[2] == std::to_string(group)) {
                return pid;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } while (std::chrono::steady_clock::now() < deadline);
    return -1;
}
#endif

// A wrapper that starts the tool on its own id (`PID=$$ tovrel &`) and then moves the
// folders itself under the lock, before it runs the game: the tool waits for the
// wrapper, so it must leave the lock free until the wrapper has gone, or each would wait
// for the other for ever. So also where the wrapper is further up (the tool started from
// a subshell), where the tool's parent has gone by the time it starts (a subshell that
// exits at once), which leaves it unable to tell, and where the line of parents cannot be
// read (/proc hidden). The wrapper lives until the test, which makes its moves, opens the
// pipe it reads.
struct WrapperRow {
    const char* what;
    const char* script;  // for sh -c, the tool's command line as "$@"
    bool orphaned;       // the tool's parent is gone by the time the moves are made
    bool hide_proc = false;
    // The wrapper's processes hidden from the tool by a /proc mounted with hidepid=2: the
    // tool runs as another user ($SETPRIV "$TOOL" in the script, in place of "$@").
    bool hidepid = false;
    // The wrapper as process 1 of a pid namespace of its own, whose exit ends the tool too:
    // the job is never done there, and the wrapper's moves are all that is left.
    bool first_of_a_namespace = false;
};

const std::vector<WrapperRow>& wrapper_rows() {
    static const std::vector<WrapperRow> rows = {
        {"the wrapper is its parent", "\"$@\" & read done <\"$FIFO\"", false},
        {"the wrapper is its grandparent", "(\"$@\" & wait) & read done <\"$FIFO\"", false},
        {"its parent has gone", "(\"$@\" &); read done <\"$FIFO\"", true},
        {"the wrapper is its grandparent, /proc hidden", "(\"$@\" & wait) & read done <\"$FIFO\"", false,
         true},
        {"the wrapper is its grandparent, hidden by hidepid=2",
         "($SETPRIV \"$TOOL\" & wait) & read done <\"$FIFO\"", false, false, true},
        {"the wrapper is its parent and process 1 of a pid namespace", "\"$@\" & read done <\"$FIFO\"", false,
         false, false, true},
    };
    return rows;
}

// Each row a test of its own, so that a row that cannot run here skips alone.
class AWrapperThatWatchesItself : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AWrapperThatWatchesItself, MayStillLockForItsOwnMoves) {
#if !defined(__linux__)
    GTEST_SKIP() << "needs /proc to find the tool under its wrapper and see it wait";
#else
    using std::chrono::seconds;
    const WrapperRow& c = wrapper_rows().at(GetParam());
    if (c.hide_proc && (k_sanitized || emulated())) {
        GTEST_SKIP() << "cannot run without /proc here";
    }
    const auto setpriv = find_program("setpriv");
    if (c.hidepid && (::geteuid() != 0 || !permissions_bind_tool() || !sees_waits_of_other_users() ||
                      !setpriv || emulated())) {
        GTEST_SKIP() << "needs root with CAP_SYS_PTRACE, the user \"nobody\" and setpriv(1) (util-linux), "
                        "and no emulator";
    }
    Scratch base;
    Scratch work;
    make_folder(base / "mods", {"user1"});
    make_folder(base / "varnok-mods", {"old1"});
    const fs::path fifo = work / "done";
    std::vector<std::string> env = {"BASE_PATH=" + base.path().string(), "FIFO=" + fifo.string()};
    if (c.hidepid) {
        for (const fs::path& path : {base.path(), base / "varnok-mods"}) {
            give_to_tool_user(path);
        }
        const auto [uid, gid] = tool_user();
        env.push_back("SETPRIV=" + *setpriv + " --reuid=" + std::to_string(uid) +
                      " --regid=" + std::to_string(gid) + " --clear-groups");
        env.push_back("TOOL=" + tool_binary(true));
    }
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    RunningProgram wrapper = start_tool(
        {.env = env,
         .wrapper = {"/bin/sh", "-c", c.script, "sh"},
         .timeout = seconds(20),
         .watch_itself = true,
         .hide_proc = c.hide_proc,
         .proc_hidepid = c.hidepid,
         .orphans_to = c.first_of_a_namespace ? Reaper::TheProgramFirstOfANamespace : Reaper::Whoever});
    const pid_t tool = tool_in_group(wrapper.pid(), seconds(5));
    const bool waiting = tool > 0 && wait_until_in_its_wait(tool, seconds(5));
    const std::vector<std::string> fields = tool > 0 ? proc_stat_fields(tool) : std::vector<std::string>{};
    const bool taken_in_by_1 = fields.size() > 1 && fields[1] == "1";
    // The wrapper's own moves: the user's set saved, the session's set in its place.
    const int fd = ::open(base.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    if (locked) {
        fs::rename(base / "mods", base / "mods.orig");
        make_folder(base / "mods", {"session1"});
    }
    ::close(fd);
    // The wrapper's game is over: it reads the end of the pipe and exits.
    int writer = -1;
    for (const auto patience = std::chrono::steady_clock::now() + seconds(5);
         writer < 0 && std::chrono::steady_clock::now() < patience;) {
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    ::close(writer);
    const ToolOutcome out = wrapper.finish();
    if (out.exit_status == k_no_hiding) {
        GTEST_SKIP() << "needs root to hide /proc";
    }
    if (out.exit_status == k_no_namespace) {
        GTEST_SKIP() << "needs root, for a pid namespace of the wrapper's own";
    }
    if (c.orphaned && waiting && !taken_in_by_1) {
        GTEST_SKIP() << "a subreaper, not process 1, took the tool in, which it cannot tell from a launcher";
    }
    ASSERT_TRUE(waiting) << c.what << ": the tool never sat in its wait";
    EXPECT_GE(writer, 0) << c.what << ": the wrapper never read its pipe";
    EXPECT_TRUE(locked) << c.what << ": the tool held the lock while it waited for its own wrapper";
    EXPECT_FALSE(out.timed_out) << c.what;
    EXPECT_EQ(out.stderr_text, "") << c.what;
    EXPECT_EQ(tree(base.path()),
              c.first_of_a_namespace
                  ? (Tree{"mods.orig/", "mods.orig/user1=user1", "mods/", "mods/session1=session1",
                          "varnok-mods/", "varnok-mods/old1=old1"})
                  : (Tree{"mods/", "mods/user1=user1", "varnok-mods/", "varnok-mods/session1=session1"}))
        << c.what;
#endif
}

INSTANTIATE_TEST_SUITE_P(TwoRuns, AWrapperThatWatchesItself,
                         ::testing::Range<std::size_t>(0, wrapper_rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(wrapper_rows().at(info.param).what);
                         });

// A wrapper that starts the tool detached on its own id, `( PID=$$ tovrel & )` or
// `PID=$$ setsid -f tovrel`, and then takes the lock for its own set-up (flock(1)) once
// the tool holds it: under a process that took both in (a subreaper, process 1 of a pid
// namespace), the tool cannot tell it from a launcher that started both and left, so it
// holds the lock from its start. The wrapper's wait for it must still end, and the job be
// done once the wrapper has gone, with or without a reaper of its own above.
struct DetachedWrapperRow {
    const char* what;
    const char* start;  // the tool's start, "$@" its command line
    Reaper orphans_to;
};

const std::vector<DetachedWrapperRow>& detached_wrapper_rows() {
    static const std::vector<DetachedWrapperRow> rows = {
        {"in a subshell, under a subreaper", "(\"$@\" &)", Reaper::Subreaper},
        {"by setsid -f, under a subreaper", "\"$SETSID\" -f \"$@\"", Reaper::Subreaper},
        {"in a subshell, under process 1 of a pid namespace", "(\"$@\" &)", Reaper::FirstOfANamespace},
        {"in a subshell, taken in by whoever", "(\"$@\" &)", Reaper::Whoever},
    };
    return rows;
}

class AWrapperThatStartsTheToolDetached : public ::testing::TestWithParam<std::size_t> {};

TEST_P(AWrapperThatStartsTheToolDetached, IsNeverHeldForEver) {
    using std::chrono::seconds;
    const DetachedWrapperRow& c = detached_wrapper_rows().at(GetParam());
    const auto flock_program = find_program("flock");
    const auto setsid_program = find_program("setsid");
    if (!flock_program || !setsid_program) {
        GTEST_SKIP() << "needs flock(1) and setsid(1) (util-linux)";
    }
    Scratch base;
    make_folder(base / "mods", {"user1"});
    make_folder(base / "varnok-mods", {"old1"});
    // The wrapper waits up to 2 s for the tool to hold the lock, so that its own lock
    // comes after it; then it saves the user's set and puts the session's in its place.
    const std::string script = std::string(c.start) +
                               "\n"
                               "i=0\n"
                               "while [ $i -lt 200 ] && \"$FLOCK\" -n \"$BASE_PATH\" /bin/true; do\n"
                               "  i=$((i + 1)); /bin/sleep 0.01\n"
                               "done\n"
                               "exec 9<\"$BASE_PATH\"\n"
                               "\"$FLOCK\" 9\n"
                               "/bin/mv \"$BASE_PATH/mods\" \"$BASE_PATH/mods.orig\"\n"
                               "/bin/mkdir \"$BASE_PATH/mods\"\n"
                               "printf session1 >\"$BASE_PATH/mods/session1\"\n"
                               "exec 9<&-\n";
    RunningProgram wrapper = start_tool(
        {.env = {"BASE_PATH=" + base.path().string(), "FLOCK=" + *flock_program, "SETSID=" + *setsid_program},
         .wrapper = {"/bin/sh", "-c", script, "sh"},
         .timeout = seconds(20),
         .watch_itself = true,
         .orphans_to = c.orphans_to});
    const ToolOutcome out = wrapper.finish();
    if (out.exit_status == k_no_namespace) {
        GTEST_SKIP() << (c.orphans_to == Reaper::Subreaper
                             ? "needs PR_SET_CHILD_SUBREAPER (Linux)"
                             : "needs root, for a pid namespace whose first process takes the orphans in");
    }
    EXPECT_FALSE(out.timed_out) << c.what << ": the wrapper and the tool waited for each other";
    EXPECT_EQ(out.exit_status, 0) << c.what;
    EXPECT_EQ(out.stderr_text, "") << c.what;
    EXPECT_EQ(tree(base.path()),
              (Tree{"mods/", "mods/user1=user1", "varnok-mods/", "varnok-mods/session1=session1"}))
        << c.what;
}

INSTANTIATE_TEST_SUITE_P(TwoRuns, AWrapperThatStartsTheToolDetached,
                         ::testing::Range<std::size_t>(0, detached_wrapper_rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(detached_wrapper_rows().at(info.param).what);
                         });

// A run that fails after it took the lock, with a standard error that takes nothing:
// its error line waits, about a second, and meanwhile the base folder must be free for
// the next run. Where standard input was closed, the lock is descriptor 0, which must be
// let go all the same; and a lock handed down (TOVREL_LOCK_FD) is let go too, though the
// launcher kept its own copy of it open.
struct LastLineRow {
    const char* what;
    bool stdin_closed;
    bool handed_down = false;
};

const std::vector<LastLineRow>& last_line_rows() {
    static const std::vector<LastLineRow> rows = {
        {"standard input open", false},
        {"standard input closed", true},
        {"the lock handed down, the launcher's copy kept", false, true},
    };
    return rows;
}

// Each row a test of its own, so that a row that cannot run here skips alone.
class TheLockIsLetGo : public ::testing::TestWithParam<std::size_t> {};

TEST_P(TheLockIsLetGo, BeforeTheLastLine) {
#if !defined(__linux__)
    GTEST_SKIP() << "needs /proc to see the tool wait for the lock and for its error line";
#else
    const LastLineRow& c = last_line_rows().at(GetParam());
    if (c.stdin_closed && emulated()) {
        GTEST_SKIP() << "the emulator's own files take descriptor 0";
    }
    Scratch base;
    write_file(base / "varnok-mods", "not a folder");  // the purge fails
    // The launcher holds the lock first, so that the tool is seen to wait for it, or
    // hands it down.
    LaunchersLock launchers(base.path());
    ToolRun run = run_on(base);
    run.stderr_to = StderrTo::FullBlockingPipe;
    run.timeout = std::chrono::seconds(10);
    run.stdin_closed = c.stdin_closed;
    if (c.handed_down) {
        run.env.emplace_back("TOVREL_LOCK_FD=9");
        run.handed_down_fd = launchers.fd();
        run.handed_down_as = 9;
    }
    RunningProgram tool = start_tool(run);
    const bool waited =
        c.handed_down || wait_until_lock_state(tool.pid(), LockState::Waiting, std::chrono::seconds(10));
    std::error_code unread;
    const fs::path descriptor_0 = fs::read_symlink("/proc/" + std::to_string(tool.pid()) + "/fd/0", unread);
    if (!c.handed_down) {
        launchers.let_go();
    }
    const bool in_its_write = wait_until_in_syscall(tool.pid(), {SYS_write}, std::chrono::seconds(10));
    // The launcher's own copy, where it kept one, holds the same lock: only another open
    // file tells whether the lock was let go.
    const bool held_meanwhile = lock_is_held(base.path());
    const ToolOutcome out = tool.finish();
    ASSERT_TRUE(waited) << c.what << ": the tool never waited for the launcher's lock";
    if (c.stdin_closed) {
        EXPECT_EQ(descriptor_0, base.path()) << "the lock is not descriptor 0";
    }
    ASSERT_TRUE(in_its_write) << c.what << ": the tool never waited to write its error line";
    EXPECT_FALSE(held_meanwhile) << c.what << ": the base folder stayed locked while the line waited";
    EXPECT_FALSE(out.timed_out) << c.what;
    EXPECT_EQ(out.exit_status, 0) << c.what;
#endif
}

INSTANTIATE_TEST_SUITE_P(TwoRuns, TheLockIsLetGo, ::testing::Range<std::size_t>(0, last_line_rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(last_line_rows().at(info.param).what);
                         });

// A launcher that takes the lock, then starts the tool with the locked descriptor still
// open (no close-on-exec) as its descriptor 3 and lets go of its own copy: the lock is
// then held by the tool's inherited copy alone, and a tool that kept it would wait for
// itself. The descriptor must be closed however the system lets the tool find it:
// close_range, a listing of its descriptors, or neither. Handed down as a standard
// descriptor (`exec 1<"$BASE"; flock 1`), which stays open, the folder must give way to
// /dev/null all the same.
struct HandedDownLock {
    const char* what;
    bool refuse_close_range;
    bool hide_proc;
    std::optional<rlimit> descriptor_limit;
    int as = 3;  // the descriptor it is handed down as
};

// Runs the tool as `c` says; why it could not be run here, if it could not.
std::optional<std::string> run_with_a_lock_handed_down(const HandedDownLock& c) {
    if (c.hide_proc && (k_sanitized || emulated())) {
        return "cannot run without /proc here";
    }
    Scratch base;
    lay_out_session(base.path());
    const int fd = ::open(base.path().c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::flock(fd, LOCK_EX), 0);
    ToolRun run = run_on(base);
    run.timeout = std::chrono::seconds(10);
    run.handed_down_fd = fd;
    run.handed_down_as = c.as;
    run.refuse_close_range = c.refuse_close_range;
    run.hide_proc = c.hide_proc;
    run.descriptor_limit = c.descriptor_limit;
    RunningProgram tool = start_tool(run);
    ::close(fd);
    const ToolOutcome out = tool.finish();
    if (out.exit_status == k_no_hiding || out.exit_status == k_no_seccomp) {
        return "needs root to hide /proc and a seccomp filter";
    }
    if (out.exit_status == k_no_limit) {
        return "needs a hard descriptor limit above 65,536, which only a process with CAP_SYS_RESOURCE may "
               "raise";
    }
    EXPECT_FALSE(out.timed_out) << c.what << ": the tool waited for the lock it was handed";
    EXPECT_EQ(out.stderr_text, "") << c.what;
    EXPECT_EQ(tree(base.path()), k_after_session) << c.what;
    return std::nullopt;
}

const std::vector<HandedDownLock>& handed_down_locks() {
    // Where nothing lists the descriptors, the soft limit bounds the ones to close,
    // whatever the hard limit allows: a hard limit above 65,536, the machine's own where it
    // is already that high (no privilege needed), else 2^20. The bound itself, at exactly
    // 65,536, is InheritedDescriptors.SweptWholeUpToATableOf65536.
    static const std::vector<HandedDownLock> rows = [] {
        rlimit own{};
        ::getrlimit(RLIMIT_NOFILE, &own);
        const rlim_t hard = own.rlim_max > 65'536 ? own.rlim_max : rlim_t{1} << 20;
        return std::vector<HandedDownLock>{
            {"as it is", false, false, std::nullopt},
            {"without close_range", true, false, std::nullopt},
            {"without close_range or /proc", true, true, std::nullopt},
            {"without close_range or /proc, soft limit 1024 under a hard one above 65,536", true, true,
             rlimit{1024, hard}},
            {"as standard input", false, false, std::nullopt, STDIN_FILENO},
            {"as standard output", false, false, std::nullopt, STDOUT_FILENO},
            {"as standard error", false, false, std::nullopt, STDERR_FILENO},
            // The sweep that nothing lists reaches the last descriptor of the table.
            {"as the last descriptor of a table of 1,024, without close_range or /proc", true, true,
             rlimit{1024, 1024}, 1023},
        };
    }();
    return rows;
}

// Each row a test of its own, so that a row that cannot run here skips alone.
class ALockHandedDownToTheTool : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ALockHandedDownToTheTool, IsNotWaitedFor) {
    if (const auto why = run_with_a_lock_handed_down(handed_down_locks().at(GetParam()))) {
        GTEST_SKIP() << *why;
    }
}

INSTANTIATE_TEST_SUITE_P(TwoRuns, ALockHandedDownToTheTool,
                         ::testing::Range<std::size_t>(0, handed_down_locks().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(handed_down_locks().at(info.param).what);
                         });

// The folders and files two levels down from the working folder, as tree() lists them,
// by names relative to it: what lies under a base path near PATH_MAX has no full path
// that the system takes.
Tree tree_here() {
    Tree out;
    for (const auto& top : fs::directory_iterator(".")) {
        const std::string name = top.path().filename().string();
        if (!top.is_directory()) {
            out.push_back(name + "=" + read_file(name));
            continue;
        }
        out.push_back(name + "/");
        for (const auto& inner : fs::directory_iterator(name)) {
            const std::string inner_name = name + "/" + inner.path().filename().string();
            out.push_back(inner_name + (inner.is_directory() ? "/" : "=" + read_file(inner_name)));
        }
    }
    std::ranges::sort(out);
    return out;
}

TEST(TwoRuns, ABaseFolderThatCannotBeLockedIsWorkedOnAsBefore) {
    // A base folder the tool may write in but not read cannot be opened for the lock; it
    // is opened for search alone, and every call goes to it through that descriptor, so
    // a base path that leaves no room for the names below it within PATH_MAX still works.
    SKIP_UNLESS_PERMISSIONS_BIND();
    struct Case {
        const char* what;
        std::size_t length;  // of the base path; 0: as the scratch folder gives it
    };
    for (const Case c : {Case{"a short path", 0}, Case{"a path of 4,090 characters", 4090}}) {
        Scratch scratch;
        fs::path base = scratch.path();
        while (base.string().size() < c.length) {
            const std::size_t left = c.length - base.string().size() - 1;
            // Names of at most 200 bytes, none shorter than 2 so that the last fits.
            const std::size_t name = left > 202 ? 200 : left;
            base /= std::string(name, 'd');
            fs::create_directory(base);
        }
        ASSERT_TRUE(c.length == 0 || base.string().size() == c.length) << base.string().size();
        const fs::path before = fs::current_path();
        fs::current_path(base);
        lay_out_session(".");
        give_to_tool_user(".");
        for (const char* name : {"mods", "mods.orig", "varnok-mods"}) {
            give_to_tool_user(name);
        }
        fs::permissions(".", fs::perms(0300));  // no read right: open(O_RDONLY) fails
        const std::string err = run_in(base.string(), true).stderr_text;
        fs::permissions(".", fs::perms(0755));
        EXPECT_EQ(err, "") << c.what;
        EXPECT_EQ(tree_here(), k_after_session) << c.what;
        for (const char* name : {"mods", "mods.orig", "varnok-mods"}) {
            fs::remove_all(name);
        }
        fs::current_path(before);
    }
}

}  // namespace
}  // namespace tovrel::test
