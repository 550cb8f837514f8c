// A process whose main thread leaves at once (pthread_exit) while a second thread lives
// on for the milliseconds given as the argument, then ends the process.
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

int main(int argc, char** argv) {
    const long millis = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 1000;
    std::thread([millis] {
        std::this_thread::sleep_for(std::chrono::milliseconds(millis));
        ::_exit(0);
    }).detach();
    ::pthread_exit(nullptr);
}
