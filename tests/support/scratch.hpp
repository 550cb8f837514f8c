// Scratch folders and file fixtures for tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tovrel::test {

// A fresh folder under the temporary directory, open to every user (so that an
// unprivileged tool can reach it), removed with all it holds on destruction.
class Scratch {
  public:
    Scratch();
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch();

    const std::filesystem::path& path() const { return m_path; }
    std::filesystem::path operator/(const std::string& name) const { return m_path / name; }

  private:
    std::filesystem::path m_path;
};

struct UserIds {
    uid_t uid;
    gid_t gid;
};

// Who an unprivileged tool runs as: "nobody" when the tests run as root, else the
// tests' own user.
UserIds tool_user();

// True when permissions can stop the tool: the tests do not run as root, or they do
// and "nobody" exists to run the tool as.
bool permissions_bind_tool();

// Makes `path` belong to tool_user() (a no-op unless the tests run as root).
void give_to_tool_user(const std::filesystem::path& path);

// Whether `path` can be opened for writing here (/dev/full is Linux's, say).
bool writable(const std::filesystem::path& path);

void write_file(const std::filesystem::path& path, const std::string& content);

// Makes the empty file `path`; 0, or the errno of the failure (APFS refuses a name that
// is not UTF-8 with EILSEQ).
int make_file(const std::filesystem::path& path);
std::string read_file(const std::filesystem::path& path);

// Makes the folder `path` holding one file per name, each with its name as content.
void make_folder(const std::filesystem::path& path, const std::vector<std::string>& files = {});

// The errno that unlink() gives for a folder on this platform (EISDIR on Linux, EPERM
// on macOS), found by trying it inside `scratch`.
int unlink_folder_errno(const std::filesystem::path& scratch);

// The names in a folder in the order its listing yields them, without "." and "..".
std::vector<std::string> listing_order(const std::filesystem::path& folder);

// What a folder holds, sorted: "name" for a file (with "=content"), "name/" for a
// folder, "name -> target" for a symbolic link, recursing into folders.
std::vector<std::string> tree(const std::filesystem::path& path);

}  // namespace tovrel::test
