/*
 * Makes and removes the temporary folders that tests work in, and writes, reads and lists the
 * files in them. A Scratch owns its folder from constructor to destructor, while the free
 * functions take a path and keep no state. The exception is tool_user(), whose cached ids
 * permissions_bind_tool() and give_to_tool_user() build on. Set-up helpers mostly throw on
 * failure, but make_file() and unlink_folder_errno() return an errno because the error is what the
 * caller wants to know.
 */
#include "support/scratch.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tovrel::test {

namespace fs = std::filesystem;

Scratch::Scratch() {
    std::string pattern = (fs::temp_directory_path() / "tovrel-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_path = pattern;
    // mkdtemp creates the folder with mode 0700, which would shut out a tool running as another
    // user.
    fs::permissions(m_path, fs::perms(0755));
}

Scratch::~Scratch() {
    std::error_code ignored;
    // Tests take rights away; give them back so that everything can be removed.
    for (auto it = fs::recursive_directory_iterator(m_path, ignored);
         it != fs::recursive_directory_iterator(); it.increment(ignored)) {
        // fs::permissions follows symbolic links, so without this test a link could change the
        // mode of something outside the scratch folder.
        if (!it->is_symlink(ignored)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
        }
    }
    fs::permissions(m_path, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(m_path, ignored);
}

UserIds tool_user() {
    // Looked up once, in the test's own process: a child forked while another thread of
    // the tests was inside the user database could never finish its own look-up.
    static const UserIds user = [] {
        if (::geteuid() == 0) {
            if (const passwd* nobody = ::getpwnam("nobody")) {
                return UserIds{nobody->pw_uid, nobody->pw_gid};
            }
        }
        return UserIds{::geteuid(), ::getegid()};
    }();
    return user;
}

bool permissions_bind_tool() {
    // The uid is 0 only when the tests run as root and "nobody" was not found.
    return tool_user().uid != 0;
}

void give_to_tool_user(const fs::path& path) {
    if (::geteuid() == 0) {
        const UserIds user = tool_user();
        if (::lchown(path.c_str(), user.uid, user.gid) != 0) {
            throw std::runtime_error("lchown failed: " + path.string());
        }
    }
}

bool writable(const fs::path& path) {
    // Without O_CREAT or O_TRUNC the probe neither makes a missing file, which counts as not
    // writable, nor empties an existing one.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    ::close(fd);
    return true;
}

int make_file(const fs::path& path) {
    // O_EXCL makes an existing name fail with EEXIST instead of being opened.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    ::close(fd);
    return 0;
}

void write_file(const fs::path& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// A file that cannot be opened yields an empty string, not an exception.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void make_folder(const fs::path& path, const std::vector<std::string>& files) {
    fs::create_directories(path);
    for (const std::string& name : files) {
        write_file(path / name, name);
    }
}

int unlink_folder_errno(const fs::path& scratch) {
    const fs::path probe = scratch / "unlink-probe";
    fs::create_directory(probe);
    // errno is saved before fs::remove can change it.
    const int code = ::unlink(probe.c_str()) == 0 ? 0 : errno;
    fs::remove(probe);
    return code;
}

std::vector<std::string> listing_order(const fs::path& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        throw std::runtime_error("cannot list " + folder.string());
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

std::vector<std::string> tree(const fs::path& path) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(path); it != fs::recursive_directory_iterator(); ++it) {
        const std::string name = it->path().lexically_relative(path).string();
        // Links are tested first because is_directory() follows them and would report a link to a
        // folder as a folder.
        if (it->is_symlink()) {
            out.push_back(name + " -> " + fs::read_symlink(it->path()).string());
        } else if (it->is_directory()) {
            out.push_back(name + "/");
        } else {
            out.push_back(name + "=" + read_file(it->path()));
        }
    }
    // Directory order is unspecified, so sorting makes results comparable: a folder "a" holding
    // "b" with content "x" gives "a/", "a/b=x".
    std::ranges::sort(out);
    return out;
}

}  // namespace tovrel::test
