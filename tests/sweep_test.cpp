// Sweeps: generated values for every variable the tool reads, and every call of the
// job failing with every error it can give. Whatever the bytes or the failure, the tool
// exits 0, is not killed, does not hang, writes only well-formed lines (at most one
// warning and one error) and loses no saved file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string_view>
#include <thread>
#include <utility>

#include "support/helpers.hpp"
#include "support/injection.hpp"
#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

void lay_out(const Scratch& base) {
    make_folder(base / "mods", {"live1"});
    make_folder(base / "mods.orig", {"orig1", "orig2"});
    make_folder(base / "varnok-mods", {"a", "b", "c"});
}

class Generator {
  public:
    explicit Generator(unsigned seed) : m_random(seed) {}

    std::string next() {
        switch (pick(4)) {
            case 0:
                return random_bytes(1 + pick(64));
            case 1:
                return random_bytes(std::size_t{100} * 1024);
            case 2:
                return tokens(1 + pick(40));
            default:
                return std::string(1 + pick(2000), "=/,"[pick(3)]);
        }
    }

  private:
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(m_random); }

    std::string random_bytes(std::size_t length) {
        std::string out(length, ' ');
        for (char& c : out) {
            c = static_cast<char>(1 + pick(255));  // never NUL: it cannot be in the environment
        }
        return out;
    }

    std::string tokens(std::size_t count) {
        static const char* const k_tokens[] = {"=",  "/", ",",  " ",  "tovrel", "off",         "info",
                                               "x",  "(", ")",  "*+", "\n",     "\xff",        "\xe2\x80\xa8",
                                               "\t", "[", "\\", "\"", "'",      "99999999999", "-",
                                               "+",  "0"};
        std::string out;
        for (std::size_t i = 0; i < count; ++i) {
            out += k_tokens[pick(std::size(k_tokens))];
        }
        return out;
    }

    std::mt19937 m_random;
};

// A value the tool would read as a process id: an optional sign and digits. Such a value
// is replaced by the id of a process that is gone, so no run waits on a real process.
bool looks_like_a_number(std::string_view value) {
    if (!value.empty() && (value.front() == '+' || value.front() == '-')) {
        value.remove_prefix(1);
    }
    return !value.empty() && value.find_first_not_of("0123456789") == std::string_view::npos;
}

// The length of the set-up warnings at the start of `text`: each in one of its three
// forms, "warning: invalid logging spec '<value>', ignoring it", the same with " (too
// many '/'s)", or "warning: invalid regex filter - <message>", ended by a line feed. The
// quoted value may hold line feeds of its own.
std::size_t setup_warnings_length(std::string_view text) {
    constexpr std::string_view k_filter_value = "warning: invalid logging spec '";
    constexpr std::string_view k_regex = "warning: invalid regex filter - ";
    std::size_t at = 0;
    for (;;) {
        const std::string_view rest = text.substr(at);
        std::size_t end = std::string_view::npos;
        if (rest.starts_with(k_filter_value)) {
            for (std::string_view tail : {"', ignoring it (too many '/'s)\n", "', ignoring it\n"}) {
                if (const std::size_t found = rest.find(tail); found != std::string_view::npos) {
                    end = std::min(end, found + tail.size());
                }
            }
        } else if (rest.starts_with(k_regex)) {
            if (const std::size_t found = rest.find('\n'); found != std::string_view::npos) {
                end = found + 1;
            }
        }
        if (end == std::string_view::npos) {
            return at;
        }
        at += end;
    }
}

std::string without_colour(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t end = i + 2;
            while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
                ++end;
            }
            if (end < text.size() && text[end] == 'm') {
                i = end;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

bool is_header(std::string_view line) {
    // "[YYYY-MM-DDTHH:MM:SSZ ERROR tovrel] " or the same with "WARN ".
    const std::string_view shape = "[dddd-dd-ddTdd:dd:ddZ ";
    if (line.size() < shape.size()) {
        return false;
    }
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const bool ok = shape[i] == 'd' ? (line[i] >= '0' && line[i] <= '9') : line[i] == shape[i];
        if (!ok) {
            return false;
        }
    }
    line.remove_prefix(shape.size());
    return line.starts_with("ERROR tovrel] ") || line.starts_with("WARN  tovrel] ");
}

// Records only: each a header line, then lines indented by four spaces, each line ended
// by a line feed. (std::regex recurses per character and overflows on long lines.)
bool well_formed_records(const std::string& text) {
    const std::string plain = without_colour(text);
    if (!plain.empty() && plain.back() != '\n') {
        return false;
    }
    bool in_record = false;
    std::size_t start = 0;
    while (start < plain.size()) {
        const std::size_t end = plain.find('\n', start);
        const std::string_view line(plain.data() + start, end - start);
        if (is_header(line)) {
            in_record = true;
        } else if (!in_record || !line.starts_with("    ")) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// The first `limit` bytes of `value` for a failure message, bytes outside printable
// ASCII as \xNN.
std::string shown(const std::string& value, std::size_t limit = 80) {
    std::string out = std::string("(").append(std::to_string(value.size())).append(" bytes) ");
    for (const char c : value.substr(0, limit)) {
        if (c >= ' ' && c <= '~') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    return out;
}

TEST(BadInputSweep, AnyValueOfAnyVariable) {
    Generator generate(20261220);
    const char* const variables[] = {"PID", "BASE_PATH", "TOVREL_LOG", "TOVREL_LOG_STYLE"};
    Scratch work;
    for (int i = 0; i < 320; ++i) {
        const std::string name = variables[i % 4];
        std::string value = generate.next();
        std::vector<std::string> env = {"PID=not-a-pid"};
        if (name == "PID" && looks_like_a_number(value)) {
            value = std::to_string(vanished_pid());  // never wait on a real process
        }
        if (name == "BASE_PATH") {
            env = {"PID=" + std::to_string(vanished_pid())};
            if (value.front() == '/') {
                value = std::string(".").append(value);  // keep the run inside the scratch folder
            }
        }
        if (name == "PID") {
            env.clear();
        }
        env.push_back(name);
        env.back() += "=";
        env.back() += value;
        const ToolOutcome out =
            run_tool({.env = env, .cwd = work.path().string(), .timeout = std::chrono::seconds(20)});
        ASSERT_FALSE(out.timed_out) << name << " " << shown(value);
        ASSERT_EQ(out.signal, 0) << name << " " << shown(value);
        ASSERT_EQ(out.exit_status, 0) << name << " " << shown(value) << "\n"
                                      << out.stderr_text.substr(0, 2000);

        // Set-up warnings come only from the filter variable, and before any record.
        const std::size_t warnings = name == "TOVREL_LOG" ? setup_warnings_length(out.stderr_text) : 0;
        EXPECT_TRUE(well_formed_records(out.stderr_text.substr(warnings)))
            << name << " " << shown(value) << "\n"
            << shown(out.stderr_text, 2000);
    }
}

// A call of the job to fail in every way the sweep tries.
struct SweptCall {
    const char* what;
    Call call;
    std::vector<std::string> under;  // only its uses on these folders
    std::vector<const char*> errors;
    std::vector<Injection> beside;  // injected in each case too
    // Failing the first call only: on every call, each of these is waited out for ever,
    // as it should be.
    std::vector<const char*> errors_once = {};
    // With errors_once: the base folder's lock is held all the same while the watched
    // process lives, as a wait taken up again holds it.
    bool locks_all_the_same = false;
};

// Whether someone holds the lock on `folder` within `patience`, asked every millisecond.
bool lock_held_within(const std::filesystem::path& folder, std::chrono::milliseconds patience) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        ::close(fd);
        if (held) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

const std::vector<SweptCall>& swept_calls() {
    static const std::vector<const char*> k_file_errors = {"EIO",    "EACCES", "EPERM", "ENOENT",
                                                           "ENOSPC", "EBUSY",  "ENOMEM"};
    static const std::vector<const char*> k_waits = [] {
        std::vector<const char*> errors = k_file_errors;
        errors.push_back("EINTR");
        return errors;
    }();
    static const std::vector<SweptCall> calls = {
        {"listing_open", calls::open, {"{alt}"}, k_file_errors},
        {"listing_read", calls::listing_read, {"{alt}"}, k_file_errors},
        {"unlink", calls::unlink_entry, {"{alt}"}, k_file_errors},
        {"rmdir", calls::remove_folder, {"{alt}"}, k_file_errors},
        {"stat", calls::status, {"{alt}", "{saved}", "{live}"}, k_file_errors},
        {"renames", calls::any_rename, {"{live}"}, k_file_errors},
        {"lock", any_of({calls::open, calls::lock}), {"{base}"}, k_waits},
        // The lock's open succeeds, and its wait is what fails. A wait interrupted every
        // time is taken up again every time: only the lock, a refusal or a stop ends it.
        {"lock_wait", calls::lock, {"{base}"}, k_file_errors, {}, {"EINTR"}, true},
        {"exit_notice", calls::exit_notice, {}, k_file_errors},
        {"notice_wait", calls::notice_wait, {}, k_waits},
        {"pause", calls::pause, {}, k_waits, {{.call = calls::exit_notice, .error = "ENOSYS"}}},
    };
    return calls;
}

// How many records of each level a run wrote.
int records_at(const std::string& text, std::string_view level) {
    int count = 0;
    for (std::size_t at = text.find(level); at != std::string::npos; at = text.find(level, at + 1)) {
        ++count;
    }
    return count;
}

// One call failing with each of its errors, once and on every call, all cases at once.
class FaultSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultSweep, EveryErrorEndsSafely) {
    const SweptCall& swept = swept_calls().at(GetParam());
    const auto injector = preferred_injector();
    if (!injector) {
        GTEST_SKIP() << k_no_injector;
    }
    struct Running {
        std::string label;
        std::unique_ptr<Scratch> base;
        // Alive for a second: the wait has a process to watch, and so calls to make.
        std::unique_ptr<Sleeper> watched;
        std::unique_ptr<InjectedRun> tool;
        std::optional<bool> lock_held;  // where it is asked
    };
    std::vector<Running> cases;
    std::vector<std::thread> collectors;
    std::vector<std::pair<const char*, bool>> failures;  // each error, and whether once
    for (const char* error : swept.errors) {
        failures.emplace_back(error, true);
        failures.emplace_back(error, false);
    }
    for (const char* error : swept.errors_once) {
        failures.emplace_back(error, true);
    }
    for (const auto& [error, once] : failures) {
        Running run{std::string(swept.what) + " " + error + (once ? " once" : " always"),
                    std::make_unique<Scratch>(), std::make_unique<Sleeper>(std::chrono::seconds(1)), nullptr};
        lay_out(*run.base);
        std::vector<Injection> injections = {
            {.call = swept.call, .error = error, .when = once ? 1 : 0, .under = swept.under}};
        injections.insert(injections.end(), swept.beside.begin(), swept.beside.end());
        run.tool = std::make_unique<InjectedRun>(*injector, run.base->path(), injections, run.watched->pid(),
                                                 ToolRun{.timeout = std::chrono::seconds(20)});
        if (swept.locks_all_the_same && once &&
            std::find(swept.errors_once.begin(), swept.errors_once.end(), error) != swept.errors_once.end()) {
            run.lock_held = lock_held_within(run.base->path(), std::chrono::milliseconds(900));
        }
        collectors.emplace_back([sleeper = run.watched.get()] { sleeper->wait(); });
        cases.push_back(std::move(run));
    }
    for (Running& run : cases) {
        const InjectedOutcome out = run.tool->finish();
        const std::string& label = run.label;
        EXPECT_FALSE(out.tool.timed_out) << label;
        EXPECT_EQ(out.tool.exit_status, 0) << label;
        EXPECT_LE(records_at(out.tool.stderr_text, " WARN  tovrel] "), 1) << label << "\n"
                                                                          << out.tool.stderr_text;
        EXPECT_LE(records_at(out.tool.stderr_text, " ERROR tovrel] "), 1) << label << "\n"
                                                                          << out.tool.stderr_text;
        EXPECT_GT(out.fired.at(0), 0) << label << ": the fault was never injected";
        EXPECT_NE(run.lock_held, std::optional<bool>(false))
            << label << ": the lock was not held while the tool waited";
        for (const char* saved : {"orig1", "orig2"}) {
            const bool kept = read_file(*run.base / "mods" / saved) == saved ||
                              read_file(*run.base / "mods.orig" / saved) == saved;
            EXPECT_TRUE(kept) << label << ": " << saved << " lost";
        }
    }
    for (std::thread& collector : collectors) {
        collector.join();
    }
}

INSTANTIATE_TEST_SUITE_P(EachCall, FaultSweep, ::testing::Range<std::size_t>(0, swept_calls().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(swept_calls().at(info.param).what);
                         });

}  // namespace
}  // namespace tovrel::test
