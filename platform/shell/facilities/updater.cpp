// "updater": the launcher's own update. `check` reads the update manifest
// from the configured endpoints, in order, and offers what it names;
// `download_and_install` fetches the package, verifies its minisign
// signature with the configured key and only then puts it in place of the
// running program. Network and file work runs on the blocking pool.
#include <curl/curl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "shell/core/core.hpp"
#include "shell/core/curl_handles.hpp"
#include "shell/core/https.hpp"
#include "shell/facilities.hpp"
#include "shell/facilities/blocking_job.hpp"
#include "shell/logic/update/restart.hpp"
#include "shell/logic/update/update_package.hpp"

namespace shell::facilities {

namespace {

// At most 1,048,576 bytes (1 << 20). A larger manifest counts as that endpoint's failure, and the
// next endpoint is tried.
constexpr std::size_t kMaxManifestSize = std::size_t(1) << 20;
// Progress goes to the page in steps of at least this many bytes.
constexpr std::size_t kProgressStep = std::size_t(256) << 10;

// Filled once by the facility's setup and then read, never changed, by both command handlers.
struct Settings {
    std::vector<std::string> endpoints;
    // Handed to update::verify_signature. It stays empty when the setting is missing or not a
    // string.
    std::string pubkey;
};

// An offered update, held for the page under its resource id.
struct PendingUpdate {
    update::Release release;
};

// A settings value that is not an object, or a missing or null `endpoints`, yields empty settings
// rather than an error. check later refuses for lack of endpoints. Only an `endpoints` that is
// present but not a list of strings fails setup.
std::expected<Settings, std::string> read_settings(const Json& settings) {
    Settings out;
    if (!settings.is_object()) return out;
    if (auto endpoints = settings.find("endpoints"); endpoints != settings.end() && !endpoints->is_null()) {
        if (!endpoints->is_array()) return std::unexpected(std::string("`endpoints` must be a list of URLs"));
        for (const auto& endpoint : *endpoints) {
            if (!endpoint.is_string()) return std::unexpected(std::string("`endpoints` must be a list of URLs"));
            out.endpoints.push_back(endpoint.get<std::string>());
        }
    }
    if (auto pubkey = settings.find("pubkey"); pubkey != settings.end() && pubkey->is_string())
        out.pubkey = pubkey->get<std::string>();
    return out;
}

bool is_https(std::string_view url) {
    std::string lower = ascii_lower(std::string(url.substr(0, 8)));
    return lower == "https://";
}

// Shared between fetch and the curl write callback through CURLOPT_WRITEDATA. It lives on fetch's
// stack for the whole transfer.
struct Transfer {
    std::string body;
    std::size_t limit;
    bool too_large = false;
    std::function<void(std::size_t)> on_chunk;
};

// Returning less than the offered length makes curl abort the transfer. too_large lets fetch
// report the size rather than that abort. Example: limit 1,048,576 with 1,040,000 bytes held and a
// 16,384-byte piece arriving: the sum exceeds the limit, so nothing is appended.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (transfer->body.size() + length > transfer->limit) {
        transfer->too_large = true;
        return 0;
    }
    transfer->body.append(data, length);
    if (transfer->on_chunk) transfer->on_chunk(length);
    return length;
}

// GETs `url` over HTTPS into memory, at most `limit` bytes; only a 200
// answer whose body came whole counts. `on_total` learns the announced
// length (0 when none), `on_chunk` each piece as it arrives.
std::expected<std::string, std::string> fetch(const std::shared_ptr<AppCore>& core, const std::string& url,
                                              std::size_t limit, std::function<void(std::uint64_t)> on_total = {},
                                              std::function<void(std::size_t)> on_chunk = {}) {
    static std::once_flag curl_ready;
    // Global curl setup happens once per process, even when two pool jobs start fetching together.
    std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    curl::Easy easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string("cannot start a transfer"));
    CURL* e = easy.get();
    char error[CURL_ERROR_SIZE] = {};
    Transfer transfer{.limit = limit, .on_chunk = std::move(on_chunk)};
    curl::Options options(e);
    curl::set_https_defaults(options, curl::Schemes::https, core->manifest.config.security.trusted_ca_file);
    options.set(CURLOPT_URL, url.c_str());
    // Redirects are followed, up to five of them; a longer chain fails with curl's own error.
    options.set(CURLOPT_FOLLOWLOCATION, 1L);
    options.set(CURLOPT_MAXREDIRS, 5L);
    // A transfer that stalls for a minute is given up. This one never pauses
    // itself, unlike the http facility's, which wait for the page to read.
    options.set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    options.set(CURLOPT_LOW_SPEED_TIME, 60L);
    // Lets curl refuse early when the announced length already exceeds the limit, reported as
    // CURLE_FILESIZE_EXCEEDED below. on_body still guards bodies that announce no length.
    options.set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(limit));
    options.set(CURLOPT_WRITEFUNCTION, on_body);
    options.set(CURLOPT_WRITEDATA, &transfer);
    options.set(CURLOPT_ERRORBUFFER, error);
    if (auto set = options.result(); !set) return std::unexpected(url + ": " + set.error());
    // transfer.on_chunk is replaced after WRITEDATA was set. That works because curl holds a
    // pointer to transfer and on_body reads on_chunk at each call.
    if (on_total) {
        // The announced length is known once the headers are in, before the
        // first piece of the body.
        transfer.on_chunk = [e, told = false, on_total = std::move(on_total),
                             chunk = std::move(transfer.on_chunk)](std::size_t length) mutable {
            // The total is reported once, just before the first piece is counted, so a body with
            // no pieces never reports it. A missing length (-1) and a zero length are both passed
            // on as 0.
            if (!told) {
                told = true;
                curl_off_t announced = -1;
                curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
                on_total(announced > 0 ? std::uint64_t(announced) : 0);
            }
            if (chunk) chunk(length);
        };
    }

    CURLcode code = curl_easy_perform(e);
    // too_large is tested first because the refusal in on_body surfaces only as a generic write
    // error code.
    if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED)
        return std::unexpected(url + ": larger than " + std::to_string(limit) + " bytes");
    // The detailed error buffer is preferred, and the generic text of the code fills in when the
    // buffer stayed empty.
    if (code != CURLE_OK) return std::unexpected(url + ": " + (*error ? std::string(error) : curl_easy_strerror(code)));
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Redirects are already followed, so this is the final answer's status. Any status but 200,
    // even another 2xx, fails.
    if (status != 200) return std::unexpected(url + ": the server answered with status " + std::to_string(status));
    curl_off_t announced = -1;
    curl_easy_getinfo(e, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    // Catches a body shorter than the length the server announced. When no length was announced
    // (-1) the check is skipped.
    if (announced >= 0 && std::uint64_t(announced) != transfer.body.size())
        return std::unexpected(url + ": the download was cut off");
    return std::move(transfer.body);
}

// The first endpoint that answers with a manifest for this platform.
std::expected<update::Release, std::string> read_release(const std::shared_ptr<AppCore>& core,
                                                         const Settings& settings) {
    std::string failures;
    for (const auto& endpoint : settings.endpoints) {
        auto body = fetch(core, endpoint, kMaxManifestSize);
        // A failed fetch and a manifest that parse_release rejects for this platform count alike:
        // both move on to the next endpoint.
        std::expected<update::Release, std::string> release = body
                                                                  ? update::parse_release(*body, update::platform_key())
                                                                  : std::unexpected(body.error());
        if (release) return release;
        failures += (failures.empty() ? "" : "; ") + release.error();
    }
    return std::unexpected("Could not fetch a valid release JSON from the remote: " + failures);
}

void check(App& app, Invocation& invocation, const std::shared_ptr<const Settings>& settings) {
    bool allow_downgrades = false;
    // A missing or null allowDowngrades means false. Any other non-boolean is refused before any
    // network work.
    if (auto it = invocation.payload.find("allowDowngrades"); it != invocation.payload.end() && !it->is_null()) {
        if (!it->is_boolean())
            return invocation.resolver.reject(invocation.invalid_args("allowDowngrades", "expected a boolean"));
        allow_downgrades = it->get<bool>();
    }
    if (settings->endpoints.empty()) return invocation.resolver.reject("Updater does not have any endpoints set.");
    // Every endpoint is checked before any is fetched, so one entry without https refuses the
    // whole check.
    for (const auto& endpoint : settings->endpoints)
        if (!is_https(endpoint))
            return invocation.resolver.reject(
                "The configured updater endpoint must use a secure protocol like `https`.");

    const auto& core = internal_core_of(app);
    // core and settings are captured as shared pointers, which keeps them alive for the job after
    // this handler returns.
    on_blocking_pool(invocation, [core, settings, allow_downgrades]() -> std::expected<Json, std::string> {
        auto release = read_release(core, *settings);
        if (!release) return std::unexpected(release.error());
        const SemVer& current = core->manifest.package.version;
        // When the release is not offered against the running version, the answer is null and no
        // resource is stored.
        if (!update::is_offered(current, release->version, allow_downgrades)) return Json(nullptr);
        Json record = {
            {"available", true},
            {"currentVersion", current.to_string()},
            {"version", release->version.to_string()},
            {"date", release->pub_date.empty() ? Json(nullptr) : Json(release->pub_date)},
            {"body", release->notes.empty() ? Json(nullptr) : Json(release->notes)},
            {"rawJson", release->raw},
        };
        // The release is kept under a resource id. download_and_install reads the package address
        // and signature back from it, not from the page.
        record["rid"] = App(core).resources().add(std::make_shared<PendingUpdate>(PendingUpdate{std::move(*release)}));
        return record;
    });
}

void download_and_install(App& app, Invocation& invocation, const std::shared_ptr<const Settings>& settings) {
    // Arguments and the rid are checked on the calling thread, so a bad request is refused without
    // using the pool.
    auto channel = invocation.channel_arg("onEvent");
    if (!channel) return invocation.resolver.reject(channel.error());
    auto rid = invocation.rid_arg();
    if (!rid) return invocation.resolver.reject(rid.error());
    auto pending = app.resources().get<PendingUpdate>(*rid);
    if (!pending) return invocation.resolver.reject("bad resource id " + std::to_string(*rid));

    on_blocking_pool(
        invocation,
        [core = internal_core_of(app), settings, pending, channel = *channel]() -> std::expected<Json, std::string> {
            const update::Release& release = pending->release;
            // The package address comes from the manifest, so it gets its own https check.
            if (!is_https(release.url))
                return std::unexpected("the update package's address must use https: " + release.url);
            // The install target is resolved before the download, so a missing path fails without
            // fetching the package.
            auto target = restart_program_path();
            if (!target) return std::unexpected(target.error());
            // Example: with 16,384-byte pieces, one Progress of 262,144 bytes goes out every 16
            // pieces. The remainder below the step is sent once the download succeeds.
            std::size_t unsent = 0;
            auto package = fetch(
                core, release.url, update::kMaxPackageSize,
                [&](std::uint64_t total) {
                    // contentLength is null when the server announced no length.
                    channel.send(
                        {{"event", "Started"}, {"data", {{"contentLength", total ? Json(total) : Json(nullptr)}}}});
                },
                [&](std::size_t length) {
                    unsent += length;
                    if (unsent < kProgressStep) return;
                    channel.send({{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}});
                    unsent = 0;
                });
            if (!package) return std::unexpected(package.error());
            // Reached only after a successful fetch. On failure, neither the remainder nor
            // Finished is sent.
            if (unsent) channel.send({{"event", "Progress"}, {"data", {{"chunkLength", unsent}}}});
            channel.send({{"event", "Finished"}});
            // Nothing touches the installed program before the signature holds.
            if (auto verified = update::verify_signature(*package, release.signature, settings->pubkey); !verified)
                return std::unexpected(verified.error());
            // Writes the verified bytes over the path restart_program_path named, and the answer
            // is null on success.
            if (auto installed = update::replace_file(*target, *package); !installed)
                return std::unexpected(installed.error());
            return Json(nullptr);
        });
}

}  // namespace

Facility updater() {
    // Created before setup runs and filled in place by it, so the handlers bound here see the
    // values setup read.
    auto settings = std::make_shared<Settings>();
    // Adapts a three-argument handler to the two-argument command signature by binding the shared
    // settings.
    auto with_settings = [settings](void (*handler)(App&, Invocation&, const std::shared_ptr<const Settings>&)) {
        return [settings, handler](App& app, Invocation& invocation) { handler(app, invocation, settings); };
    };
    return Facility{
        .name = "updater",
        .setup = [settings](App&, const SetupContext& context) -> std::expected<void, std::string> {
            auto read = read_settings(context.settings);
            if (!read) return std::unexpected(read.error());
            *settings = std::move(*read);
            return {};
        },
        .commands =
            {
                {"check", with_settings(check)},
                {"download_and_install", with_settings(download_and_install)},
            },
    };
}

}  // namespace shell::facilities
