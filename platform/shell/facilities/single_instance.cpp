#include "shell/facilities/single_instance.hpp"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/own_launch.hpp"
#include "common/utf8.hpp"
#include "shell/core/core.hpp"
#include "shell/facilities.hpp"

namespace shell::single_instance {

namespace {

constexpr const char* kHandOverMethod = "HandOver";

// RequestName's flag and answers (the bus's own numbers).
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kAlreadyOwner = 4;

// A character that may stand in an element of a bus name.
bool bus_name_char(char c) { return g_ascii_isalnum(c) || c == '_' || c == '-'; }

struct ErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Connecting runs on a thread of its own: finding the bus (which may start
// one for the display) and its handshake take no timeout, and a bus that
// accepts the connection but never answers must not hold start-up. The
// thread owns its share of this; an abandoned attempt ends on its own once
// cancelled.
struct ConnectAttempt {
    std::mutex mutex;
    std::condition_variable finished_cv;
    bool finished = false;
    ConnectionPtr connection;
    glib::Ref<GCancellable> cancellable = glib::adopt(g_cancellable_new());
};

void connect_now(ConnectAttempt& attempt) {
    GError* failure = nullptr;
    GDBusConnection* connection = nullptr;
    if (gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, attempt.cancellable.get(), &failure)) {
        connection = g_dbus_connection_new_for_address_sync(
            address,
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, attempt.cancellable.get(), &failure);
        g_free(address);
    }
    if (failure) g_error_free(failure);
    std::lock_guard lock(attempt.mutex);
    attempt.connection.reset(connection);
    attempt.finished = true;
    attempt.finished_cv.notify_all();
}

// A private connection to the session bus, or null when there is no bus,
// it refuses, or it does not finish the handshake within `limit`. Private,
// so that losing the bus never ends the process and the name goes when the
// connection does.
ConnectionPtr connect_session_bus(std::chrono::milliseconds limit) {
    auto attempt = std::make_shared<ConnectAttempt>();
    try {
        std::thread([attempt] { connect_now(*attempt); }).detach();
    } catch (const std::system_error&) {
        return nullptr;
    }
    std::unique_lock lock(attempt->mutex);
    if (!attempt->finished_cv.wait_for(lock, limit, [&] { return attempt->finished; })) {
        g_cancellable_cancel(attempt->cancellable.get());
        return nullptr;
    }
    return std::move(attempt->connection);
}

std::string remote_error_text(const GError* error) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    std::string text = remote ? std::string(remote) + ": " + copy->message : std::string(copy->message);
    g_free(remote);
    g_error_free(copy);
    return text;
}

bool owner_went_away(const GError* error) {
    return g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
}

bool timed_out(const GError* error) {
    return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT) ||
           g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMED_OUT);
}

void serve_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    // The bus checked the signature against the exported description.
    if (g_strcmp0(method, kHandOverMethod) != 0) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
        return;
    }
    gchar** args = nullptr;
    const gchar* cwd = nullptr;
    g_variant_get(parameters, "(^as&s)", &args, &cwd);
    Launch launch{.cwd = cwd};
    for (gchar** arg = args; arg && *arg; ++arg) launch.args.emplace_back(*arg);
    g_strfreev(args);
    (*static_cast<HandOverHandler*>(data))(std::move(launch));
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Exports the hand-over object on `connection`, served on the calling
// thread's main context; 0 when the bus connection refuses it.
unsigned export_object(GDBusConnection* connection, const BusNames& names, HandOverHandler on_hand_over) {
    const std::string xml = "<node><interface name='" + names.interface_name + "'><method name='" + kHandOverMethod +
                            "'><arg type='as' name='args' direction='in'/><arg type='s' name='cwd' direction='in'/>"
                            "</method></interface></node>";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), nullptr);
    if (!node) return 0;
    static const GDBusInterfaceVTable vtable{.method_call = serve_method_call};
    unsigned id = g_dbus_connection_register_object(
        connection, names.object_path.c_str(), node->interfaces[0], &vtable,
        new HandOverHandler(std::move(on_hand_over)), [](gpointer data) { delete static_cast<HandOverHandler*>(data); },
        nullptr);
    g_dbus_node_info_unref(node);
    return id;
}

VariantPtr call(GDBusConnection* connection, const char* destination, const char* path, const char* interface,
                const char* method, GVariant* parameters, const GVariantType* reply, std::chrono::milliseconds limit,
                ErrorPtr& error) {
    GError* raw_error = nullptr;
    GVariant* value = g_dbus_connection_call_sync(connection, destination, path, interface, method, parameters, reply,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, int(limit.count()), nullptr,
                                                  &raw_error);
    error.reset(raw_error);
    return VariantPtr(value);
}

enum class NameRequest { Ours, Taken, Failed };

NameRequest request_name(GDBusConnection* connection, const std::string& name, std::chrono::milliseconds limit) {
    ErrorPtr error;
    VariantPtr reply = call(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                            "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
                            limit, error);
    if (!reply) return NameRequest::Failed;
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);
    return answer == kPrimaryOwner || answer == kAlreadyOwner ? NameRequest::Ours : NameRequest::Taken;
}

GVariant* hand_over_parameters(const Launch& launch) {
    GVariantBuilder args;
    g_variant_builder_init(&args, G_VARIANT_TYPE("as"));
    for (const auto& arg : launch.args) g_variant_builder_add(&args, "s", arg.c_str());
    return g_variant_new("(ass)", &args, launch.cwd.c_str());
}

// A bus name element may not start with a digit, and none may be empty.
std::string bus_name_from(std::string_view identifier) {
    std::string name;
    std::string element;
    auto end_element = [&] {
        if (element.empty()) return;
        if (g_ascii_isdigit(element.front())) element.insert(element.begin(), '_');
        if (!name.empty()) name += '.';
        name += element;
        element.clear();
    };
    for (char c : identifier) {
        if (c == '.') end_element();
        else element += bus_name_char(c) ? c : '_';
    }
    end_element();
    if (name.empty()) name = "app";
    return name + ".SingleInstance";
}

// Valid UTF-8 for the bus, which carries nothing else; decoded as the
// single-window guard decodes the same launch for its own peer.
std::string valid_text(const std::string& bytes) { return common::utf8::lossy(bytes); }

Launch current_launch() {
    Launch launch;
    for (const auto& arg : common::own_command_line()) launch.args.push_back(valid_text(arg));
    launch.cwd = valid_text(common::own_working_directory().value_or(""));
    return launch;
}

}  // namespace

Claim::~Claim() {
    // The name goes with the private connection when its last reference does.
    if (connection && registration) g_dbus_connection_unregister_object(connection.get(), registration);
}

BusNames bus_names(std::string_view identifier) {
    BusNames names;
    names.bus_name = bus_name_from(identifier);
    names.interface_name = names.bus_name;
    for (auto& c : names.interface_name)
        if (c == '-') c = '_';
    names.object_path = "/" + names.interface_name;
    for (auto& c : names.object_path)
        if (c == '.') c = '/';
    return names;
}

Outcome claim_or_hand_over(const BusNames& names, HandOverHandler on_hand_over, const std::function<Launch()>& launch,
                           Timeouts timeouts) {
    ConnectionPtr connection = connect_session_bus(timeouts.bus);
    if (!connection) return LetThrough{};

    // Exported before the name is asked for, so that whoever finds the name
    // taken finds the object there too.
    auto claim = std::make_unique<Claim>();
    claim->registration = export_object(connection.get(), names, std::move(on_hand_over));
    if (!claim->registration) return LetThrough{};
    claim->connection = std::move(connection);

    // A holder that has just ended (the old process of a restart) is given
    // one more chance to have left the name free.
    for (int attempt = 0; attempt < 2; ++attempt) {
        switch (request_name(claim->connection.get(), names.bus_name, timeouts.bus)) {
            case NameRequest::Ours: return claim;
            case NameRequest::Failed: return LetThrough{};
            case NameRequest::Taken: break;
        }
        ErrorPtr error;
        VariantPtr answer = call(claim->connection.get(), names.bus_name.c_str(), names.object_path.c_str(),
                                 names.interface_name.c_str(), kHandOverMethod, hand_over_parameters(launch()),
                                 G_VARIANT_TYPE_UNIT, timeouts.answer, error);
        if (answer) return HandedOver{};
        if (owner_went_away(error.get())) continue;
        if (timed_out(error.get()) || !g_dbus_error_is_remote_error(error.get())) return LetThrough{};
        return LetThrough{"the session bus name " + names.bus_name +
                          " is held by a program that is not this application (" + remote_error_text(error.get()) +
                          "); starting without the session-bus check"};
    }
    return LetThrough{};
}

}  // namespace shell::single_instance

namespace shell::facilities {

Facility single_instance(SecondLaunchCallback on_second_launch) {
    Facility facility{.name = "single-instance"};
    facility.setup = [callback = std::move(on_second_launch)](App& app,
                                                              const SetupContext&) -> std::expected<void, std::string> {
        namespace si = shell::single_instance;
        // Weak: the claim lives in the application's state, which the
        // handler would otherwise keep alive through the application.
        std::weak_ptr<AppCore> weak_core = internal_core_of(app);
        auto on_hand_over = [weak_core, callback](si::Launch launch) {
            auto core = weak_core.lock();
            if (!core || !callback) return;
            App running(core);
            callback(running, std::move(launch.args), std::move(launch.cwd));
        };
        si::Outcome outcome = si::claim_or_hand_over(si::bus_names(app.config().identifier), std::move(on_hand_over),
                                                     si::current_launch);
        if (auto* claim = std::get_if<std::unique_ptr<si::Claim>>(&outcome)) {
            // A claim managed already holds the name; this second one then
            // goes, and the name stays held.
            (void)app.manage(std::shared_ptr<si::Claim>(std::move(*claim)));
        } else if (std::holds_alternative<si::HandedOver>(outcome)) {
            app.exit(0);
        } else if (const auto& why = std::get<si::LetThrough>(outcome).why; !why.empty()) {
            std::fprintf(stderr, "single-instance: %s\n", why.c_str());
        }
        return {};
    };
    return facility;
}

}  // namespace shell::facilities
