// The activation channel over real sockets: what the sender delivers, how
// it gives up, and how the receiving side turns a connection into a record.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "single-window/desktop.hpp"
#include "support.hpp"

namespace single_window {
namespace {

std::string read_to_end(int fd) {
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) bytes.append(buf, static_cast<std::size_t>(n));
    return bytes;
}

TEST(ActivationSender, DeliversExactlyOneLineThenCloses) {
    const std::string name = swtest::unique_product_name("Send_Me");
    auto listener = bind_listener(name);
    ASSERT_TRUE(listener);
    const ActivationPayload payload{"Send_Me Differently", 7, {"prog", "x y"}, std::nullopt};

    ASSERT_TRUE(notify_primary_instance(name, payload));
    common::UniqueFd peer(::accept(listener->get(), nullptr, nullptr));
    ASSERT_TRUE(peer);
    // The line carries the payload's own name, not the one that chose the socket.
    EXPECT_EQ(read_to_end(peer.get()), *encode_activation_payload(payload) + "\n");
}

TEST(ActivationSender, GivesUpWithTheLastConnectError) {
    const std::string nobody = swtest::unique_product_name("nobody");
    auto refused = notify_primary_instance(nobody, remote_activation_payload(nobody));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoKind::ConnectionRefused);

    // A socket that holds the name but does not listen refuses just the same.
    const std::string deaf = swtest::unique_product_name("deaf");
    const common::UniqueFd bound(swtest::bind_without_listening(socket_name(deaf)));
    EXPECT_TRUE(bind_listener(deaf).error().is_addr_in_use());
    auto deaf_result = notify_primary_instance(deaf, remote_activation_payload(deaf));
    ASSERT_FALSE(deaf_result);
    EXPECT_EQ(deaf_result.error().kind, IoKind::ConnectionRefused);

    // A payload the writer refuses is reported before any connection.
    auto bad = notify_primary_instance(nobody, ActivationPayload{"\xFF", 1, {}, std::nullopt});
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, IoKind::InvalidData);
}

TEST(ActivationSender, ReachesAPrimaryThatStartsListeningDuringItsRetries) {
    const std::string name = swtest::unique_product_name("late");
    std::optional<common::UniqueFd> late;
    std::thread starter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(120));
        late.emplace(std::move(*bind_listener(name)));
    });
    const auto sent = notify_primary_instance(name, remote_activation_payload(name));
    starter.join();
    ASSERT_TRUE(sent) << sent.error().text();
    common::UniqueFd peer(::accept(late->get(), nullptr, nullptr));
    EXPECT_EQ(decode_activation_payload(read_to_end(peer.get())), remote_activation_payload(name));
}

TEST(ActivationSender, PeerThatHangsUpGivesAnErrorNotASignal) {
    const std::string name = swtest::unique_product_name("hangup");
    auto listener = bind_listener(name);
    ASSERT_TRUE(listener);
    std::thread rude([&] {
        common::UniqueFd peer(::accept(listener->get(), nullptr, nullptr));
        char byte;
        (void)!::read(peer.get(), &byte, 1);  // take one byte, then hang up
    });
    // Far more than a socket buffer, so the sender is still writing.
    ActivationPayload big{"a", 1, {std::string(8 << 20, 'x')}, std::nullopt};
    const auto sent = notify_primary_instance(name, big);
    rude.join();
    ASSERT_FALSE(sent);
    EXPECT_TRUE(sent.error().kind == IoKind::BrokenPipe || sent.error().kind == IoKind::ConnectionReset)
        << sent.error().text();
}

// The receiving side of one connection, fed through a socket pair. With
// `reset` the peer goes away with data of ours unread, which the reader sees
// as a reset connection rather than a clean end.
std::optional<ActivationPayload> receive(const std::string& bytes, bool reset = false) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    common::UniqueFd mine(pair[0]);
    if (reset) {
        EXPECT_EQ(::write(mine.get(), "?", 1), 1);
    }
    std::thread writer([&, theirs = pair[1]] {
        // The reader may stop early; that must not raise a signal here.
        (void)!::send(theirs, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        ::close(theirs);
    });
    auto result = read_activation_payload(std::move(mine));
    writer.join();
    return result;
}

TEST(ActivationReceiver, ReadsOnlyTheFirstLineOfAConnection) {
    const std::string line = R"({"processName":"a","pid":1,"argv":["b"]})";
    const ActivationPayload expected{"a", 1, {"b"}, std::nullopt};
    struct Case {
        std::string bytes;
        std::optional<ActivationPayload> result;
        bool reset = false;
    };
    const Case cases[] = {
        {line + "\n", expected},
        {line, expected},                       // the stream ended before a line feed
        {line + "\n" + "garbage\n", expected},  // only the first line counts
        {"garbage\n" + line + "\n", std::nullopt},
        {"", std::nullopt},  // closed without a byte
        {"\n", std::nullopt},
        {"{\"processName\":\"\xFF\",\"pid\":1,\"argv\":[]}\n", std::nullopt},
        {line + std::string(20000, ' ') + "\n", expected},                   // longer than one read
        {line, std::nullopt, true},                                          // reset before the line was complete
        {std::string(kMaxActivationLine, ' ') + line + "\n", std::nullopt},  // over the listener's bound
    };
    for (const auto& c : cases) EXPECT_EQ(receive(c.bytes, c.reset), c.result) << c.bytes.substr(0, 80);
}

}  // namespace
}  // namespace single_window
