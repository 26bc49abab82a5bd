// The launcher's own update: manifest reading, version choice, minisign
// verification and the atomic replacement, then the updater facility end
// to end against the publisher stand-in, run by a copy of a small program
// that installs over its own file as the launcher does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "shell/logic/update/update_package.hpp"

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened yields an empty string, because the stream iterators then meet end
// of input at once.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The stream is a temporary, so it flushes and closes at the end of this statement, and a read on
// the next line sees every byte.
void write_file(const fs::path& path, std::string_view data) { std::ofstream(path, std::ios::binary) << data; }

// Output of a shell command line, or nothing when it failed.
std::optional<std::string> output_of(const std::string& command) {
    // popen runs the text through the shell, which is why every caller passes paths and JSON
    // through shell_quote.
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    // A nonzero status from pclose discards whatever was read, so a command that printed something
    // and then failed still gives nullopt.
    if (pclose(pipe) != 0) return std::nullopt;
    return out;
}

// Inside single quotes the shell treats nothing as special, so each embedded quote becomes '\''
// (close, escaped quote, reopen). Example: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A manifest of about 600 KB whose entry for this platform is whole but
// carries a member nested 300,000 levels deep.
std::string deeply_nested_manifest() {
    // The 300,000 '[' are followed by 300,000 ']', so the JSON stays balanced and only its depth
    // can make a parser refuse it.
    constexpr std::size_t kLevels = 300'000;
    return R"({"version": "2.1.0", "platforms": {"linux-x86_64": {"url": "https://h/p", "signature": "S", "extra": )" +
           std::string(kLevels, '[') + std::string(kLevels, ']') + "}}}";
}

// -w0 keeps the base64 on one line. A failed command gives an empty string, which the checks below
// then meet as an absent key or signature.
std::string base64_of_file(const fs::path& path) {
    return output_of("base64 -w0 " + shell_quote(path.string())).value_or("");
}

// Each instance makes its own directory, and the destructor removes it with everything in it, so a
// test's files last exactly as long as the Folder.
class Folder {
public:
    Folder() {
        // mkdtemp overwrites the six X's in place, so the template has to be a writable array.
        char name[] = "/tmp/halvet-updater-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~Folder() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A minisign key pair and signatures made with the minisign tool.
struct Signer {
    fs::path pub, key;
    static Signer make(const fs::path& folder, const std::string& name) {
        Signer signer{folder / (name + ".pub"), folder / (name + ".key")};
        // -W makes the secret key without a password, so signing later needs no input. -f replaces
        // an existing pair of the same name. A failure shows only later, as an empty public key.
        output_of("minisign -G -W -f -p " + shell_quote(signer.pub.string()) + " -s " +
                  shell_quote(signer.key.string()) + " >/dev/null 2>&1");
        return signer;
    }
    std::string public_base64() const { return base64_of_file(pub); }
    // The base64 of the signature file over `file`; `legacy` signs the data
    // itself instead of its hash.
    std::string sign(const fs::path& file, bool legacy = false) const {
        // The signature path is the package path with ".minisig" appended. Each call overwrites
        // the previous signature there, so read the file before signing again.
        fs::path sig = file.string() + ".minisig";
        // -l selects the legacy form. -x names the output file. -t sets the trusted comment that
        // the edited-comment check below looks for.
        output_of("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + shell_quote(key.string()) + " -m " +
                  shell_quote(file.string()) + " -x " + shell_quote(sig.string()) +
                  " -t 'tovrel-halvet test' >/dev/null 2>&1");
        return base64_of_file(sig);
    }
};

TEST(UpdatePackage, VerifiesMinisignSignaturesAgainstTheConfiguredKey) {
    Folder folder;
    Signer right = Signer::make(folder.path(), "right"), other = Signer::make(folder.path(), "other");
    // This checks that key generation produced a key file, so the failure cases below fail for
    // their stated reason and not because of a missing key.
    ASSERT_EQ(right.public_base64().size(), 152u);
    fs::path package = folder.path() / "package";
    write_file(package, "#!/bin/sh\necho new launcher\n");
    std::string data = read_file(package);
    // Three signatures over the same bytes: the default prehashed form, the legacy form, and one
    // made with the other key pair.
    std::string prehashed = right.sign(package), legacy = right.sign(package, true), foreign = other.sign(package);

    // Both signature forms have to be accepted with the matching key.
    EXPECT_TRUE(shell::update::verify_signature(data, prehashed, right.public_base64()));
    EXPECT_TRUE(shell::update::verify_signature(data, legacy, right.public_base64()));

    // Each case changes exactly one input of the passing prehashed call and gives a fragment that
    // the error text has to contain.
    struct Case {
        const char* name;
        std::string data, signature, key, message;
    } cases[] = {
        {"other content", data + "x", prehashed, right.public_base64(), "does not match its content"},
        {"signed by another key", data, foreign, right.public_base64(), "signed with another key"},
        {"another key configured", data, prehashed, other.public_base64(), "signed with another key"},
        {"no key configured", data, prehashed, "", "no public key is configured"},
        {"no signature", data, "", right.public_base64(), "has no signature"},
        {"not base64", data, "%%%", right.public_base64(), "not valid base64"},
        {"not a signature file", data, "aGVsbG8K", right.public_base64(), "not a minisign signature file"},
        {"not a key", data, prehashed, "aGVsbG8K", "public key"},
    };
    for (const auto& c : cases) {
        auto verified = shell::update::verify_signature(c.data, c.signature, c.key);
        ASSERT_FALSE(verified) << c.name;
        // Matching a fragment, not the whole message, leaves the rest of the wording free to
        // change.
        EXPECT_NE(verified.error().find(c.message), std::string::npos) << c.name << ": " << verified.error();
    }

    // A trusted comment changed after signing is caught by its own signature.
    right.sign(package);
    auto file = read_file(package.string() + ".minisig");
    auto at = file.find("trusted comment: tovrel-halvet test");
    ASSERT_NE(at, std::string::npos);
    // 35 is the length of the text just found, so it is swapped for text of equal length that
    // differs only in case. The signature over the data still holds, and only the signature
    // covering the comment can detect the change.
    file.replace(at, 35, "trusted comment: tovrel-halvet TEST");
    write_file(folder.path() / "edited.minisig", file);
    auto edited = shell::update::verify_signature(data, base64_of_file(folder.path() / "edited.minisig"),
                                                  right.public_base64());
    ASSERT_FALSE(edited);
    EXPECT_NE(edited.error().find("trusted comment"), std::string::npos) << edited.error();
}

TEST(UpdatePackage, ReadsTheManifestEntryOfThisPlatform) {
    // The version carries a leading "v", and a second platform is present. The expected results
    // show the prefix dropped and the whole document kept in raw.
    std::string manifest = R"({"version": "v2.1.0", "notes": "n", "pub_date": "2025-06-01T12:00:00Z",
        "platforms": {"linux-x86_64": {"signature": "S", "url": "https://h/p"}, "windows-x86_64": {"signature": "", "url": "u"}}})";
    auto release = shell::update::parse_release(manifest, "linux-x86_64");
    ASSERT_TRUE(release) << release.error();
    EXPECT_EQ(release->version.to_string(), "2.1.0");
    EXPECT_EQ(release->notes, "n");
    EXPECT_EQ(release->pub_date, "2025-06-01T12:00:00Z");
    EXPECT_EQ(release->url, "https://h/p");
    EXPECT_EQ(release->signature, "S");
    // raw keeps the entire manifest, not just the chosen platform's entry, so both platforms are
    // still there.
    EXPECT_EQ(release->raw["platforms"].size(), 2u);

    // Each malformed manifest must fail with a message naming what is missing or wrong. For an
    // absent platform the message must name the platform that was asked for.
    struct Case {
        std::string text, message;
    } bad[] = {
        {"not json", "not a JSON object"},
        {R"({"platforms": {}})", "no `version`"},
        {R"({"version": "2.1", "platforms": {}})", "not a semantic version"},
        {R"({"version": "2.1.0"})", "no `platforms`"},
        {R"({"version": "2.1.0", "platforms": {"darwin-aarch64": {"url": "u", "signature": "s"}}})", "linux-x86_64"},
        {R"({"version": "2.1.0", "platforms": {"linux-x86_64": {"signature": "s"}}})", "no `url`"},
        {R"({"version": "2.1.0", "platforms": {"linux-x86_64": {"url": "u", "signature": 3}}})", "not a string"},
        {deeply_nested_manifest(), "the update manifest is nested deeper than 512 levels"},
    };
    for (const auto& c : bad) {
        auto parsed = shell::update::parse_release(c.text, "linux-x86_64");
        // Only the first 100 characters are printed, which keeps failure output readable for the
        // 600 KB case.
        ASSERT_FALSE(parsed) << c.text.substr(0, 100);
        EXPECT_NE(parsed.error().find(c.message), std::string::npos) << parsed.error();
    }
}

TEST(UpdatePackage, OffersHigherVersionsAndOthersOnlyWithDowngrades) {
    // The optional from parse_semver is dereferenced unchecked, so each literal below has to
    // parse.
    auto v = [](const char* text) { return *shell::parse_semver(text); };
    // For a running 2.0.2, each case says whether `offered` is offered without and with
    // downgrades. 2.0.2+build5 counts as equal, so it is never offered. 2.0.2-rc.1 ranks below
    // 2.0.2, so it is a downgrade. 2.0.10 ranks above 2.0.3 because parts compare as numbers.
    struct Case {
        const char* offered;
        bool plain, with_downgrades;
    } cases[] = {
        {"2.1.0", true, true},          {"2.0.3", true, true},  {"10.0.0", true, true},      {"2.0.2", false, false},
        {"2.0.2+build5", false, false}, {"1.9.0", false, true}, {"2.0.2-rc.1", false, true}, {"2.0.10", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::update::is_offered(v("2.0.2"), v(c.offered), false), c.plain) << c.offered;
        EXPECT_EQ(shell::update::is_offered(v("2.0.2"), v(c.offered), true), c.with_downgrades) << c.offered;
    }
    // Pre-releases order among themselves by their identifiers.
    EXPECT_LT(shell::compare_semver(v("1.0.0-alpha"), v("1.0.0-alpha.1")), 0);
    // A numeric identifier ranks below an alphanumeric one, so "1" comes before "beta".
    EXPECT_LT(shell::compare_semver(v("1.0.0-alpha.1"), v("1.0.0-alpha.beta")), 0);
    // Numeric identifiers compare as numbers, so 2 < 11 although "11" sorts first as text.
    EXPECT_LT(shell::compare_semver(v("1.0.0-beta.2"), v("1.0.0-beta.11")), 0);
    // A pre-release ranks below the release it precedes.
    EXPECT_LT(shell::compare_semver(v("1.0.0-rc.1"), v("1.0.0")), 0);
}

TEST(UpdatePackage, ReplacesTheFileWholeAndKeepsItsMode) {
    Folder folder;
    fs::path target = folder.path() / "tovrel-halvet";
    write_file(target, "old program");
    ::chmod(target.c_str(), 0750);
    // The target's mode is set to 0750, not left at the default, so keeping the mode is something
    // the test can observe.
    ASSERT_TRUE(shell::update::replace_file(target, "new program"));
    EXPECT_EQ(read_file(target), "new program");
    struct stat info{};
    ::stat(target.c_str(), &info);
    // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the
    // file-type bits.
    EXPECT_EQ(info.st_mode & 07777, 0750u);
    // Exactly one entry means no temporary file was left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    // Failures leave the old file and no new one beside it.
    auto missing = shell::update::replace_file(folder.path() / "gone", "x");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no file to replace"), std::string::npos);
    fs::create_directory(folder.path() / "a-folder");
    // The target exists but is a directory, so the expected failure is the rename, not the
    // existence check.
    auto over_folder = shell::update::replace_file(folder.path() / "a-folder", "x");
    ASSERT_FALSE(over_folder);
    EXPECT_NE(over_folder.error().find("rename"), std::string::npos) << over_folder.error();
    // The two entries are the target and a-folder, so neither failed call left a temporary file
    // behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 2);
    EXPECT_EQ(read_file(target), "new program");
}

// ---------------------------------------------------------------- facility

struct StandIn {
    // Filled from the first line the standin.py server prints (base URL, CA file, public key),
    // plus the server's working directory.
    std::string base, ca, pubkey, work;
};

// One server runs for the whole suite. Each test resets it in SetUp and then changes its behaviour
// through control posts before running the probe.
class UpdaterFacility : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Allocated with new because it must live across every test in the suite and is reached
        // through a static pointer.
        folder_ = new Folder();
        // `exec` makes the stand-in this process's child, so it ends by
        // itself when the tests do.
        std::string command = "exec python3 " +
                              shell_quote(std::string(HALVET_SOURCE_DIR) + "/tools/standin/standin.py") + " --dir " +
                              shell_quote((folder_->path() / "standin").string());
        pipe_ = popen(command.c_str(), "r");
        char line[4096] = {};
        // On any failure this returns with site_ left empty, and every test then fails in SetUp.
        if (!pipe_ || !std::fgets(line, sizeof line, pipe_)) return;
        StandIn site;
        std::string text = line;
        for (auto field : {"base", "ca", "pubkey"}) {
            // Requiring a space before the key keeps " ca=" from matching inside another key. For
            // a line "... base=B ca=C pubkey=P", adding strlen("ca") + 2 = 4 to the match position
            // skips " ca=" and lands on C.
            auto at = text.find(std::string(" ") + field + "=");
            if (at == std::string::npos) return;
            at += std::strlen(field) + 2;
            // The value ends at the next space or newline. If neither follows, find_first_of gives
            // npos and substr takes the rest of the line.
            std::string value = text.substr(at, text.find_first_of(" \n", at) - at);
            if (std::string(field) == "base") site.base = value;
            else if (std::string(field) == "ca") site.ca = value;
            else site.pubkey = value;
        }
        site.work = (folder_->path() / "standin").string();
        // site_ is set only once all three fields were found.
        site_ = site;
    }
    static void TearDownTestSuite() {
        delete folder_;  // the stand-in ends once this process has
    }

    void SetUp() override {
        ASSERT_TRUE(site_) << "the stand-in did not start";
        // The reset clears faults and release changes made by earlier tests, so each test starts
        // from the server's default release.
        control(R"({"action": "reset"})");
    }

    // A failed assertion here returns only from control and not from the calling test, which goes
    // on with a failure recorded.
    static void control(const std::string& body) {
        // From a file: a body may be larger than one command-line argument can be.
        fs::path file = folder_->path() / "control.json";
        write_file(file, body);
        // --data-binary sends the file's bytes unchanged, and --cacert makes curl trust the
        // server's own CA.
        auto answer = output_of("curl -sS --cacert " + shell_quote(site_->ca) + " -X POST --data-binary @" +
                                shell_quote(file.string()) + " " + shell_quote(site_->base + "/__control"));
        // The server must answer with "ok": true. Any other answer, or a curl failure, fails the
        // test and prints the body that was sent.
        ASSERT_TRUE(answer && answer->find("\"ok\": true") != std::string::npos) << body << ": " << answer.value_or("");
    }

    static nlohmann::json settings(std::vector<std::string> endpoints, std::optional<std::string> pubkey = {}) {
        // pubkey defaults to the server's key. An explicit empty string instead configures no key
        // at all.
        return {{"active", true}, {"endpoints", endpoints}, {"pubkey", pubkey.value_or(site_->pubkey)}};
    }
    static std::vector<std::string> both_endpoints() {
        // The primary manifest URL, then the backup, in the order the updater is expected to try
        // them.
        return {site_->base + "/halvet/manifest.json", site_->base + "/backup/tovrel-halvet/manifest.json"};
    }

    struct Outcome {
        nlohmann::json report;
        std::string before, after;  // the program file's bytes
    };
    // Runs a fresh copy of the probe with `settings`, trusting the
    // stand-in's CA unless `ca` names another (empty: none of the build's
    // own). CURL_CA_BUNDLE and SSL_CERT_FILE would take precedence over it,
    // so the probe starts without the caller's, as the launcher does in the
    // end-to-end tests, and with `environment` (assignments) instead.
    Outcome probe(const nlohmann::json& settings, std::optional<bool> allow_downgrades = {},
                  std::optional<std::string> ca = {}, const std::string& environment = {}) {
        // A fresh folder for every run, so the leftover check below sees only this run's files.
        Folder run;
        fs::path copy = run.path() / "tovrel-halvet";
        // The probe installs over its own file. Running a copy keeps the built probe intact for
        // later runs.
        fs::copy_file(HALVET_UPDATER_PROBE, copy);
        std::string before = read_file(copy);
        // `environment` is spliced in unquoted, so callers quote any values themselves. The
        // command is: env, the copy, the quoted settings JSON, the quoted CA path, and then an
        // optional true or false.
        std::string command = "env -u CURL_CA_BUNDLE -u SSL_CERT_FILE " + environment + " " +
                              shell_quote(copy.string()) + " " + shell_quote(settings.dump()) + " " +
                              shell_quote(ca.value_or(site_->ca));
        // Leaving the argument out tests the probe's default, and an explicit false tests the
        // other path.
        if (allow_downgrades) command += *allow_downgrades ? " true" : " false";
        auto out = output_of(command);
        EXPECT_TRUE(out) << command;
        // Parsing without exceptions turns garbled output into a discarded value and missing
        // output into null, so the assertions that follow fail instead of throwing.
        Outcome outcome{nlohmann::json::parse(out.value_or("null"), nullptr, false), before, read_file(copy)};
        // Nothing is left beside the program.
        EXPECT_EQ(std::distance(fs::directory_iterator(run.path()), fs::directory_iterator()), 1);
        return outcome;
    }
    std::string package() {
        // This is the package the server serves for version 2.1.0, compared byte for byte with
        // what was installed.
        std::string url = site_->base + "/halvet/updates/2.1.0/tovrel-halvet-2.1.0";
        return output_of("curl -sS --cacert " + shell_quote(site_->ca) + " " + shell_quote(url)).value_or("");
    }

    static inline Folder* folder_ = nullptr;
    static inline FILE* pipe_ = nullptr;
    static inline std::optional<StandIn> site_;
};

TEST_F(UpdaterFacility, OffersVerifiesAndInstallsOverTheProgram) {
    // The full success path uses both endpoints and the server's key. The check must report every
    // offer field, and the program file must end up as exactly the served package.
    Outcome outcome = probe(settings(both_endpoints()));
    const auto& check = outcome.report["check"];
    EXPECT_EQ(check["available"], true);
    EXPECT_EQ(check["currentVersion"], "2.0.2");
    EXPECT_EQ(check["version"], "2.1.0");
    EXPECT_EQ(check["date"], "2025-06-01T12:00:00Z");
    EXPECT_TRUE(check["body"].is_string());
    // Only the type of rid is checked, not its value.
    EXPECT_TRUE(check["rid"].is_number_unsigned());
    EXPECT_EQ(check["rawJson"]["version"], "2.1.0");
    EXPECT_EQ(outcome.report["install"], "ok") << outcome.report.dump();
    EXPECT_EQ(outcome.after, package());
}

TEST_F(UpdaterFacility, FailedInstallsLeaveTheProgramByteForByte) {
    Folder keys;
    // A key pair made outside the server, so this public key is well formed but does not match the
    // package's signatures.
    std::string other_key = Signer::make(keys.path(), "other").public_base64();
    // Each case breaks the install through server controls or a different pubkey setting. The
    // check must still offer 2.1.0, so the failure happens in the install step and carries the
    // fragment given here.
    struct Case {
        const char* name;
        std::vector<std::string> controls;
        std::optional<std::string> pubkey;
        std::string message;
    } cases[] = {
        {"a tampered package", {R"({"action": "update", "signature": "tampered"})"}, {}, "does not match its content"},
        {"signed by another key", {R"({"action": "update", "signature": "wrong-key"})"}, {}, "another key"},
        {"another key configured", {}, other_key, "another key"},
        {"no key configured", {}, std::string(), "no public key"},
        {"a garbled signature", {R"({"action": "update", "signature": "garbled"})"}, {}, "signature"},
        {"no signature", {R"({"action": "update", "signature": "empty"})"}, {}, "no signature"},
        {"a cut-off download",
         {R"({"action": "fault", "path": "/halvet/updates/*", "cut_after": 10})"},
         {},
         "tovrel-halvet-2.1.0"},
        {"a short body",
         {R"({"action": "fault", "path": "/halvet/updates/*", "length_delta": 100})"},
         {},
         "tovrel-halvet-2.1.0"},
        {"a missing package", {R"({"action": "fault", "path": "/halvet/updates/*", "status": 404})"}, {}, "status 404"},
    };
    for (const auto& c : cases) {
        // Reset between cases, or the previous case's faults would carry over into this one.
        control(R"({"action": "reset"})");
        for (const auto& body : c.controls) control(body);
        Outcome outcome = probe(settings(both_endpoints(), c.pubkey));
        // ASSERT ends the loop at the first case whose check does not offer 2.1.0.
        ASSERT_EQ(outcome.report["check"]["version"], "2.1.0") << c.name << outcome.report.dump();
        const auto& install = outcome.report["install"];
        ASSERT_TRUE(install.is_object()) << c.name << ": " << install.dump();
        EXPECT_NE(install["error"].get<std::string>().find(c.message), std::string::npos)
            << c.name << ": " << install.dump();
        // A plain comparison is used instead of EXPECT_EQ so that a failure does not print the
        // whole program's bytes.
        EXPECT_TRUE(outcome.after == outcome.before) << c.name;
    }
}

TEST_F(UpdaterFacility, TriesEndpointsInOrderAndRequiresHttps) {
    // The first endpoint failing, the second answers.
    control(R"({"action": "fault", "path": "/halvet/manifest.json", "status": 500})");
    // A 500 on the primary manifest should send the updater on to the backup, which still serves a
    // valid release.
    Outcome second = probe(settings(both_endpoints()));
    EXPECT_EQ(second.report["check"]["version"], "2.1.0") << second.report.dump();
    EXPECT_EQ(second.report["install"], "ok");

    // Neither answers.
    control(R"({"action": "fault", "path": "/backup/tovrel-halvet/manifest.json", "body": "not json"})");
    // No reset took place, so the 500 on the primary is still in force, and the backup now serves
    // invalid JSON. Both endpoints fail.
    Outcome neither = probe(settings(both_endpoints()));
    EXPECT_NE(neither.report["check"]["error"].get<std::string>().find("Could not fetch a valid release JSON"),
              std::string::npos);
    // A null install means no install was attempted after the check failed.
    EXPECT_TRUE(neither.report["install"].is_null());
    EXPECT_EQ(neither.after, neither.before);

    // A plain HTTP endpoint, wherever it stands, is refused before anything is fetched.
    std::string plain = "http" + site_->base.substr(5) + "/halvet/manifest.json";
    // The second list puts the plain URL after a working endpoint, so the refusal cannot depend on
    // the updater reaching it.
    for (auto endpoints : {std::vector<std::string>{plain}, std::vector<std::string>{both_endpoints()[0], plain}}) {
        Outcome refused = probe(settings(endpoints));
        EXPECT_EQ(refused.report["check"]["error"],
                  "The configured updater endpoint must use a secure protocol like `https`.");
        EXPECT_EQ(refused.after, refused.before);
    }
}

// The update trusts what the page's requests trust: the build's CA, with
// CURL_CA_BUNDLE or SSL_CERT_FILE taking precedence.
TEST_F(UpdaterFacility, TrustsCertificatesAsTheHttpFacilityDoes) {
    // The empty CA argument leaves trust to the environment, so success shows that CURL_CA_BUNDLE
    // is honoured.
    Outcome from_environment = probe(settings(both_endpoints()), {}, std::string(),
                                     "CURL_CA_BUNDLE=" + shell_quote(site_->ca));
    EXPECT_EQ(from_environment.report["check"]["version"], "2.1.0") << from_environment.report.dump();
    EXPECT_EQ(from_environment.report["install"], "ok") << from_environment.report.dump();

    // The CA argument stays at the server's CA, but SSL_CERT_FILE names an empty file and takes
    // precedence. The check must then fail on the certificate and install nothing.
    Outcome overridden = probe(settings(both_endpoints()), {}, {}, "SSL_CERT_FILE=/dev/null");
    EXPECT_NE(overridden.report["check"].dump().find("certificate"), std::string::npos) << overridden.report.dump();
    EXPECT_EQ(overridden.after, overridden.before);
}

TEST_F(UpdaterFacility, ADeeplyNestedManifestFailsTheCheckAsAnInvalidOneDoes) {
    // Both endpoints serve the same nested body, so falling back to the backup cannot rescue the
    // check.
    for (const char* path : {"/halvet/manifest.json", "/backup/tovrel-halvet/manifest.json"})
        control(nlohmann::json{{"action", "fault"}, {"path", path}, {"body", deeply_nested_manifest()}}.dump());
    // The probe lives to report: the check fails on both endpoints and nothing is installed.
    Outcome nested = probe(settings(both_endpoints()));
    ASSERT_TRUE(nested.report["check"].is_object()) << nested.report.dump();
    const std::string error = nested.report["check"]["error"].get<std::string>();
    EXPECT_TRUE(error.starts_with("Could not fetch a valid release JSON from the remote: ")) << error;
    // The depth message followed by "; " shows that this endpoint's error is embedded in the
    // combined message.
    EXPECT_NE(error.find("nested deeper than 512 levels; "), std::string::npos) << error;
    EXPECT_TRUE(nested.report["install"].is_null());
    EXPECT_EQ(nested.after, nested.before);
}

TEST_F(UpdaterFacility, OffersLowerVersionsOnlyWithDowngradesAllowed) {
    // The server now offers 1.9.0, which is below the probe's running 2.0.2.
    control(R"({"action": "update", "version": "1.9.0"})");
    // Both an absent flag and an explicit false must refuse. A null check means nothing was
    // offered, not that an error occurred.
    for (std::optional<bool> allow : {std::optional<bool>(), std::optional<bool>(false)}) {
        Outcome refused = probe(settings(both_endpoints()), allow);
        EXPECT_TRUE(refused.report["check"].is_null()) << refused.report.dump();
        EXPECT_EQ(refused.after, refused.before);
    }
    Outcome downgraded = probe(settings(both_endpoints()), true);
    EXPECT_EQ(downgraded.report["check"]["version"], "1.9.0");
    EXPECT_EQ(downgraded.report["install"], "ok");
    // The program file differs afterwards because the lower version was installed over it.
    EXPECT_NE(downgraded.after, downgraded.before);

    // The running version itself is never offered.
    control(R"({"action": "update", "version": "2.0.2"})");
    // Even with downgrades allowed, an offer equal to the running version gives a null check.
    Outcome same = probe(settings(both_endpoints()), true);
    EXPECT_TRUE(same.report["check"].is_null()) << same.report.dump();
}

}  // namespace
