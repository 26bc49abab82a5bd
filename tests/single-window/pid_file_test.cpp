// The PID file: reading rules, the link-safe write, the stale clean-up and
// the teardown of the primary instance's state.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "single-window/desktop.hpp"
#include "support.hpp"

namespace single_window {
namespace {

namespace fs = std::filesystem;

// Each test gets its own temporary directory as TMPDIR, and a unique product name whose PID file
// lies inside it.
class PidFile : public ::testing::Test {
protected:
    swtest::TempDir tmp;
    swtest::ScopedTmpdir scoped{tmp.path().string()};
    // Members initialize in declaration order, so TMPDIR already points into tmp when path is
    // computed.
    std::string path = pid_file_path(swtest::unique_product_name("pid"));

    // The child exits at once and is reaped, so the returned id names no process unless the system
    // reuses it later.
    static std::int32_t dead_pid() {
        const pid_t child = ::fork();
        if (child == 0) ::_exit(0);
        ::waitpid(child, nullptr, 0);
        return child;
    }
};

TEST_F(PidFile, ReadsTrimmedSigned32BitDecimalOrNothing) {
    // The reader trims white space, takes an optional sign and leading zeros, and accepts only
    // values that fit a signed 32-bit int. The minimum is written as -2147483647 - 1 because
    // 2147483648 alone is not an int literal.
    const std::pair<std::string, std::optional<std::int32_t>> cases[] = {
        {"1234", 1234},
        {"  1234\n", 1234},
        {"+1234", 1234},
        {"-5", -5},
        {"007", 7},
        {"2147483647", 2147483647},
        {"2147483648", std::nullopt},
        {"-2147483648", -2147483647 - 1},
        {"-2147483649", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"12 34", std::nullopt},
        {"1_234", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"0x10", std::nullopt},
        {"1234\xE3\x80\x80", 1234},      // U+3000 is white space
        {"\xEF\xBC\x91", std::nullopt},  // a full-width digit is not ASCII
        {"12\xFF", std::nullopt},        // not UTF-8: a read failure
    };
    for (const auto& [content, expected] : cases) {
        swtest::write_file(path, content);
        EXPECT_EQ(read_primary_pid(path), expected) << '"' << content << '"';
    }
    fs::remove(path);
    // A missing file and a directory in the file's place both read as nothing rather than an
    // error.
    EXPECT_EQ(read_primary_pid(path), std::nullopt);
    fs::create_directory(path);
    EXPECT_EQ(read_primary_pid(path), std::nullopt);
}

TEST_F(PidFile, WriteLeavesExactlyTheDigitsAndReadsBack) {
    // The longer old content must vanish entirely, leaving only the decimal id with no newline.
    swtest::write_file(path, "999999 and more text that must go");
    ASSERT_TRUE(write_primary_pid(path));
    EXPECT_EQ(swtest::read_file(path), std::to_string(::getpid()));
    EXPECT_EQ(read_primary_pid(path), ::getpid());
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(PidFile, PlantedSymlinkIsNeverFollowed) {
    const fs::path target = tmp.path() / "victim";
    swtest::write_file(target, "precious");
    fs::create_symlink(target, path);

    // Reading refuses the link instead of reading the target's content.
    EXPECT_EQ(read_primary_pid(path), std::nullopt);
    cleanup_stale_pid_file(path, current_exe_path());  // a read failure: the link stays, nothing is removed
    EXPECT_TRUE(fs::is_symlink(path));

    // Writing replaces the link itself with a regular file, and the target keeps its content.
    ASSERT_TRUE(write_primary_pid(path));
    EXPECT_EQ(swtest::read_file(target), "precious");
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(swtest::read_file(path), std::to_string(::getpid()));
}

TEST_F(PidFile, WriteFailuresComeBackAsTheSystemError) {
    fs::create_directory(path);  // a directory in the file's place
    auto into_directory = write_primary_pid(path);
    ASSERT_FALSE(into_directory);
    // The error carries the raw errno in code.
    EXPECT_EQ(into_directory.error().code, EISDIR);

    const std::string missing_dir = (tmp.path() / "missing" / "x.pid").string();
    auto no_dir = write_primary_pid(missing_dir);
    ASSERT_FALSE(no_dir);
    EXPECT_EQ(no_dir.error().text(), "No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(tmp.path() / "missing"));  // never created
}

TEST_F(PidFile, StaleCleanupRemovesOnlyFilesThatNameNoPrimary) {
    const auto exe = current_exe_path();
    // A live process of this same executable, other than the caller.
    const pid_t sibling = ::fork();
    if (sibling == 0) {
        ::pause();
        ::_exit(0);
    }
    struct Case {
        std::string content;
        bool stays;
    };
    // A row stays when its content names a live process of exe other than the caller, or when it
    // cannot be read as text. Every other row, from a dead id to an empty, zero, negative or
    // out-of-range one, is removed.
    const Case cases[] = {
        {std::to_string(sibling), true},
        {std::to_string(dead_pid()), false},
        {std::to_string(::getpid()), false},  // the caller itself is never "the primary"
        {"-5", false},
        {"0", false},
        {"abc", false},
        {"", false},
        {"2147483648", false},
        {"\xFF\xFE", true},  // unreadable as text: a read failure leaves the file
    };
    for (const auto& c : cases) {
        swtest::write_file(path, c.content);
        cleanup_stale_pid_file(path, exe);
        EXPECT_EQ(fs::exists(path), c.stays) << '"' << c.content << '"';
    }
    ::kill(sibling, SIGKILL);
    ::waitpid(sibling, nullptr, 0);

    fs::remove(path);
    cleanup_stale_pid_file(path, exe);  // missing: nothing happens
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(PidFile, TeardownRemovesTheFileOnlyWhileItHoldsThisProcesssId) {
    const std::string me = std::to_string(::getpid());
    struct Case {
        std::optional<std::string> content;
        bool removed;
    };
    // Rows holding this process's id, even padded and signed, are removed by teardown. Another id,
    // garbage, an empty file and no file at all are left as they were.
    const Case cases[] = {
        {me, true},  {" \t+" + me + "\n", true}, {std::to_string(dead_pid()), false}, {"abc", false},
        {"", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        if (c.content) swtest::write_file(path, *c.content);
        { SingleInstance state(shell::App(nullptr), path, "Guard", std::nullopt, nullptr, false); }
        EXPECT_EQ(fs::exists(path), c.content && !c.removed) << c.content.value_or("(missing)");
        if (c.content && !c.removed) {
            // A file that stayed must also keep its exact bytes.
            EXPECT_EQ(swtest::read_file(path), *c.content);
        }
        fs::remove(path);
    }
}

}  // namespace
}  // namespace single_window
