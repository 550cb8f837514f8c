// The launchers of README.md, each run as a reader would copy it (sh, Python, Node) with
// a stand-in game and a player's base folder that holds what real mods hold: a
// sub-folder, names with spaces and UTF-8, a link. The player's tree must come back
// byte for byte, with a second session set up the moment the first game exits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/helpers.hpp"
#include "support/scratch.hpp"
#include "support/tool_run.hpp"

namespace tovrel::test {
namespace {

namespace fs = std::filesystem;
using Tree = std::vector<std::string>;
using std::chrono::milliseconds;

struct Recipe {
    const char* name;         // the row's name: the language
    const char* fence;        // the fenced block's language
    const char* first_line;   // the block's first line, which tells the recipe from other blocks
    const char* interpreter;  // looked for on PATH
    const char* file;         // the name it is run under, whose ending Node goes by
    bool needs_flock;         // the flock(1) command, Linux's (util-linux); macOS has none
};

void PrintTo(const Recipe& recipe, std::ostream* out) {
    *out << recipe.name;
}

const Recipe k_recipes[] = {
    {"sh", "sh", "#!/bin/sh", "sh", "launcher.sh", true},
    {"python", "python", "#!/usr/bin/env python3", "python3", "launcher.py", false},
    {"node", "js", "#!/usr/bin/env node", "node", "launcher.js", false},
};

// The one fenced block of README.md in `recipe.fence` whose first line is
// `recipe.first_line`, without its fences; empty when there is none, or more than one.
std::string recipe_text(const Recipe& recipe) {
    const std::string readme = read_file(TOVREL_README);
    const std::string opening = std::string("\n```") + recipe.fence + "\n" + recipe.first_line + "\n";
    const std::size_t first = readme.find(opening);
    if (first == std::string::npos || readme.find(opening, first + 1) != std::string::npos) {
        return "";
    }
    const std::size_t start = first + opening.size() - std::strlen(recipe.first_line) - 1;
    const std::size_t end = readme.find("\n```\n", start);
    return end == std::string::npos ? "" : readme.substr(start, end - start + 1);
}

// Where the stand-in games check in: a Unix socket that the test listens on.
class GameDesk {
  public:
    explicit GameDesk(const fs::path& path) : m_path(path.string()) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (m_path.size() >= sizeof(address.sun_path)) {
            throw std::runtime_error("socket path too long: " + m_path);
        }
        std::strcpy(address.sun_path, m_path.c_str());
        m_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (m_fd < 0 || ::fcntl(m_fd, F_SETFD, FD_CLOEXEC) != 0 ||
            ::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_fd, 4) != 0) {
            throw std::runtime_error(std::string("game desk: ") + std::strerror(errno));
        }
    }
    GameDesk(const GameDesk&) = delete;
    GameDesk& operator=(const GameDesk&) = delete;
    ~GameDesk() {
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

    const std::string& path() const { return m_path; }

    // A game that checked in: its own id, and the connection whose closing ends its session.
    struct Game {
        pid_t pid = -1;
        int connection = -1;
        void end() {
            if (connection >= 0) {
                ::close(connection);
                connection = -1;
            }
        }
    };

    // The next game to check in, waiting up to `patience` for it; nullopt when none did.
    std::optional<Game> next(milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        const auto left = [&] {
            return static_cast<int>(std::max<long long>(
                0, std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count()));
        };
        pollfd listening{.fd = m_fd, .events = POLLIN};
        if (::poll(&listening, 1, left()) != 1) {
            return std::nullopt;
        }
        Game game{.connection = ::accept(m_fd, nullptr, nullptr)};
        if (game.connection < 0 || ::fcntl(game.connection, F_SETFD, FD_CLOEXEC) != 0) {
            game.end();
            return std::nullopt;
        }
        std::string line;
        for (char byte = 0; line.find('\n') == std::string::npos;) {
            pollfd reading{.fd = game.connection, .events = POLLIN};
            if (::poll(&reading, 1, left()) != 1 || ::read(game.connection, &byte, 1) != 1) {
                game.end();
                return std::nullopt;
            }
            line += byte;
        }
        game.pid = static_cast<pid_t>(std::stol(line));
        return game;
    }

    // Whether a game has checked in that next() has not taken.
    bool someone_waiting() const {
        pollfd listening{.fd = m_fd, .events = POLLIN};
        return ::poll(&listening, 1, 0) == 1;
    }

  private:
    std::string m_path;
    int m_fd = -1;
};

// The player's own set, and two modpacks: each with a sub-folder, names with spaces and
// UTF-8, and a link (relative, as a mod manager makes them).
void lay_out_player(const fs::path& base) {
    fs::create_directories(base / "mods" / "textures");
    write_file(base / "mods" / "a mod.esp", "the player's own\n");
    write_file(base / "mods" / "Ünïcode naïve.txt", "déjà vu\n");
    write_file(base / "mods" / "textures" / "stone wall.dds", "stone\n");
    fs::create_symlink("a mod.esp", base / "mods" / "current");
    write_file(base / "settings.cfg", "volume=7\n");
    // What an earlier session left: its set, parked, with a sub-folder.
    fs::create_directories(base / "varnok-mods" / "old textures");
    write_file(base / "varnok-mods" / "old textures" / "moss.dds", "moss\n");
}

// The player's mods as lay_out_player makes them, and the base folder's whole tree.
const Tree k_player_mods = {
    "a mod.esp=the player's own\n",    "current -> a mod.esp",        "textures/",
    "textures/stone wall.dds=stone\n", "Ünïcode naïve.txt=déjà vu\n",
};
const Tree k_settings = {"settings.cfg=volume=7\n"};

void lay_out_packs(const fs::path& first, const fs::path& second) {
    fs::create_directories(first / "textures — grün");
    write_file(first / "plugin one.esp", "one\n");
    write_file(first / "textures — grün" / "moss.dds", "green moss\n");
    fs::create_symlink("plugin one.esp", first / "active");
    fs::create_directories(second / "scripts");
    write_file(second / "naïve mod.esp", "two\n");
    write_file(second / "scripts" / "init.lua", "return 2\n");
    fs::create_symlink("scripts/init.lua", second / "start here");
}

// `tree` with every entry put under `folder/`, and the folder itself first.
Tree under(const std::string& folder, const Tree& tree) {
    const std::string prefix = folder + "/";
    Tree placed = {prefix};
    for (const std::string& entry : tree) {
        placed.push_back(prefix + entry);
    }
    return placed;
}

Tree sorted(Tree tree) {
    std::sort(tree.begin(), tree.end());
    return tree;
}

Tree with(Tree tree, const Tree& more) {
    tree.insert(tree.end(), more.begin(), more.end());
    return sorted(tree);
}

#if defined(__linux__)
// Linux: the launcher's children named tovrel that still run (zombies left out), each
// with the PID it was started with.
struct RunningTool {
    pid_t pid;
    std::string watched;
};
std::vector<RunningTool> running_tools(pid_t launcher) {
    std::vector<RunningTool> tools;
    std::istringstream ids(
        read_file("/proc/" + std::to_string(launcher) + "/task/" + std::to_string(launcher) + "/children"));
    for (pid_t child = -1; ids >> child;) {
        const std::string proc = "/proc/" + std::to_string(child);
        const std::string stat = read_file(proc + "/stat");
        const std::size_t name_end = stat.rfind(')');
        if (read_file(proc + "/comm") != "tovrel\n" || name_end == std::string::npos ||
            stat.compare(name_end, 3, ") Z") == 0) {
            continue;
        }
        std::istringstream environ(read_file(proc + "/environ"));
        RunningTool tool{.pid = child};
        for (std::string entry; std::getline(environ, entry, '\0');) {
            if (entry.starts_with("PID=")) {
                tool.watched = entry.substr(4);
            }
        }
        tools.push_back(tool);
    }
    return tools;
}
#endif

template <typename Holds>
bool within(milliseconds patience, Holds holds) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!holds()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
}

// How the first session's game lives: until its tool sits in its wait, as any game
// that is played does, or not even until its tool has started (a crash at start-up),
// after which the launcher sets up the next session at once all the same.
struct FirstGame {
    const char* name;
    bool plays;
};
const FirstGame k_first_games[] = {{"Plays", true}, {"EndsAtOnce", false}};

void PrintTo(const FirstGame& game, std::ostream* out) {
    *out << game.name;
}

// A scratch folder with the player's base folder, two modpacks, the desk where the games
// check in, and README.md's launcher in `recipe`'s language (skipping where it cannot run).
class RecipeRun : public ::testing::Test {
  protected:
    void prepare(const Recipe& recipe) {
        m_text = recipe_text(recipe);
        ASSERT_NE(m_text, "") << "README.md has no one fenced " << recipe.fence << " block starting "
                              << recipe.first_line;
        const std::optional<std::string> interpreter = find_program(recipe.interpreter);
        if (!interpreter) {
            GTEST_SKIP() << "needs " << recipe.interpreter << " on PATH to run README.md's " << recipe.name
                         << " recipe";
        }
        if (recipe.needs_flock && !find_program("flock")) {
            GTEST_SKIP() << "needs the flock command (Linux's util-linux; macOS has none) for README.md's "
                         << recipe.name << " recipe";
        }
        if (emulated()) {
            GTEST_SKIP() << "the recipe starts the tool by its path, not through the emulator";
        }
        m_interpreter = *interpreter;
        m_launcher = m_scratch / recipe.file;
        write_file(m_launcher, m_text);
        lay_out_player(m_base);
        lay_out_packs(m_first, m_second);
    }

    // The launcher's command line: one session for each of `packs`.
    std::vector<std::string> command(const std::vector<fs::path>& packs) const {
        std::vector<std::string> argv = {m_interpreter, m_launcher.string()};
        for (const fs::path& pack : packs) {
            argv.push_back(pack.string());
        }
        return argv;
    }

    std::vector<std::string> environment() const {
        return {"PATH=/usr/bin:/bin", "BASE_PATH=" + m_base.string(),
                std::string("GAME=") + TOVREL_STAND_IN_GAME, "TOVREL=" + tool_binary(),
                "STAND_IN_GAME_SOCKET=" + m_desk.path()};
    }

    Scratch m_scratch;
    fs::path m_base = m_scratch / "Application Support" / "Jeu d'été";
    fs::path m_first = m_scratch / "packs" / "Pack één";
    fs::path m_second = m_scratch / "packs" / "Pack deux";
    GameDesk m_desk{m_scratch / "desk"};
    std::string m_text;
    std::string m_interpreter;
    fs::path m_launcher;
};

class ReadmeRecipe : public RecipeRun, public ::testing::WithParamInterface<std::tuple<Recipe, FirstGame>> {
  protected:
    void SetUp() override { prepare(std::get<0>(GetParam())); }
};

class ReadmeRecipeWithAJobLeft : public RecipeRun, public ::testing::WithParamInterface<Recipe> {
  protected:
    void SetUp() override { prepare(GetParam()); }
};

TEST_P(ReadmeRecipe, TwoSessionsInARowGiveThePlayersTreeBack) {
    const FirstGame& first_game = std::get<1>(GetParam());
    const Tree first = tree(m_first);
    const Tree second = tree(m_second);
    RunningProgram launcher(command({m_first, m_second}), environment(),
                            {.timeout = std::chrono::seconds(60)});
    for (const bool first_session : {true, false}) {
        const Tree& pack = first_session ? first : second;
        std::optional<GameDesk::Game> game = m_desk.next(milliseconds(20000));
        if (!game) {
            FAIL() << "no game checked in; the launcher wrote: " << launcher.finish().stderr_text;
        }
        const bool played = !first_session || first_game.plays;
        pid_t tool = -1;
#if defined(__linux__)
        // The session's tool watches the game itself, and the last session's tool is
        // gone: its job was done before this set-up.
        if (played) {
            EXPECT_TRUE(within(milliseconds(10000), [&] {
                for (const RunningTool& running : running_tools(launcher.pid())) {
                    tool = running.watched == std::to_string(game->pid) ? running.pid : tool;
                }
                return tool != -1;
            })) << "no tovrel started with the game's own id";
            EXPECT_TRUE(within(milliseconds(5000), [&] { return running_tools(launcher.pid()).size() == 1; }))
                << "the last session's tovrel still runs";
        }
#endif
        if (played) {
            EXPECT_TRUE(wait_until_in_its_wait(tool, milliseconds(10000)));
        }
        // While the game plays, its set is live and the player's is saved; the old
        // varnok-mods, and its sub-folder, are gone.
        EXPECT_EQ(tree(m_base),
                  with(with(under("mods", pack), under("mods.orig", k_player_mods)), k_settings));
        game->end();  // and the launcher sets up the next session at once
    }
    const ToolOutcome out = launcher.finish();
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.exit_status, 0);
    EXPECT_EQ(out.stderr_text, "");
    // The player's set back as it was; the last session's set parked as varnok-mods; the
    // modpacks untouched.
    EXPECT_EQ(tree(m_base),
              with(with(under("mods", k_player_mods), under("varnok-mods", second)), k_settings));
    EXPECT_EQ(tree(m_first), first);
    EXPECT_EQ(tree(m_second), second);
}

TEST_P(ReadmeRecipeWithAJobLeft, StopsBeforeAnythingMoves) {
    // A session whose job was not done (the tool was killed, say): the player's set is
    // still in mods.orig, and the launcher must not save the session's set over it.
    fs::rename(m_base / "mods", m_base / "mods.orig");
    make_folder(m_base / "mods", {"session mod.esp"});
    const Tree before = tree(m_base);
    const ToolOutcome out =
        RunningProgram(command({m_first}), environment(), {.timeout = std::chrono::seconds(20)}).finish();
    EXPECT_FALSE(out.timed_out);
    EXPECT_NE(out.exit_status, 0);
    EXPECT_NE(out.stderr_text.find("mods.orig"), std::string::npos) << out.stderr_text;
    EXPECT_EQ(tree(m_base), before);
    EXPECT_FALSE(m_desk.someone_waiting()) << "the game was started";
}

INSTANTIATE_TEST_SUITE_P(Recipes, ReadmeRecipe,
                         ::testing::Combine(::testing::ValuesIn(k_recipes),
                                            ::testing::ValuesIn(k_first_games)),
                         [](const ::testing::TestParamInfo<std::tuple<Recipe, FirstGame>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });
INSTANTIATE_TEST_SUITE_P(Recipes, ReadmeRecipeWithAJobLeft, ::testing::ValuesIn(k_recipes),
                         [](const ::testing::TestParamInfo<Recipe>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tovrel::test
