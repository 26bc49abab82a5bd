#pragma once
// The session-bus single-instance check behind the facility
// "single-instance". The first launch owns a bus name derived from the
// application's identifier and exports one object there; a later launch on
// the same bus hands its arguments and working directory to that object and
// ends. Anything else (no bus, no answer, a stranger holding the name) lets
// the launch go on, so that the single-window guard decides.
#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "shell/core/glib_handles.hpp"

namespace shell::single_instance {

struct BusNames {
    std::string bus_name;        // "com.tovrel.halvet.SingleInstance"
    std::string object_path;     // "/com/tovrel/halvet/SingleInstance"
    std::string interface_name;  // the bus name, with '-' as '_'
};

// The names for application `identifier`; characters that a bus name does
// not allow become '_'.
[[nodiscard]] BusNames bus_names(std::string_view identifier);

struct Timeouts {
    // Connecting to the bus and asking it for the name.
    std::chrono::milliseconds bus{3'000};
    // The running instance's answer to a hand-over; it answers from its main
    // loop, which is busy for a moment while it starts.
    std::chrono::milliseconds answer{5'000};
};

struct Launch {
    std::vector<std::string> args;
    std::string cwd;
};

// What the running instance does with a later launch's hand-over; called on
// the main context of the thread that claimed the name.
using HandOverHandler = std::function<void(Launch)>;

using ConnectionPtr = glib::Ref<GDBusConnection>;

// This process owns the name: the connection and the exported object stay
// as long as this lives.
struct Claim {
    ConnectionPtr connection;
    unsigned registration = 0;
    Claim() = default;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();
};

struct HandedOver {};

// The launch goes on without the bus; `why` is what to tell the user, empty
// when there is nothing unusual to tell (no bus, no answer in time).
struct LetThrough {
    std::string why;
};

using Outcome = std::variant<std::unique_ptr<Claim>, HandedOver, LetThrough>;

// Claims the name for this process, or hands `launch` to the process that
// holds it. `launch` is asked for only when there is someone to hand it to.
[[nodiscard]]
Outcome claim_or_hand_over(const BusNames& names, HandOverHandler on_hand_over, const std::function<Launch()>& launch,
                           Timeouts timeouts = {});

}  // namespace shell::single_instance
