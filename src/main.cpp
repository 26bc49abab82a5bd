#include <csignal>

#include "lib/run.hpp"

int main() {
    // A write to a closed pipe is an ordinary write error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    halvet::run();
}
