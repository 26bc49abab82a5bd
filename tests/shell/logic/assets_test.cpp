// The embedded interface files and how the window's page requests are
// answered from them: the generated table against the interface directory it
// was made from, and the request paths with their fallbacks and content
// types. A real web view loading from the table is the shell's test
// (asset_scheme_test.cpp).
#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>

#include "manifest/embedded_assets.hpp"
#include "manifest/launcher_manifest.hpp"
#include "shell/app.hpp"
#include "shell/logic/assets.hpp"

namespace {

namespace fs = std::filesystem;

// Every answer carries this header besides its type, and no other: no
// content security policy.
const std::vector<std::pair<std::string, std::string>> kOriginOnly{
    {"Access-Control-Allow-Origin", "halvet://localhost"}};

// Reads in binary mode so line endings are compared unchanged; a file that fails to open yields an
// empty string rather than an error.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every file of the interface directory, by the key it is served under.
std::map<std::string, std::string> interface_files() {
    // A std::map keeps its keys sorted, so they come out already in the order the first test
    // compares against.
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::recursive_directory_iterator(HALVET_UI_DIR))
        if (entry.is_regular_file())
            files["/" + entry.path().lexically_relative(HALVET_UI_DIR).generic_string()] = read_file(entry.path());
    return files;
}

// Builds a content security policy hash source for a script: SHA-256 of the raw bytes, base64 in
// the original alphabet with padding, quoted as 'sha256-…'.
std::string hash_source(const std::string& bytes) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    // sodium_base64_ENCODED_LEN counts the terminating NUL, which std::string(base64) relies on to
    // find the end.
    char base64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return "'sha256-" + std::string(base64) + "'";
}

// A source over a fixed map, as the shell sees any asset source.
shell::AssetSource source_of(std::map<std::string, std::string, std::less<>> files) {
    // The lambda holds its own copy of the map, so the source outlives the argument; list and
    // digests stay empty, which the serving code must tolerate.
    return shell::AssetSource{
        .get = [files](std::string_view key) -> std::optional<std::string> {
            // The transparent std::less<> lets find take the string_view key without building a
            // std::string.
            auto it = files.find(key);
            if (it == files.end()) return std::nullopt;
            return it->second;
        },
        .list = {},
        .digests = {},
    };
}

// 20,000 times "a" as one Brotli stream.
constexpr std::uint8_t kRunOfA[] = {0x1b, 0x1f, 0x4e, 0xf8, 0x25, 0xc2, 0xe2, 0xb1, 0x40, 0x20, 0xbb, 0x08, 0x00};

// ---- The table ----

TEST(EmbeddedTable, HoldsEveryFileOfTheInterfaceByteForByte) {
    const auto files = interface_files();
    // Without this, an empty or wrong directory and an empty table would agree and the test would
    // pass on nothing.
    ASSERT_TRUE(files.contains("/index.html"));
    const shell::AssetSource assets = manifest::embedded_assets();

    std::vector<std::string> expected_keys;
    for (const auto& [key, bytes] : files) expected_keys.push_back(key);
    std::vector<std::string> keys = assets.list();
    // Only the set of keys is checked, so list() is sorted to match expected_keys, which the
    // ordered map already sorted.
    std::ranges::sort(keys);
    EXPECT_EQ(keys, expected_keys);

    for (const auto& [key, bytes] : files) {
        auto got = assets.get(key);
        ASSERT_TRUE(got) << key;
        EXPECT_TRUE(*got == bytes) << key;  // not EXPECT_EQ: a mismatch would print whole files
    }
    // Each entry's recorded size is checked against the length of the file on disk, not the length
    // of its stored stream.
    for (const manifest::EmbeddedFile& file : manifest::embedded_files()) {
        EXPECT_EQ(file.size, files.at(std::string(file.key)).size()) << file.key;
    }
}

TEST(EmbeddedTable, CarriesOneHashSourcePerScriptFile) {
    std::vector<std::string> expected;
    for (const auto& [key, bytes] : interface_files())
        if (key.ends_with(".js")) expected.push_back(hash_source(bytes));
    // Guards against a vacuous pass, since with no scripts both lists would be empty and equal.
    ASSERT_FALSE(expected.empty());

    // The sources are asked for the boot page, yet expected holds one per .js file anywhere in the
    // directory.
    std::vector<std::string> digests = manifest::embedded_assets().digests("/index.html");
    const std::regex form("'sha256-[A-Za-z0-9+/]{43}='");
    for (const std::string& digest : digests) {
        // 53 is the 8 characters of "'sha256-", 43 base64 characters plus one "=" pad for a
        // 32-byte digest, and the closing quote.
        EXPECT_EQ(digest.size(), 53u) << digest;
        EXPECT_TRUE(std::regex_match(digest, form)) << digest;
    }
    std::ranges::sort(digests);
    std::ranges::sort(expected);
    EXPECT_EQ(digests, expected);
}

TEST(EmbeddedTable, DecompressesOnlyOneWholeValidStream) {
    // The whole 13-byte stream; its 20,000-byte output is what forces the decoder's buffer to
    // grow.
    const std::span<const std::uint8_t> whole(kRunOfA);
    // Far longer than its stream, so the buffer has to grow several times.
    EXPECT_EQ(manifest::decompress(whole), std::string(20000, 'a'));

    std::vector<std::uint8_t> trailing(whole.begin(), whole.end());
    // One zero byte after the final block must also fail, so the decoder has to end exactly where
    // the stream ends rather than ignore what follows.
    trailing.push_back(0);
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
    const struct {
        const char* name;
        std::span<const std::uint8_t> stored;
    } damaged[] = {
        {"cut short", whole.first(whole.size() - 2)},
        {"stray byte after the end", trailing},
        {"not a stream", garbage},
        {"empty", {}},
    };
    // Every damaged input must give nullopt, not a partial string; the empty case shows zero bytes
    // are not read as an empty file.
    for (const auto& [name, stored] : damaged) EXPECT_EQ(manifest::decompress(stored), std::nullopt) << name;
}

TEST(EmbeddedTable, LooksKeysUpExactlyAndTreatsADamagedStreamAsMissing) {
    const std::uint8_t garbage[] = {0xff, 0xff, 0xff, 0xff};
    const manifest::EmbeddedFile files[] = {
        {"/a.js", garbage, 10},
        {"/b.txt", kRunOfA, 20000},
    };
    const shell::AssetSource assets = manifest::asset_source(files, {});
    EXPECT_EQ(assets.get("/b.txt"), std::string(20000, 'a'));
    // Near misses in case, leading "/", length and trailing "/" all fail, so get itself does no
    // normalising.
    for (const char* key : {"/a.js", "/B.txt", "b.txt", "/b.tx", "/b.txt/", "/"})
        EXPECT_EQ(assets.get(key), std::nullopt) << key;
    EXPECT_EQ(assets.list(), (std::vector<std::string>{"/a.js", "/b.txt"}));
}

// ---- Serving ----

std::string first_key_ending(const shell::AssetSource& assets, std::string_view suffix) {
    // Returns the first key in list order with the suffix, or an empty string, which the caller
    // rejects with ASSERT_FALSE before building addresses.
    for (const std::string& key : assets.list())
        if (key.ends_with(suffix)) return key;
    return {};
}

TEST(AssetServing, AnswersRequestAddressesFromTheEmbeddedTable) {
    const shell::AssetSource assets = manifest::embedded_assets();
    // Script and style names are taken from the table, so the cases follow whatever hashed file
    // names the build produced.
    const std::string script = first_key_ending(assets, ".js"), style = first_key_ending(assets, ".css");
    ASSERT_FALSE(script.empty());
    ASSERT_FALSE(style.empty());

    // Each case gives the request address, the key whose bytes must be served, and the expected
    // type.
    const struct {
        std::string address, served_key, type;
    } cases[] = {
        {"halvet://localhost/", "/index.html", "text/html"},
        {"halvet://localhost", "/index.html", "text/html"},
        {"halvet://localhost/index.html", "/index.html", "text/html"},
        {"halvet://localhost/index", "/index.html", "text/html"},
        // Client routes: the boot page, whose router shows the route.
        {"halvet://localhost/projects", "/index.html", "text/html"},
        {"halvet://localhost/project/abc?action=update", "/index.html", "text/html"},
        {"halvet://localhost/_app", "/index.html", "text/html"},
        // Keys compare case-sensitively; capitals reach the boot page only
        // through the last fallback.
        {"halvet://localhost/INDEX.HTML", "/index.html", "text/html"},
        {"halvet://localhost/Robots.txt", "/index.html", "text/plain"},
        {"halvet://localhost" + script, script, "text/javascript"},
        {"halvet://localhost" + style, style, "text/css"},
        {"halvet://localhost/_app/version.json", "/_app/version.json", "application/json"},
        {"halvet://localhost/robots.txt", "/robots.txt", "text/plain"},
        // Trailing "/", percent escapes, query and fragment find the same file.
        {"halvet://localhost/_app/version.json/", "/_app/version.json", "application/json"},
        {"halvet://localhost/_app%2Fversion%2Ejson", "/_app/version.json", "application/json"},
        {"halvet://localhost/robots.txt?x=1#top", "/robots.txt", "text/plain"},
        {"halvet://localhost/robots.txt#a?b", "/robots.txt", "text/plain"},
        {"halvet://localhost/?page=/robots.txt", "/index.html", "text/html"},
        // Only one trailing "/" goes.
        {"halvet://localhost/robots.txt//", "/index.html", "text/html"},
        // Another scheme or host names no path at all.
        {"https://localhost/robots.txt", "/index.html", "text/html"},
        {"halvet://other/robots.txt", "/index.html", "text/html"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        shell::AssetResponse response = shell::serve_asset(assets, c.address);
        // Every case answers 200 because the boot page exists; "/Robots.txt" gets text/plain over
        // the boot page's bytes, since the type follows the requested path, not the file served.
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.content_type, c.type);
        EXPECT_EQ(response.headers, kOriginOnly);
        auto expected = assets.get(c.served_key);
        ASSERT_TRUE(expected);
        // Compared with == so a mismatch does not print whole files.
        EXPECT_TRUE(response.body == *expected) << "served another file than " << c.served_key;
    }
}

TEST(AssetServing, FailsWithStatus500OnlyWhenTheBootPageIsMissingToo) {
    // Only robots.txt exists, so every other path falls through to the missing "/index.html".
    const shell::AssetSource assets = source_of({{"/robots.txt", "User-agent: *\n"}});
    const struct {
        std::string address, body;
    } cases[] = {
        {"halvet://localhost/", "asset not found: index.html"},
        {"halvet://localhost/projects/?x#y", "asset not found: projects"},
        {"halvet://localhost/a%20b/c", "asset not found: a b/c"},
        // Bytes that are no UTF-8: one replacement character per bad run.
        {"halvet://localhost/caf%C3%A9%FF%E2%82", "asset not found: caf\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        shell::AssetResponse response = shell::serve_asset(assets, c.address);
        EXPECT_EQ(response.status, 500);
        EXPECT_EQ(response.content_type, "text/plain");
        // The message shows the decoded path: slashes, query and fragment stripped, the root named
        // "index.html", escapes decoded, so "/projects/?x#y" becomes "projects" and "%20" a space.
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.headers, kOriginOnly);
    }
    // The one file present is still served, so a missing boot page alone does not break other
    // paths.
    EXPECT_EQ(shell::serve_asset(assets, "halvet://localhost/robots.txt").status, 200);
    // A default-constructed source, with no get, list or digests set, must also give 500.
    EXPECT_EQ(shell::serve_asset(shell::AssetSource{}, "halvet://localhost/").status, 500);
}

TEST(AssetServing, TriesFallbacksInOrderAndTypesByTheRequestedPath) {
    // Each key is reachable through one fallback only, so a case proves which step found it.
    const shell::AssetSource assets = source_of({
        {"/page.html", "page"},
        {"/page/index.html", "page index"},
        {"/docs/index.html", "docs index"},
        {"/data.json.html", "data page"},
        {"/index.html", "boot"},
    });
    const struct {
        const char* path;
        const char* body;
        const char* type;
    } cases[] = {
        {"/page", "page", "text/html"},       {"/page/", "page", "text/html"},
        {"/docs", "docs index", "text/html"}, {"/data.json", "data page", "application/json"},
        {"/missing.css", "boot", "text/css"},
    };
    // "/page" finds "/page.html" before "/page/index.html", so adding ".html" comes before the
    // directory index; "/data.json" finds "/data.json.html" yet is typed application/json, and
    // "/missing.css" gets the boot page typed text/css.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        shell::AssetResponse response = shell::serve_asset(assets, std::string("halvet://localhost") + c.path);
        EXPECT_EQ(response.status, 200);
        EXPECT_EQ(response.body, c.body);
        EXPECT_EQ(response.content_type, c.type);
    }
}

TEST(AssetServing, ChoosesContentTypesByExtensionUnlessTheBytesNameAFormat) {
    // A source that answers every key with the same body, so only the path or the bytes can decide
    // the type.
    auto everything = [](std::string body) {
        return shell::AssetSource{
            .get = [body](std::string_view) -> std::optional<std::string> { return body; },
            .list = {},
            .digests = {},
        };
    };
    const shell::AssetSource text = everything("plain text");
    const std::pair<const char*, const char*> by_extension[] = {
        {"a.js", "text/javascript"},
        {"a.mjs", "text/javascript"},
        {"a.MJS", "text/javascript"},
        {"a.css", "text/css"},
        {"a.less", "text/css"},
        {"a.sass", "text/css"},
        {"a.styl", "text/css"},
        {"a.html", "text/html"},
        {"a.json", "application/json"},
        {"a.txt", "text/plain"},
        {"a.csv", "text/csv"},
        {"a.ico", "image/vnd.microsoft.icon"},
        {"a.jsonld", "application/ld+json"},
        {"a.mp4", "video/mp4"},
        {"a.rtf", "application/rtf"},
        {"a.svg", "image/svg+xml"},
        {"a.bin", "application/octet-stream"},
        {"a.png", "text/html"},  // the bytes decide for images
        {"a.tar.gz", "text/html"},
        {"a.js.map", "text/html"},
        {"dir.js/file", "text/html"},
        {"noextension", "text/html"},
    };
    // As the cases show, the extension is matched without regard to case ("a.MJS"), and
    // "a.tar.gz", "a.js.map", "dir.js/file" and no extension all fall back to text/html when the
    // bytes name nothing.
    for (auto [path, type] : by_extension)
        EXPECT_EQ(shell::serve_asset(text, std::string("halvet://localhost/") + path).content_type, type) << path;

    using namespace std::string_literals;
    const std::pair<std::string, const char*> by_bytes[] = {
        {"\x89PNG\r\n\x1A\n....", "image/png"},    {"\xFF\xD8\xFF\xE0....", "image/jpeg"},  {"GIF89a....", "image/gif"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"}, {"RIFF\x10\0\0\0WAVEfmt "s, "text/css"},
    };
    for (const auto& [bytes, type] : by_bytes)
        EXPECT_EQ(shell::serve_asset(everything(bytes), "halvet://localhost/logo.css").content_type, type) << type;
}

TEST(AssetServing, ReencodesPagesAsUtf8AndLeavesOtherFilesUntouched) {
    const shell::AssetSource assets = source_of({
        {"/index.html", "<p>\xC3\xA9\xFF\xED\xA0\x80</p>"},
        {"/raw.txt", "\xC3\xA9\xFF"},
    });
    // One replacement for the lone 0xFF, one for each byte of the encoded
    // surrogate; everything that reaches the boot page is decoded the same.
    const std::string replaced = "<p>\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD</p>";
    // A client route reaching the boot page is decoded exactly like the root request.
    for (const char* address : {"halvet://localhost/", "halvet://localhost/settings"})
        EXPECT_EQ(shell::serve_asset(assets, address).body, replaced) << address;
    // The text file's invalid byte passes through unchanged, so the re-encoding applies to served
    // pages, not to every text type.
    EXPECT_EQ(shell::serve_asset(assets, "halvet://localhost/raw.txt").body, "\xC3\xA9\xFF");
}

}  // namespace
