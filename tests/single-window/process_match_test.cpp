// Whether a recorded id names a running instance of this same program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "single-window/desktop.hpp"
#include "support.hpp"

namespace single_window {
namespace {

namespace fs = std::filesystem;

TEST(PathEquality, ComparesComponentsWithoutResolvingAnything) {
    struct Case {
        const char* a;
        const char* b;
        bool equal;
    };
    // Repeated and trailing slashes and an interior "." are ignored. A leading "." in a relative
    // path still counts, ".." is not resolved, case matters, and an absolute path never equals a
    // relative one.
    const Case cases[] = {
        {"/usr/bin/halvet", "/usr/bin/halvet", true},
        {"/usr//bin/halvet/", "/usr/bin/halvet", true},
        {"/usr/./bin/halvet", "/usr/bin/halvet", true},
        {"./halvet", "halvet", false},  // a leading "." counts in a relative path
        {"/usr/lib/../bin/halvet", "/usr/bin/halvet", false},
        {"usr/bin/halvet", "/usr/bin/halvet", false},
        {"/usr/bin/Halvet", "/usr/bin/halvet", false},
    };
    for (const auto& c : cases) EXPECT_EQ(paths_equal(c.a, c.b), c.equal) << c.a << " vs " << c.b;

    // path_file_name gives the last normal component, skipping a trailing "." and trailing
    // slashes. It gives nothing when the path is empty or ends in the root, "." or "..".
    const std::pair<const char*, std::optional<std::string_view>> names[] = {
        {"/usr/bin/halvet", "halvet"}, {"/usr/bin/halvet/", "halvet"}, {"bin/halvet/.", "halvet"}, {"/", std::nullopt},
        {".", std::nullopt},           {"/usr/..", std::nullopt},      {"", std::nullopt},
    };
    for (const auto& [path, name] : names) EXPECT_EQ(path_file_name(path), name) << path;
}

// A child that runs `program` from `dir` until killed.
class Child {
public:
    explicit Child(const fs::path& program) {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program.c_str(), program.filename().c_str(), "1000", nullptr);
            ::_exit(127);
        }
        // Wait until the exec has happened, so /proc shows the new program.
        const auto target = fs::canonical(program).string();
        // The loop polls up to 500 times at 10 ms, about five seconds. A prefix match also accepts
        // a target that /proc reports with a suffix, and on timeout the constructor returns
        // anyway.
        for (int i = 0; i < 500; ++i) {
            std::error_code ec;
            const auto exe = fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
            if (!ec && exe.string().starts_with(target)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~Child() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::int32_t pid() const { return pid_; }

private:
    pid_t pid_;
};

class PrimaryMatch : public ::testing::Test {
protected:
    swtest::TempDir tmp;
    fs::path sleep_copy() {
        const fs::path copy = tmp.path() / "sleep";
        // A private copy gives an executable whose path the test controls and may delete.
        // canonical makes the copy take the real file if /bin/sleep is a link.
        fs::copy_file(fs::canonical("/bin/sleep"), copy);
        return copy;
    }
};

TEST_F(PrimaryMatch, OwnIdAndIdsOfNoProcessNeverMatch) {
    const auto exe = current_exe_path();
    ASSERT_TRUE(exe);
    // Each id is checked both with this executable's path and with no path.
    for (const std::optional<std::string>& path : {exe, std::optional<std::string>()}) {
        EXPECT_FALSE(is_primary_process(::getpid(), path));
        EXPECT_FALSE(is_primary_process(0, path));
        EXPECT_FALSE(is_primary_process(-5, path));
    }
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    // A reaped child's id names no process, so it cannot match with or without a path.
    EXPECT_FALSE(is_primary_process(gone, exe));
    EXPECT_FALSE(is_primary_process(gone, std::nullopt));
}

TEST_F(PrimaryMatch, ExecutablePathsDecideForLiveProcesses) {
    const fs::path program = sleep_copy();
    Child child(program);
    const fs::path other_dir = tmp.path() / "elsewhere";
    fs::create_directory(other_dir);
    const fs::path link = tmp.path() / "link-to-sleep";
    fs::create_symlink(program, link);

    struct Case {
        std::optional<std::string> exe;
        bool expected;
        const char* why;
    };
    // A live process matches when its executable has the same path, the same components, the same
    // file through a link, or only the same file name in another directory. With no path of its
    // own, any live process counts.
    const Case cases[] = {
        {program.string(), true, "same path"},
        {program.string() + "/", true, "same components"},
        {link.string(), true, "same file through a link"},
        {(other_dir / "sleep").string(), true, "same file name in another directory"},
        {(other_dir / "halvet").string(), false, "another program"},
        {std::nullopt, true, "own path unknown: any live process counts"},
    };
    for (const auto& c : cases) EXPECT_EQ(is_primary_process(child.pid(), c.exe), c.expected) << c.why;

    // A thread id answers to /proc/<tid> but is no listed process.
    std::atomic<pid_t> tid{0};
    // The worker publishes its id and then waits until the main thread resets it, so the thread is
    // still alive while it is checked.
    std::thread worker([&tid] {
        tid = ::gettid();
        while (tid.load() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    while (tid.load() == 0) std::this_thread::yield();
    EXPECT_FALSE(is_primary_process(tid.load(), std::nullopt));
    // Resetting the id ends the worker's wait loop so that join returns.
    tid = 0;
    worker.join();
}

TEST_F(PrimaryMatch, ProcessWhoseExecutableWasDeletedDoesNotMatch) {
    const fs::path program = sleep_copy();
    Child child(program);
    fs::remove(program);  // the kernel now reports "<path> (deleted)"
    // Even with the exact path, a deleted executable no longer matches.
    EXPECT_FALSE(is_primary_process(child.pid(), program.string()));
}

}  // namespace
}  // namespace single_window
