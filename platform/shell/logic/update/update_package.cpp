/*
 * Reads a publisher's update manifest into a Release, decides whether its version is offered,
 * checks a minisign signature with libsodium, and swaps the program file for new bytes. The key
 * and the signature arrive as base64 of whole minisign text files, whose own lines are base64
 * again. Each is therefore decoded twice and split into non-empty, trimmed lines by lines_of. The
 * functions share no state; the updater facility strings them together.
 */
#include "shell/logic/update/update_package.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <vector>

#include "common/io.hpp"
#include "common/os_error.hpp"
#include "common/unique_fd.hpp"
#include "shell/logic/outside_json.hpp"

namespace shell::update {

namespace {

using Bytes = std::vector<unsigned char>;

// The buffer holds text.size()/4*3+3 bytes, at least what the text can decode to (eight characters
// give at most six bytes). Spaces, tabs and line ends are skipped, and only the bytes written are
// kept.
std::expected<Bytes, std::string> from_base64(std::string_view text, std::string_view what) {
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t length = 0;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \r\n\t", &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0)
        return std::unexpected(std::string(what) + " is not valid base64");
    out.resize(length);
    return out;
}

// Newlines are not trimmed because lines_of splits on them first. Removing '\r' here makes files
// with CRLF endings read the same as others.
std::string_view trim(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
    return text;
}

// Blank lines are dropped, so positions in the result count only lines with text.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = trim(text.substr(0, end));
        if (!line.empty()) lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

constexpr std::size_t kKeyIdSize = 8;

struct PublicKey {
    std::array<unsigned char, kKeyIdSize> id;
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key;
};

// A minisign public key file: an untrusted comment, then the base64 of
// "Ed", the key id and the Ed25519 key.
std::expected<PublicKey, std::string> read_public_key(std::string_view file_base64) {
    auto file = from_base64(file_base64, "the update public key");
    if (!file) return std::unexpected(file.error());
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    std::string_view key_line;
    for (auto line : lines)
        if (!line.starts_with("untrusted comment:")) key_line = line;
    auto raw = from_base64(key_line, "the update public key's key line");
    if (!raw) return std::unexpected(raw.error());
    // A valid key line decodes to 42 bytes: the tag "Ed", the 8-byte id and the 32-byte key.
    if (raw->size() != 2 + kKeyIdSize + crypto_sign_PUBLICKEYBYTES || (*raw)[0] != 'E' || (*raw)[1] != 'd')
        return std::unexpected(std::string("the update public key is not a minisign Ed25519 key"));
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, kKeyIdSize);
    std::memcpy(key.key.data(), raw->data() + 2 + kKeyIdSize, key.key.size());
    return key;
}

std::string hex_id(const unsigned char* id) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    // minisign shows key ids as a little-endian number.
    for (std::size_t i = kKeyIdSize; i-- > 0;) {
        text += digits[id[i] >> 4];
        text += digits[id[i] & 15];
    }
    return text;
}

}  // namespace

std::string platform_key() {
    utsname names{};
    uname(&names);
    std::string system = "linux";
    return system + "-" + names.machine;
}

std::expected<Release, std::string> parse_release(std::string_view text, std::string_view platform) {
    auto parsed = parse_outside_json(text);
    // Input that is too deep gets its own message. Any other parse failure, and a top level that
    // is not an object, share one message.
    if (!parsed && parsed.error() == JsonRefusal::TooDeep)
        return std::unexpected("the update manifest is " + too_deep_text());
    if (!parsed || !parsed->is_object())
        return std::unexpected(std::string("the update manifest is not a JSON object"));
    nlohmann::json raw = std::move(*parsed);
    auto text_field = [&](const nlohmann::json& object, const char* key,
                          bool required) -> std::expected<std::string, std::string> {
        auto it = object.find(key);
        // A null field counts as missing, so an optional one comes back as an empty string and a
        // required one is refused.
        if (it == object.end() || it->is_null()) {
            if (required) return std::unexpected("the update manifest has no `" + std::string(key) + "`");
            return std::string();
        }
        if (!it->is_string())
            return std::unexpected("the update manifest's `" + std::string(key) + "` is not a string");
        return it->get<std::string>();
    };
    auto version_text = text_field(raw, "version", true);
    if (!version_text) return std::unexpected(version_text.error());
    // A leading "v" is common in release tags.
    std::string_view version_view = *version_text;
    // Only the version check drops the "v": "v1.2.3" parses as 1.2.3, while the error message
    // quotes the text as received.
    if (version_view.starts_with('v')) version_view.remove_prefix(1);
    auto version = parse_semver(version_view);
    if (!version) return std::unexpected("the update manifest's version is not a semantic version: " + *version_text);
    auto notes = text_field(raw, "notes", false);
    if (!notes) return std::unexpected(notes.error());
    auto date = text_field(raw, "pub_date", false);
    if (!date) return std::unexpected(date.error());

    auto platforms = raw.find("platforms");
    if (platforms == raw.end() || !platforms->is_object())
        return std::unexpected(std::string("the update manifest has no `platforms` object"));
    // The platform must be an exact key of the `platforms` object, such as the result of
    // platform_key().
    auto entry = platforms->find(platform);
    if (entry == platforms->end() || !entry->is_object())
        return std::unexpected("the update manifest offers nothing for the platform " + std::string(platform));
    auto url = text_field(*entry, "url", true);
    if (!url) return std::unexpected(url.error());
    auto signature = text_field(*entry, "signature", true);
    if (!signature) return std::unexpected(signature.error());
    return Release{std::move(*version), std::move(*notes),     std::move(*date),
                   std::move(*url),     std::move(*signature), std::move(raw)};
}

// Equal versions are never offered, and build metadata plays no part, so 1.2.0+b against a current
// 1.2.0+a offers nothing. An offered 1.1.0 against a current 1.2.0 is offered only with downgrades
// allowed.
bool is_offered(const SemVer& current, const SemVer& offered, bool allow_downgrades) {
    int order = compare_semver(offered, current);
    return allow_downgrades ? order != 0 : order > 0;
}

std::expected<void, std::string> verify_signature(std::string_view data, std::string_view signature_base64,
                                                  std::string_view public_key_base64) {
    // sodium_init returns 1 when the library is already initialised, which passes this check, so
    // each verification may call it.
    if (sodium_init() < 0) return std::unexpected(std::string("the signature library failed to start"));
    // The key is checked before the signature, so a build without a configured key reports that
    // first.
    if (trim(public_key_base64).empty())
        return std::unexpected(std::string("no public key is configured to verify the update's signature"));
    auto key = read_public_key(trim(public_key_base64));
    if (!key) return std::unexpected(key.error());
    if (trim(signature_base64).empty()) return std::unexpected(std::string("the update has no signature"));

    auto file = from_base64(trim(signature_base64), "the update signature");
    if (!file) return std::unexpected(file.error());
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    // untrusted comment, signature, trusted comment, global signature
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with("trusted comment: "))
        return std::unexpected(std::string("the update signature is not a minisign signature file"));
    auto signature = from_base64(lines[1], "the update signature's signature line");
    if (!signature) return std::unexpected(signature.error());
    auto global = from_base64(lines[3], "the update signature's trusted comment signature");
    if (!global) return std::unexpected(global.error());
    // The signature line must decode to 74 bytes (the tag, the 8-byte key id and the 64-byte
    // signature), and the global one must decode to 64.
    if (signature->size() != 2 + kKeyIdSize + crypto_sign_BYTES || global->size() != crypto_sign_BYTES)
        return std::unexpected(std::string("the update signature is not a minisign signature file"));

    bool prehashed;
    // With "ED" the signature covers the 64-byte BLAKE2b hash of the data; with "Ed" it covers the
    // data itself. The tag picks which bytes are verified below.
    if ((*signature)[0] == 'E' && (*signature)[1] == 'D') prehashed = true;
    else if ((*signature)[0] == 'E' && (*signature)[1] == 'd') prehashed = false;
    else return std::unexpected(std::string("the update signature uses an unknown algorithm"));
    // Comparing the ids first turns a wrong key into a message naming both ids, rather than a
    // plain mismatch.
    if (std::memcmp(signature->data() + 2, key->id.data(), kKeyIdSize) != 0)
        return std::unexpected("the update was signed with another key (" + hex_id(signature->data() + 2) +
                               ") than the configured one (" + hex_id(key->id.data()) + ")");

    const unsigned char* sig = signature->data() + 2 + kKeyIdSize;
    int verified;
    if (prehashed) {
        std::array<unsigned char, crypto_generichash_BYTES_MAX> digest;
        crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const unsigned char*>(data.data()),
                           data.size(), nullptr, 0);
        verified = crypto_sign_verify_detached(sig, digest.data(), digest.size(), key->key.data());
    } else {
        verified = crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                                               key->key.data());
    }
    if (verified != 0) return std::unexpected(std::string("the update's signature does not match its content"));

    // The global signature covers the 64-byte data signature followed by the comment text, so a
    // trusted comment cannot be altered or moved to another signature.
    std::string_view comment = lines[2].substr(std::strlen("trusted comment: "));
    Bytes signed_comment(sig, sig + crypto_sign_BYTES);
    signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
    if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key->key.data()) != 0)
        return std::unexpected(std::string("the update signature's trusted comment does not match"));
    return {};
}

// The stat comes first, so a missing target fails before any file is made; its mode is reused for
// the new file.
std::expected<void, std::string> replace_file(const std::filesystem::path& target, std::string_view data) {
    auto fail = [&](const std::string& what) {
        return std::unexpected("cannot install the update at " + target.string() + ": " + what + ": " +
                               common::last_os_error_text());
    };
    struct stat old{};
    if (::stat(target.c_str(), &old) != 0) return fail("no file to replace");
    std::filesystem::path folder = target.parent_path();
    common::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("cannot open its folder");

    // The temporary file sits in the same folder, so the rename stays within one filesystem.
    // mkostemp fills in the six X's inside temp_path's own buffer, so temp_path then holds the
    // real name.
    std::string temp_name = "." + target.filename().string() + ".update-XXXXXX";
    std::string temp_path = (folder / temp_name).string();
    common::UniqueFd out(::mkostemp(temp_path.data(), O_CLOEXEC));
    if (!out) return fail("cannot create a file beside it");
    // Until the rename, the new file is ours to remove on any failure.
    struct Unlink {
        std::string path;
        ~Unlink() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } cleanup{temp_path};

    if (int error = common::write_all(out.get(), data); error != 0) {
        // fail reports errno, so errno is set from write_all's result, with kWroteNothing turned
        // into EIO.
        errno = error == common::kWroteNothing ? EIO : error;
        return fail("cannot write the new file");
    }
    // The program's permission bits; set-id bits never travel with an update.
    if (::fchmod(out.get(), old.st_mode & 0777) != 0) return fail("cannot set the new file's mode");
    // Flushing before the rename keeps the target name from pointing at a file whose bytes never
    // reached the disk.
    if (::fsync(out.get()) != 0) return fail("cannot flush the new file");
    // release hands the descriptor over so that UniqueFd does not close it again, and a failing
    // close is still reported.
    if (::close(out.release()) != 0) return fail("cannot close the new file");
    if (::rename(temp_path.c_str(), target.c_str()) != 0) return fail("cannot rename the new file over it");
    // With the path cleared, the guard no longer unlinks the name, which the new file has already
    // left.
    cleanup.path.clear();
    ::fsync(dir.get());  // the rename itself; the new file is in place either way
    return {};
}

}  // namespace shell::update
