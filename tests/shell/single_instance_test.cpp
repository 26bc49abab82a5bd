// The session-bus single-instance check against a private bus of its own
// (dbus-daemon through GTestDBus): claiming the name, handing a later launch
// over, and every road on which a launch is let through to the guard.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "shell/facilities/single_instance.hpp"

namespace {

namespace si = shell::single_instance;
using namespace std::chrono_literals;

TEST(SingleInstanceNames, DerivedFromTheIdentifierAndValidOnTheBus) {
    struct Case {
        const char* identifier;
        si::BusNames names;
    };
    // Each case pairs an identifier with the three names expected from it. The second shows that
    // the bus name keeps the hyphen of "my-app" while the path and interface get "my_app". The
    // third shows "7zip..two words" turning into "_7zip.two_words": the leading digit gains an
    // underscore, the empty element between the two dots is dropped and the space becomes an
    // underscore.
    const Case cases[] = {
        {"com.tovrel.halvet",
         {"com.tovrel.halvet.SingleInstance", "/com/tovrel/halvet/SingleInstance", "com.tovrel.halvet.SingleInstance"}},
        {"org.example.my-app",
         {"org.example.my-app.SingleInstance", "/org/example/my_app/SingleInstance",
          "org.example.my_app.SingleInstance"}},
        {"7zip..two words",
         {"_7zip.two_words.SingleInstance", "/_7zip/two_words/SingleInstance", "_7zip.two_words.SingleInstance"}},
    };
    for (const auto& c : cases) {
        si::BusNames names = si::bus_names(c.identifier);
        EXPECT_EQ(names.bus_name, c.names.bus_name) << c.identifier;
        EXPECT_EQ(names.object_path, c.names.object_path) << c.identifier;
        EXPECT_EQ(names.interface_name, c.names.interface_name) << c.identifier;
        // The bus name must be a valid well-known name, not a unique one, since only a well-known
        // name can be claimed by one instance and found by the next.
        EXPECT_TRUE(g_dbus_is_name(names.bus_name.c_str()) && !g_dbus_is_unique_name(names.bus_name.c_str()));
        EXPECT_TRUE(g_dbus_is_interface_name(names.interface_name.c_str()));
        EXPECT_TRUE(g_variant_is_object_path(names.object_path.c_str()));
    }
}

// Every test in this file claims, hands over to or blocks this one set of names, so tests on the
// bus rely on each getting a fresh daemon.
const si::BusNames kNames = si::bus_names("com.tovrel.halvet");
// The later launch's args and working directory are compared field by field after crossing the
// bus, so they must come back exactly as sent.
const si::Launch kLaterLaunch{{"/opt/tovrel-halvet", "--minimized", "\xc3\xa4 x"}, "/home/someone/games"};

// Plain function form of the later launch, passed wherever the check asks a launch for its
// details.
si::Launch later_launch() { return kLaterLaunch; }

// Runs a later launch's check on a thread of its own while this thread's
// main context, where the running instance answers, keeps turning.
si::Outcome later_launch_outcome(si::Timeouts timeouts = {}, bool serve = true) {
    // Written only by the worker thread and read only after the join below, so no lock is needed.
    std::optional<si::Outcome> outcome;
    std::atomic<bool> done{false};
    // The check blocks while it waits for an answer, so it runs on a thread of its own.
    std::thread later([&] {
        outcome = si::claim_or_hand_over(kNames, [](si::Launch) {}, later_launch, timeouts);
        done = true;
    });
    while (!done) {
        // With `serve` false the main context never turns, so the running instance can never
        // answer, and the later launch can only wait out its timeout.
        if (serve) g_main_context_iteration(nullptr, false);
        // The iteration does not block, so this sleep keeps the loop from spinning hard while the
        // worker waits.
        std::this_thread::sleep_for(5ms);
    }
    // Joining makes the worker's write to `outcome` visible here before it is dereferenced.
    later.join();
    return std::move(*outcome);
}

class SingleInstanceOnBus : public testing::Test {
protected:
    void SetUp() override {
        // A private daemon per test, so names claimed in one test never leak into the next.
        bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
        g_test_dbus_up(bus_);
        // g_test_dbus_up points DBUS_SESSION_BUS_ADDRESS at the private daemon, which is how the
        // code under test finds it without being told.
        ASSERT_NE(g_getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
    }
    void TearDown() override {
        // The stranger's connection is closed while the daemon is still up, before the bus is torn
        // down.
        stranger_.reset();
        g_test_dbus_down(bus_);
        g_object_unref(bus_);
    }

    // Another program takes the name; with `refuse`, it also exports an
    // object at the path that refuses every call.
    void stranger_takes_the_name(bool refuse) {
        GError* error = nullptr;
        // A direct connection to the private daemon, with the message-bus flag, so it registers on
        // the bus like any other program and can own names.
        stranger_.reset(
            g_dbus_connection_new_for_address_sync(g_test_dbus_get_bus_address(bus_),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error));
        ASSERT_TRUE(stranger_) << error->message;
        if (refuse) {
            // Static because the registration keeps a pointer to the vtable for as long as the
            // object stays exported.
            static const GDBusInterfaceVTable vtable{.method_call = [](GDBusConnection*, const gchar*, const gchar*,
                                                                       const gchar*, const gchar*, GVariant*,
                                                                       GDBusMethodInvocation* invocation, gpointer) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                                           "not for you");
            }};
            // Declares a HandOver method with the same signature the real instance would offer, so
            // a later launch's call reaches the handler and is refused there rather than failing
            // on an unknown method.
            GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
                ("<node><interface name='" + kNames.interface_name +
                 "'><method name='HandOver'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
                 "</interface></node>")
                    .c_str(),
                nullptr);
            // A registration id of zero means the export failed.
            ASSERT_NE(g_dbus_connection_register_object(stranger_.get(), kNames.object_path.c_str(),
                                                        node->interfaces[0], &vtable, nullptr, nullptr, nullptr),
                      0u);
            g_dbus_node_info_unref(node);
        }
        // Takes the well-known name through the bus daemon itself, so the later launch finds it
        // held by a connection that is not this application.
        GVariant* reply = g_dbus_connection_call_sync(
            stranger_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", kNames.bus_name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        ASSERT_TRUE(reply) << error->message;
        g_variant_unref(reply);
    }

    // Owned by the fixture; created in SetUp and released in TearDown.
    GTestDBus* bus_ = nullptr;
    // Empty unless a test calls stranger_takes_the_name.
    si::ConnectionPtr stranger_;
};

TEST_F(SingleInstanceOnBus, FirstLaunchClaimsAndALaterOneHandsItsLaunchOver) {
    std::vector<si::Launch> received;
    bool asked_for_its_launch = false;
    si::Outcome first = si::claim_or_hand_over(
        kNames, [&](si::Launch launch) { received.push_back(std::move(launch)); },
        [&] {
            asked_for_its_launch = true;
            return si::Launch{};
        });
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<si::Claim>>(first));
    // The first launch claims the name, so it never needs its own launch details.
    EXPECT_FALSE(asked_for_its_launch);

    // Two later launches in turn, each expected to hand over to the same running claim.
    for (int launch = 0; launch < 2; ++launch)
        EXPECT_TRUE(std::holds_alternative<si::HandedOver>(later_launch_outcome()));
    ASSERT_EQ(received.size(), 2u);
    for (const auto& launch : received) {
        EXPECT_EQ(launch.args, kLaterLaunch.args);
        EXPECT_EQ(launch.cwd, kLaterLaunch.cwd);
    }

    // Once the first instance has gone, the next launch is the first again.
    first = si::LetThrough{};
    si::Outcome next = si::claim_or_hand_over(kNames, [](si::Launch) {}, later_launch);
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<si::Claim>>(next));
}

TEST_F(SingleInstanceOnBus, ARunningInstanceThatDoesNotAnswerInTimeLetsTheLaunchThroughQuietly) {
    si::Outcome first = si::claim_or_hand_over(kNames, [](si::Launch) {}, later_launch);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<si::Claim>>(first));

    // A 300 ms answer timeout with nobody serving, so the wait ends in a timeout and not a reply.
    si::Outcome later = later_launch_outcome({.answer = 300ms}, /*serve=*/false);
    ASSERT_TRUE(std::holds_alternative<si::LetThrough>(later));
    // An empty reason means the launch goes ahead without reporting anything.
    EXPECT_EQ(std::get<si::LetThrough>(later).why, "");
}

TEST_F(SingleInstanceOnBus, ANameHeldByAnotherProgramLetsTheLaunchThroughAndSaysWhy) {
    // Without `refuse` the call fails because nothing is exported at the path; with it the call
    // reaches an object that answers with AccessDenied.
    for (bool refuse : {false, true}) {
        SCOPED_TRACE(refuse ? "the call is refused" : "no such object");
        stranger_takes_the_name(refuse);
        si::Outcome later = later_launch_outcome();
        ASSERT_TRUE(std::holds_alternative<si::LetThrough>(later));
        const std::string& why = std::get<si::LetThrough>(later).why;
        EXPECT_NE(why.find("com.tovrel.halvet.SingleInstance is held by a program that is not this application"),
                  std::string::npos)
            << why;
        EXPECT_NE(why.find(refuse ? "AccessDenied: not for you" : "org.freedesktop.DBus.Error."), std::string::npos)
            << why;
        // Closing the stranger's connection releases the name, so the next case's stranger can
        // take it afresh.
        stranger_.reset();
    }
}

// Sets an environment variable for one scope; `value` null unsets it.
class ScopedEnv {
public:
    // The old value is copied into a string at once, because setenv or unsetenv may invalidate the
    // pointer getenv returned.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    // Restores the earlier value, or unsets the variable if it was absent before.
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }

private:
    // Only the pointer is stored, so the caller's name string must outlive this object.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(SingleInstanceWithoutBus, LetsTheLaunchThroughQuietly) {
    // Without an address, the bus is looked for in the runtime folder, and
    // then autolaunched on the X display where dbus-launch (dbus-x11) is
    // installed: without a display, there is no bus to find.
    const std::filesystem::path empty = std::filesystem::temp_directory_path() / ("no-bus-" + std::to_string(getpid()));
    std::filesystem::create_directories(empty);
    ScopedEnv runtime("XDG_RUNTIME_DIR", empty.c_str());
    ScopedEnv display("DISPLAY", nullptr);
    // No address at all, an address naming a socket that does not exist, and an address that
    // cannot be parsed.
    for (const char* address : {static_cast<const char*>(nullptr), "unix:path=/nonexistent/bus", "nonsense"}) {
        SCOPED_TRACE(address ? address : "no address");
        // Scoped inside the loop, so each case starts from the outer environment.
        ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", address);
        bool handled = false;
        si::Outcome outcome = si::claim_or_hand_over(kNames, [&](si::Launch) { handled = true; }, later_launch);
        ASSERT_TRUE(std::holds_alternative<si::LetThrough>(outcome));
        EXPECT_EQ(std::get<si::LetThrough>(outcome).why, "");
        // The handover callback must never run when no bus was reached.
        EXPECT_FALSE(handled);
    }
    // Removing only succeeds while the folder is still empty.
    std::filesystem::remove(empty);
}

}  // namespace
