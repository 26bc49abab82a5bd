// The new process's side of a restart: which values of the variable name a
// process, and the wait for that process to end.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <thread>

#include "shell/logic/update/restart.hpp"

namespace {

using namespace std::chrono_literals;

TEST(RestartPid, OnlyPlainDecimalProcessIds) {
    EXPECT_EQ(shell::parse_restart_pid("4242"), 4242);
    for (const char* text : {"", "0", "1", "-5", "+5", " 12", "12 ", "12x", "0x10", "99999999999"})
        EXPECT_EQ(shell::parse_restart_pid(text), std::nullopt) << '"' << text << '"';
}

// A child that lives until it is killed; reaped by the caller.
pid_t sleeping_child() {
    pid_t pid = fork();
    if (pid == 0) {
        for (;;) pause();
    }
    return pid;
}

TEST(RestartWait, EndsWhenTheProcessEndsEvenBeforeItIsReaped) {
    pid_t child = sleeping_child();
    ASSERT_GT(child, 0);
    std::thread killer([child] {
        std::this_thread::sleep_for(200ms);
        kill(child, SIGKILL);
    });
    // The old process of a restart is never reaped by the new one: an ended
    // process that is still a zombie has let go of everything it held.
    EXPECT_TRUE(shell::wait_for_process_end(child, 30s));
    killer.join();
    waitpid(child, nullptr, 0);
    // Gone altogether: nothing to wait for.
    EXPECT_TRUE(shell::wait_for_process_end(child, 30s));
}

TEST(RestartWait, GivesUpOnAProcessThatDoesNotEnd) {
    pid_t child = sleeping_child();
    ASSERT_GT(child, 0);
    EXPECT_FALSE(shell::wait_for_process_end(child, 100ms));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST(RestartWait, TheVariableIsRemovedWhateverItHolds) {
    for (const char* value : {"not a pid", "1", "2147483647"}) {
        setenv(shell::kRestartAfterPidVariable, value, 1);
        shell::wait_for_restarted_process(100ms);
        EXPECT_EQ(std::getenv(shell::kRestartAfterPidVariable), nullptr) << value;
    }
    // Naming this very process would only wait out the limit, here a day:
    // it returns at once instead (the wait for it only catches a hang).
    setenv(shell::kRestartAfterPidVariable, std::to_string(getpid()).c_str(), 1);
    auto returns = std::make_shared<std::promise<void>>();
    std::future<void> returned = returns->get_future();
    std::thread([returns] {
        shell::wait_for_restarted_process(24h);
        returns->set_value();
    }).detach();
    EXPECT_EQ(returned.wait_for(120s), std::future_status::ready);
}

}  // namespace
