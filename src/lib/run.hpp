#pragma once

namespace halvet {

// Builds the application shell with its facilities and runs it. Never
// returns: the process ends in the event loop, in a single-instance check,
// or with status 101 when start-up fails.
[[noreturn]] void run();

}  // namespace halvet
