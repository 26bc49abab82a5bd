// "http": HTTP requests for the page, made with libcurl on the facility's own
// thread, within the URL scope of the call.
//
// The page opens a request with `fetch` {clientConfig}, sends it with
// `fetch_send` {rid}, which answers once the response head has arrived
// ({status, statusText, headers: [[name, value]...], url, rid}), and then
// pulls the body with `fetch_read_body` {rid} until its end. Each body reply
// is raw bytes: the next part of the body followed by one flag byte, 1 when
// the body ended with this part (which may then be empty) and 0 when more
// follows. `fetch_cancel_body` {rid} drops a response, `fetch_cancel` {rid}
// a request whose head has not arrived yet.
//
// The body is never held whole: the transfer fills a queue of at most
// kHighWater bytes and pauses until the page has taken a part. Redirects are
// followed here, one at a time, and only to addresses that the scope allows
// too. Protocols, certificates, the connect timeout and the user agent are
// the shell's HTTPS defaults (core/https.hpp), as for the launcher's update.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <climits>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "shell/core/core.hpp"
#include "shell/core/curl_handles.hpp"
#include "shell/core/https.hpp"
#include "shell/facilities.hpp"
#include "shell/logic/outside_json.hpp"
#include "shell/logic/scope.hpp"

namespace shell::facilities {

namespace {

// Largest body part in one reply; bigger parts mean fewer bridge round trips.
constexpr std::size_t kChunk = 4 << 20;
// Bytes held for the page before the transfer pauses: one part being handed
// over while the next one fills.
constexpr std::size_t kHighWater = 4 * kChunk;
constexpr long kDefaultMaxRedirections = 20;

using Headers = std::vector<std::pair<std::string, std::string>>;

// ---- Arguments ----

struct ClientConfig {
    std::string method = "GET";
    std::string url;
    Headers headers;
    std::optional<std::string> body;
    std::optional<long> connect_timeout_ms;
    long max_redirections = kDefaultMaxRedirections;
};

// A method is an HTTP token; the common ones are written in capitals, as
// browsers do.
std::optional<std::string> normal_method(std::string method) {
    if (method.empty() || !std::ranges::all_of(method, [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c);
        }))
        return std::nullopt;
    std::string upper = method;
    for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    for (const char* known : {"GET", "HEAD", "POST", "PUT", "DELETE", "OPTIONS", "PATCH"})
        if (upper == known) return upper;
    return method;
}

bool header_safe(std::string_view text) {
    return text.find_first_of("\r\n") == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// The {clientConfig} object of the call: JSON, or, when the call carries the
// request body as raw bytes, percent-encoded in the `clientConfig` header;
// fails only with a header that nests too deep.
std::expected<Json, std::string> given_config(const Invocation& invocation) {
    if (invocation.raw_body) {
        auto header = invocation.headers.find("clientconfig");
        if (header == invocation.headers.end()) return nullptr;
        auto parsed = parse_outside_json(percent_decode(header->second));
        if (!parsed && parsed.error() == JsonRefusal::TooDeep) return std::unexpected(too_deep_text());
        return parsed ? std::move(*parsed) : Json();
    }
    if (invocation.payload.is_object()) return invocation.payload.value("clientConfig", Json());
    return nullptr;
}

// Each reader takes members of {clientConfig} into the config, or says why
// they do not fit.
using Reading = std::expected<void, std::string>;

Reading read_url(const Json& given, ClientConfig& config) {
    auto url = given.find("url");
    if (url == given.end() || !url->is_string()) return std::unexpected("`url` must be a string");
    config.url = url->get<std::string>();
    return {};
}

Reading read_method(const Json& given, ClientConfig& config) {
    auto method = given.find("method");
    if (method == given.end() || method->is_null()) return {};
    auto normal = method->is_string() ? normal_method(method->get<std::string>()) : std::nullopt;
    if (!normal) return std::unexpected("`method` is not an HTTP method");
    config.method = std::move(*normal);
    return {};
}

// A header is a name without colons and a value, both texts of one line.
bool add_header(const Json& name, const Json& value, Headers& headers) {
    if (!name.is_string() || !value.is_string()) return false;
    auto text_name = name.get<std::string>();
    auto text_value = value.get<std::string>();
    if (text_name.empty() || text_name.find(':') != std::string::npos || !header_safe(text_name) ||
        !header_safe(text_value))
        return false;
    headers.emplace_back(std::move(text_name), std::move(text_value));
    return true;
}

Reading read_headers(const Json& given, ClientConfig& config) {
    auto headers = given.find("headers");
    if (headers == given.end() || headers->is_null()) return {};
    bool valid = headers->is_array() || headers->is_object();
    if (headers->is_array())
        for (const auto& pair : *headers)
            valid = valid && pair.is_array() && pair.size() == 2 && add_header(pair[0], pair[1], config.headers);
    else if (headers->is_object())
        for (const auto& [name, value] : headers->items())
            valid = valid && add_header(Json(name), value, config.headers);
    if (!valid) return std::unexpected("`headers` must be [name, value] pairs of single-line texts");
    return {};
}

// Bytes come as the raw body of the call, never as a list of numbers.
Reading read_text_body(const Json& given, ClientConfig& config) {
    auto data = given.find("data");
    if (data == given.end() || data->is_null()) return {};
    if (!data->is_string()) return std::unexpected("`data` must be null or a text");
    config.body = data->get<std::string>();
    return {};
}

// A non-negative integer member, capped at LONG_MAX; `out` is left alone
// when the member is absent.
bool read_count(const Json& given, const char* key, long& out) {
    auto it = given.find(key);
    if (it == given.end() || it->is_null()) return true;
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) return false;
    out = long(std::min<std::uint64_t>(it->get<std::uint64_t>(), std::uint64_t(LONG_MAX)));
    return true;
}

Reading read_limits(const Json& given, ClientConfig& config) {
    long timeout = 0;
    if (!read_count(given, "connectTimeout", timeout)) return std::unexpected("`connectTimeout` must be milliseconds");
    if (timeout > 0) config.connect_timeout_ms = timeout;
    if (!read_count(given, "maxRedirections", config.max_redirections))
        return std::unexpected("`maxRedirections` must be a count");
    return {};
}

// The request's settings. A body sent as raw bytes is not among them: the
// caller takes it from the call itself, which stays as it came.
std::expected<ClientConfig, std::string> client_config(const Invocation& invocation) {
    auto read = given_config(invocation);
    if (!read) return std::unexpected(invocation.invalid_args("clientConfig", read.error()));
    const Json& given = *read;
    if (!given.is_object()) return std::unexpected(invocation.invalid_args("clientConfig", "expected an object"));
    ClientConfig config;
    using Reader = Reading (*)(const Json&, ClientConfig&);
    for (Reader read : {read_url, read_method, read_headers, read_text_body, read_limits}) {
        // Raw bytes are the body: `data` is not read then.
        if (read == read_text_body && invocation.raw_body) continue;
        if (auto done = read(given, config); !done)
            return std::unexpected(invocation.invalid_args("clientConfig", done.error()));
    }
    return config;
}

// ---- Responses ----

std::string reason_phrase(long status) {
    static const std::map<long, const char*> phrases = {{100, "Continue"},
                                                        {101, "Switching Protocols"},
                                                        {103, "Early Hints"},
                                                        {200, "OK"},
                                                        {201, "Created"},
                                                        {202, "Accepted"},
                                                        {203, "Non-Authoritative Information"},
                                                        {204, "No Content"},
                                                        {205, "Reset Content"},
                                                        {206, "Partial Content"},
                                                        {300, "Multiple Choices"},
                                                        {301, "Moved Permanently"},
                                                        {302, "Found"},
                                                        {303, "See Other"},
                                                        {304, "Not Modified"},
                                                        {307, "Temporary Redirect"},
                                                        {308, "Permanent Redirect"},
                                                        {400, "Bad Request"},
                                                        {401, "Unauthorized"},
                                                        {402, "Payment Required"},
                                                        {403, "Forbidden"},
                                                        {404, "Not Found"},
                                                        {405, "Method Not Allowed"},
                                                        {406, "Not Acceptable"},
                                                        {407, "Proxy Authentication Required"},
                                                        {408, "Request Timeout"},
                                                        {409, "Conflict"},
                                                        {410, "Gone"},
                                                        {411, "Length Required"},
                                                        {412, "Precondition Failed"},
                                                        {413, "Payload Too Large"},
                                                        {414, "URI Too Long"},
                                                        {415, "Unsupported Media Type"},
                                                        {416, "Range Not Satisfiable"},
                                                        {417, "Expectation Failed"},
                                                        {421, "Misdirected Request"},
                                                        {422, "Unprocessable Entity"},
                                                        {425, "Too Early"},
                                                        {426, "Upgrade Required"},
                                                        {428, "Precondition Required"},
                                                        {429, "Too Many Requests"},
                                                        {431, "Request Header Fields Too Large"},
                                                        {451, "Unavailable For Legal Reasons"},
                                                        {500, "Internal Server Error"},
                                                        {501, "Not Implemented"},
                                                        {502, "Bad Gateway"},
                                                        {503, "Service Unavailable"},
                                                        {504, "Gateway Timeout"},
                                                        {505, "HTTP Version Not Supported"},
                                                        {511, "Network Authentication Required"}};
    auto it = phrases.find(status);
    return it == phrases.end() ? std::string() : it->second;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string url_part(CURLU* url, CURLUPart which, unsigned flags = 0) {
    char* text = nullptr;
    if (curl_url_get(url, which, &text, flags) != CURLUE_OK) return {};
    curl::Text owned(text);
    return text;
}

// `location` (absolute or relative) read against `base`; empty when it
// makes no address.
std::string resolve_location(const std::string& base, const std::string& location) {
    curl::Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
        curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return {};
    return url_part(url.get(), CURLUPART_URL);
}

// "https://host:443" for an absolute address; empty when it has none.
std::string origin_of(const std::string& address) {
    curl::Url url(curl_url());
    if (!url || curl_url_set(url.get(), CURLUPART_URL, address.c_str(), 0) != CURLUE_OK) return {};
    return url_part(url.get(), CURLUPART_SCHEME) + "://" + url_part(url.get(), CURLUPART_HOST) + ":" +
           url_part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

class Engine;

// One request from `fetch_send` until its response is dropped.
struct Transfer : std::enable_shared_from_this<Transfer> {
    // Fixed before the transfer starts.
    ClientConfig config;
    CommandScope scope;
    std::weak_ptr<AppCore> core;
    std::weak_ptr<Engine> engine;
    std::uint32_t request_rid = 0;
    std::atomic<std::uint32_t> response_rid = 0;  // once the head was given out

    // The facility's thread only.
    curl::Easy easy;
    curl::List header_list;
    std::string url, method;
    bool with_body = false;
    long redirects = 0;
    std::string status_text;  // of the response being received
    Headers headers;
    std::string redirect_to;  // set while the response is a redirect being followed; its body is dropped
    long redirect_status = 0;
    bool head_sent = false;
    char error[CURL_ERROR_SIZE] = {};

    // Shared, under `mutex`.
    std::mutex mutex;
    std::optional<Resolver> send;  // `fetch_send`, until the head arrives
    std::optional<Resolver> read;  // a `fetch_read_body` waiting for bytes
    std::deque<std::string> parts;
    std::size_t buffered = 0;
    bool ended = false;
    std::optional<std::string> failure;
    bool paused = false;
    bool dropped = false;
};

// What a body reply carries, taken under the transfer's lock and sent after.
struct BodyReply {
    std::string bytes;
    bool resume = false;  // the transfer was paused and may go on
    bool last = false;
};

// Takes the next part for the page. Called with the lock held and something
// to say: bytes, the end or a failure.
std::optional<BodyReply> take_part(Transfer& t) {
    if (t.parts.empty() && !t.ended) return std::nullopt;
    BodyReply reply;
    if (!t.parts.empty()) {
        reply.bytes = std::move(t.parts.front());
        t.parts.pop_front();
        t.buffered -= reply.bytes.size();
    }
    reply.last = t.ended && t.parts.empty();
    reply.bytes.push_back(reply.last ? '\1' : '\0');
    reply.resume = std::exchange(t.paused, false);
    return reply;
}

// Hands a part to the page. The response goes once its end went out: a page
// that reads to the end need not close it.
void give(Transfer& t, Resolver& resolver, BodyReply reply) {
    resolver.resolve_bytes(std::move(reply.bytes));
    if (!reply.last) return;
    // The page may have closed it already, which is no fault.
    if (auto core = t.core.lock()) (void)App(core).resources().close(t.response_rid);
}

// ---- The facility's thread ----

// The engine is shared by its thread and by the application's state (through
// `EngineThread`), so the last reference may go on the facility's own thread
// (a transfer's end there can release the application); the engine then ends
// without joining anything.
class Engine {
public:
    Engine() : multi_(curl_multi_init()) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Runs until `request_stop`.
    void run();

    void request_stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_.get());
    }

    // Runs `task` on the facility's thread, which holds the engine alive
    // while it runs.
    void post(std::move_only_function<void(Engine&)> task) {
        {
            std::lock_guard lock(mutex_);
            inbox_.push_back(std::move(task));
        }
        curl_multi_wakeup(multi_.get());
    }

    void start(std::shared_ptr<Transfer> t) {
        t->url = t->config.url;
        t->method = t->config.method;
        t->with_body = t->config.body.has_value();
        begin(std::move(t));
    }

    // Stops the transfer's handle, if it still runs.
    void stop(Transfer& t) {
        if (!t.easy) return;
        curl_multi_remove_handle(multi_.get(), t.easy.get());
        active_.erase(t.easy.get());
        t.easy.reset();
    }

    void resume(Transfer& t) {
        if (t.easy) curl_easy_pause(t.easy.get(), CURLPAUSE_CONT);
    }

private:
    void begin(std::shared_ptr<Transfer> t);
    void done(CURL* easy, CURLcode result);
    void follow(std::shared_ptr<Transfer> t);

    curl::Multi multi_;
    std::mutex mutex_;
    std::vector<std::move_only_function<void(Engine&)>> inbox_;
    bool stopping_ = false;
    std::map<CURL*, std::shared_ptr<Transfer>> active_;  // the facility's thread only
};

void Engine::run() {
    for (;;) {
        std::vector<std::move_only_function<void(Engine&)>> tasks;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) break;
            tasks.swap(inbox_);
        }
        for (auto& task : tasks) task(*this);
        int running = 0;
        curl_multi_perform(multi_.get(), &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left))
            if (message->msg == CURLMSG_DONE) done(message->easy_handle, message->data.result);
        curl_multi_poll(multi_.get(), nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : active_) {
        curl_multi_remove_handle(multi_.get(), easy);
        t->easy.reset();
    }
    active_.clear();
}

// The application's hold on the engine: its thread, stopped when the
// application's state goes. Released on that very thread, it lets the thread
// finish on its own, since a thread cannot wait for itself.
struct EngineThread {
    std::shared_ptr<Engine> engine = std::make_shared<Engine>();
    std::thread thread{[engine = engine] { engine->run(); }};

    EngineThread() = default;
    EngineThread(const EngineThread&) = delete;
    EngineThread& operator=(const EngineThread&) = delete;
    ~EngineThread() {
        engine->request_stop();
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
        else thread.join();
    }
};

// Ends the request with `text`: `fetch_send` rejects, or, once the head was
// given out, the next body read does.
void fail(Transfer& t, const std::string& text) {
    std::optional<Resolver> waiting;
    {
        std::lock_guard lock(t.mutex);
        if (t.dropped) return;
        if (t.send) {
            t.send->reject(text);
            t.send.reset();
        } else {
            t.failure = text;
            if (t.parts.empty()) waiting = std::exchange(t.read, std::nullopt);
        }
    }
    if (waiting) waiting->reject(text);
    // The page may have closed it already, which is no fault.
    if (auto core = t.core.lock()) (void)App(core).resources().close(t.request_rid);
}

// Response resource: dropping it drops the transfer.
struct Response {
    std::shared_ptr<Transfer> transfer;

    ~Response() {
        Transfer& t = *transfer;
        std::optional<Resolver> waiting;
        bool running;
        {
            std::lock_guard lock(t.mutex);
            t.dropped = true;
            t.parts.clear();
            t.buffered = 0;
            waiting = std::exchange(t.read, std::nullopt);
            // A finished transfer has let go of its handle already (and its
            // last part may be leaving from the facility's own thread).
            running = !t.ended && !t.failure;
        }
        if (waiting) waiting->reject("the response was closed");
        if (running)
            if (auto engine = t.engine.lock()) engine->post([transfer = transfer](Engine& e) { e.stop(*transfer); });
    }
};

// Request resource, from `fetch` until its head arrives or it fails.
struct Request {
    ClientConfig config;
    CommandScope scope;
    std::shared_ptr<Transfer> transfer;  // once sent
};

void send_head(Transfer& t, long status) {
    t.head_sent = true;
    std::optional<Resolver> send;
    {
        std::lock_guard lock(t.mutex);
        if (!t.dropped) send = std::exchange(t.send, std::nullopt);
    }
    auto core = t.core.lock();
    if (!send || !core) return;
    App app(core);
    std::uint32_t rid = app.resources().add(std::make_shared<Response>(t.shared_from_this()));
    t.response_rid = rid;
    Json headers = Json::array();
    for (const auto& [name, value] : t.headers) headers.push_back(Json::array({name, value}));
    Json head = {{"status", status},
                 {"statusText", t.status_text.empty() ? reason_phrase(status) : t.status_text},
                 {"headers", std::move(headers)},
                 {"url", t.url},
                 {"rid", rid}};
    (void)app.resources().close(t.request_rid);  // the page may have closed it already
    send->resolve(head);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    size_t length = size * count;
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

    if (line.starts_with("HTTP/")) {
        // A new response head (after an interim one, or the first).
        t.headers.clear();
        t.redirect_to.clear();
        auto code = line.find(' ');
        auto reason = code == std::string_view::npos ? code : line.find(' ', code + 1);
        t.status_text = reason == std::string_view::npos ? std::string() : std::string(line.substr(reason + 1));
        return length;
    }
    if (!line.empty()) {
        if ((line.front() == ' ' || line.front() == '\t') && !t.headers.empty()) {
            if (auto start = line.find_first_not_of(" \t"); start != std::string_view::npos)
                t.headers.back().second += " " + std::string(line.substr(start));
            return length;
        }
        auto colon = line.find(':');
        if (colon == std::string_view::npos) return length;
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        t.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        return length;
    }

    // The end of a head.
    long status = 0;
    curl_easy_getinfo(t.easy.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status / 100 == 1) return length;  // interim; the real head follows
    if (is_redirect(status) && t.config.max_redirections > 0) {
        auto location = std::ranges::find_if(t.headers,
                                             [](const auto& h) { return ascii_lower(h.first) == "location"; });
        if (location != t.headers.end()) {
            t.redirect_to = resolve_location(t.url, location->second);
            t.redirect_status = status;
            // A Location that makes no address fails the request.
            if (t.redirect_to.empty()) t.redirect_to = location->second;
            return length;
        }
    }
    send_head(t, status);
    return length;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    size_t length = size * count;
    if (!t.redirect_to.empty()) return length;
    std::optional<Resolver> waiting;
    std::optional<BodyReply> reply;
    {
        std::lock_guard lock(t.mutex);
        if (t.dropped) return 0;  // ends the transfer
        if (t.buffered >= kHighWater) {
            t.paused = true;
            return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes over again on resume
        }
        t.buffered += length;
        while (length) {
            if (t.parts.empty() || t.parts.back().size() == kChunk) {
                t.parts.emplace_back();
                t.parts.back().reserve(kChunk + 1);  // room for the flag byte
            }
            std::string& part = t.parts.back();
            size_t n = std::min(length, kChunk - part.size());
            part.append(data, n);
            data += n;
            length -= n;
        }
        if (t.read) {
            reply = take_part(t);
            if (reply) waiting = std::exchange(t.read, std::nullopt);
        }
    }
    if (waiting && reply) give(t, *waiting, std::move(*reply));
    return size * count;
}

std::string sending_error(const Transfer& t, std::string_view detail) {
    std::string text = "error sending request for url (";
    text.append(t.url).append("): ").append(detail);
    return text;
}

// The header lines of one request. A line that cannot be added fails the
// request: sent without it, the request would not be the one the page asked
// for. A User-Agent of the page's own replaces the launcher's.
std::expected<curl::List, std::string> request_headers(const Transfer& t) {
    curl::List headers;
    bool has_content_type = false;
    for (const auto& [name, value] : t.config.headers) {
        std::string lower = ascii_lower(name);
        if (!t.with_body && (lower == "content-type" || lower == "content-length")) continue;
        has_content_type = has_content_type || lower == "content-type";
        // "Name;" sends a header with an empty value; "Name:" would remove it.
        std::string line = name;
        line.append(value.empty() ? ";" : ": ").append(value);
        if (!curl::append(headers, line.c_str())) return std::unexpected("out of memory adding header " + name);
    }
    // curl would otherwise add a form content type and an Expect header of
    // its own to a request with a body.
    if (t.with_body && !has_content_type && !curl::append(headers, "Content-Type:"))
        return std::unexpected(std::string("out of memory adding header Content-Type"));
    if (!curl::append(headers, "Expect:")) return std::unexpected(std::string("out of memory adding header Expect"));
    return headers;
}

// Where and how to connect: the shell's HTTPS defaults, then this
// facility's own.
void set_connection(curl::Options& options, const Transfer& t) {
    const auto core = t.core.lock();
    curl::set_https_defaults(options, curl::Schemes::http_and_https,
                             core ? core->manifest.config.security.trusted_ca_file : std::string());
    options.set(CURLOPT_URL, t.url.c_str());
    // The scope approved this address as written (it refuses dot segments),
    // so curl sends its path unchanged.
    options.set(CURLOPT_PATH_AS_IS, 1L);
    options.set(CURLOPT_FOLLOWLOCATION, 0L);
    options.set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    options.set(CURLOPT_TCP_KEEPALIVE, 1L);
    options.set(CURLOPT_BUFFERSIZE, 256L * 1024);
    // The page's own connect timeout replaces the default one.
    if (t.config.connect_timeout_ms) options.set(CURLOPT_CONNECTTIMEOUT_MS, *t.config.connect_timeout_ms);
}

// What to send, and where the response goes.
void set_request(curl::Options& options, Transfer& t, const curl::List& headers) {
    options.set(CURLOPT_HTTPHEADER, headers.get());
    if (t.method == "HEAD") {
        options.set(CURLOPT_NOBODY, 1L);
    } else if (t.method != "GET" || t.with_body) {
        options.set(CURLOPT_CUSTOMREQUEST, t.method.c_str());
    }
    if (const auto& body = t.config.body; t.with_body && body) {
        options.set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
        options.set(CURLOPT_POSTFIELDS, body->data());
    }
    options.set(CURLOPT_HEADERFUNCTION, on_header);
    options.set(CURLOPT_HEADERDATA, &t);
    options.set(CURLOPT_WRITEFUNCTION, on_body);
    options.set(CURLOPT_WRITEDATA, &t);
    options.set(CURLOPT_ERRORBUFFER, t.error);
}

void Engine::begin(std::shared_ptr<Transfer> t) {
    {
        std::lock_guard lock(t->mutex);
        if (t->dropped) return;
    }
    curl::Easy easy(curl_easy_init());
    if (!easy) return fail(*t, sending_error(*t, "out of memory"));
    t->error[0] = '\0';
    t->status_text.clear();
    t->headers.clear();
    t->redirect_to.clear();

    auto headers = request_headers(*t);
    if (!headers) return fail(*t, sending_error(*t, headers.error()));
    curl::Options options(easy.get());
    set_connection(options, *t);
    set_request(options, *t, *headers);
    if (auto set = options.result(); !set) return fail(*t, sending_error(*t, set.error()));

    CURL* e = easy.get();
    t->easy = std::move(easy);
    t->header_list = std::move(*headers);
    if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
        t->easy.reset();
        return fail(*t, sending_error(*t, "the transfer could not start"));
    }
    active_.emplace(e, std::move(t));
}

void Engine::done(CURL* easy, CURLcode result) {
    auto found = active_.find(easy);
    if (found == active_.end()) return;
    std::shared_ptr<Transfer> t = found->second;
    stop(*t);
    if (result == CURLE_OK && !t->redirect_to.empty()) return follow(std::move(t));
    if (result != CURLE_OK) {
        std::string detail = t->error[0] ? t->error : curl_easy_strerror(result);
        return fail(*t, "error sending request for url (" + t->url + "): " + detail);
    }
    if (!t->head_sent) return fail(*t, "error sending request for url (" + t->url + "): no response");
    std::optional<Resolver> waiting;
    std::optional<BodyReply> reply;
    {
        std::lock_guard lock(t->mutex);
        t->ended = true;
        if (t->read) {
            reply = take_part(*t);
            if (reply) waiting = std::exchange(t->read, std::nullopt);
        }
    }
    if (waiting && reply) give(*t, *waiting, std::move(*reply));
}

// After a 303, or a 301 or 302 to a POST, the next request is a GET without
// the body, as browsers make it.
void adjust_for_redirect(Transfer& t, long status) {
    bool to_get = status == 303 ? t.method != "HEAD" : (status == 301 || status == 302) && t.method == "POST";
    if (!to_get) return;
    t.method = "GET";
    t.with_body = false;
}

void Engine::follow(std::shared_ptr<Transfer> t) {
    std::string next = std::move(t->redirect_to);
    if (++t->redirects > t->config.max_redirections)
        return fail(*t, "error following redirect for url (" + t->url + "): too many redirects");
    if (!url_allowed(t->scope, next)) return fail(*t, "url not allowed on the configured scope: " + next);
    // Credentials stay with the origin they were meant for.
    if (origin_of(next) != origin_of(t->url))
        std::erase_if(t->config.headers, [](const auto& header) {
            std::string name = ascii_lower(header.first);
            return name == "authorization" || name == "cookie" || name == "proxy-authorization";
        });
    adjust_for_redirect(*t, t->redirect_status);
    t->url = std::move(next);
    begin(std::move(t));
}

std::shared_ptr<Engine> engine(App& app) {
    static std::once_flag curl_ready;
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return app.state_or_make<EngineThread>()->engine;
}

// ---- Commands ----

void fetch_command(App& app, Invocation& invocation) {
    auto config = client_config(invocation);
    if (!config) return invocation.resolver.reject(config.error());
    if (!url_allowed(invocation.scope, config->url))
        return invocation.resolver.reject("url not allowed on the configured scope: " + config->url);
    // The request keeps the call's bytes until it is sent, once.
    if (invocation.raw_body) config->body = std::move(*invocation.raw_body);
    auto request = std::make_shared<Request>(Request{std::move(*config), std::move(invocation.scope), nullptr});
    invocation.resolver.resolve(app.resources().add(std::move(request)));
}

void fetch_send_command(App& app, Invocation& invocation) {
    auto rid = invocation.rid_arg();
    if (!rid) return invocation.resolver.reject(rid.error());
    auto request = app.resources().get<Request>(*rid);
    if (!request) return invocation.resolver.reject("bad resource id " + std::to_string(*rid));
    if (request->transfer) return invocation.resolver.reject("the request was already sent");

    auto t = std::make_shared<Transfer>();
    // A request is sent once; its settings and body move to the transfer.
    t->config = std::move(request->config);
    t->scope = std::move(request->scope);
    t->core = internal_core_of(app);
    t->request_rid = *rid;
    t->send.emplace(std::move(invocation.resolver));
    request->transfer = t;
    auto http = engine(app);
    t->engine = http;
    http->post([t](Engine& e) { e.start(t); });
}

void fetch_read_body_command(App& app, Invocation& invocation) {
    auto rid = invocation.rid_arg();
    if (!rid) return invocation.resolver.reject(rid.error());
    auto response = app.resources().get<Response>(*rid);
    if (!response) return invocation.resolver.reject("bad resource id " + std::to_string(*rid));
    Transfer& t = *response->transfer;
    std::optional<BodyReply> reply;
    std::optional<std::string> failure;
    {
        std::lock_guard lock(t.mutex);
        if (t.read) return invocation.resolver.reject("a read of this body is already waiting");
        if (t.parts.empty() && t.failure) {
            failure = t.failure;
        } else {
            reply = take_part(t);
            if (!reply) t.read.emplace(std::move(invocation.resolver));
        }
    }
    if (failure) return invocation.resolver.reject(*failure);
    if (!reply) return;
    if (reply->resume)
        if (auto http = t.engine.lock())
            http->post([transfer = response->transfer](Engine& e) { e.resume(*transfer); });
    give(t, invocation.resolver, std::move(*reply));
}

// A response read to its end is gone already; dropping it again is no fault.
void fetch_cancel_body_command(App& app, Invocation& invocation) {
    auto rid = invocation.rid_arg();
    if (!rid) return invocation.resolver.reject(rid.error());
    if (app.resources().get<Response>(*rid)) (void)app.resources().close(*rid);  // a race lost here is as good
    invocation.resolver.resolve(nullptr);
}

// Cancelling a request whose head has arrived, or that is gone, changes
// nothing: the response is dropped with `fetch_cancel_body`.
void fetch_cancel_command(App& app, Invocation& invocation) {
    auto rid = invocation.rid_arg();
    if (!rid) return invocation.resolver.reject(rid.error());
    auto request = app.resources().get<Request>(*rid);
    if (!request) return invocation.resolver.resolve(nullptr);
    (void)app.resources().close(*rid);  // another cancel may have closed it first
    if (request->transfer) {
        std::shared_ptr<Transfer> t = request->transfer;
        std::optional<Resolver> send;
        {
            std::lock_guard lock(t->mutex);
            send = std::exchange(t->send, std::nullopt);
            t->dropped = send.has_value();
        }
        if (send) {
            send->reject("the request was cancelled");
            if (auto http = t->engine.lock()) http->post([t](Engine& e) { e.stop(*t); });
        }
    }
    invocation.resolver.resolve(nullptr);
}

}  // namespace

Facility http() {
    return Facility{.name = "http",
                    .commands = {
                        {"fetch", fetch_command},
                        {"fetch_send", fetch_send_command},
                        {"fetch_read_body", fetch_read_body_command},
                        {"fetch_cancel_body", fetch_cancel_body_command},
                        {"fetch_cancel", fetch_cancel_command},
                    }};
}

}  // namespace shell::facilities
