#include <gio/gio.h>
#include <libsoup/soup.h>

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

namespace shell {

// ---- Resolver ----

Resolver::Resolver(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
Resolver::Resolver(Resolver&&) noexcept = default;
Resolver& Resolver::operator=(Resolver&&) noexcept = default;
Resolver::~Resolver() {
    if (!sink_ || sink_->replied.load()) return;
    // Out of memory, the call goes unanswered rather than ending the process
    // from a destructor.
    (void)runtime::run_here([this] { reject("the command ended without a reply"); });
}

namespace {
// Text from outside (headers, file names, program output) may hold bytes
// that are not UTF-8; the reply carries them as replacement characters.
std::string json_text(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
}  // namespace

void Resolver::resolve(const Json& value) {
    if (sink_) sink_->reply({200, kJsonType, json_text(value)});
}
void Resolver::resolve_bytes(std::string bytes) {
    if (sink_) sink_->reply({200, kBytesType, std::move(bytes)});
}
void Resolver::reject(const Json& value) {
    if (sink_) sink_->reply({400, kJsonType, json_text(value)});
}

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

std::expected<Json, std::string> Invocation::map_arg(std::string_view key) const {
    if (!payload.is_object())
        return std::unexpected(
            invalid_args(key, "invalid type: " + unexpected_type_text(payload) + ", expected a map of arguments"));
    auto it = payload.find(key);
    if (it == payload.end() || it->is_null()) return Json::object();
    if (!it->is_object())
        return std::unexpected(invalid_args(key, "invalid type: " + unexpected_type_text(*it) + ", expected a map"));
    return *it;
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
// byte more is read, and the rest left unread: the call then refuses it.
// Fails with the text that refuses a body that could not be read.
struct BodyRead {
    glib::Ref<GInputStream> stream;
    std::string buffer;
    std::size_t filled = 0;
    std::size_t limit = 0;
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
        if (read->filled == read->buffer.size() && read->filled <= read->limit) return read.release()->next();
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
    read->limit = max_body_size(raw);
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

// The size of the headers' JSON object, the text in which the page lane
// carries them, so that both roads hold them to one limit.
std::size_t headers_text_size(const HeaderList& headers) {
    Json object = Json::object();
    for (const auto& [name, value] : headers) object[name] = value;
    return json_text(object).size();
}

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
    const bool raw = carries_bytes(headers);
    CallHead head{.command = percent_decode(path), .headers = std::move(headers)};
    head.size = {.command = head.command.size(), .headers = headers_text_size(head.headers), .raw = raw};
    // The call is decided on, and takes its turn, now, as it arrives; its
    // body is read only if it is taken.
    PageCall page_call(core, window ? window->calls : nullptr, std::move(head),
                       Invocation{.webview_label = window ? window->label : std::string(),
                                  .resolver = resolver_for(core, request),
                                  .core = core},
                       false);
    if (page_call.answered()) return;
    read_body(request, raw,
              [page_call = std::move(page_call), raw](std::expected<std::string, std::string> body) mutable {
                  if (!body) return std::move(page_call).reject(body.error());
                  if (raw) last_raw_body_size = std::min<std::size_t>(body->size(), kRawBodyHintLimit);
                  std::move(page_call).go_on_with(std::move(*body));
              });
}

}  // namespace shell
