// Faults injected into one run of the tool, from one description, by strace or by the
// fault library (tests/interposer) loaded into the tool: each run tells how often each
// fault fired, so that a test can show that what it meant to inject was injected.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/calls.hpp"
#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {

enum class Injector { Strace, Library };
const char* injector_name(Injector injector);

// What happens to a call of the tool.
struct Injection {
    Call call;
    std::string error;                   // the name of the errno it fails with ("EIO"); empty: none
    bool ends = false;                   // it gives no more entries (strace's retval=0 on getdents64)
    bool kill = false;                   // SIGKILL at the call
    std::chrono::milliseconds delay{0};  // held this long on entering it
    int when = 0;                        // the when-th of these calls only; 0: every one
    int until = 0;                       // with when: the when-th to the until-th
    // Where the library counts otherwise (readdir yields one entry a call, getdents64 a
    // batch of them); 0: as `when`.
    int library_when = 0;
    bool repeats = false;  // the when-th call, the 2 x when-th and so on
    // Only calls on these paths ("{alt}" and the like, see placeholder_path): strace's
    // -P, which holds for every injection of the run; the library takes these and what is
    // in them.
    std::vector<std::string> under;
    // Only calls on exactly these paths, in place of `under` (the call's own `at` joins
    // them): strace's -P of their names in the base folder, which the *at calls give,
    // and no more; the library's rule takes these paths alone.
    std::vector<std::string> at;
};

// `text` as the name of a parameterised test's case: letters, digits and '_'.
std::string parameter_name(std::string_view text);

// `text` with each "{alt}", "{saved}", "{live}" and "{base}" made the alternate, saved
// or live folder under `base`, or `base` itself. Any other name in braces throws.
std::string placeholder_path(const std::filesystem::path& base, std::string_view text);

// The injectors that can reach the tool here (strace where it can trace, the library
// where it is built; neither under an emulator), and the one to use when any will do:
// strace where it can be had, unless TOVREL_TEST_INJECTOR=library asks for the library
// (so that a machine with strace runs the library's way too).
std::vector<Injector> injectors();
std::optional<Injector> preferred_injector();
inline constexpr const char* k_no_injector =
    "needs strace that can trace the tool, or the fault library (neither reaches a tool under an emulator)";

struct InjectedOutcome {
    ToolOutcome tool;
    std::vector<int> fired;  // for each injection, how often it applied; a kill under strace
                             // counts as the tool's end by SIGKILL
};

// The tool started over `base` watching `pid` with `injections`, by `injector`, which
// must be one of injectors(); `run` gives the rest: variables beyond PID and BASE_PATH,
// its standard error, its time limit.
class InjectedRun {
  public:
    InjectedRun(Injector injector, const std::filesystem::path& base, std::vector<Injection> injections,
                pid_t pid, ToolRun run = {});
    InjectedRun(const InjectedRun&) = delete;
    InjectedRun& operator=(const InjectedRun&) = delete;
    ~InjectedRun();

    // The tool's own process id (strace starts it as a child), or -1 when it never showed.
    pid_t tool_pid();
    // Waits until the tool is held on entering a call of injections[index] (which has a
    // delay); false when that did not happen within `patience`.
    bool wait_until_held(std::size_t index, std::chrono::milliseconds patience);
    InjectedOutcome finish();

  private:
    Injector m_injector;
    std::vector<Injection> m_injections;
    Scratch m_logs;
    RunningProgram m_program;
};

// One whole run: the tool over `base` watching `pid` (a process that is gone, unless
// given) with `injections`.
InjectedOutcome injected_run(Injector injector, const std::filesystem::path& base,
                             const std::vector<Injection>& injections,
                             std::optional<pid_t> pid = std::nullopt);

}  // namespace tovrel::test
