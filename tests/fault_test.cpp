// Calls of the purge, the restore and the wait made to fail or held, by strace or the
// fault library, and the exact report and folders each failure leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "support/expected_text.hpp"
#include "support/helpers.hpp"
#include "support/injection.hpp"
#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

namespace fs = std::filesystem;
using Tree = std::vector<std::string>;

void lay_out(const Scratch& base) {
    make_folder(base / "mods", {"live1"});
    make_folder(base / "mods.orig", {"orig1", "orig2"});
    make_folder(base / "varnok-mods", {"a", "b", "c"});
}

const Tree k_untouched = {"mods.orig/",      "mods.orig/orig1=orig1", "mods.orig/orig2=orig2",
                          "mods/",           "mods/live1=live1",      "varnok-mods/",
                          "varnok-mods/a=a", "varnok-mods/b=b",       "varnok-mods/c=c"};

struct Fault {
    const char* what;
    std::vector<Injection> injections;
    std::string report;
    Tree after;
    void (*adjust)(const Scratch&) = nullptr;  // changes to the layout, if any
    // Faults that strace cannot aim apart: its -P holds for the whole run, and a fault of
    // the folder's removal (by its name in the base folder) beside one of the listing's
    // reads (by the folder's own path) would reach the entries' unlinks too; and several
    // faults of one system call, of which strace keeps one.
    bool library_only = false;
};

void without_live_folder(const Scratch& base) {
    fs::remove_all(base / "mods");
}

// varnok-mods a link that leads nowhere, and no live folder.
void alternate_as_dangling_link(const Scratch& base) {
    without_live_folder(base);
    fs::remove_all(base / "varnok-mods");
    fs::create_symlink("nowhere", base / "varnok-mods");
}

std::string rmdir_warning(int code, const char* kind) {
    return warn_line("couldn't delete empty varnok-mods Os { code: " + std::to_string(code) +
                     ", kind: " + kind + ", message: \"" + std::strerror(code) + "\" }");
}

const Tree k_restored = {"mods/", "mods/orig1=orig1", "mods/orig2=orig2", "varnok-mods/",
                         "varnok-mods/live1=live1"};

// varnok-mods holds only a sub-folder, which ends the run with an error before the restore.
void with_sub_folder(const Scratch& base) {
    fs::remove_all(base / "varnok-mods");
    fs::create_directories(base / "varnok-mods" / "sub");
}

const Tree k_sub_folder_left = {"mods.orig/",       "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/",
                                "mods/live1=live1", "varnok-mods/",          "varnok-mods/sub/"};

// varnok-mods with 3000 entries more than the usual three: more than one batch of its
// listing, so that a listing cut short after its first batch (strace's second getdents64,
// the library's 500th readdir) leaves entries unread.
void with_many_entries(const Scratch& base) {
    for (int i = 0; i < 3000; ++i) {
        write_file(base / "varnok-mods" / ("stale-" + std::to_string(i)), "");
    }
}

void with_empty_alternate_folder(const Scratch& base) {
    fs::remove_all(base / "varnok-mods");
    make_folder(base / "varnok-mods");
}

#if defined(__linux__)
constexpr int k_unlink_folder = EISDIR;  // what Linux's unlink says of a folder
#else
constexpr int k_unlink_folder = EPERM;
#endif

const std::vector<Fault>& fault_table() {
    static const std::vector<Fault> faults = {
        {"listing cannot be opened",
         {{.call = calls::open, .error = "EACCES", .under = {"{alt}"}}},
         error_line("couldn't read varnok-mods\n\nCaused by:\n    " + os_error(EACCES)),
         k_untouched},
        {"entry cannot be read",
         {{.call = calls::listing_read, .error = "EIO", .under = {"{alt}"}}},
         error_line(os_error(EIO)),
         k_untouched},
        {"second rename fails",
         {{.call = calls::plain_rename, .error = "EXDEV", .when = 1}},
         error_line(os_error(EXDEV)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "varnok-mods/",
          "varnok-mods/live1=live1"}},
        {"first rename fails",
         {{.call = calls::exclusive_rename, .error = "EXDEV", .when = 1}},
         error_line(os_error(EXDEV)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1"}},
        // The emptied folder stays, so the saved folder meets a live one that is not empty.
        // A name that was free when tested and is taken when the live folder is parked.
        {"alternate name taken since it was tested",
         {{.call = calls::exclusive_rename, .error = "EEXIST", .when = 1}},
         error_line(os_error(EEXIST)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1"}},
        // A file system without a rename that refuses to replace: a plain rename.
        {"no exclusive rename here", {{.call = calls::exclusive_rename, .error = "EINVAL"}}, "", k_restored},
        // What macOS answers for a volume without one (exFAT, SMB, HFS+).
        {"no exclusive rename on this volume",
         {{.call = calls::exclusive_rename, .error = "ENOTSUP"}},
         "",
         k_restored},
        // A container profile that filters renameat2 out.
        {"exclusive rename refused by a filter",
         {{.call = calls::exclusive_rename, .error = "EPERM"}},
         "",
         k_restored},
        // A kernel without renameat2 (before 3.15).
        {"no exclusive rename on this kernel",
         {{.call = calls::exclusive_rename, .error = "ENOSYS"}},
         "",
         k_restored},
        // Another process (or macOS, with an AppleDouble companion) removed the entry
        // first: it is gone all the same, and the next pass takes what is left.
        {"entry already gone", {{.call = calls::unlink_entry, .error = "ENOENT", .when = 2}}, "", k_restored},
        // POSIX lets a folder that is not empty be refused with EEXIST too: another pass.
        {"emptied folder refused as existing",
         {{.call = calls::remove_folder, .error = "EEXIST", .when = 1}},
         "",
         k_restored},
        // The same where the pass before it removed nothing: an entry may have come after
        // the listing ended, and only another pass finds it. The folder is empty here, so
        // that pass removes nothing and the folder goes.
        {"empty folder refused as existing",
         {{.call = calls::remove_folder, .error = "EEXIST", .when = 1}},
         "",
         k_restored,
         with_empty_alternate_folder},
        {"empty folder refused as not empty",
         {{.call = calls::remove_folder, .error = "ENOTEMPTY", .when = 1}},
         "",
         k_restored,
         with_empty_alternate_folder},
        // Neither for reading nor for search: every call goes by its path.
        {"base folder cannot be opened",
         {{.call = calls::open, .error = "EACCES", .at = {"{base}"}}},
         "",
         k_restored},
        {"emptied folder already gone",
         {{.call = calls::remove_folder, .error = "ENOENT", .when = 1}},
         "",
         {"mods/", "mods/orig1=orig1", "mods/orig2=orig2", "varnok-mods/"},
         without_live_folder},
        // A name that the listing yields and no lookup finds (a FAT volume on macOS lists
        // names decomposed and looks them up precomposed): one pass, then what is left
        // stays, with the warning and the restore's own error.
        {"no entry is ever found by its name",
         {{.call = calls::unlink_entry, .error = "ENOENT"}},
         rmdir_warning(ENOTEMPTY, "DirectoryNotEmpty") + error_line(os_error(ENOTEMPTY)),
         k_untouched},
        {"link in its place already gone",
         {{.call = calls::unlink_link, .error = "ENOENT", .under = {"{alt}"}}},
         "",
         {"mods/", "mods/orig1=orig1", "mods/orig2=orig2", "varnok-mods -> nowhere"},
         alternate_as_dangling_link},
        // A sandbox that refuses to let the tool look at varnok-mods: the name counts as
        // free, and the park that then succeeds is not taken for one that failed (the
        // refusal's EPERM is still in errno after it), so nothing is renamed twice.
        {"alternate name cannot be looked at",
         {{.call = calls::status, .error = "EPERM", .under = {"{alt}"}}},
         "",
         k_restored,
         [](const Scratch& base) { fs::remove_all(base / "varnok-mods"); }},
        {"saved folder cannot be looked at",
         {{.call = calls::status, .error = "EACCES", .under = {"{saved}"}}},
         error_line("couldn't check mods.orig\n\nCaused by:\n    " + os_error(EACCES)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1"}},
        // A log write interrupted once still delivers its record; interrupted on every
        // call, the record is dropped and the run ends as always.
        {"log write interrupted once",
         {{.call = calls::log_write, .error = "EINTR", .when = 1}},
         error_line("couldn't remove {alt}/sub\n\nCaused by:\n    " + os_error(k_unlink_folder)),
         k_sub_folder_left,
         with_sub_folder},
        // 99 interruptions in a row are survived, the 100th is not; the count starts again
        // after anything but an interruption, a descriptor that was full for a moment
        // (EAGAIN) among them. strace keeps one fault a system call, so three faults of
        // the same write are the library's alone, where each counts the calls that the
        // ones before it let through.
        {"log write interrupted 99 times in a row",
         {{.call = calls::log_write, .error = "EINTR", .when = 1, .until = 99}},
         error_line("couldn't remove {alt}/sub\n\nCaused by:\n    " + os_error(k_unlink_folder)),
         k_sub_folder_left,
         with_sub_folder},
        {"log write interrupted 100 times in a row",
         {{.call = calls::log_write, .error = "EINTR", .when = 1, .until = 100}},
         "",
         k_sub_folder_left,
         with_sub_folder},
        {"log write interrupted 60 times, full once, then interrupted 60 times more",
         {{.call = calls::log_write, .error = "EINTR", .when = 1, .until = 60},
          {.call = calls::log_write, .error = "EAGAIN", .when = 1},
          {.call = calls::log_write, .error = "EINTR", .when = 1, .until = 60}},
         error_line("couldn't remove {alt}/sub\n\nCaused by:\n    " + os_error(k_unlink_folder)),
         k_sub_folder_left,
         with_sub_folder,
         true},
        {"log write interrupted on every call",
         {{.call = calls::log_write, .error = "EINTR"}},
         "",
         k_sub_folder_left,
         with_sub_folder},
        {"emptied folder cannot be removed",
         {{.call = calls::remove_folder, .error = "EBUSY"}},
         rmdir_warning(EBUSY, "ResourceBusy") + error_line(os_error(ENOTEMPTY)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1",
          "varnok-mods/"}},
        // The passes go on after a listing that ended early whether or not the folder
        // can be removed in the end: it is emptied all the same.
        {"listing ends early and the folder cannot be removed",
         {{.call = calls::listing_read, .ends = true, .when = 2, .library_when = 500},
          {.call = calls::remove_folder, .error = "EBUSY"}},
         rmdir_warning(EBUSY, "ResourceBusy") + error_line(os_error(ENOTEMPTY)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1",
          "varnok-mods/"},
         with_many_entries,
         true},
    };
    return faults;
}

// The one substitution of folder names in the tests' faults: a name it does not know
// is a mistake in a test, never a path that matches nothing.
TEST(FaultInjection, PlaceholdersNameTheFoldersOrFailLoudly) {
    struct Case {
        const char* text;
        const char* want;
    };
    const Case cases[] = {{"{alt}", "/b/varnok-mods"}, {"{saved}", "/b/mods.orig"},
                          {"{live}", "/b/mods"},       {"{base}", "/b"},
                          {"{base}/x", "/b/x"},        {"/plain", "/plain"}};
    for (const Case& c : cases) {
        EXPECT_EQ(placeholder_path("/b", c.text), c.want) << c.text;
    }
    for (const char* unknown : {"{elsewhere}", "{alt", "{}", "{live}/{Alt}"}) {
        EXPECT_THROW(placeholder_path("/b", unknown), std::invalid_argument) << unknown;
    }
}

// Each failing call, by every injector that can reach the tool here: strace and the
// fault library must give the same status, report and folders, and each must show that
// it injected the fault at all.
class EachFailingCall : public ::testing::TestWithParam<std::size_t> {};

TEST_P(EachFailingCall, GivesItsReport) {
    const Fault& fault = fault_table().at(GetParam());
    const std::vector<Injector> available = injectors();
    if (available.empty()) {
        GTEST_SKIP() << k_no_injector;
    }
    if (fault.library_only && std::ranges::find(available, Injector::Library) == available.end()) {
        GTEST_SKIP() << "needs the fault library (strace cannot aim these faults apart)";
    }
    for (const Injector injector : available) {
        if (fault.library_only && injector != Injector::Library) {
            continue;
        }
        const std::string row = std::string(fault.what) + ", by " + injector_name(injector);
        Scratch base;
        lay_out(base);
        if (fault.adjust != nullptr) {
            fault.adjust(base);
        }
        const InjectedOutcome out = injected_run(injector, base.path(), fault.injections);
        EXPECT_EQ(out.tool.exit_status, 0) << row;
        std::string report = fault.report;
        if (const std::size_t at = report.find("{alt}"); at != std::string::npos) {
            report.replace(at, std::string_view("{alt}").size(), (base / "varnok-mods").string());
        }
        EXPECT_EQ(mask_timestamps(out.tool.stderr_text), report) << row;
        EXPECT_EQ(tree(base.path()), fault.after) << row;
        EXPECT_GT(out.fired.at(0), 0) << row << ": the fault was never injected";
    }
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, EachFailingCall,
                         ::testing::Range<std::size_t>(0, fault_table().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(fault_table().at(info.param).what);
                         });

TEST(FaultInjection, FirstEntryThatCannotBeRemoved) {
    const std::vector<Injector> available = injectors();
    if (available.empty()) {
        GTEST_SKIP() << k_no_injector;
    }
    for (const Injector injector : available) {
        Scratch base;
        lay_out(base);
        const std::string first = listing_order(base / "varnok-mods").front();
        const InjectedOutcome out =
            injected_run(injector, base.path(), {{.call = calls::unlink_entry, .error = "EROFS", .when = 1}});
        EXPECT_EQ(mask_timestamps(out.tool.stderr_text),
                  error_line("couldn't remove " + (base / "varnok-mods" / first).string() +
                             "\n\nCaused by:\n    " + os_error(EROFS)))
            << injector_name(injector);
        EXPECT_EQ(tree(base.path()), k_untouched) << injector_name(injector);
        EXPECT_GT(out.fired.at(0), 0) << injector_name(injector) << ": the fault was never injected";
    }
}

TEST(FaultInjection, InterruptedPauseIsNotShortened) {
    // No exit notice, so the wait polls; its first pause is interrupted after 1 s (the
    // call fails with EINTR, having slept nothing of its own). The pause must then go on
    // for the whole interval, so the probe that finds the watched process gone comes
    // 3 s after the pause began, not 1 s. The watched process lives until the tool is
    // seen in that pause, however long the tool takes to get there, which only the fault
    // library shows: strace, to fail a call, has its number replaced by the time it holds it.
    const std::vector<Injector> available = injectors();
    if (std::ranges::find(available, Injector::Library) == available.end()) {
        GTEST_SKIP() << "needs the fault library: strace shows no call that it holds in order to fail it";
    }
    Scratch base;
    lay_out(base);
    Sleeper sleeper(std::chrono::seconds(60));
    std::thread collector([&] { sleeper.wait(); });
    const auto start = std::chrono::steady_clock::now();
    InjectedRun run(
        Injector::Library, base.path(),
        {{.call = calls::exit_notice, .error = "ENOSYS"},
         {.call = calls::pause, .error = "EINTR", .delay = std::chrono::milliseconds(1000), .when = 1}},
        sleeper.pid());
    EXPECT_TRUE(run.wait_until_held(1, std::chrono::seconds(10))) << "the tool never paused";
    ::kill(sleeper.pid(), SIGKILL);
    const InjectedOutcome out = run.finish();
    const auto took = std::chrono::steady_clock::now() - start;
    collector.join();
    EXPECT_EQ(out.tool.exit_status, 0);
    EXPECT_EQ(out.tool.stderr_text, "");
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_EQ(tree(base.path()), k_restored);
    EXPECT_GT(out.fired.at(0), 0) << "no exit notice was refused";
    EXPECT_GT(out.fired.at(1), 0) << "no pause was interrupted";
}

// A row of the table below: a process watched for `life` (0: a process already gone)
// with `injections`, whose run takes at least `at_least` and at most `within` beyond what
// a run whose process is gone at once takes here.
struct WayOut {
    const char* what;
    std::chrono::milliseconds life;
    std::vector<Injection> injections;
    std::chrono::milliseconds at_least;
    std::chrono::milliseconds within;
    std::chrono::milliseconds collected_after{
        0};  // the process collected this long after its start, not at its exit
    int most_probes =
        0;  // when set, the probes are counted (a hold of a millisecond each), and at most this many
};

// Made when a table is, after the calls' names.
Injection notice_refused_as_gone() {
    return {.call = calls::exit_notice, .error = "ESRCH", .when = 1};
}

const std::vector<WayOut>& way_out_rows() {
    using std::chrono::milliseconds;
    static const std::vector<WayOut> rows = {
        // Both looks of the first probe find the process there; the next one, gone.
        {"gone by the second probe",
         milliseconds(0),
         {notice_refused_as_gone(), {.call = calls::probe, .error = "EPERM", .when = 1, .until = 2}},
         milliseconds(0),
         milliseconds(500)},
        {"a process that lives 560 ms",
         milliseconds(560),
         {notice_refused_as_gone()},
         milliseconds(560),
         milliseconds(900)},
        // Refused for another reason (too many descriptors open, say), the notice says
        // nothing of the process: the tool polls, a probe an interval, where quick probes
        // would have made seven or more within the process's life. Three: the look at the
        // start, before the lock, that tells whether there is anything to wait for, then
        // the wait's first probe and the one after its pause.
        {"refused with EMFILE",
         milliseconds(1500),
         {{.call = calls::exit_notice, .error = "EMFILE", .when = 1}},
         milliseconds(1500),
         milliseconds(3500),
         milliseconds(0),
         3},
        {"its wait failing with ESRCH",
         milliseconds(300),
         {{.call = calls::notice_wait, .error = "ESRCH", .when = 1}},
         milliseconds(1900),
         milliseconds(6000)},
        // A wait that fails every time says nothing either: with the notice dropped, the
        // probe after the pause finds the zombie, long before its parent collects it.
        {"its wait failing every time, the process collected late",
         milliseconds(300),
         {{.call = calls::notice_wait, .error = "EINVAL"}},
         milliseconds(1900),
         milliseconds(3500),
         milliseconds(8000)},
    };
    return rows;
}

// The exit cannot be watched (the system answers as for a process it no longer has), yet
// the probe still finds the process: the tool must not sleep a whole 2-second pause before
// it looks again. Its probes come 10 ms apart, then twice as far each time: the first
// again within moments, and for a process that lives 560 ms one 630 ms after the tool's
// first probe, however long the tool took to start (up to 160 ms); three times as far each
// time would make that 1210 ms. The same answer from the wait on a notice that was armed
// says nothing of the process: the notice is dropped, and a whole pause goes by before the
// next probe. Each row's time is counted beyond what a run whose process is gone at once
// takes here (a tracer and a sanitizer build make the start slow). Each row a test of its
// own, so that the rows' waits run side by side.
class OnlyARefusedNotice : public ::testing::TestWithParam<std::size_t> {};

TEST_P(OnlyARefusedNotice, TellsOfAProcessOnItsWayOut) {
    const auto injector = preferred_injector();
    if (!injector) {
        GTEST_SKIP() << k_no_injector;
    }
    using std::chrono::milliseconds;
    const WayOut& c = way_out_rows().at(GetParam());
    const auto start_takes = [&] {
        Scratch base;
        lay_out(base);
        const auto start = std::chrono::steady_clock::now();
        injected_run(*injector, base.path(), {notice_refused_as_gone()}, vanished_pid());
        return std::chrono::steady_clock::now() - start;
    }();
    Scratch base;
    lay_out(base);
    std::vector<Injection> injections = c.injections;
    if (c.most_probes > 0) {
        injections.push_back({.call = calls::probe, .delay = milliseconds(1)});
    }
    const auto sleeper = c.life.count() > 0 ? std::make_unique<Sleeper>(c.life) : nullptr;
    // The process is collected at its exit, or, for a row that keeps it a zombie, once
    // the tool has ended or `collected_after` has passed, whichever comes first.
    std::mutex mutex;
    std::condition_variable changed;
    bool tool_ended = false;
    std::thread collector([&] {
        if (!sleeper) {
            return;
        }
        std::unique_lock lock(mutex);
        changed.wait_for(lock, c.collected_after, [&] { return tool_ended; });
        sleeper->wait();
    });
    const auto start = std::chrono::steady_clock::now();
    const InjectedOutcome out =
        injected_run(*injector, base.path(), injections, sleeper ? sleeper->pid() : vanished_pid());
    const auto took = std::chrono::steady_clock::now() - start;
    {
        const std::lock_guard lock(mutex);
        tool_ended = true;
    }
    changed.notify_all();
    collector.join();
    EXPECT_EQ(out.tool.stderr_text, "");
    EXPECT_LT(took - start_takes, c.within)
        << "the start alone took " << std::chrono::duration_cast<milliseconds>(start_takes).count() << " ms";
    EXPECT_GE(took, c.at_least);
    EXPECT_EQ(tree(base.path()), k_restored);
    for (std::size_t i = 0; i < c.injections.size(); ++i) {
        EXPECT_EQ(out.fired.at(i), c.injections[i].until > 0 ? c.injections[i].until : 1)
            << "fault " << i << " fired otherwise than asked";
    }
    if (c.most_probes > 0) {
        EXPECT_GT(out.fired.back(), 0) << "no probe was counted";
        EXPECT_LE(out.fired.back(), c.most_probes) << "probes";
    }
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, OnlyARefusedNotice,
                         ::testing::Range<std::size_t>(0, way_out_rows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(way_out_rows().at(info.param).what);
                         });

TEST(FaultInjection, ListingThatEndsEarlyIsReadAgain) {
    // The listing reports its end after its first batch, as a file system that skips
    // entries of a folder changed while listed may: a pass from the start finds the rest.
    const auto injector = preferred_injector();
    if (!injector) {
        GTEST_SKIP() << k_no_injector;
    }
    Scratch base;
    lay_out(base);
    with_many_entries(base);
    const InjectedOutcome out =
        injected_run(*injector, base.path(),
                     {{.call = calls::listing_read, .ends = true, .when = 2, .library_when = 500}});
    EXPECT_EQ(out.tool.stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_restored);
    EXPECT_GT(out.fired.at(0), 0) << "the listing never ended early";
}

TEST(FaultInjection, ExactlyFourPassesOverAListingThatEndsEarly) {
    // The listing ends after each batch of reads, as a file system that skips entries of
    // a folder changed while listed may: four batches are purged silently, and what is
    // left after four passes stays, with the warning. Through the fault library, whose
    // reads are one entry each; "." and ".." are among the reads of every pass, wherever
    // the listing puts them, so a pass takes k_reads - 3 to k_reads - 1 files.
    const std::vector<Injector> available = injectors();
    if (std::ranges::find(available, Injector::Library) == available.end()) {
        GTEST_SKIP() << "needs the fault library (strace's batches are as large as a read's buffer)";
    }
    constexpr int k_reads = 100;  // a batch: the reads before the listing ends
    struct Case {
        const char* what;
        int files;
        bool purged;
    };
    const Case cases[] = {{"four batches", 4 * (k_reads - 3), true},
                          {"more than four batches", 4 * (k_reads - 1) + 1, false}};
    for (const Case& c : cases) {
        Scratch base;
        lay_out(base);
        fs::remove_all(base / "varnok-mods");
        make_folder(base / "varnok-mods");
        for (int i = 0; i < c.files; ++i) {
            write_file(base / "varnok-mods" / ("f" + std::to_string(i)), "");
        }
        const InjectedOutcome out = injected_run(Injector::Library, base.path(),
                                                 {{.call = calls::listing_read,
                                                   .ends = true,
                                                   .when = k_reads,
                                                   .repeats = true,
                                                   .under = {"{alt}"}}});
        EXPECT_GE(out.fired.at(0), 3) << c.what << ": the listing did not end early";
        if (c.purged) {
            EXPECT_EQ(out.tool.stderr_text, "") << c.what;
            EXPECT_EQ(tree(base.path()), k_restored) << c.what;
        } else {
            EXPECT_EQ(mask_timestamps(out.tool.stderr_text),
                      rmdir_warning(ENOTEMPTY, "DirectoryNotEmpty") + error_line(os_error(ENOTEMPTY)))
                << c.what;
            EXPECT_FALSE(listing_order(base / "varnok-mods").empty()) << c.what;
        }
    }
}

// The tool started in the background over `base` with `hold`, an injection that holds a
// call; `held` runs once the tool is held there, and gets the tool's process id.
template <typename Held>
InjectedOutcome while_held(Injector injector, const Scratch& base, Injection hold, Held held,
                           ToolRun how = {}, const std::vector<Injection>& also = {}) {
    std::vector<Injection> injections = {std::move(hold)};
    injections.insert(injections.end(), also.begin(), also.end());
    InjectedRun run(injector, base.path(), std::move(injections), vanished_pid(), std::move(how));
    const bool was_held = run.wait_until_held(0, std::chrono::seconds(10));
    EXPECT_TRUE(was_held) << "the tool was never held (" << injector_name(injector) << ")";
    if (was_held) {
        held(run.tool_pid());
    }
    return run.finish();
}

// Each of these holds the call it names for 2 s, which is time enough to act.
constexpr std::chrono::milliseconds k_hold{2000};

// The errno of opening a link to a folder as the listing is opened (O_DIRECTORY and
// O_NOFOLLOW), found by trying it inside `scratch`: the systems differ in which of the
// two flags they answer for.
int link_opened_as_folder_errno(const Scratch& scratch) {
    fs::create_directory(scratch / "probe-folder");
    fs::create_symlink(scratch / "probe-folder", scratch / "probe-link");
    const int fd = ::open((scratch / "probe-link").c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int code = fd < 0 ? errno : 0;
    if (fd >= 0) {
        ::close(fd);
    }
    return code;
}

TEST(FaultInjection, LinkSwappedInForTheFolderIsNotFollowed) {
    // After the checks and before the listing is opened, varnok-mods is replaced by a
    // link to a folder elsewhere: the purge must not empty that folder.
    const auto injector = preferred_injector();
    if (!injector) {
        GTEST_SKIP() << k_no_injector;
    }
    Scratch base;
    Scratch elsewhere;
    lay_out(base);
    make_folder(elsewhere / "precious", {"a", "b"});
    const int refused = link_opened_as_folder_errno(elsewhere);
    ASSERT_NE(refused, 0) << "this system opens a link as a folder although told not to follow it";
    const InjectedOutcome out =
        while_held(*injector, base, {.call = calls::open, .delay = k_hold, .under = {"{alt}"}}, [&](pid_t) {
            fs::rename(base / "varnok-mods", base / "moved-away");
            fs::create_symlink(elsewhere / "precious", base / "varnok-mods");
        });
    EXPECT_EQ(mask_timestamps(out.tool.stderr_text),
              error_line("couldn't read varnok-mods\n\nCaused by:\n    " + os_error(refused)));
    EXPECT_EQ(tree(elsewhere / "precious"), (Tree{"a=a", "b=b"}));
}

// What is beside a held tool: the base folder, a folder elsewhere, and the tool itself.
struct Beside {
    const Scratch& base;
    const Scratch& elsewhere;
    pid_t tool;
};

// What one held call of the tool meets: `meanwhile` runs while the tool is held (where
// it is unset, the tool is sent `stop`), and the run must end with `report` (the lines,
// timestamps masked), the folders as `after` says, and, when `stop` is set, by that
// signal.
struct WhileHeld {
    std::string what;
    Injection hold;
    void (*meanwhile)(const Beside& beside);
    std::string report;
    Tree after = k_restored;
    int stop = 0;
    void (*adjust)(const Scratch&) = nullptr;  // changes to the layout, if any
    // Why only the fault library can decide the row, where only it can: then the row runs
    // through it wherever it is built, strace or not, and skips, saying so, where it is not.
    const char* library_only = nullptr;
    ToolRun handed_down = {};          // signals handed down blocked or ignored, if any
    std::vector<Injection> also = {};  // faults beside the hold, if any
    // What strace leaves in place of `after`, where that differs: it passes a signal on
    // only once the call it holds has gone on, so a signal that is not held ends the
    // tool just after that call rather than during it.
    Tree after_under_strace = {};
};

void without_alternate_folder(const Scratch& base) {
    fs::remove_all(base / "varnok-mods");
}

void saved_folder_taken_away(const Beside& beside) {
    fs::rename(beside.base / "mods.orig", beside.elsewhere / "mods.orig");
}

// A stop that comes while the tool is held.
template <int Signal>
void stop(const Beside& beside) {
    ::kill(beside.tool, Signal);
}

// Why a row needs the fault library. strace's -P holds for the whole run, and a fault of
// the folder's removal (by its name in the base folder) beside one of the listing's reads
// (by the folder's own path) would reach the entries' unlinks too. And strace passes a
// signal on only once the call it holds has gone on: a signal sent during the move back
// then comes after it, where a stop not held over it would find the job done all the same.
constexpr const char* k_faults_not_apart = "strace cannot aim these faults apart";
constexpr const char* k_signal_in_the_call =
    "strace passes the signal on only once the held call has gone on, so the move back is done by then "
    "whether the stop was held over it or not";

// The park held (any rename, so that a park that lost its exclusive flag is held too), or
// the move back, the first plain rename. Made when the table is, after the calls' names.
Injection park_held() {
    return {.call = calls::any_rename, .delay = k_hold, .when = 1};
}
Injection move_back_held() {
    return {.call = calls::plain_rename, .delay = k_hold, .when = 1};
}

// A signal and the name that a row gives it.
struct NamedSignal {
    int number;
    std::string name;
};
#define NAMED(signal)   \
    NamedSignal {       \
        signal, #signal \
    }

// Every signal whose default action ends the process, but SIGKILL, which nothing can
// hold, and those the tool ignores or catches (SIGPIPE, SIGXFSZ, SIGHUP, SIGALRM),
// which end nothing.
std::vector<NamedSignal> ending_signals() {
    std::vector<NamedSignal> signals = {NAMED(SIGINT),  NAMED(SIGQUIT),   NAMED(SIGABRT),
                                        NAMED(SIGUSR1), NAMED(SIGUSR2),   NAMED(SIGTERM),
                                        NAMED(SIGXCPU), NAMED(SIGVTALRM), NAMED(SIGPROF)};
#if defined(__linux__)
    // SIGIO ends a process on Linux only (the BSDs ignore it). The real-time signals
    // below SIGRTMIN are the C library's own, which it never lets a mask hold.
    for (const NamedSignal& linux_only :
         {NAMED(SIGSTKFLT), NAMED(SIGIO), NAMED(SIGPWR), NamedSignal{SIGRTMIN, "SIGRTMIN"},
          NamedSignal{SIGRTMIN + 1, "SIGRTMIN+1"}, NamedSignal{SIGRTMAX, "SIGRTMAX"}}) {
        signals.push_back(linux_only);
    }
#endif
#if defined(SIGEMT)
    signals.push_back(NAMED(SIGEMT));
#endif
    return signals;
}

// The signals of a fault of the tool's own, which the renames never hold: held, a fault
// would be raised again and again on macOS, the tool spinning with the lock held.
std::vector<NamedSignal> fault_signals() {
    return {NAMED(SIGSEGV), NAMED(SIGBUS), NAMED(SIGILL), NAMED(SIGFPE), NAMED(SIGTRAP), NAMED(SIGSYS)};
}
#undef NAMED

// One row per signal over the park and one over the move back. An ending signal waits
// until both renames are made, then takes its action; a fault's signal takes its action
// at once, in the middle of the renames: the library's hold sleeps on entering the call,
// so the tool ends before it, and strace passes the signal on once the call has gone on,
// so the tool ends just after it. After a move back, that is the same as when the signal
// is held, so the move-back rows are the library's alone.
void add_signal_rows(std::vector<WhileHeld>& table) {
    const Tree parked_only = {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "varnok-mods/",
                              "varnok-mods/live1=live1"};
    const Tree not_parked = {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/",
                             "mods/live1=live1"};
    for (const auto& [signal, name] : ending_signals()) {
        table.push_back({name + " during the park", park_held(), nullptr, "", k_restored, signal});
        WhileHeld move_back{
            name + " during the move back", move_back_held(), nullptr, "", k_restored, signal};
        move_back.library_only = k_signal_in_the_call;
        table.push_back(move_back);
    }
    for (const auto& [signal, name] : fault_signals()) {
        WhileHeld park{name + " during the park, a fault's", park_held(), nullptr, "", not_parked, signal};
        park.after_under_strace = parked_only;
        table.push_back(park);
        WhileHeld move_back{
            name + " during the move back, a fault's", move_back_held(), nullptr, "", parked_only, signal};
        move_back.library_only = k_signal_in_the_call;
        table.push_back(move_back);
    }
}

const std::vector<WhileHeld>& while_held_table() {
    static std::vector<WhileHeld> table = {
        // A cleaner removes varnok-mods after the tool found it and before its listing opens.
        {"folder gone before its listing opens",
         {.call = calls::open, .delay = k_hold, .under = {"{alt}"}},
         [](const Beside& beside) { fs::remove_all(beside.base / "varnok-mods"); },
         ""},
        // While the first unlink is held, the listing has already been read to its end;
        // what is added meanwhile only a pass from the start can see.
        {"entries added during the purge",
         {.call = calls::unlink_entry, .delay = k_hold, .when = 1},
         [](const Beside& beside) {
             for (int i = 0; i < 20; ++i) {
                 write_file(beside.base / "varnok-mods" / ("late-" + std::to_string(i)), "");
             }
         },
         ""},
        // Finder writes .DS_Store into a folder open in a window: here it arrives while the
        // folder's removal is held, after the last pass, and the folder is listed again.
        {"an entry written just before the folder's removal",
         {.call = calls::remove_folder, .delay = k_hold, .when = 1},
         [](const Beside& beside) { write_file(beside.base / "varnok-mods" / ".DS_Store", "x"); },
         ""},
        // Another run parks its folder as varnok-mods between this run's check of the name
        // and its own park: the park must fail and leave that folder alone.
        {"a folder takes the alternate name before the park",
         park_held(),
         [](const Beside& beside) { make_folder(beside.base / "varnok-mods"); },
         error_line(os_error(EEXIST)),
         {"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/", "mods/live1=live1",
          "varnok-mods/"},
         0,
         without_alternate_folder},
        // Between this run's look at mods.orig and its park, another run (or the launcher,
        // where the lock cannot help) has moved the live folder away and mods.orig back to
        // mods. The park then takes the user's own set as varnok-mods, which the next run
        // would delete; the rename of mods.orig fails, so the park is undone.
        {"the saved folder moved back by another before the park",
         park_held(),
         [](const Beside& beside) {
             fs::rename(beside.base / "mods", beside.elsewhere / "mods");
             fs::rename(beside.base / "mods.orig", beside.base / "mods");
         },
         error_line(os_error(ENOENT)),
         {"mods/", "mods/orig1=orig1", "mods/orig2=orig2"}},
        // No live folder, so nothing is parked: a varnok-mods that appears before the move
        // back is another's, and stays where it is when the move back fails.
        {"no park of its own to undo",
         move_back_held(),
         [](const Beside& beside) {
             saved_folder_taken_away(beside);
             make_folder(beside.base / "varnok-mods", {"other"});
         },
         error_line(os_error(ENOENT)),
         {"varnok-mods/", "varnok-mods/other=other"},
         0,
         without_live_folder},
        // The undo fails too (a new mods is in its way): the report is still the move
        // back's own error.
        {"an undo that fails",
         move_back_held(),
         [](const Beside& beside) {
             saved_folder_taken_away(beside);
             make_folder(beside.base / "mods", {"new"});
         },
         error_line(os_error(ENOENT)),
         {"mods/", "mods/new=new", "varnok-mods/", "varnok-mods/live1=live1"}},
        // The launcher makes an empty mods before the undo: the undo must not replace it
        // (a plain rename would, an empty folder being what a rename may replace), so the
        // parked set stays as varnok-mods and the empty mods stays too.
        {"an undo with an empty live folder in its way",
         move_back_held(),
         [](const Beside& beside) {
             saved_folder_taken_away(beside);
             make_folder(beside.base / "mods");
         },
         error_line(os_error(ENOENT)),
         {"mods/", "varnok-mods/", "varnok-mods/live1=live1"}},
        // A stop that the launcher handed down blocked or ignored stays so once the
        // renames have let go of their own holding.
        {"SIGTERM handed down blocked, during the park",
         park_held(),
         stop<SIGTERM>,
         "",
         k_restored,
         0,
         nullptr,
         nullptr,
         {.blocked_signals = {SIGTERM}}},
        {"SIGINT handed down ignored, during the park",
         park_held(),
         stop<SIGINT>,
         "",
         k_restored,
         0,
         nullptr,
         nullptr,
         {.ignored_signals = {SIGINT}}},
        // A base folder that may be searched but not read is opened for search alone:
        // the calls go to the folder that was opened, not to whatever has its path by
        // the time they are made. Here another folder takes the path during the park.
        {"the base folder swapped during the park, its read-open refused",
         park_held(),
         [](const Beside& beside) {
             fs::rename(beside.base.path(), beside.elsewhere / "moved");
             make_folder(beside.base.path());
             make_folder(beside.base / "mods", {"other-live"});
             make_folder(beside.base / "mods.orig", {"other-saved"});
         },
         "",
         {"mods.orig/", "mods.orig/other-saved=other-saved", "mods/", "mods/other-live=other-live"},
         0,
         nullptr,
         k_faults_not_apart,
         {},
         {{.call = calls::open, .error = "EACCES", .when = 1, .at = {"{base}"}}}},
        // A move back that fails: the undo is made before the stop takes its action.
        {"SIGINT during a move back that fails",
         move_back_held(),
         [](const Beside& beside) {
             saved_folder_taken_away(beside);
             stop<SIGINT>(beside);
         },
         "",
         {"mods/", "mods/live1=live1"},
         SIGINT},
    };
    add_signal_rows(table);
    return table;
}

// While the tool is held in one of its calls, something beside it changes the folders or
// stops the tool.
class WhatOthersDoWhileACallIsHeld : public ::testing::TestWithParam<std::size_t> {};

TEST_P(WhatOthersDoWhileACallIsHeld, EndsAsItShould) {
    const WhileHeld& c = while_held_table().at(GetParam());
    if (k_sanitized && c.meanwhile == nullptr &&
        (c.stop == SIGSEGV || c.stop == SIGBUS || c.stop == SIGFPE)) {
        GTEST_SKIP() << "a sanitizer build catches " << strsignal(c.stop)
                     << " itself, and ends with its own report and status instead";
    }
    const std::vector<Injector> available = injectors();
    const bool library = std::ranges::find(available, Injector::Library) != available.end();
    // strace counts `when` for each call of a set apart, so that a hold of the first of any
    // rename (the park) would hold the first plain rename (the move back) too: a row that
    // holds one call of a set runs through the library wherever it is built.
    const bool one_of_a_set = c.hold.call.strace.size() > 1 && c.hold.when > 0;
    const auto injector = one_of_a_set && library ? std::optional(Injector::Library)
                          : c.library_only != nullptr
                              ? (library ? std::optional(Injector::Library) : std::nullopt)
                              : preferred_injector();
    if (!injector) {
        GTEST_SKIP() << (c.library_only != nullptr ? std::string("needs the fault library: ") + c.library_only
                                                   : std::string(k_no_injector));
    }
    Scratch base;
    Scratch elsewhere;
    lay_out(base);
    if (c.adjust != nullptr) {
        c.adjust(base);
    }
    const InjectedOutcome out = while_held(
        *injector, base, c.hold,
        [&](pid_t tool) {
            if (c.meanwhile != nullptr) {
                c.meanwhile({base, elsewhere, tool});
            } else {
                ::kill(tool, c.stop);
            }
        },
        c.handed_down, c.also);
    EXPECT_EQ(mask_timestamps(out.tool.stderr_text), c.report);
    const bool strace_leaves_otherwise = *injector == Injector::Strace && !c.after_under_strace.empty();
    EXPECT_EQ(tree(base.path()), strace_leaves_otherwise ? c.after_under_strace : c.after);
    EXPECT_EQ(out.tool.signal, c.stop) << (c.stop != 0 ? "" : strsignal(out.tool.signal));
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, WhatOthersDoWhileACallIsHeld,
                         ::testing::Range<std::size_t>(0, while_held_table().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(while_held_table().at(info.param).what);
                         });

// The purge touches only what the next run would delete anyway: a stop there takes the
// launcher's action (here, the default: the end of the tool) at once, and the next run
// does the whole job. At once: within moments of the stop, while the call is held for
// seconds more. Only the fault library's hold shows that: strace passes the signal on
// once the call it holds has gone on, which is when a stop held off until the purge ends
// would act too. So the folders are a row of their own for each stop, by whichever
// injector is here, and how soon it acted another, by the library alone.
struct StopInThePurge {
    const char* what;
    int stop;
    bool at_once;  // the row of how soon the stop acted
};

const std::vector<StopInThePurge>& stops_in_the_purge() {
    static const std::vector<StopInThePurge> rows = {
        {"SIGTERM, the folders", SIGTERM, false},
        {"SIGINT, the folders", SIGINT, false},
        {"SIGTERM, at once", SIGTERM, true},
        {"SIGINT, at once", SIGINT, true},
    };
    return rows;
}

class StopDuringThePurgeEndsTheRunAtOnceAndLosesNothing : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StopDuringThePurgeEndsTheRunAtOnceAndLosesNothing, Row) {
    const StopInThePurge& c = stops_in_the_purge().at(GetParam());
    const std::vector<Injector> available = injectors();
    const bool library = std::ranges::find(available, Injector::Library) != available.end();
    if (c.at_once && !library) {
        GTEST_SKIP()
            << "needs the fault library: strace passes the stop on only once the call it holds goes on";
    }
    const auto injector = c.at_once ? std::optional(Injector::Library) : preferred_injector();
    if (!injector) {
        GTEST_SKIP() << k_no_injector;
    }
    constexpr std::chrono::milliseconds k_at_once{500};
    Scratch base;
    lay_out(base);
    std::chrono::steady_clock::time_point stopped_at;
    const InjectedOutcome out = while_held(
        *injector, base, {.call = calls::unlink_entry, .delay = k_hold, .when = 2}, [&](pid_t tool) {
            stopped_at = std::chrono::steady_clock::now();
            ::kill(tool, c.stop);
        });
    EXPECT_EQ(out.tool.signal, c.stop) << strsignal(out.tool.signal);
    if (c.at_once) {
        EXPECT_LT(std::chrono::steady_clock::now() - stopped_at, k_at_once);
        return;
    }
    Tree left = tree(base.path());
    std::erase_if(left, [](const std::string& entry) { return entry.starts_with("varnok-mods/"); });
    EXPECT_EQ(left, (Tree{"mods.orig/", "mods.orig/orig1=orig1", "mods.orig/orig2=orig2", "mods/",
                          "mods/live1=live1"}))
        << "the user's folders must be as they were";
    const ToolOutcome again =
        run_tool({.env = {"PID=" + std::to_string(vanished_pid()), "BASE_PATH=" + base.path().string()}});
    EXPECT_EQ(again.stderr_text, "");
    EXPECT_EQ(tree(base.path()), k_restored);
}

INSTANTIATE_TEST_SUITE_P(FaultInjection, StopDuringThePurgeEndsTheRunAtOnceAndLosesNothing,
                         ::testing::Range<std::size_t>(0, stops_in_the_purge().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return parameter_name(stops_in_the_purge().at(info.param).what);
                         });

}  // namespace
}  // namespace tovrel::test
