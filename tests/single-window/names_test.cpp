// Instance names and the claim of the abstract socket.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "single-window/desktop.hpp"
#include "support.hpp"

namespace single_window {
namespace {

// Each pair is a product name and what normalized_process_name must make of it. A case-exact
// ".exe" is stripped from the end, again and again, as "tovrel-halvet.exe.exe" shows. After that,
// ASCII letters are lowered and underscores become hyphens. Because stripping comes first,
// "Tovrel.exe.EXE" loses nothing, and ".exe" alone leaves the empty string.
TEST(NormalizedName, FollowsSuffixUnderscoreAndCaseRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"Tovrel Halvet", "tovrel halvet"},
        {"Tovrel_Halvet.exe", "tovrel-halvet"},
        {"tovrel-halvet.exe.exe", "tovrel-halvet"},
        {"TOVREL HALVET.EXE", "tovrel halvet.exe"},  // suffix test is case-exact and runs first
        {"Tovrel.exe.EXE", "tovrel.exe.exe"},
        {"Halvet.exe_x", "halvet.exe-x"},
        {"\xC3\x84rger_Halvet", "\xC3\x84rger-halvet"},  // non-ASCII letters keep their case
        {".exe", ""},
    };
    for (const auto& [product, normalized] : cases) EXPECT_EQ(normalized_process_name(product), normalized) << product;
}

TEST(InstanceNames, SocketNameAndPidFilePathFollowTmpdir) {
    // socket_name puts the 27-byte prefix "vesko-plugin-single-window-" before the normalized
    // name, and the space is kept.
    EXPECT_EQ(socket_name("Tovrel Halvet"), "vesko-plugin-single-window-tovrel halvet");
    EXPECT_EQ(socket_name(".exe"), "vesko-plugin-single-window-");
    // Both spellings normalize to "tovrel-halvet", so they claim one socket and count as the same
    // program.
    EXPECT_EQ(socket_name("Tovrel_Halvet"), socket_name("tovrel-halvet.exe"));

    // The path is the TMPDIR value joined with the socket name plus ".pid", with /tmp when TMPDIR
    // is unset. A trailing slash is not doubled.
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt, "/tmp/vesko-plugin-single-window-tovrel halvet.pid"},
        {"/var/tmp/", "/var/tmp/vesko-plugin-single-window-tovrel halvet.pid"},
        {"/var/tmp", "/var/tmp/vesko-plugin-single-window-tovrel halvet.pid"},
        {"", "vesko-plugin-single-window-tovrel halvet.pid"},  // relative to the working directory
    };
    for (const auto& [tmpdir, expected] : cases) {
        std::optional<swtest::ScopedTmpdir> scoped;
        // For the unset row the variable is removed, so that row tests the /tmp fallback.
        if (tmpdir) scoped.emplace(*tmpdir);
        else ::unsetenv("TMPDIR");
        EXPECT_EQ(pid_file_path("Tovrel Halvet"), expected) << tmpdir.value_or("(unset)");
    }
}

TEST(BindListener, SecondClaimFindsTheNameInUseAndLeavesTheHolderServing) {
    const std::string name = swtest::unique_product_name("claim");
    auto first = bind_listener(name);
    ASSERT_TRUE(first) << first.error().text();

    auto second = bind_listener(name);
    ASSERT_FALSE(second);
    // The refusal is recognizable as address-in-use, which is how a second claim learns that the
    // name is held.
    EXPECT_TRUE(second.error().is_addr_in_use());
    EXPECT_EQ(second.error().text(), "Address already in use (os error 98)");

    // The holder still accepts: the failed claim did not disturb it.
    auto client = connect_abstract(socket_name(name));
    ASSERT_TRUE(client) << client.error().text();
    // accept returning a descriptor shows that the client's connection reached the first listener.
    EXPECT_GE(::accept(first->get(), nullptr, nullptr), 0);

    // Closing frees the name at once; no file is left to clear.
    first->reset();
    EXPECT_TRUE(bind_listener(name));
}

TEST(BindListener, NameLengthLimitAndNulByteAreRefusedBeforeAnySocketExists) {
    // The process id in the tag keeps this name apart from concurrent test runs.
    const std::string tag = std::to_string(::getpid()) + "x";
    // 80 name bytes plus the 27-byte prefix give 107, the most an abstract name can use, since
    // sun_path's leading nul takes one of its 108 bytes.
    const std::string longest = tag + std::string(80 - tag.size(), 'a');  // socket name of 107 bytes
    ASSERT_EQ(socket_name(longest).size(), 107u);
    EXPECT_TRUE(bind_listener(longest));

    auto too_long = bind_listener(longest + "a");
    ASSERT_FALSE(too_long);
    // Too long is its own error, not address-in-use.
    EXPECT_FALSE(too_long.error().is_addr_in_use());
    EXPECT_EQ(too_long.error().text(), "local socket name length exceeds capacity of sun_path of sockaddr_un");

    // The explicit length keeps the interior nul that a plain literal would end at.
    auto with_nul = bind_listener(std::string("a\0b", 3));
    ASSERT_FALSE(with_nul);
    EXPECT_EQ(with_nul.error().text(), "interior nul bytes are not allowed inside Unix domain socket names");
}

TEST(GuardError, DisplaysTheWrappedTextAndDebugsAsIo) {
    // display forwards the system message with its "(os error N)" tail, debug shows the Io
    // variant, and source exposes no further cause.
    const Error os{IoError::os(13)};
    EXPECT_EQ(os.display(), "Permission denied (os error 13)");
    EXPECT_TRUE(os.debug().starts_with("Io(")) << os.debug();
    EXPECT_EQ(os.source(), nullptr);

    const Error own{IoError::custom(IoKind::InvalidInput, "own text")};
    EXPECT_EQ(own.display(), "own text");
    EXPECT_TRUE(own.debug().starts_with("Io")) << own.debug();
}

}  // namespace
}  // namespace single_window
