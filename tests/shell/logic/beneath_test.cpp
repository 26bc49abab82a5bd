// Calls beneath the data directory while the directory is removed and made
// again, as a page's mkdir of the data directory itself makes it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/unique_fd.hpp"
#include "shell/logic/beneath.hpp"

namespace {

namespace fs = std::filesystem;

struct TempTree {
    TempTree() {
        std::string pattern = (fs::temp_directory_path() / "beneath-XXXXXX").string();
        if (::mkdtemp(pattern.data())) top = pattern;
    }
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree() {
        std::error_code ignored;
        if (!top.empty()) fs::remove_all(top, ignored);
    }
    fs::path top;
};

// What the calls beneath the data directory saw. The data directory never
// holds "probe"; a decoy directory opened over and over beside it does, so a
// call that finds it resolved beneath a reused descriptor number, and any
// failure but "no such entry" resolved beneath a closed or foreign one.
struct Seen {
    std::mutex mutex;
    int decoy_hits = 0;
    std::vector<std::string> failures;

    void note(const char* call, const shell::Beneath<void>& result) {
        if (result.has_value() || result.error() != ENOENT) {
            std::lock_guard lock(mutex);
            if (result.has_value()) ++decoy_hits;
            else if (failures.size() < 20) failures.push_back(std::string(call) + ": " + std::strerror(result.error()));
        }
    }
};

template <class T>
shell::Beneath<void> outcome(const shell::Beneath<T>& result) {
    if (!result) return std::unexpected(result.error());
    return {};
}

TEST(DataDirectoryHandle, CallsUnderWayKeepTheReplacedDirectoryOpen) {
    TempTree tree;
    ASSERT_FALSE(tree.top.empty()) << std::strerror(errno);
    const fs::path data = tree.top / "data", decoy = tree.top / "decoy";
    fs::create_directories(data);
    fs::create_directories(decoy / "probe");
    shell::DataDirectory root;
    shell::name_data_directory(root, data);
    if (!shell::openat2_available()) GTEST_SKIP() << "this kernel has no openat2";

    Seen seen;
    // Stopped and joined on the way out, a failed assertion's too.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                seen.note("open", outcome(shell::open_beneath(root, "probe", O_PATH)));
                seen.note("entry", outcome(shell::open_entry(root, "probe/entry")));
                seen.note("mkdir", shell::make_directory(root, "probe/made", false, 0700));
            }
        });
    // Keeps the lowest free descriptor numbers taking the decoy, a few at a
    // time, so that a number the data directory let go soon leads there.
    threads.emplace_back([&](const std::stop_token& stop) {
        std::array<common::UniqueFd, 8> held;
        for (std::size_t next = 0; !stop.stop_requested(); next = (next + 1) % held.size())
            held[next].reset(::open(decoy.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    });

    for (int round = 0; round < 5000; ++round) {
        ASSERT_EQ(::rmdir(data.c_str()), 0) << std::strerror(errno);
        auto made = shell::make_directory(root, ".", false, 0700);
        ASSERT_TRUE(made) << std::strerror(made.error());
    }
    threads.clear();

    EXPECT_EQ(seen.decoy_hits, 0) << "calls resolved beneath the decoy";
    for (const std::string& failure : seen.failures) ADD_FAILURE() << failure;
    EXPECT_TRUE(fs::is_empty(decoy / "probe"));
    EXPECT_TRUE(fs::is_empty(data));

    // The directory made last is the one used from now on.
    ASSERT_TRUE(shell::make_directory(root, "after", false, 0700));
    EXPECT_TRUE(fs::is_directory(data / "after"));
}

}  // namespace
