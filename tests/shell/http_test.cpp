// The HTTP facility against a local HTTPS server with a test CA: large
// bodies streamed in bounded parts with their end flag, statuses with and
// without a body, redirects inside and outside the scope, refusals and
// failures, cancellation; and a download driven by a real page into a file.
#include <gtest/gtest.h>

#include <strings.h>

#include <thread>

#include "../support/facility_call.hpp"
#include "../support/https_server.hpp"
#include "page_harness.hpp"
#include "shell/facilities.hpp"

namespace {

using namespace test_support;
using Json = nlohmann::json;

// True when part occurs anywhere in text. Headers and messages are looked for inside JSON dumps
// this way, so their order and neighbours do not matter.
bool has(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The largest body part one fetch_read_body reply may carry, not counting the flag byte: 4 << 20
// is 4194304 bytes.
constexpr std::size_t kPartLimit = 4 << 20;
// HALVET_SOURCE_DIR is joined to the literal at compile time, so the server script is found in the
// source tree wherever the test binary runs.
const char* kServerScript = HALVET_SOURCE_DIR "/tests/support/https_server.py";

// Builds, byte by byte from body_byte, the body the server is expected to send for a given size,
// so a received body can be compared in full and not only by length.
std::string expected_body(std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i) body[i] = body_byte(i);
    return body;
}

class HttpFacility : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // One server serves the whole suite. It keeps its files in a folder named with the process
        // id, so parallel runs of the binary do not share it.
        folder_ = std::filesystem::temp_directory_path() / ("halvet-http-test-" + std::to_string(::getpid()));
        auto started = HttpsServer::start(kServerScript, folder_);
        // FAIL only leaves this function. server_ then stays empty, and SetUp fails each test with
        // "no test server" instead of calling into a missing server.
        if (!started) FAIL() << started.error();
        server_.emplace(std::move(*started));
    }
    static void TearDownTestSuite() {
        // The server object is destroyed before the folder holding its files is removed.
        server_.reset();
        std::filesystem::remove_all(folder_);
    }
    void SetUp() override {
        ASSERT_TRUE(server_) << "no test server";
        // Each test trusts the test CA through curl's CA-bundle variable. TearDown removes it
        // again, so a test that clears or replaces it for its own checks leaves nothing behind.
        setenv("CURL_CA_BUNDLE", server_->ca().c_str(), 1);
    }
    void TearDown() override { unsetenv("CURL_CA_BUNDLE"); }

    static const HttpsServer& server() { return *server_; }
    // The scope a page would get for the test server: every address under its origin, and no other
    // host or scheme.
    static shell::CommandScope in_scope() { return allowing({Json{{"url", server().origin() + "/*"}}}); }

    // Opens a request without sending it. On success the reply's value is the new request's rid,
    // which fetch_send takes.
    Answer fetch(Json config, shell::CommandScope scope = in_scope()) {
        return call(app, http, {"fetch", {{"clientConfig", std::move(config)}}, std::move(scope)});
    }
    // fetch and fetch_send: the head, or the refusal of either.
    Answer send(Json config, shell::CommandScope scope = in_scope()) {
        // scope is passed by copy here because the same scope is needed again for fetch_send
        // below.
        Answer opened = fetch(std::move(config), scope);
        if (!opened.ok()) return opened;
        return call(app, http, {"fetch_send", {{"rid", opened.value()}}, std::move(scope)});
    }
    // A plain GET with no headers and a null body. Tests change members of this object before
    // sending it.
    static Json get(const std::string& url) {
        return {{"method", "GET"}, {"url", url}, {"headers", Json::array()}, {"data", nullptr}};
    }

    // What read_body gathered: the body bytes with flag bytes removed, the body size of each
    // reply, whether the end flag came, and the first read error, if any.
    struct Body {
        std::string bytes;
        std::vector<std::size_t> parts;
        bool ended = false;
        std::string error;
    };
    // Reads to the end flag (or the first failure), checking each reply's form.
    Body read_body(const Json& rid) {
        Body body;
        for (;;) {
            Answer part = call(app, http, {"fetch_read_body", {{"rid", rid}}});
            if (!part.ok()) {
                body.error = part.error();
                return body;
            }
            // Each reply must be raw bytes whose last byte is a flag: 0 means more is to come, 1
            // means the end.
            EXPECT_TRUE(part.bytes()) << part.type;
            if (part.body.empty()) {
                ADD_FAILURE() << "a body reply without its flag byte";
                return body;
            }
            char flag = part.body.back();
            EXPECT_TRUE(flag == 0 || flag == 1) << int(flag);
            // A reply of n bytes carries n - 1 body bytes. An end reply holding only its flag is
            // recorded as a part of size 0.
            body.parts.push_back(part.body.size() - 1);
            body.bytes.append(part.body, 0, part.body.size() - 1);
            if (flag == 1) {
                body.ended = true;
                return body;
            }
        }
    }

    // Each test gets its own core, app and http facility, so rids never carry over between tests;
    // only the server is shared.
    std::shared_ptr<shell::AppCore> core = std::make_shared<shell::AppCore>();
    shell::App app{core};
    shell::Facility http = shell::facilities::http();

private:
    static inline std::filesystem::path folder_;
    static inline std::optional<HttpsServer> server_;
};

// Finds a header by name without regard to case, so it works whichever case the server used.
// Returns JSON null when the header is absent, so a comparison with an expected text then fails.
Json header(const Json& head, std::string name) {
    for (const auto& pair : head["headers"])
        if (strcasecmp(pair[0].get_ref<const std::string&>().c_str(), name.c_str()) == 0) return pair[1];
    return nullptr;
}

TEST_F(HttpFacility, StreamsLargeBodiesInBoundedPartsToTheEnd) {
    // 48 << 20 plus 123 is 50331771 bytes, so the last part is not a whole multiple of the part
    // limit.
    const std::size_t size = (48 << 20) + 123;
    const std::string expected = expected_body(size);
    // Runs once with a Content-Length and once chunked, so both ways of ending a body must reach
    // the end flag.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        const std::string url = server().url("/bytes/" + std::to_string(size) + (chunked ? "?chunked=1" : ""));
        // send returns only the head. The body stays with the facility under the rid in the head
        // until it is read.
        Answer head = send(get(url));
        ASSERT_TRUE(head.ok()) << head.error();
        Json value = head.value();
        EXPECT_EQ(value["status"], 200);
        EXPECT_EQ(value["statusText"], "OK");
        EXPECT_EQ(value["url"], url);
        if (chunked) EXPECT_EQ(header(value, "transfer-encoding"), "chunked");
        else EXPECT_EQ(header(value, "content-length"), std::to_string(size));
        // Left unread, the transfer fills its queue and pauses; reading must
        // resume it.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Body body = read_body(value["rid"]);
        EXPECT_EQ(body.error, "");
        EXPECT_TRUE(body.ended);
        EXPECT_EQ(body.bytes.size(), size);
        EXPECT_TRUE(body.bytes == expected) << "the body differs from what the server sent";
        // 50331771 / 4194304 is 12 in whole numbers, so at least 13 parts must arrive, and none
        // may exceed the limit.
        EXPECT_GT(body.parts.size(), size / kPartLimit);
        for (std::size_t part : body.parts) EXPECT_LE(part, kPartLimit);
        // Read to its end, the response is gone; dropping it is no fault.
        Json rid = value["rid"];
        // The rid is formatted with dump() so the expected text matches the number as the error
        // prints it.
        EXPECT_EQ(call(app, http, {"fetch_read_body", {{"rid", rid}}}).error(), "bad resource id " + rid.dump());
        EXPECT_TRUE(call(app, http, {"fetch_cancel_body", {{"rid", rid}}}).ok());
    }
}

TEST_F(HttpFacility, AnswersStatusesWithAndWithoutBodies) {
    // Each case sends one request and reads its body to the end. A 204 and a HEAD end with empty
    // bodies, and the lower-case "get" shows the method is taken in either case.
    struct Case {
        std::string method, path;
        int status;
        std::string status_text, body;
    } cases[] = {
        {"GET", "/status/404", 404, "Not Found", "status 404"},
        {"GET", "/status/204", 204, "No Content", ""},
        {"GET", "/status/500", 500, "Internal Server Error", "status 500"},
        {"HEAD", "/bytes/10", 200, "OK", ""},
        {"get", "/bytes/0", 200, "OK", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Json config = get(server().url(c.path));
        config["method"] = c.method;
        Answer head = send(config);
        ASSERT_TRUE(head.ok()) << head.error();
        EXPECT_EQ(head.value()["status"], c.status);
        EXPECT_EQ(head.value()["statusText"], c.status_text);
        Body body = read_body(head.value()["rid"]);
        EXPECT_TRUE(body.ended) << body.error;
        EXPECT_EQ(body.bytes, c.body);
    }
}

TEST_F(HttpFacility, FollowsRedirectsOnlyWithinTheScope) {
    // The same server and port named as localhost. The scope built from server().origin() does not
    // cover it, as the refusal below shows, until the credentials case adds it.
    const std::string local = "https://localhost:" + std::to_string(server().port());
    // Builds an address on the server that answers with the given redirect status, sending the
    // client to the address in to.
    auto redirect = [&](int code, const std::string& to) {
        return server().url("/redirect/" + std::to_string(code) + "?to=" + to);
    };

    // A relative address, resolved against the redirecting one.
    Answer head = send(get(redirect(302, "/status/204")));
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_EQ(head.value()["status"], 204);
    EXPECT_EQ(head.value()["url"], server().url("/status/204"));

    // Another host of the same server: outside the scope.
    head = send(get(redirect(301, local + "/bytes/1")));
    EXPECT_EQ(head.error(), "url not allowed on the configured scope: " + local + "/bytes/1");
    // Encoded dot segments in the new address: refused like the page's own.
    head = send(get(redirect(302, "/status/%252e%252e/status/204")));
    // After the server decodes %25 in the query, the Location holds %2e%2e. The refusal names the
    // resolved address with that encoding still in place.
    EXPECT_EQ(head.error(), "url not allowed on the configured scope: " + server().url("/status/%2e%2e/status/204"));

    // Allowed there too, it is followed, but credentials stay behind.
    Json config = get(redirect(307, local + "/echo"));
    config["headers"] = Json::array({Json::array({"Authorization", "Bearer secret"}), Json::array({"X-Kept", "1"})});
    // Both hosts are allowed, so the redirect is followed and only the rule on which headers go
    // along is tested.
    auto both = allowing({Json{{"url", server().origin() + "/*"}}, Json{{"url", local + "/*"}}});
    head = send(config, both);
    ASSERT_TRUE(head.ok()) << head.error();
    // The /echo reply is JSON describing the request it received: its method, body and headers.
    Json echo = Json::parse(read_body(head.value()["rid"]).bytes);
    EXPECT_EQ(head.value()["url"], local + "/echo");
    std::string sent = echo["headers"].dump();
    EXPECT_TRUE(has(sent, "X-Kept")) << sent;
    EXPECT_FALSE(has(sent, "Authorization")) << sent;

    // 303 turns a POST into a GET without its body; 307 keeps both.
    for (auto [code, method, body] : {std::tuple{303, "GET", ""}, std::tuple{307, "POST", "payload"}}) {
        // The same POST with a body is sent through each redirect status, and the echo shows what
        // reached the final address.
        Json post = get(redirect(code, "/echo"));
        post["method"] = "POST";
        post["data"] = "payload";
        head = send(post);
        ASSERT_TRUE(head.ok()) << head.error();
        echo = Json::parse(read_body(head.value()["rid"]).bytes);
        EXPECT_EQ(echo["method"], method) << code;
        EXPECT_EQ(echo["body"], body) << code;
    }

    // No following at all: the redirect itself is the response.
    config = get(redirect(302, "/status/204"));
    config["maxRedirections"] = 0;
    head = send(config);
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_EQ(head.value()["status"], 302);
    // The Location header reaches the page as the server sent it, relative and unresolved.
    EXPECT_EQ(header(head.value(), "location"), "/status/204");

    // A redirect to itself, over and over.
    config = get(server().url("/redirect/302"));
    // With no to parameter the server redirects to the same address. After three follows the
    // request fails, and the error names the first address.
    config["maxRedirections"] = 3;
    head = send(config);
    EXPECT_EQ(head.error(),
              "error following redirect for url (" + server().url("/redirect/302") + "): too many redirects");
}

TEST_F(HttpFacility, SendsMethodHeadersAndBodyAsGiven) {
    // A non-ASCII text body ("héllo") must reach the server unchanged, and a custom header must
    // arrive as a name and value pair.
    Json config = {{"method", "PUT"},
                   {"url", server().url("/echo")},
                   {"headers", Json::array({Json::array({"X-Halvet", "1"})})},
                   {"data", "héllo"}};
    Answer head = send(config);
    ASSERT_TRUE(head.ok()) << head.error();
    Json echo = Json::parse(read_body(head.value()["rid"]).bytes);
    EXPECT_EQ(echo["method"], "PUT");
    EXPECT_EQ(echo["body"], "héllo");
    std::string sent = echo["headers"].dump();
    EXPECT_TRUE(has(sent, R"(["X-Halvet","1"])")) << sent;
    // The facility adds its own User-Agent. A text body goes out without a form content type.
    EXPECT_TRUE(has(sent, R"(["User-Agent","tovrel-halvet"])")) << sent;
    EXPECT_FALSE(has(sent, "x-www-form-urlencoded")) << sent;

    // Bytes travel as the call's raw body, the settings in a header; a `data`
    // member is not read then.
    Json raw_config = {
        {"method", "POST"}, {"url", server().url("/echo")}, {"headers", Json::array()}, {"data", Json::array({1})}};
    // Arguments are an empty JSON object, the scope, a raw body of five bytes, and a clientconfig
    // header holding the config as JSON with its opening brace percent-encoded, which the facility
    // must decode. The config's data holds an array, which the invalid cases below refuse, so
    // success here shows data went unread.
    Answer opened = call(app, http,
                         {"fetch",
                          Json::object(),
                          in_scope(),
                          std::string("\x01\x02raw", 5),
                          {{"clientconfig", "%7B" + raw_config.dump().substr(1)}}});
    ASSERT_TRUE(opened.ok()) << opened.error();
    head = call(app, http, {"fetch_send", {{"rid", opened.value()}}});
    ASSERT_TRUE(head.ok()) << head.error();
    echo = Json::parse(read_body(head.value()["rid"]).bytes);
    EXPECT_EQ(echo["body"], "\x01\x02raw");
}

TEST_F(HttpFacility, RefusesAndReportsFailures) {
    // Plain http to the server's own port is refused, because the scope names only the https
    // origin.
    const std::string plain = "http://127.0.0.1:" + std::to_string(server().port()) + "/status/200";
    EXPECT_EQ(fetch(get(plain)).error(), "url not allowed on the configured scope: " + plain);
    // A file address is refused even when the scope lists a matching file pattern.
    EXPECT_EQ(fetch(get("file:///etc/hostname"), allowing({Json{{"url", "file:///*"}}})).error(),
              "url not allowed on the configured scope: file:///etc/hostname");
    // Dot segments are refused, not folded: the server sees the path checked.
    for (const char* dots : {"/status/../status/200", "/status/%2E%2e/status/200", "/./status/200"}) {
        const std::string url = server().url(dots);
        EXPECT_EQ(fetch(get(url)).error(), "url not allowed on the configured scope: " + url);
    }

    // Each bad config is refused at fetch, with the command named and the reason. A header value
    // holding a line break is refused like a header that is not a pair.
    struct Invalid {
        Json config;
        std::string why;
    } invalid[] = {
        {nullptr, "expected an object"},
        {{{"method", "GET"}}, "`url` must be a string"},
        {{{"url", server().url("/")}, {"method", "GE T"}}, "`method` is not an HTTP method"},
        {{{"url", server().url("/")}, {"headers", Json::array({Json::array({"X-A", "1\r\nX-B: 2"})})}},
         "`headers` must be [name, value] pairs of single-line texts"},
        {{{"url", server().url("/")}, {"headers", {{"X-A", 1}}}},
         "`headers` must be [name, value] pairs of single-line texts"},
        {{{"url", server().url("/")}, {"data", Json::array({1, 2, 3})}}, "`data` must be null or a text"},
        {{{"url", server().url("/")}, {"connectTimeout", -1}}, "`connectTimeout` must be milliseconds"},
        {{{"url", server().url("/")}, {"maxRedirections", "many"}}, "`maxRedirections` must be a count"},
    };
    for (const auto& [config, why] : invalid)
        EXPECT_EQ(fetch(config).error(), "invalid args `clientConfig` for command `plugin:http|fetch`: " + why);
    // With bytes as the body, the settings come as JSON in a header.
    const std::string nested = std::string(400'000, '[') + std::string(400'000, ']');
    for (const auto& [header, why] :
         {std::pair{nested, "nested deeper than 512 levels"}, std::pair{std::string("%7B"), "expected an object"}})
        EXPECT_EQ(call(app, http, {"fetch", Json::object(), in_scope(), "bytes", {{"clientconfig", header}}}).error(),
                  "invalid args `clientConfig` for command `plugin:http|fetch`: " + std::string(why));

    // 4242 was never issued as a rid, so both commands refuse it.
    EXPECT_EQ(call(app, http, {"fetch_send", {{"rid", 4242}}}).error(), "bad resource id 4242");
    EXPECT_EQ(call(app, http, {"fetch_read_body", {{"rid", 4242}}}).error(), "bad resource id 4242");

    // Nothing listens on port 9 of the loopback address.
    Answer refused = send(get("https://127.0.0.1:9/"), allowing({Json{{"url", "https://127.0.0.1:9/*"}}}));
    EXPECT_TRUE(refused.error().starts_with("error sending request for url (https://127.0.0.1:9/): "))
        << refused.error();

    // Without the test CA the server's certificate is not trusted.
    unsetenv("CURL_CA_BUNDLE");
    // With the CA-bundle variable gone and SSL_CERT_FILE pointing at an empty file, no authority
    // is trusted, so the handshake with the test server fails.
    setenv("SSL_CERT_FILE", "/dev/null", 1);
    Answer untrusted = send(get(server().url("/status/200")));
    unsetenv("SSL_CERT_FILE");
    EXPECT_TRUE(untrusted.error().starts_with("error sending request for url (" + server().url("/status/200") + "): "))
        << untrusted.error();
    EXPECT_TRUE(has(untrusted.error(), "certificate")) << untrusted.error();

    // An option curl refuses (a CA path longer than it takes) fails the
    // request rather than sending it without the trust it was given.
    setenv("SSL_CERT_FILE", std::string(std::size_t(9) << 20, 'x').c_str(), 1);
    // 9 << 20 is 9437184 characters of x, longer than curl accepts as a CA path.
    Answer unset = send(get(server().url("/status/200")));
    unsetenv("SSL_CERT_FILE");
    // Only the first 300 characters of the error are printed, since it may carry the very long
    // path.
    EXPECT_TRUE(has(unset.error(), "): the transfer could not be set up: CURLOPT_CAINFO was refused"))
        << unset.error().substr(0, 300);
}

// Servers send heads in other encodings and odd shapes; the page gets them
// with replacement characters instead of the launcher ending.
TEST_F(HttpFacility, TakesHeadsThatAreNotUtf8) {
    // /odd-head sends bytes in its status text and a header value that are not valid UTF-8; each
    // must arrive with U+FFFD in their place. The X-Folded header must still arrive with the value
    // a.
    Answer head = send(get(server().url("/odd-head")));
    ASSERT_TRUE(head.ok()) << head.error();
    EXPECT_EQ(head.value()["statusText"], "Fine\uFFFD");
    std::string headers = head.value()["headers"].dump();
    EXPECT_TRUE(has(headers, "[\"X-Name\",\"caf\uFFFD\"]")) << headers;
    EXPECT_TRUE(has(headers, R"(["X-Folded","a"])")) << headers;
}

TEST_F(HttpFacility, CancelsRequestsAndDropsResponses) {
    Answer opened = fetch(get(server().url("/stall")));
    ASSERT_TRUE(opened.ok()) << opened.error();
    // start_call runs fetch_send without waiting for it. The 200 ms sleep lets the request reach
    // /stall before it is cancelled by its rid.
    auto sending = start_call(app, http, {"fetch_send", {{"rid", opened.value()}}});
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(call(app, http, {"fetch_cancel", {{"rid", opened.value()}}}).ok());
    // Uncancelled, the stalled request would answer, late, instead of
    // failing.
    EXPECT_EQ(wait(sending).error(), "the request was cancelled");

    // 64 << 20 is 67108864 bytes, many parts long, so the response is still open after the first
    // read.
    Answer head = send(get(server().url("/bytes/" + std::to_string(64 << 20))));
    ASSERT_TRUE(head.ok()) << head.error();
    Json rid = head.value()["rid"];
    Answer first = call(app, http, {"fetch_read_body", {{"rid", rid}}});
    ASSERT_TRUE(first.ok()) << first.error();
    // A response is not a request: cancelling by its id leaves it alone.
    EXPECT_TRUE(call(app, http, {"fetch_cancel", {{"rid", rid}}}).ok());
    EXPECT_TRUE(call(app, http, {"fetch_read_body", {{"rid", rid}}}).ok());
    EXPECT_TRUE(call(app, http, {"fetch_cancel_body", {{"rid", rid}}}).ok());
    // rid is a JSON number here; get<int>() prints it the same way the error does.
    EXPECT_EQ(call(app, http, {"fetch_read_body", {{"rid", rid}}}).error(),
              "bad resource id " + std::to_string(rid.get<int>()));
}

// The install road: the page fetches a build through the facility and writes
// it into a file of the data directory, chunk by chunk; a 404 shows its
// status to the page.
TEST(HttpFacilityPageDeathTest, DownloadsThroughThePageIntoAFile) {
    // In the threadsafe style the child is a fresh run of the test binary, so everything before
    // EXPECT_EXIT runs again in the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    page_harness::Places places = page_harness::prepare_places();
    // The server runs in this process; the child, which runs this body
    // again, finds it through the environment.
    std::optional<HttpsServer> server;
    // This flag is empty only in the parent. Only the parent starts the server and sets the
    // variables, and the child inherits them.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) {
        auto started = HttpsServer::start(kServerScript, places.root / "server");
        ASSERT_TRUE(started) << started.error();
        server.emplace(std::move(*started));
        setenv("HALVET_TEST_ORIGIN", server->origin().c_str(), 1);
        setenv("CURL_CA_BUNDLE", server->ca().c_str(), 1);
    }
    const std::string origin = std::getenv("HALVET_TEST_ORIGIN");
    // 9 << 20 plus 7 is 9437191 bytes. At 4194304 bytes per part that needs at least three
    // replies, as checked below.
    const std::size_t size = (9 << 20) + 7;
    // The page reads replies until the flag byte is 1 and writes each part, without its flag, to
    // game.bin through the fs facility. It records what it saw in r, and the child must exit with
    // 0.
    EXPECT_EXIT(page_harness::run_page_in_child(places,
                                                R"(
const fetchHead = async (url) => {
  const rid = await H.invoke("plugin:http|fetch",
    {clientConfig: {method: "GET", url, headers: [], data: null}});
  return await H.invoke("plugin:http|fetch_send", {rid});
};
const data = await H.invoke("plugin:path|resolve_directory", {directory: 14});
await H.invoke("plugin:fs|mkdir", {path: data, options: {recursive: true}});
const head = await fetchHead(")" + origin + "/bytes/" +
                                                    std::to_string(size) + R"(");
r.status = [head.status, head.statusText];
const file = await H.invoke("plugin:fs|open",
  {path: data + "/game.bin", options: {write: true, create: true, truncate: true}});
r.received = 0; r.replies = 0;
for (;;) {
  const reply = await H.invoke("plugin:http|fetch_read_body", {rid: head.rid});
  r.replies++;
  if (!(reply instanceof ArrayBuffer)) { r.notBytes = typeof reply; break; }
  const bytes = new Uint8Array(reply, 0, reply.byteLength - 1);
  if (bytes.byteLength) await H.invoke("plugin:fs|write", bytes, {headers: {rid: String(file)}});
  r.received += bytes.byteLength;
  if (new Uint8Array(reply)[reply.byteLength - 1] === 1) break;
}
await H.invoke("plugin:resources|close", {rid: file});
const missing = await fetchHead(")" + origin + "/status/404" +
                                                    R"(");
r.missing = [missing.status, missing.statusText];
r.outside = await call("plugin:http|fetch", {clientConfig: {method: "GET", url: "https://example.invalid/x"}});
)",
                                                page_harness::launcher_facilities(origin)),
                testing::ExitedWithCode(0), "");

    // The report is the object the page filled in as r.
    Json r = page_harness::read_report(places);
    ASSERT_TRUE(r.is_object()) << r;
    ASSERT_FALSE(r.contains("thrown")) << r["thrown"];
    EXPECT_FALSE(r.contains("notBytes")) << r["notBytes"];
    EXPECT_EQ(r["status"], Json::array({200, "OK"}));
    EXPECT_EQ(r["received"], size);
    EXPECT_GE(r["replies"], 3);
    EXPECT_EQ(r["missing"], Json::array({404, "Not Found"}));
    // For the refused command the page's call helper gives an err pair, carrying the scope refusal
    // for an address outside the scope.
    EXPECT_EQ(r["outside"], Json::array({"err", "url not allowed on the configured scope: https://example.invalid/x"}));
    // The file is read back from the data directory and compared with the whole expected body, not
    // only its length.
    std::ifstream in(places.app_data() / "game.bin", std::ios::binary);
    std::string written((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(written.size(), size);
    EXPECT_TRUE(written == expected_body(size)) << "the file differs from what the server sent";
    // Both parent and child reach these lines, so neither leaves the variables set for later
    // tests.
    unsetenv("CURL_CA_BUNDLE");
    unsetenv("HALVET_TEST_ORIGIN");
}

}  // namespace
