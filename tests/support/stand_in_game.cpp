// A stand-in for the game that a launcher starts: it checks in at the Unix socket that
// STAND_IN_GAME_SOCKET names with its own process id and a line feed, plays for as long
// as the test keeps the connection open, then exits with status 0. Status 2: no socket
// named; 3: the check-in failed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

int main() {
    const char* path = std::getenv("STAND_IN_GAME_SOCKET");
    if (path == nullptr) {
        return 2;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof(address.sun_path)) {
        return 3;
    }
    std::strcpy(address.sun_path, path);
    const int desk = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (desk < 0 || ::connect(desk, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        return 3;
    }
    const std::string line = std::to_string(::getpid()) + "\n";
    if (::write(desk, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        return 3;
    }
    // The test ends the session by closing its end; nothing is ever sent.
    char byte = 0;
    while (::read(desk, &byte, 1) < 0 && errno == EINTR) {
    }
    return 0;
}
