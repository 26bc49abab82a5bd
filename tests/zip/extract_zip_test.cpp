// The extraction job, one table: each archive, what the job answers, and the
// exact tree it leaves behind.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "lib/extract_zip.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

std::string fixture(const std::string& rel) { return std::string(HALVET_ZIP_FIXTURES) + "/" + rel; }

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

struct Node {
    std::string path;  // relative to the destination
    bool dir = false;
    // Expected contents; "@payload/x" means the fixture file payload/x.
    std::optional<std::string> contents = std::nullopt;
    std::optional<mode_t> mode = std::nullopt;  // permission bits
};

Node file(std::string path, std::optional<std::string> contents = std::nullopt,
          std::optional<mode_t> mode = std::nullopt) {
    return {std::move(path), false, std::move(contents), mode};
}
Node dir(std::string path) { return {std::move(path), true}; }

std::string repeated(std::string_view text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

std::vector<Node> payload_tree() {
    std::vector<Node> out;
    for (const char* n : {"small.txt", "text.txt", "random.bin", "repeat.bin", "empty.txt"})
        out.push_back(file(n, "@payload/"s + n));
    return out;
}

// Archive paths that are not fixture files.
constexpr const char* kMissing = "<missing>";
// Where a fixture is copied in the data directory.
constexpr const char* kArchive = "archive";

struct Case {
    const char* name;
    const char* archive;  // under the fixture directory, or kMissing
    std::optional<std::string> error;
    bool dest_created;
    std::vector<Node> tree;                     // everything under the destination, nothing more
    std::vector<std::string> made_before = {};  // directories in the destination before the job
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Every case runs under this umask: modes the archive sets must ignore it,
// files without one must honour it.
constexpr mode_t kUmask = 027;

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        // A link is written as a file holding its target, with the mode of
        // a file that has none, never the link's 0777.
        {"UnixModesAndSymlinkAsFile",
         "unix.zip",
         std::nullopt,
         true,
         {dir("bin"), file("bin/run.sh", "#!/bin/sh\necho hi\n", 0755), file("readonly.txt", "do not touch\n", 0444),
          file("link", "bin/run.sh", 0666 & ~kUmask)}},
        {"Deflate", "methods/py_deflate.zip", std::nullopt, true, payload_tree()},
        {"Deflate64", "methods/7z_deflate64.zip", std::nullopt, true, payload_tree()},
        {"Zip64", "methods/w_zip64.zip", std::nullopt, true, payload_tree()},
        {"MsDosAttributes",
         "hostile/msdos.zip",
         std::nullopt,
         true,
         {file("rw.txt", "rw", 0664), file("ro.txt", "ro", 0444), dir("d")}},
        // A directory by its DOS attribute alone, so the file beneath fits.
        {"MsDosDirectoryWithoutSlash",
         "hostile/msdos_dir.zip",
         std::nullopt,
         true,
         {dir("folder"), file("folder/inside.txt", "inside", 0664)}},
        {"NoSetIdBits",
         "hostile/setid.zip",
         std::nullopt,
         true,
         {file("suid", "u", 0755), file("sgid", "g", 0750), file("sticky", "s", 01644)}},
        {"NoAttributesFollowsUmask",
         "hostile/extattr0.zip",
         std::nullopt,
         true,
         {file("plain.txt", "plain", 0666 & ~kUmask)}},
        {"HandMadeSymlink",
         "hostile/symlink.zip",
         std::nullopt,
         true,
         {file("target.txt", "pointed at", 0644), file("link", "target.txt", 0666 & ~kUmask)}},
        {"DownAndUpStaysInside", "hostile/downup.zip", std::nullopt, true, {dir("a"), file("b.txt", "down and up")}},
        {"BackslashIsAnOrdinaryCharacter",
         "hostile/backslash.zip",
         std::nullopt,
         true,
         {file("dir\\file.txt", "back"), dir("trail\\")}},
        {"DuplicateNames", "hostile/dupes.zip", std::nullopt, true, {file("a.txt", "last a"), file("b.txt", "b")}},
        {"UnicodeAndCp437Names",
         "hostile/unicode_extra.zip",
         std::nullopt,
         true,
         {file("na\u00efve-\u65e5\u672c.txt", "u1"), file("stale\u00e9.txt", "u2"), file("v2\u00e9.txt", "u3")}},
        {"Utf8FlaggedName", "hostile/utf8flag.zip", std::nullopt, true, {file("\u65e5\u672c\u8a9e.txt", "utf8")}},
        {"EmptyArchive", "hostile/empty.zip", std::nullopt, true, {}},

        // Entries before an unsafe one stay; nothing after it is touched.
        {"AbsolutePath", "hostile/absolute.zip", "Unsafe path in archive: /etc/passwd", true, {file("first.txt", "1")}},
        {"OneDotDotTooMany",
         "hostile/dotdot.zip",
         "Unsafe path in archive: a/../../evil.txt",
         true,
         {file("ok.txt", "ok")}},
        {"NulInName", "hostile/nul.zip", "Unsafe path in archive: bad\0name.txt"s, true, {}},
        {"Encrypted", "hostile/encrypted.zip", "unsupported Zip archive: Password required to decrypt file", true, {}},
        {"UnknownMethod",
         "hostile/method99.zip",
         "unsupported Zip archive: Compression method not supported",
         true,
         {}},
        // The checksum is known only at the end, so the file is all there.
        {"ChecksumMismatch",
         "hostile/crc.zip",
         "Invalid checksum",
         true,
         {file("bad_crc.txt", "checked at the end\n")}},
        {"CorruptDeflate", "hostile/deflate_corrupt.zip", "corrupt deflate stream", true, {file("broken.txt")}},
        // The first failure in entry order is the one told, however far the
        // decoding of later entries got meanwhile.
        {"FailureWhileWritingStopsEverythingAfter",
         "hostile/order.zip",
         "Is a directory (os error 21)",
         true,
         {file("ok.txt", "ok"), dir("blocked.txt")},
         {"blocked.txt"}},
        {"LateFailureAfterALargeEntry",
         "hostile/order.zip",
         "Invalid checksum",
         true,
         {file("ok.txt", "ok"), file("blocked.txt", "blocked"),
          file("after.bin", repeated("after the blocked one ", 160000)), file("bad_crc.txt", "bad")}},
        // The declared bytes are written, nothing beyond them.
        {"LargerThanDeclared",
         "hostile/size_larger.zip",
         "entry data is larger than its declared size (10 bytes)",
         true,
         {file("big.txt", "AAAAAAAAAA")}},
        {"SmallerThanDeclared",
         "hostile/size_smaller.zip",
         "entry data is smaller than its declared size (4294967301 bytes, found 5)",
         true,
         {file("small.txt", "12345")}},

        // Unreadable archives leave no destination behind.
        {"Truncated", "hostile/truncated.zip", "invalid Zip archive: Could not find EOCD", false, {}},
        {"NotAZip", "hostile/notzip.txt", "invalid Zip archive: Could not find EOCD", false, {}},
        {"EmptyFile", "hostile/emptyfile.zip", "invalid Zip archive: Could not find EOCD", false, {}},
        // Overlapping entries are refused before the first one is written.
        {"CentralRecordsSharingOneEntry",
         "hostile/overlap_shared.zip",
         "invalid Zip archive: Overlapping entries: bomb1.bin",
         false,
         {}},
        {"EntryOverlapsTheCentralDirectory",
         "hostile/overlap_directory.zip",
         "invalid Zip archive: Entry overlaps the central directory: x.txt",
         false,
         {}},
        {"MultiDisk",
         "hostile/multidisk.zip",
         "unsupported Zip archive: Support for multi-disk files is not implemented",
         false,
         {}},
        {"Missing", kMissing, "No such file or directory (os error 2)", false, {}},
        {"DirectoryAsArchive", "payload", "i/o error: Is a directory (os error 21)", false, {}},
    };
    return table;
}

class ExtractZip : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        old_umask_ = ::umask(kUmask);
        std::string tmpl = (fs::temp_directory_path() / "halvet-extract-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        ::umask(old_umask_);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    mode_t old_umask_ = 0;
    fs::path root_;
};

TEST_P(ExtractZip, Table) {
    const Case& c = GetParam();
    // The temporary folder stands for the data directory; the archive is
    // copied in, since nothing outside may be read.
    shell::DataDirectory data;
    shell::name_data_directory(data, root_);
    const fs::path archive = root_ / (c.archive == std::string(kMissing) ? "missing.zip" : kArchive);
    if (c.archive != std::string(kMissing)) fs::copy(fixture(c.archive), archive, fs::copy_options::recursive);
    const fs::path dest = root_ / "out";
    for (const std::string& made : c.made_before) fs::create_directories(dest / made);

    auto result = halvet::extract_zip_job(data, archive.string(), dest.string());
    if (c.error) {
        ASSERT_FALSE(result) << "expected: " << *c.error;
        EXPECT_EQ(result.error(), *c.error);
    } else {
        EXPECT_TRUE(result) << result.error();
    }

    // Nothing may land beside the destination (a ".." that got through).
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(root_))
        if (e.path().filename() != kArchive) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, c.dest_created ? std::vector<std::string>{"out"} : std::vector<std::string>{});
    if (!c.dest_created) return;

    std::vector<std::string> actual, expected;
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
        const auto type = e.symlink_status().type();
        const std::string kind = type == fs::file_type::directory ? "/dir"
                                 : type == fs::file_type::regular ? ""
                                                                  : "/other";
        actual.push_back(fs::relative(e.path(), dest).string() + kind);
    }
    for (const Node& n : c.tree) expected.push_back(n.path + (n.dir ? "/dir" : ""));
    std::sort(actual.begin(), actual.end());
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(actual, expected);

    for (const Node& n : c.tree) {
        SCOPED_TRACE(n.path);
        const fs::path p = dest / n.path;
        if (n.contents) {
            const std::string want = n.contents->starts_with('@') ? slurp(fixture(n.contents->substr(1))) : *n.contents;
            EXPECT_TRUE(slurp(p) == want) << "contents differ";
        }
        if (n.mode) {
            struct stat st{};
            ASSERT_EQ(::lstat(p.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, *n.mode) << std::oct << (st.st_mode & 07777) << " vs " << *n.mode;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ExtractZip, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The page names both paths, so the job works only beneath the data
// directory: here `data`, beside a folder `outside` that must stay untouched.
class ExtractZipBeneath : public testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "halvet-beneath-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        top_ = tmpl;
        data_ = top_ / "data";
        outside_ = top_ / "outside";
        archive_ = data_ / "games" / "staging-x" / "build.zip";
        extracted_ = data_ / "games" / "staging-x" / "extracted";
        fs::create_directories(data_ / "games" / "staging-x");
        fs::create_directories(outside_);
        fs::copy(fixture("unix.zip"), archive_);
        fs::copy(fixture("unix.zip"), outside_ / "build.zip");
        // A link inside that leads out.
        fs::create_directory_symlink(outside_, data_ / "away");
        shell::name_data_directory(root_, data_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(top_, ignored);
    }

    // Every path below the temporary folder, links as themselves.
    std::vector<std::string> everything() const {
        std::vector<std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(top_)) all.push_back(e.path().string());
        std::sort(all.begin(), all.end());
        return all;
    }

    fs::path top_, data_, outside_, archive_, extracted_;
    shell::DataDirectory root_;
};

TEST_F(ExtractZipBeneath, PathsOutsideAreRefusedBeforeAnythingIsWritten) {
    const std::string archive = archive_.string(), dest = extracted_.string();
    struct Refusal {
        const char* name;
        std::string archive, dest, refused;
    };
    const std::string nul_archive = archive + "\0.zip"s, nul_dest = dest + "\0/x"s;
    const std::string dest_outside = (outside_ / "out").string(), archive_outside = (outside_ / "build.zip").string();
    const std::string dot_dot = (data_ / ".." / "outside" / "out").string();
    const std::string link_dest = (data_ / "away").string(), link_between = (data_ / "away" / "sub" / "out").string();
    const std::string link_archive = (data_ / "away" / "build.zip").string();
    const Refusal refusals[] = {
        {"DestOutside", archive, dest_outside, dest_outside},
        {"DestRelative", archive, "games/out", "games/out"},
        {"ArchiveOutside", archive_outside, dest, archive_outside},
        {"NulInArchive", nul_archive, dest, nul_archive},
        {"NulInDest", archive, nul_dest, nul_dest},
        {"DestClimbsOut", archive, dot_dot, dot_dot},
        {"DestIsALinkOut", archive, link_dest, link_dest},
        {"DestBehindALinkOut", archive, link_between, link_between},
        {"ArchiveBehindALinkOut", link_archive, dest, link_archive},
    };
    const auto before = everything();
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        auto result = halvet::extract_zip_job(root_, r.archive, r.dest);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), "forbidden path: " + r.refused);
        EXPECT_EQ(everything(), before);
    }
}

// A link already inside the destination that leads out stops the job at
// the first entry that would pass through it.
TEST_F(ExtractZipBeneath, LinkInsideTheDestinationCannotLeadOut) {
    fs::create_directories(extracted_);
    fs::create_directory_symlink(outside_, extracted_ / "bin");
    auto result = halvet::extract_zip_job(root_, archive_.string(), extracted_.string());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("forbidden path: " + (extracted_ / "bin").string())) << result.error();
    std::vector<std::string> outside;
    for (const auto& e : fs::recursive_directory_iterator(outside_)) outside.push_back(e.path().filename().string());
    EXPECT_EQ(outside, std::vector<std::string>{"build.zip"});
}

// The install road, through links that stay inside: the games folder is a
// link to another folder of the data directory, and the destination holds a
// link to one of its own folders.
TEST_F(ExtractZipBeneath, InstallRoadAndLinksThatStayInside) {
    auto result = halvet::extract_zip_job(root_, archive_.string(), extracted_.string());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(slurp(extracted_ / "bin" / "run.sh"), "#!/bin/sh\necho hi\n");

    fs::rename(data_ / "games", data_ / "real-games");
    fs::create_directory_symlink("real-games", data_ / "games");
    fs::path again = data_ / "games" / "staging-x" / "again";
    fs::create_directories(again / "tools");
    fs::create_directory_symlink("tools", again / "bin");
    result = halvet::extract_zip_job(root_, archive_.string(), again.string());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(slurp(data_ / "real-games" / "staging-x" / "again" / "tools" / "run.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_TRUE(fs::is_symlink(again / "bin"));
}

}  // namespace
