// The zip reader against archives made by real tools and by
// make_fixtures.py's hand-made writer.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "zip/zip.hpp"

namespace {

// Builds an absolute fixture path by joining the fixtures root, compiled in as
// HALVET_ZIP_FIXTURES, with a path relative to it.
std::string fixture(const std::string& rel) { return std::string(HALVET_ZIP_FIXTURES) + "/" + rel; }

// Reads a whole file as bytes; if it cannot be opened, the expectation records a failure and the
// string comes back empty.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), {}};
}

std::expected<zip::Archive, std::string> open_archive(const std::string& rel) {
    // Opening a directory read-only succeeds on Linux, which is how the "payload" case reaches
    // Archive::open and gets an i/o error from it.
    common::UniqueFd fd(::open(fixture(rel).c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(fd) << rel;
    return zip::Archive::open(std::move(fd));
}

// Opens a fixture that every caller expects to be valid, recording the archive's error message as
// a test failure if it is not.
zip::Archive must_open(const std::string& rel) {
    auto archive = open_archive(rel);
    if (!archive) ADD_FAILURE() << rel << ": " << archive.error();
    return std::move(*archive);
}

// What one entry yielded: the bytes handed out before reading stopped, and the error message if a
// read failed rather than reaching a clean end.
struct Contents {
    std::string data;
    std::optional<std::string> error;
};

// Everything the entry yields, in reads of `chunk` bytes, and the error that
// ended it if any.
Contents read_all(zip::Entry& entry, std::size_t chunk) {
    Contents out;
    std::vector<std::byte> buf(chunk);
    // Stops on the first failed read, or on a zero-byte read, which is how an entry reports its
    // end.
    for (;;) {
        auto n = entry.read(buf);
        if (!n) {
            out.error = n.error();
            return out;
        }
        if (*n == 0) return out;
        // A read may fill less than the buffer but never more than it.
        EXPECT_LE(*n, chunk);
        out.data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
}

// Reads one entry whole and expects no error; if by_index refuses, the failure is recorded and an
// empty string returned, so comparisons then fail visibly.
std::string read_entry(const zip::Archive& archive, std::size_t index, std::size_t chunk = 4096) {
    auto entry = archive.by_index(index);
    if (!entry) {
        ADD_FAILURE() << entry.error();
        return {};
    }
    auto got = read_all(*entry, chunk);
    EXPECT_EQ(got.error, std::nullopt);
    return got.data;
}

// Entry names in index order; the name tests compare this order directly, so it is part of what
// they check.
std::vector<std::string> names(const zip::Archive& archive) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < archive.size(); ++i) out.push_back(archive.info(i).name);
    return out;
}

// The entries every archive under methods/ must hold; each also exists under payload/ as the
// source it was made from.
const std::vector<std::string> kPayload = {"small.txt", "text.txt", "random.bin", "repeat.bin", "empty.txt"};

// --- every method and layout, read whole ------------------------------------

struct MethodCase {
    const char* archive;
    // A method at least one entry must use, so a tool that quietly stored
    // everything cannot make the case pass without exercising its decoder.
    std::uint16_t method;
};

// Each case pairs an archive with a read size, so 16 archives times 2 sizes give 32 test
// instances.
class ZipMethods : public testing::TestWithParam<std::tuple<MethodCase, std::size_t>> {};

TEST_P(ZipMethods, EveryEntryMatchesItsSourceFile) {
    const auto& [c, chunk] = GetParam();
    auto archive = must_open(std::string("methods/") + c.archive);

    // Sorting both lists lets a tool store entries in any order, while the comparison still
    // demands exactly this set with no extra or missing names.
    auto listed = names(archive);
    std::sort(listed.begin(), listed.end());
    auto expected = kPayload;
    std::sort(expected.begin(), expected.end());
    ASSERT_EQ(listed, expected);

    bool method_seen = false;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        const zip::EntryInfo& info = archive.info(i);
        SCOPED_TRACE(info.name);
        // Collected across all entries, so one entry with the required method is enough.
        method_seen |= info.method == c.method;
        const std::string want = slurp(fixture("payload/" + info.name));
        // The declared size from the directory must already match the source before any data is
        // read.
        EXPECT_EQ(info.size, want.size());

        auto entry = archive.by_index(i);
        ASSERT_TRUE(entry) << entry.error();
        auto got = read_all(*entry, chunk);
        ASSERT_EQ(got.error, std::nullopt);
        EXPECT_TRUE(got.data == want) << "contents differ, got " << got.data.size() << " bytes";

        // A read after the clean end must report zero bytes again rather than an error or more
        // data.
        std::byte more[16];
        auto again = entry->read(more);
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, 0u) << "the end stays the end";
    }
    EXPECT_TRUE(method_seen) << "no entry uses method " << c.method;
}

INSTANTIATE_TEST_SUITE_P(
    Archives, ZipMethods,
    testing::Combine(testing::Values(MethodCase{"py_stored.zip", 0}, MethodCase{"py_deflate.zip", 8},
                                     MethodCase{"py_bzip2.zip", 12}, MethodCase{"py_lzma.zip", 14},
                                     MethodCase{"py_zip64_local.zip", 8}, MethodCase{"7z_deflate.zip", 8},
                                     MethodCase{"7z_deflate64.zip", 9}, MethodCase{"7z_bzip2.zip", 12},
                                     MethodCase{"7z_lzma_eos.zip", 14}, MethodCase{"7z_lzma_no_eos.zip", 14},
                                     MethodCase{"infozip_zip64.zip", 8}, MethodCase{"w_zstd.zip", 93},
                                     MethodCase{"w_xz.zip", 95}, MethodCase{"w_zip64.zip", 8},
                                     MethodCase{"w_prefixed.zip", 8}, MethodCase{"w_long_comment.zip", 0}),
                     // An odd small size makes every decoder stop and resume
                     // mid-block; a large one takes the direct-read path.
                     testing::Values(std::size_t(777), std::size_t(1) << 20)),
    [](const auto& info) {
        // The test name is the archive name up to its first dot plus the read size, e.g.
        // "py_stored.zip" with 777 gives "py_stored_777" and with 1 << 20 gives
        // "py_stored_1048576"; gtest accepts only letters, digits and underscores here.
        std::string name = std::get<0>(info.param).archive;
        name = name.substr(0, name.find('.'));
        return name + "_" + std::to_string(std::get<1>(info.param));
    });

// The expected output is kept beside the archive as a raw file, and both read sizes must decode it
// identically.
TEST(ZipDeflate64, HandMadeStreamWithLongMatchesAndFarDistances) {
    const std::string want = slurp(fixture("deflate64_handmade.bin"));
    auto archive = must_open("hostile/deflate64_handmade.zip");
    ASSERT_EQ(archive.size(), 1u);
    for (std::size_t chunk : {std::size_t(777), std::size_t(1) << 20}) {
        EXPECT_TRUE(read_entry(archive, 0, chunk) == want) << "chunk " << chunk;
    }
}

// --- failures -------------------------------------------------------------------

TEST(ZipOpen, Failures) {
    // Messages are compared whole, so changing any wording in the reader's errors breaks these
    // cases.
    struct Case {
        const char* file;
        const char* error;
    } cases[] = {
        {"hostile/notzip.txt", "invalid Zip archive: Could not find EOCD"},
        {"hostile/emptyfile.zip", "invalid Zip archive: Could not find EOCD"},
        {"hostile/truncated.zip", "invalid Zip archive: Could not find EOCD"},
        {"hostile/multidisk.zip", "unsupported Zip archive: Support for multi-disk files is not implemented"},
        {"hostile/bad_cd_offset.zip", "invalid Zip archive: Invalid central directory size or offset"},
        {"hostile/bad_zip64_record.zip", "invalid Zip archive: Invalid zip64 end of central directory record"},
        // Entries sharing bytes: several central records for one local
        // entry, a local header that moves its data onto the next entry's,
        // data running into the central directory.
        {"hostile/overlap_shared.zip", "invalid Zip archive: Overlapping entries: bomb1.bin"},
        {"hostile/overlap_shifted.zip", "invalid Zip archive: Overlapping entries: b.txt"},
        {"hostile/overlap_directory.zip", "invalid Zip archive: Entry overlaps the central directory: x.txt"},
        {"payload", "i/o error: Is a directory (os error 21)"},
    };
    // ASSERT_FALSE ends the whole test at the first fixture that opens, since reading its error
    // would then be meaningless.
    for (const auto& c : cases) {
        auto archive = open_archive(c.file);
        ASSERT_FALSE(archive) << c.file;
        EXPECT_EQ(archive.error(), c.error) << c.file;
    }
}

TEST(ZipEntry, Failures) {
    struct Case {
        const char* file;
        bool at_open;  // by_index refuses, rather than read() failing
        const char* error;
    } cases[] = {
        {"hostile/encrypted.zip", true, "unsupported Zip archive: Password required to decrypt file"},
        {"hostile/method99.zip", true, "unsupported Zip archive: Compression method not supported"},
        {"hostile/method42.zip", true, "unsupported Zip archive: Compression method not supported"},
        {"hostile/bad_local_header.zip", true, "invalid Zip archive: Invalid local file header"},
        {"hostile/crc.zip", false, "Invalid checksum"},
        {"hostile/deflate_corrupt.zip", false, "corrupt deflate stream"},
        {"hostile/deflate_short.zip", false, "unexpected end of file"},
        {"hostile/deflate_fault_after_data.zip", false, "corrupt deflate stream"},
        {"hostile/size_larger_then_fault.zip", false, "entry data is larger than its declared size (10 bytes)"},
        {"hostile/deflate64_too_far.zip", false, "corrupt deflate64 stream"},
        // The central directory's sizes hold: no byte past the compressed
        // size is read, and the decoded length must be the declared one.
        {"hostile/csize_short.zip", false, "unexpected end of file"},
        {"hostile/size_larger.zip", false, "entry data is larger than its declared size (10 bytes)"},
        {"hostile/size_smaller.zip", false, "entry data is smaller than its declared size (4294967301 bytes, found 5)"},
    };
    // Every fixture here holds exactly one entry, and the archive itself must open; only the entry
    // may be refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        auto archive = must_open(c.file);
        ASSERT_EQ(archive.size(), 1u);
        auto entry = archive.by_index(0);
        if (c.at_open) {
            ASSERT_FALSE(entry);
            EXPECT_EQ(entry.error(), c.error);
            continue;
        }
        ASSERT_TRUE(entry) << entry.error();
        auto got = read_all(*entry, 4096);
        EXPECT_EQ(got.error, c.error);
        // After a failure, another read must repeat the same error, so a caller polling past the
        // failure never sees a clean zero-byte end.
        std::byte more[16];
        auto again = entry->read(more);
        ASSERT_FALSE(again) << "a failed entry must not turn into a clean end";
        EXPECT_EQ(again.error(), c.error);
    }
}

// The checksum can only be judged once the last byte is decoded, so every byte is handed out first
// and the error comes on the following read.
TEST(ZipEntry, ChecksumIsJudgedAfterAllDataWasHandedOut) {
    auto archive = must_open("hostile/crc.zip");
    auto entry = archive.by_index(0);
    ASSERT_TRUE(entry);
    // With 5-byte reads the 19-byte text arrives as 5, 5, 5 and 4 bytes before the read that
    // reports the bad checksum.
    auto got = read_all(*entry, 5);
    EXPECT_EQ(got.data, "checked at the end\n");
    EXPECT_EQ(got.error, "Invalid checksum");
}

// The declared size is 10 while the stored data holds more; output stops at exactly 10 bytes
// whatever the read size.
TEST(ZipEntry, NothingBeyondTheDeclaredSizeIsHandedOut) {
    auto archive = must_open("hostile/size_larger.zip");
    // With 4-byte reads the data comes as 4, 4 and 2 bytes; with a 1 MiB buffer a single read
    // could take far more, and still only 10 bytes may come out.
    for (std::size_t chunk : {std::size_t(4), std::size_t(1) << 20}) {
        auto entry = archive.by_index(0);
        ASSERT_TRUE(entry);
        auto got = read_all(*entry, chunk);
        EXPECT_EQ(got.data, std::string(10, 'A')) << "chunk " << chunk;
        EXPECT_EQ(got.error, "entry data is larger than its declared size (10 bytes)");
    }
}

// An index equal to size() is the first one past the end and must be refused with the not-found
// message.
TEST(ZipEntry, IndexOutOfRange) {
    auto archive = must_open("methods/py_stored.zip");
    auto entry = archive.by_index(archive.size());
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error(), "specified file not found in archive");
}

// Entries share the archive's descriptor and pooled buffers; neither reading
// two at once nor outliving the archive may mix their bytes up.
TEST(ZipEntry, InterleavedEntriesAndEntriesOutlivingTheArchive) {
    // Declared outside the block so both entries go on living after the archive that made them is
    // destroyed at the block's end.
    std::optional<zip::Entry> text, repeat;
    {
        auto archive = must_open("methods/py_deflate.zip");
        const auto listed = names(archive);
        // A missing name yields listed.size(), which by_index refuses, so the assertion below
        // catches it.
        auto index_of = [&](const std::string& n) {
            return std::size_t(std::find(listed.begin(), listed.end(), n) - listed.begin());
        };
        auto a = archive.by_index(index_of("text.txt"));
        auto b = archive.by_index(index_of("repeat.bin"));
        ASSERT_TRUE(a && b);
        text.emplace(std::move(*a));
        repeat.emplace(std::move(*b));
    }
    std::string got_text, got_repeat;
    // One buffer serves both entries, so each result must be copied out before the other entry's
    // read overwrites it.
    std::vector<std::byte> buf(1000);
    bool text_done = false, repeat_done = false;
    // Reads alternate one at a time between the two entries until both have reported their end.
    while (!text_done || !repeat_done) {
        for (auto [entry, out, done] :
             {std::tuple{&*text, &got_text, &text_done}, std::tuple{&*repeat, &got_repeat, &repeat_done}}) {
            if (*done) continue;
            auto n = entry->read(buf);
            ASSERT_TRUE(n) << n.error();
            // The final zero-byte read appends nothing, so no special case is needed before the
            // append.
            if (*n == 0) *done = true;
            out->append(reinterpret_cast<const char*>(buf.data()), *n);
        }
    }
    EXPECT_TRUE(got_text == slurp(fixture("payload/text.txt")));
    EXPECT_TRUE(got_repeat == slurp(fixture("payload/repeat.bin")));
}

// --- directory contents ---------------------------------------------------------------

TEST(ZipNames, Decoding) {
    // Names are compared in index order; the expected cp437 name is loaded from a file, and an
    // archive with no entries must list none.
    struct Case {
        const char* file;
        std::vector<std::string> names;
    } cases[] = {
        // The field is trusted only with version 1 and a CRC of the raw name.
        {"hostile/unicode_extra.zip", {"na\u00efve-\u65e5\u672c.txt", "stale\u00e9.txt", "v2\u00e9.txt"}},
        {"hostile/utf8flag.zip", {"\u65e5\u672c\u8a9e.txt"}},
        {"hostile/backslash.zip", {"dir\\file.txt", "trail\\"}},
        {"hostile/comment_decoy.zip", {"real.txt"}},
        {"hostile/empty.zip", {}},
        {"hostile/cp437.zip", {slurp(fixture("cp437_name.txt"))}},
    };
    for (const auto& c : cases) {
        auto archive = must_open(c.file);
        EXPECT_EQ(names(archive), c.names) << c.file;
    }
}

// Two records named a.txt collapse into one entry: it keeps the index of the first, but its method
// and data come from the last record.
TEST(ZipNames, DuplicateNameKeepsFirstPlaceAndLastRecord) {
    auto archive = must_open("hostile/dupes.zip");
    ASSERT_EQ(names(archive), (std::vector<std::string>{"a.txt", "b.txt"}));
    // The surviving a.txt must report method 8, the method of the record whose data it reads.
    EXPECT_EQ(archive.info(0).method, 8);
    EXPECT_EQ(read_entry(archive, 0), "last a");
    EXPECT_EQ(read_entry(archive, 1), "b");
}

// "trail\\" counts as a directory because its last character is a backslash, while "dir\\file.txt"
// stays a file.
TEST(ZipNames, DirectoryFlagFollowsTheLastCharacter) {
    auto archive = must_open("hostile/backslash.zip");
    EXPECT_FALSE(archive.info(0).is_dir);
    EXPECT_TRUE(archive.info(1).is_dir);
    // Made on MS-DOS with the directory attribute: a directory even without
    // the slash; the file beneath it stays a file.
    auto dos = must_open("hostile/msdos_dir.zip");
    EXPECT_TRUE(dos.info(0).is_dir);
    EXPECT_FALSE(dos.info(1).is_dir);
    // Unix archives mark directories by a trailing slash, as in "bin/".
    auto unix_tree = must_open("unix.zip");
    EXPECT_EQ(unix_tree.info(0).name, "bin/");
    EXPECT_TRUE(unix_tree.info(0).is_dir);
}

// Entries are found by name rather than index, so the tool's storage order does not matter;
// entries with no expected contents, the directories, are not read.
TEST(ZipModes, FromRealAndHandMadeArchives) {
    struct Case {
        const char* file;
        const char* name;
        std::optional<std::uint32_t> mode;
        std::optional<std::string> contents;
    } cases[] = {
        {"unix.zip", "bin/", 040755, std::nullopt},
        {"unix.zip", "bin/run.sh", 0100755, "#!/bin/sh\necho hi\n"},
        {"unix.zip", "readonly.txt", 0100444, "do not touch\n"},
        // A link is no file: it takes no mode, and its contents are its target.
        {"unix.zip", "link", std::nullopt, "bin/run.sh"},
        {"hostile/symlink.zip", "link", std::nullopt, "target.txt"},
        {"hostile/msdos.zip", "rw.txt", 0100664, "rw"},
        {"hostile/msdos.zip", "ro.txt", 0444, "ro"},
        {"hostile/msdos.zip", "d/", 040775, std::nullopt},
        {"hostile/extattr0.zip", "plain.txt", std::nullopt, "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.name);
        auto archive = must_open(c.file);
        const auto listed = names(archive);
        // A name missing from the archive fails this case at the next assertion instead of reading
        // a wrong index.
        const auto it = std::find(listed.begin(), listed.end(), c.name);
        ASSERT_NE(it, listed.end());
        const std::size_t i = std::size_t(it - listed.begin());
        EXPECT_EQ(archive.info(i).unix_mode, c.mode);
        if (c.contents) {
            EXPECT_EQ(read_entry(archive, i), *c.contents);
        }
    }
}

// --- pure rules -----------------------------------------------------------------------------

TEST(SafeRelativePath, Rules) {
    using namespace std::string_literals;
    // From the table: a name is refused if ".." climbs above its starting point, if it begins with
    // a slash, if it starts with a drive letter and colon not followed by a relative part, or if
    // it holds a NUL byte. For example "a/b/../.." climbs back to the start and passes, while
    // "a/b/../../.." goes one level above it and is refused.
    struct Case {
        std::string name;
        bool safe;
    } cases[] = {
        {"a.txt", true},         {"a/b/c.txt", true}, {"a/../b.txt", true},     {"a/b/../..", true},
        {"./a/./b", true},       {"a//b", true},      {"dir\\..\\..\\x", true},  // backslashes are ordinary characters
        {"c:x/y", true},         {"..", false},       {"../a", false},          {"a/../../b", false},
        {"a/b/../../..", false}, {"./../a", false},   {"/etc/passwd", false},   {"//x", false},
        {"C:/Windows/x", false}, {"d:", false},       {"a\0b"s, false},         {"a/b\0/../.."s, false},
    };
    // On success the returned path must equal the input exactly, with no normalising.
    for (const auto& c : cases) {
        auto path = zip::safe_relative_path(c.name);
        EXPECT_EQ(path.has_value(), c.safe) << c.name;
        // Returned as written, so the OS resolves harmless ".." itself.
        if (path) {
            EXPECT_EQ(path->string(), c.name);
        }
    }
}

// From the table: with host 3 the mode is read from the upper 16 bits and the low bits are
// ignored, only regular files and directories get one, and set-user-id and set-group-id are
// cleared, e.g. 0104755 becomes 0100755. With host 0 the low bits decide: 0x20 gives 0100664,
// adding 0x01 drops write access to give 0444, and 0x10 gives a directory, 040775. Any other host,
// such as 1 or 11, gives no mode.
TEST(UnixModeOf, Rules) {
    struct Case {
        std::uint8_t host;
        std::uint32_t attrs;
        std::optional<std::uint32_t> mode;
    } cases[] = {
        {3, 0, std::nullopt},
        {3, 0100755u << 16, 0100755},
        {3, 0755u << 16, 0755},  // no type given: the permissions still hold
        // Neither file nor directory: no mode. A link, a character device,
        // a named pipe, a socket, a type that does not exist.
        {3, 0120777u << 16 | 0x20, std::nullopt},
        {3, 020666u << 16, std::nullopt},
        {3, 010644u << 16, std::nullopt},
        {3, 0140755u << 16, std::nullopt},
        {3, 0170777u << 16, std::nullopt},
        {3, 0x10, std::nullopt},  // Unix host with an empty upper half: no mode rather than 000
        // Never set-user-id or set-group-id; sticky and permissions stay.
        {3, 0104755u << 16, 0100755},
        {3, 0102750u << 16, 0100750},
        {3, 0107777u << 16, 0101777},
        {3, 040755u << 16 | 0x10, 040755},
        {0, 0, std::nullopt},
        {0, 0x20, 0100664},
        {0, 0x21, 0444},
        {0, 0x10, 040775},
        {0, 0x11, 0555},
        {11, 0x20, std::nullopt},  // NTFS
        {1, 0100644u << 16, std::nullopt},
    };
    // Printed in hex with the host so a failing row can be found in the table.
    for (const auto& c : cases) {
        EXPECT_EQ(zip::unix_mode_of(c.host, c.attrs), c.mode) << int(c.host) << " " << std::hex << c.attrs;
    }
}

}  // namespace
