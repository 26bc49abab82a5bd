/*
 * Carries page-to-native calls over WebKit's custom scheme. handle_bridge_request reads a
 * request's method, path, headers and body into an Invocation. dispatch then routes that
 * Invocation to a facility command or to the native invoke handler. The Resolver's shared Sink
 * turns the answer into one scheme response: it holds a reference on the WebKit request until
 * destroyed, and hands finishing and releasing to the main thread. finish_request wraps any body
 * and header list into a WebKit response.
 */
#include <gio/gio.h>
#include <libsoup/soup.h>

#include <atomic>

#include "shell/core.hpp"

namespace shell {

// ---- Resolver ----

struct Resolver::Sink {
    std::shared_ptr<AppCore> core;
    // Set in handle_bridge_request from a fresh g_object_ref; the Sink owns that reference.
    WebKitURISchemeRequest* request;  // one reference, released after the reply
    // Shared by every thread that may answer; reply's exchange lets only the first answer through.
    std::atomic<bool> replied{false};

    ~Sink() {
        // The reference must go on the main thread, like every WebKit object.
        if (request && !post_to_main(core, [r = request] { g_object_unref(r); })) {
            // Loop gone: the process is ending anyway.
        }
    }

    // A second reference goes into the closure, so the request stays alive until finish runs even
    // if the Sink is destroyed before a posted task does.
    void reply(int status, const char* type, std::string body) {
        if (replied.exchange(true)) return;
        auto finish = [core = core, request = static_cast<WebKitURISchemeRequest*>(g_object_ref(request)), status,
                       type, body = std::move(body)]() mutable {
            finish_request(request, status, type, std::move(body), {{"Access-Control-Allow-Origin", "*"}});
            g_object_unref(request);
        };
        if (core->on_main_thread()) finish();
        else post_to_main(core, std::move(finish));
    }
};

Resolver::Resolver(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(Resolver&&) noexcept = default;
// A moved-from resolver has a null sink_ and does nothing. Otherwise an unanswered call is
// rejected so the page gets a reply, and reply's exchange still admits only one answer.
Resolver::~Resolver() {
    if (sink_ && !sink_->replied.load()) reject("the command ended without a reply");
}

// The page tells success from failure by status: 200 for resolve, 400 for reject. A string such as
// "Command x not found" is sent JSON-encoded, quotes included.
void Resolver::resolve(Json value) { sink_->reply(200, "application/json; charset=utf-8", value.dump()); }
void Resolver::resolve_bytes(std::string bytes) { sink_->reply(200, "application/octet-stream", std::move(bytes)); }
void Resolver::reject(Json value) { sink_->reply(400, "application/json; charset=utf-8", value.dump()); }

// ---- Arguments ----

namespace {

// The JSON reader's description of a value of the wrong type.
std::string unexpected_type_text(const Json& value) {
    // For example, the integer 5 reads "integer `5`", and the string "a" reads "string \"a\""
    // because dump adds the quotes.
    switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer: return "integer `" + value.dump() + "`";
    case Json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case Json::value_t::number_float: return "floating point `" + value.dump() + "`";
    case Json::value_t::string: return "string " + value.dump();
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
    }
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view reason) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

}  // namespace

std::expected<std::string, std::string> Invocation::string_arg(std::string_view key) const {
    // A payload that is not an object is treated as lacking every key. A present key holding 5
    // gives: invalid args `path` for command `read`: invalid type: integer `5`, expected a string.
    auto it = payload.is_object() ? payload.find(key) : payload.end();
    if (it == payload.end())
        return std::unexpected(
            invalid_args(key, command, "command " + command + " missing required key " + std::string(key)));
    if (!it->is_string())
        return std::unexpected(
            invalid_args(key, command, "invalid type: " + unexpected_type_text(*it) + ", expected a string"));
    return it->get<std::string>();
}

// ---- Request handling ----

std::string percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // "a%2Fb" becomes "a/b". A '%' not followed by two hex digits, such as "%zz" or a trailing
    // "%4", is kept literally. Decoded bytes are not checked for UTF-8 or NUL.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

void finish_request(WebKitURISchemeRequest* request, int status, const char* content_type, std::string body,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
    // The body is moved to the heap rather than copied. GBytes deletes it through the free
    // function when its last reference drops, which may be after this function returns.
    auto* bytes = new std::string(std::move(body));
    GBytes* data = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_status(response, guint(status), nullptr);
    webkit_uri_scheme_response_set_content_type(response, content_type);
    SoupMessageHeaders* list = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(list, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, list);  // takes `list`
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These drop only the references this function created.
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

namespace {

// Reads in 64 KiB chunks until end of stream. A read error stops silently, returning what was read
// so far.
std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* stream = webkit_uri_scheme_request_get_http_body(request);
    if (!stream) return body;
    char buffer[64 * 1024];
    for (;;) {
        gssize n = g_input_stream_read(stream, buffer, sizeof buffer, nullptr, nullptr);
        if (n <= 0) break;
        body.append(buffer, std::size_t(n));
    }
    g_object_unref(stream);
    return body;
}

// Names are lowercased so lookups such as "content-type" match whatever case the page sent. A
// repeated header keeps its last value.
std::map<std::string, std::string> read_headers(WebKitURISchemeRequest* request) {
    std::map<std::string, std::string> headers;
    SoupMessageHeaders* list = webkit_uri_scheme_request_get_http_headers(request);
    if (!list) return headers;
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, list);
    const char *name, *value;
    while (soup_message_headers_iter_next(&iter, &name, &value)) {
        std::string key(name);
        for (auto& c : key) c = char(g_ascii_tolower(c));
        headers[key] = value;
    }
    return headers;
}

// Null for a webview that belongs to no window record; its calls then carry an empty label and
// count as not local.
const WindowRecord* window_of_webview(const AppCore& core, WebKitWebView* webview) {
    for (const auto& record : core.windows)
        if (record.webview == webview) return &record;
    return nullptr;
}

// The URI must equal the app origin or continue with '/' right after it. A URI that only begins
// with the same text, such as the origin followed by ".other", is not local.
bool is_local_page(WebKitWebView* webview) {
    const char* uri = webview ? webkit_web_view_get_uri(webview) : nullptr;
    std::string_view origin(kAppOrigin);
    return uri && std::string_view(uri).substr(0, origin.size()) == origin &&
           (std::string_view(uri).size() == origin.size() || uri[origin.size()] == '/');
}

// For "plugin:fs|read", the facility is "fs" (the name after the 7-character prefix) and the
// command is "read". Without '|', the command is empty and so is not found. Facility commands are
// reached from any page; only native commands require a local page.
void dispatch(const std::shared_ptr<AppCore>& core, Invocation& invocation, bool local) {
    const std::string& name = invocation.command;
    if (name.starts_with("plugin:")) {
        auto bar = name.find('|');
        std::string facility_name = name.substr(7, bar == std::string::npos ? std::string::npos : bar - 7);
        std::string command = bar == std::string::npos ? std::string() : name.substr(bar + 1);
        const Facility* facility = core->find_facility(facility_name);
        // When no facility matched, the iterator is a default value that is never compared, since
        // !facility already decides the branch.
        auto handler = facility ? facility->commands.find(command) : decltype(facility->commands.end()){};
        if (!facility || handler == facility->commands.end()) {
            invocation.resolver.reject("Command " + name + " not found");
            return;
        }
        App app(core);
        handler->second(app, invocation);
        return;
    }
    // Native commands belong to the application's own pages only.
    if (!local) {
        invocation.resolver.reject("Command " + name + " not allowed by ACL");
        return;
    }
    // Rejected both when no handler is installed and when the handler declines the name.
    if (!core->invoke_handler || !core->invoke_handler(invocation))
        invocation.resolver.reject("Command " + name + " not found");
}

}  // namespace

void handle_bridge_request(const std::shared_ptr<AppCore>& core, WebKitURISchemeRequest* request) {
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // A preflight is answered with 204 and permissive CORS headers, and no command is run.
    if (method && std::string_view(method) == "OPTIONS") {
        finish_request(request, 204, "text/plain", {},
                       {{"Access-Control-Allow-Origin", "*"},
                        {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                        {"Access-Control-Allow-Headers", "*"}});
        return;
    }
    WebKitWebView* webview = webkit_uri_scheme_request_get_web_view(request);
    const WindowRecord* window = window_of_webview(*core, webview);

    std::string path = webkit_uri_scheme_request_get_path(request);
    if (!path.empty() && path.front() == '/') path.erase(0, 1);

    // Built before the body is parsed, so even the invalid-JSON rejection goes through the Sink
    // and releases the request reference.
    auto sink = std::make_shared<Resolver::Sink>();
    sink->core = core;
    sink->request = static_cast<WebKitURISchemeRequest*>(g_object_ref(request));
    Invocation invocation{.command = percent_decode(path), .resolver = Resolver(sink)};
    invocation.core = core;
    invocation.webview_label = window ? window->label : std::string();
    invocation.headers = read_headers(request);
    std::string body = read_body(request);
    auto type = invocation.headers.find("content-type");
    // An octet-stream body is passed raw and payload stays the empty object. An empty JSON body
    // also leaves payload as {}.
    if (type != invocation.headers.end() && type->second.starts_with("application/octet-stream")) {
        invocation.raw_body = std::move(body);
    } else if (!body.empty()) {
        // Parsed with exceptions off; malformed text yields a discarded value instead of throwing.
        invocation.payload = Json::parse(body, nullptr, false);
        if (invocation.payload.is_discarded()) {
            invocation.resolver.reject("the command's arguments are not valid JSON");
            return;
        }
    }
    // A call counts as local only when its webview is a known window showing a page on the app
    // origin.
    dispatch(core, invocation, window && is_local_page(webview));
}

}  // namespace shell
