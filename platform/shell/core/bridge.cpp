#include <gio/gio.h>
#include <libsoup/soup.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "shell/core/core.hpp"
#include "shell/core/glib_handles.hpp"
#include "shell/core/reply_stream.hpp"
#include "shell/core/resolver_sink.hpp"
#include "shell/logic/authority.hpp"
#include "shell/logic/bridge_proof.hpp"
#include "shell/logic/outside_json.hpp"

namespace shell {

// ---- Resolver ----

Resolver::Resolver(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(Resolver&&) noexcept = default;
Resolver::~Resolver() {
    if (sink_ && !sink_->replied.load()) reject("the command ended without a reply");
}

namespace {
// Text from outside (headers, file names, program output) may hold bytes
// that are not UTF-8; the reply carries them as replacement characters.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

void Resolver::resolve(const Json& value) { sink_->reply({200, kJsonType, json_text(value)}); }
void Resolver::resolve_bytes(std::string bytes) { sink_->reply({200, kBytesType, std::move(bytes)}); }
void Resolver::reject(const Json& value) { sink_->reply({400, kJsonType, json_text(value)}); }

// ---- Arguments ----

namespace {

// The JSON reader's description of a value of the wrong type.
std::string unexpected_type_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
        case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
        case Json::value_t::string: return "string " + value.dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

std::string Invocation::invalid_args(std::string_view key, std::string_view why) const {
    return "invalid args `" + std::string(key) + "` for command `" + command + "`: " + std::string(why);
}

std::expected<std::uint32_t, std::string> Invocation::rid_arg() const {
    auto rid = payload.is_object() ? payload.find("rid") : payload.end();
    if (rid == payload.end() || !rid->is_number_integer() || rid->get<std::int64_t>() < 0 ||
        rid->get<std::int64_t>() > std::int64_t(UINT32_MAX))
        return std::unexpected(invalid_args("rid", "expected a resource id"));
    return rid->get<std::uint32_t>();
}

std::expected<std::string, std::string> Invocation::string_arg(std::string_view key) const {
    auto it = payload.is_object() ? payload.find(key) : payload.end();
    if (it == payload.end())
        return std::unexpected(invalid_args(key, "command " + command + " missing required key " + std::string(key)));
    if (!it->is_string())
        return std::unexpected(invalid_args(key, "invalid type: " + unexpected_type_text(*it) + ", expected a string"));
    return it->get<std::string>();
}

// ---- Request handling ----

void finish_request(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
    glib::Bytes data = glib::bytes_of(std::move(body));
    auto stream = glib::adopt(reply_stream_new(data.get()));
    auto response = glib::adopt(webkit_uri_scheme_response_new(stream.get(), gint64(g_bytes_get_size(data.get()))));
    webkit_uri_scheme_response_set_status(response.get(), guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type);
    SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The header list replaces the response's headers as the page sees them,
    // so the content type goes in it too.
    soup_message_headers_append(list, "Content-Type", content_type);
    for (const auto& [name, value] : headers) soup_message_headers_append(list, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), list);  // takes `list`
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

namespace {

// Reads a request body without holding up the window: an in-memory body by
// non-blocking reads on the main loop, a file-backed one on GIO's threads.
// Bytes go straight into the string that becomes the invocation's body;
// the buffer starts at the size of the last raw body, so the chunks of a
// stream are usually read in one go. Of a body longer than `limit`, one
// byte more is read, and the rest left unread. Fails with the refusal text.
struct BodyRead {
    glib::Ref<GInputStream> stream;
    std::string buffer;
    std::size_t filled = 0;
    std::size_t limit = SIZE_MAX;
    std::move_only_function<void(std::expected<std::string, std::string>)> done;

    void next() {
        if (filled == buffer.size()) buffer.resize(std::min(buffer.size(), limit / 2) * 2 + 1);
        g_input_stream_read_all_async(stream.get(), buffer.data() + filled, buffer.size() - filled, G_PRIORITY_DEFAULT,
                                      nullptr, on_read, this);
    }

    static void on_read(GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BodyRead> read(static_cast<BodyRead*>(data));
        gsize n = 0;
        glib::Error error;
        bool ok = g_input_stream_read_all_finish(read->stream.get(), result, &n, error.out());
        read->filled += n;
        if (!ok)
            return read->done(std::unexpected("the command's body could not be read: " + std::string(error.message())));
        if (read->filled > read->limit) return read->done(std::unexpected(arguments_too_large_text()));
        if (read->filled == read->buffer.size()) return read.release()->next();
        read->buffer.resize(read->filled);
        if (read->filled < read->buffer.capacity() / 2) read->buffer.shrink_to_fit();
        read->done(std::move(read->buffer));
    }
};

std::size_t last_raw_body_size = 0;  // main thread only
// One odd large body should not make every later one start that large.
constexpr std::size_t kRawBodyHintLimit = 16 << 20;

void read_body(WebKitURISchemeRequest* request, bool raw,
               std::move_only_function<void(std::expected<std::string, std::string>)> done) {
    auto stream = glib::adopt(webkit_uri_scheme_request_get_http_body(request));
    if (!stream) return done(std::string());
    auto read = std::make_unique<BodyRead>();
    read->stream = std::move(stream);
    // One byte over the expected size, so that a body of that size ends the
    // first read instead of filling it.
    std::size_t expected = raw ? last_raw_body_size : 0;
    read->buffer.resize(std::max<std::size_t>(expected + 1, std::size_t{16} * 1024));
    if (!raw) read->limit = kMaxArgumentsSize;
    read->done = std::move(done);
    read.release()->next();
}

using HeaderList = std::vector<std::pair<std::string, std::string>>;

HeaderList read_headers(WebKitURISchemeRequest* request) {
    HeaderList headers;
    SoupMessageHeaders* list = webkit_uri_scheme_request_get_http_headers(request);
    if (!list) return headers;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, list);
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) headers.emplace_back(name, value);
    return headers;
}

// Whether the call's body is bytes, by the last Content-Type it names.
bool carries_bytes(const HeaderList& headers) {
    for (auto it = headers.rbegin(); it != headers.rend(); ++it)
        if (g_ascii_strcasecmp(it->first.c_str(), "content-type") == 0)
            return it->second.starts_with("application/octet-stream");
    return false;
}

// The address the window's web view shows now; main thread only.
std::string page_url_of(const WindowRecord* window) {
    const char* uri = window && window->webview ? webkit_web_view_get_uri(window->webview) : nullptr;
    return uri ? uri : "";
}

bool is_local_page(WebKitWebView* webview) {
    const char* uri = webview ? webkit_web_view_get_uri(webview) : nullptr;
    return uri && is_app_page_url(uri);
}

// Decides on and runs a call from the page at `page_url`; `local` says
// whether that page is the application's own.
void dispatch(const std::shared_ptr<AppCore>& core, Invocation& invocation, bool local, const std::string& page_url) {
    const std::string& name = invocation.command;
    // The access decision comes first; it lets native commands from the
    // application's own pages through without a grant. A manifest without an
    // authority allows no facility command at all.
    if (const auto& authority = core->manifest.authority) {
        // One webview per window: both carry the window's label.
        Caller caller{.window_label = invocation.webview_label,
                      .webview_label = invocation.webview_label,
                      .local = local,
                      .page_url = page_url};
        auto decided = decide_access(*authority, name, caller);
        if (!decided) {
            invocation.resolver.reject(decided.error());
            return;
        }
        invocation.scope = std::move(*decided);
    } else if (name != kChannelDataCommand && (name.starts_with("plugin:") || !local)) {
        invocation.resolver.reject(not_allowed_text(name));
        return;
    }

    if (name.starts_with("plugin:")) {
        auto bar = name.find('|');
        std::string facility_name = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
        std::string command = bar == std::string::npos ? std::string() : name.substr(bar + 1);
        const Facility* facility = core->find_facility(facility_name);
        auto handler = facility ? facility->commands.find(command) : decltype(facility->commands.end()){};
        if (!facility || handler == facility->commands.end()) {
            invocation.resolver.reject("Command " + name + " not found");
            return;
        }
        App app(core);
        handler->second.handler(app, invocation);
        return;
    }
    if (!core->invoke_handler || !core->invoke_handler(invocation))
        invocation.resolver.reject("Command " + name + " not found");
}

}  // namespace

void dispatch_from_window(const std::shared_ptr<AppCore>& core, Invocation& invocation) {
    const std::string page_url = page_url_of(core->find_window(invocation.webview_label));
    dispatch(core, invocation, is_app_page_url(page_url), page_url);
}

Runs runs_of(const AppCore& core, std::string_view command) {
    constexpr std::string_view prefix = "plugin:";
    if (!command.starts_with(prefix)) return Runs::OnMainThread;
    command.remove_prefix(prefix.size());
    auto bar = command.find('|');
    if (bar == std::string_view::npos) return Runs::OnMainThread;
    const Facility* facility = core.find_facility(command.substr(0, bar));
    if (!facility) return Runs::OnMainThread;
    auto entry = facility->commands.find(command.substr(bar + 1));
    return entry != facility->commands.end() ? entry->second.runs : Runs::OnMainThread;
}

void dispatch_here(const std::shared_ptr<AppCore>& core, Invocation& invocation, const std::string& page_url) {
    invocation.work_here = true;
    dispatch(core, invocation, is_app_page_url(page_url), page_url);
}

std::string arguments_too_large_text() {
    return "the command's arguments are too large: more than " + std::to_string(kMaxArgumentsSize) + " bytes of JSON";
}

std::expected<void, std::string> decode_call(EncodedCall call, Invocation& invocation) {
    invocation.command = std::move(call.command);
    for (auto& [name, value] : call.headers) invocation.headers[ascii_lower(std::move(name))] = std::move(value);
    if (!call.raw && call.body.size() > kMaxArgumentsSize) return std::unexpected(arguments_too_large_text());
    if (call.raw) {
        invocation.raw_body = std::move(call.body);
    } else if (!call.body.empty()) {
        auto payload = parse_outside_json(call.body);
        if (!payload)
            return std::unexpected(payload.error() == JsonRefusal::TooDeep
                                       ? "the command's arguments are " + too_deep_text()
                                       : std::string("the command's arguments are not valid JSON"));
        invocation.payload = std::move(*payload);
    }
    return {};
}

std::optional<std::string> decode_refusal(EncodedCall call, Invocation& invocation) {
    std::expected<void, std::string> decoded;
    if (auto failure = runtime::run_here([&] { decoded = decode_call(std::move(call), invocation); }))
        return failure->text;
    if (!decoded) return decoded.error();
    return std::nullopt;
}

namespace {

// glibc keeps large blocks freed by a thread in that thread's heap once it
// has raised its mmap threshold (as the first such free does), so a burst of
// large calls would leave the launcher at its peak; what is free goes back
// to the system now. It costs well under a millisecond, beside a second to
// decode such arguments.
void free_large(Json& payload) {
    payload = Json();
    malloc_trim(0);
}

}  // namespace

void free_large_arguments(Invocation& invocation) { free_large(invocation.payload); }

void free_arguments_elsewhere(Invocation& invocation, runtime::Heavy heavy) {
    runtime::spawn_blocking(
        [payload = std::make_shared<Json>(std::move(invocation.payload)), heavy = std::move(heavy)]() mutable {
            free_large(*payload);
            heavy.reset();
        });
}

void fill_in_page_order(const std::shared_ptr<AppCore>& core, const std::shared_ptr<CallOrder::Place>& place,
                        std::shared_ptr<Invocation> invocation, EncodedCall call, std::string page_url, bool by_lane) {
    place->fill([core, invocation = std::move(invocation), call = std::move(call), page_url = std::move(page_url),
                 by_lane]() mutable {
        runtime::Heavy heavy = decoded_elsewhere(call) ? runtime::wait_for_heavy_place() : nullptr;
        if (auto refusal = decode_refusal(std::move(call), *invocation)) return invocation->resolver.reject(*refusal);
        if (by_lane) core->page_lane_calls.fetch_add(1, std::memory_order_relaxed);
        dispatch_here(core, *invocation, page_url);
        // The arguments go before the heavy place does, and before the next
        // call's turn.
        if (heavy) free_large_arguments(*invocation);
        heavy.reset();
    });
}

namespace {

void answer_preflight(WebKitURISchemeRequest* request) {
    finish_request(request, 204, "text/plain", {},
                   {{"Access-Control-Allow-Origin", "*"},
                    {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                    {"Access-Control-Allow-Headers", "*"}});
}

void finish_reply(WebKitURISchemeRequest* request, Reply reply) {
    finish_request(request, reply.status, reply.content_type, std::move(reply.body),
                   {{"Access-Control-Allow-Origin", "*"}});
}

// Replies may come from any thread; the request is finished, and released,
// on the main thread.
Resolver resolver_for(const std::shared_ptr<AppCore>& core, WebKitURISchemeRequest* request) {
    auto held = glib::MainThreadRef<WebKitURISchemeRequest>::borrow(request);
    return make_resolver([core, held](Reply reply) {
        // Refused only once the loop is gone, when nobody waits for the page.
        (void)App(core).run_on_main_thread(
            [held, reply = std::move(reply)]() mutable { finish_reply(held.get(), std::move(reply)); });
    });
}

// A call on the bridge scheme while its body is read.
struct BridgeCall {
    std::shared_ptr<AppCore> core;
    Invocation invocation;
    EncodedCall call;
    bool local = false;
    // A call of a Runs::InPageOrder command: its place in the window's
    // order, taken as it arrived, and the page's address then.
    std::shared_ptr<CallOrder::Place> place;
    std::string page_url;
};

void decode_and_dispatch(BridgeCall& pending) {
    Invocation& invocation = pending.invocation;
    if (auto decoded = decode_call(std::move(pending.call), invocation); !decoded)
        return invocation.resolver.reject(decoded.error());
    dispatch(pending.core, invocation, pending.local, page_url_of(pending.core->find_window(invocation.webview_label)));
}

void on_body_read(const std::shared_ptr<BridgeCall>& pending, std::expected<std::string, std::string> body) {
    Invocation& invocation = pending->invocation;
    if (!body) return invocation.resolver.reject(body.error());
    if (pending->call.raw) last_raw_body_size = std::min<std::size_t>(body->size(), kRawBodyHintLimit);
    pending->call.body = std::move(*body);
    if (pending->place)
        return fill_in_page_order(pending->core, pending->place,
                                  std::shared_ptr<Invocation>(pending, &pending->invocation), std::move(pending->call),
                                  std::move(pending->page_url), false);
    if (!decoded_elsewhere(pending->call)) return decode_and_dispatch(*pending);
    // Decoded elsewhere, then decided on and run on the main thread like any
    // other call; a refused post drops the call, whose resolver rejects it.
    runtime::spawn_heavy([pending](runtime::Heavy heavy) {
        auto refusal = decode_refusal(std::move(pending->call), pending->invocation);
        (void)post_to_main(pending->core, [pending, refusal = std::move(refusal), heavy = std::move(heavy)] {
            Invocation& invocation = pending->invocation;
            if (refusal) return invocation.resolver.reject(*refusal);
            dispatch(pending->core, invocation, pending->local,
                     page_url_of(pending->core->find_window(invocation.webview_label)));
            free_arguments_elsewhere(invocation, heavy);
        });
    });
}

}  // namespace

// ---- Admission ----

namespace {

// Whether the call carries the run's proof, as the bridge script sends it:
// one such header, of the right value. The header is taken out, so that no
// command sees it among the call's headers.
bool take_proof(const std::string& proof, HeaderList& headers) {
    auto is_proof = [](const auto& header) {
        return g_ascii_strcasecmp(header.first.c_str(), kBridgeProofHeader) == 0;
    };
    auto found = std::ranges::find_if(headers, is_proof);
    if (found == headers.end() || std::ranges::count_if(headers, is_proof) != 1) return false;
    bool matches = bridge_proof_matches(proof, found->second);
    headers.erase(found);
    return matches;
}

// Answers a request that runs nothing, whatever command it names.
void refuse(WebKitURISchemeRequest* request, int status, std::string_view why,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Access-Control-Allow-Origin", "*");
    finish_request(request, status, kJsonType, Json(why).dump(), headers);
}

}  // namespace

// Only the bridge script's calls run: a POST with the run's proof. A
// preflight is answered, since the page's origin is not the bridge's; any
// other request (a picture, a frame, a style sheet or a page's own fetch
// naming a command) is refused before its body is read or anything is
// decided.
void handle_bridge_request(const std::shared_ptr<AppCore>& core, WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    const std::string_view verb = method ? method : "";
    if (verb == "OPTIONS") return answer_preflight(request);
    if (verb != "POST")
        return refuse(request, 405, "the bridge takes calls only as POST", {{"Allow", "POST, OPTIONS"}});
    HeaderList headers = read_headers(request);
    if (!take_proof(core->bridge_proof, headers))
        return refuse(request, 403, "the bridge runs only the calls of its own script");

    WebKitWebView* webview = webkit_uri_scheme_request_get_web_view(request);
    const WindowRecord* window = core->find_window(webview);

    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);

    auto pending = std::make_shared<BridgeCall>(
        BridgeCall{.core = core,
                   .invocation = Invocation{.webview_label = window ? window->label : std::string(),
                                            .resolver = resolver_for(core, request),
                                            .core = core},
                   .call = EncodedCall{.command = percent_decode(path), .headers = std::move(headers)},
                   .local = window && is_local_page(webview)});
    pending->call.raw = carries_bytes(pending->call.headers);
    // A call that takes effect in the page's order takes its place now, as
    // it arrives, whenever its body is read.
    if (window && runs_of(*core, pending->call.command) == Runs::InPageOrder) {
        pending->place = window->page_order->take();
        pending->page_url = page_url_of(window);
    }
    bool raw = pending->call.raw;
    read_body(request, raw, [pending](std::expected<std::string, std::string> body) mutable {
        on_body_read(pending, std::move(body));
    });
}

}  // namespace shell
