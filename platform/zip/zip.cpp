// The archive: locating and reading the central directory, and opening
// entries for streamed, CRC-checked reading.
#include "zip/zip.hpp"

#include <sys/stat.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "internal.hpp"

namespace zip {

using detail::le16;
using detail::le32;
using detail::le64;

namespace {

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEocdSig = 0x06054b50;
constexpr std::uint32_t kZip64EocdSig = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;

constexpr std::size_t kEocdSize = 22;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kZip64EocdSize = 56;
constexpr std::size_t kCentralSize = 46;
constexpr std::size_t kLocalSize = 30;
constexpr std::size_t kMaxComment = 0xFFFF;

constexpr std::uint16_t kFlagEncrypted = 0x0001;
constexpr std::uint16_t kFlagUtf8 = 0x0800;

constexpr std::uint8_t kHostMsDos = 0;
constexpr std::uint32_t kDosDirectory = 0x10;

constexpr std::uint16_t kExtraZip64 = 0x0001;
constexpr std::uint16_t kExtraUnicodePath = 0x7075;

enum Method : std::uint16_t {
    kStored = 0,
    kDeflate = 8,
    kDeflate64 = 9,
    kBzip2 = 12,
    kLzma = 14,
    kZstd = 93,
    kXz = 95,
};

bool supported_method(std::uint16_t m) {
    switch (m) {
        case kStored:
        case kDeflate:
        case kDeflate64:
        case kBzip2:
        case kLzma:
        case kZstd:
        case kXz: return true;
        default: return false;
    }
}

std::unexpected<std::string> io_error(const std::string& os_text) { return std::unexpected("i/o error: " + os_text); }
std::unexpected<std::string> invalid(std::string_view detail) {
    return std::unexpected("invalid Zip archive: " + std::string(detail));
}
std::unexpected<std::string> unsupported(std::string_view detail) {
    return std::unexpected("unsupported Zip archive: " + std::string(detail));
}

struct Record {
    EntryInfo info;
    std::uint16_t flags = 0;
    std::uint64_t local_offset = 0;
    // Where the entry's data starts in the file, from its local header as
    // read when the archive was opened; nothing when that header could not
    // be read or is not one. Reading uses this very position, so that the
    // ranges checked for overlaps are the ranges read.
    std::optional<std::uint64_t> data_pos;
};

// Reusable per-entry state: the input buffer and the stateful decoders that
// are costly to set up. Entries borrow one and give it back, so extracting
// thousands of small files does not allocate per file.
struct Workspace {
    std::unique_ptr<std::byte[]> buffer{new std::byte[detail::kInputChunk]};
    detail::InflateStatePtr inflate;
    ZSTD_DCtx* zstd = nullptr;

    Workspace() = default;
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    ~Workspace() { ZSTD_freeDCtx(zstd); }
};

// What the archive and its open entries share: the descriptor and the pool of
// workspaces. Entries hold it too, so they stay valid after the archive goes.
struct Shared {
    common::UniqueFd fd;
    std::uint64_t file_size = 0;
    // Bytes in front of the archive proper (a self-extractor stub, say);
    // recorded offsets are relative to it.
    std::uint64_t base = 0;

    std::mutex mutex;
    std::vector<std::unique_ptr<Workspace>> spare;

    std::unique_ptr<Workspace> acquire() {
        {
            std::lock_guard lock(mutex);
            if (!spare.empty()) {
                auto ws = std::move(spare.back());
                spare.pop_back();
                return ws;
            }
        }
        return std::make_unique<Workspace>();
    }

    void release(std::unique_ptr<Workspace> ws) {
        if (!ws) return;
        std::lock_guard lock(mutex);
        if (spare.size() < 4) spare.push_back(std::move(ws));
    }
};

}  // namespace

struct Archive::Impl {
    std::shared_ptr<Shared> shared;
    std::vector<Record> records;
};

struct Entry::Impl {
    std::shared_ptr<Shared> shared;
    EntryInfo info;
    std::unique_ptr<Workspace> ws;
    detail::Input input;
    std::unique_ptr<detail::Decoder> decoder;  // every method but stored
    bool stream_done = false;
    std::uint32_t crc = 0;
    std::uint64_t produced = 0;  // bytes handed out so far
    bool finished = false;
    std::string error;

    ~Impl() { give_back(); }

    void give_back() {
        decoder.reset();
        if (ws) shared->release(std::move(ws));
    }

    std::expected<std::size_t, std::string> read_stored(std::span<std::byte> out);
};

namespace {

// Sequential reader over the central directory, buffered so that a large
// directory costs few syscalls and never sits in memory whole.
class DirectoryReader {
public:
    DirectoryReader(int fd, std::uint64_t pos, std::uint64_t end) : fd_(fd), pos_(pos), end_(end) {
        buf_.resize(std::size_t{64} * 1024);
    }

    // `n` contiguous bytes, or an error when the directory ends first.
    std::expected<const std::byte*, std::string> take(std::size_t n) {
        if (end_buf_ - begin_ < n) {
            std::memmove(buf_.data(), buf_.data() + begin_, end_buf_ - begin_);
            end_buf_ -= begin_;
            begin_ = 0;
            if (buf_.size() < n) buf_.resize(n);
            while (end_buf_ < n) {
                const std::size_t want = std::size_t(std::min<std::uint64_t>(buf_.size() - end_buf_, end_ - pos_));
                if (want == 0) return invalid("Central directory is truncated");
                auto got = detail::pread_full(fd_, buf_.data() + end_buf_, want, pos_);
                if (!got) return io_error(got.error());
                if (*got == 0) return invalid("Central directory is truncated");
                pos_ += *got;
                end_buf_ += *got;
            }
        }
        const std::byte* p = buf_.data() + begin_;
        begin_ += n;
        return p;
    }

private:
    int fd_;
    std::uint64_t pos_;
    std::uint64_t end_;
    std::vector<std::byte> buf_;
    std::size_t begin_ = 0;
    std::size_t end_buf_ = 0;
};

std::string_view as_chars(const std::byte* p, std::size_t n) { return {reinterpret_cast<const char*>(p), n}; }

// Calls fn(id, data, size) for each well-formed extra field block; a block
// running past the end stops the walk.
template <typename Fn>
void for_each_extra(const std::byte* p, std::size_t size, Fn&& fn) {
    std::size_t i = 0;
    while (size - i >= 4) {
        const std::uint16_t id = le16(p + i);
        const std::uint16_t len = le16(p + i + 2);
        i += 4;
        if (len > size - i) return;
        fn(id, p + i, std::size_t(len));
        i += len;
    }
}

std::string decode_name(std::string_view raw, std::uint16_t flags, const std::byte* extra, std::size_t extra_size) {
    if (flags & kFlagUtf8) return common::utf8::lossy(raw);

    std::string unicode;
    bool have_unicode = false;
    for_each_extra(extra, extra_size, [&](std::uint16_t id, const std::byte* d, std::size_t n) {
        if (id != kExtraUnicodePath || have_unicode || n < 5 || d[0] != std::byte{1}) return;
        // Only trusted while it still describes this very name: tools that
        // rename an entry may leave a stale field behind.
        const std::uint32_t raw_crc = detail::crc32(0, raw.data(), raw.size());
        if (le32(d + 1) != raw_crc) return;
        const std::string_view name = as_chars(d + 5, n - 5);
        if (!common::utf8::is_valid(name)) return;
        unicode.assign(name);
        have_unicode = true;
    });
    if (have_unicode) return unicode;
    return detail::cp437_to_utf8(raw);
}

struct EndRecord {
    std::uint64_t disk = 0;
    std::uint64_t cd_disk = 0;
    std::uint64_t entries_on_disk = 0;
    std::uint64_t entries = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
    // Where the directory is expected to end: at the zip64 record when there
    // is one, else at the classic record.
    std::uint64_t directory_end = 0;
    // Where the classic record ends.
    std::uint64_t records_end = 0;
};

// Where the end of central directory record starts within the file's tail.
// Backwards, so the last record wins over look-alikes in entry data. The one
// whose comment ends exactly at the end of the file is preferred over
// look-alikes inside a comment; failing that (junk appended after the
// archive), the last whose comment fits at all.
std::optional<std::size_t> locate_eocd(std::span<const std::byte> tail) {
    std::size_t at = tail.size() - kEocdSize + 1;
    std::optional<std::size_t> fitting;
    while (at-- > 0) {
        const std::byte* p = tail.data() + at;
        if (le32(p) != kEocdSig) continue;
        const std::size_t end = at + kEocdSize + le16(p + 20);
        if (end == tail.size()) return at;
        if (end < tail.size() && !fitting) fitting = at;
    }
    return fitting;
}

// Replaces the classic record's figures with the zip64 record's when a
// locator sits right before the classic record.
std::expected<void, std::string> read_zip64_end(int fd, std::uint64_t eocd_pos, EndRecord& r) {
    if (eocd_pos < kZip64LocatorSize) return {};
    const std::uint64_t locator_pos = eocd_pos - kZip64LocatorSize;
    std::byte locator[kZip64LocatorSize];
    auto got = detail::pread_full(fd, locator, sizeof locator, locator_pos);
    if (!got) return io_error(got.error());
    if (*got != sizeof locator || le32(locator) != kZip64LocatorSig) return {};

    if (le32(locator + 4) != 0 || le32(locator + 16) > 1)
        return unsupported("Support for multi-disk files is not implemented");

    // The locator's offset is relative to the archive start; with bytes
    // prepended, the record sits right before the locator instead.
    std::uint64_t record_pos = le64(locator + 8);
    std::byte record[kZip64EocdSize];
    bool ok = false;
    const std::array<std::uint64_t, 2> candidates = {
        record_pos, locator_pos - std::min<std::uint64_t>(locator_pos, kZip64EocdSize)};
    for (const std::uint64_t pos : candidates) {
        if (pos > locator_pos || locator_pos - pos < kZip64EocdSize) continue;
        got = detail::pread_full(fd, record, sizeof record, pos);
        if (!got) return io_error(got.error());
        if (*got == sizeof record && le32(record) == kZip64EocdSig) {
            record_pos = pos;
            ok = true;
            break;
        }
    }
    if (!ok) return invalid("Invalid zip64 end of central directory record");

    r.disk = le32(record + 16);
    r.cd_disk = le32(record + 20);
    r.entries_on_disk = le64(record + 24);
    r.entries = le64(record + 32);
    r.cd_size = le64(record + 40);
    r.cd_offset = le64(record + 48);
    r.directory_end = record_pos;
    return {};
}

std::expected<EndRecord, std::string> find_end_record(int fd, std::uint64_t file_size) {
    if (file_size < kEocdSize) return invalid("Could not find EOCD");

    const std::size_t tail_size = std::size_t(std::min<std::uint64_t>(file_size, kEocdSize + kMaxComment));
    const std::uint64_t tail_pos = file_size - tail_size;
    std::vector<std::byte> tail(tail_size);
    auto got = detail::pread_full(fd, tail.data(), tail_size, tail_pos);
    if (!got) return io_error(got.error());
    if (*got != tail_size) return invalid("Could not find EOCD");

    const std::optional<std::size_t> at = locate_eocd(tail);
    if (!at) return invalid("Could not find EOCD");

    const std::byte* e = tail.data() + *at;
    EndRecord r;
    r.disk = le16(e + 4);
    r.cd_disk = le16(e + 6);
    r.entries_on_disk = le16(e + 8);
    r.entries = le16(e + 10);
    r.cd_size = le32(e + 12);
    r.cd_offset = le32(e + 16);
    const std::uint64_t eocd_pos = tail_pos + *at;
    r.directory_end = eocd_pos;
    r.records_end = eocd_pos + kEocdSize;

    if (auto zip64 = read_zip64_end(fd, eocd_pos, r); !zip64) return std::unexpected(std::move(zip64.error()));
    return r;
}

// Fills in the sizes and offset a zip64 extended information field carries:
// only those whose 32-bit field is saturated, in this order.
void apply_zip64_extra(Record& rec, bool size_saturated, bool csize_saturated, bool offset_saturated,
                       const std::byte* extra, std::size_t extra_size) {
    for_each_extra(extra, extra_size, [&](std::uint16_t id, const std::byte* d, std::size_t n) {
        if (id != kExtraZip64) return;
        std::size_t i = 0;
        auto next = [&](std::uint64_t& field) {
            if (n - i < 8) return;
            field = le64(d + i);
            i += 8;
        };
        if (size_saturated) next(rec.info.size);
        if (csize_saturated) next(rec.info.compressed_size);
        if (offset_saturated) next(rec.local_offset);
    });
}

// Bytes in front of the archive proper. Trust the recorded offset when a
// directory starts there; otherwise assume bytes were put in front of the
// archive.
std::expected<std::uint64_t, std::string> directory_base(int fd, const EndRecord& end) {
    if (end.cd_offset > end.directory_end || end.cd_size > end.directory_end - end.cd_offset)
        return invalid("Invalid central directory size or offset");
    const std::uint64_t base = end.directory_end - end.cd_offset - end.cd_size;
    if (base == 0 || end.entries == 0) return base;
    std::byte sig[4];
    auto got = detail::pread_full(fd, sig, sizeof sig, end.cd_offset);
    if (!got) return io_error(got.error());
    if (*got == sizeof sig && le32(sig) == kCentralSig) return 0;
    return base;
}

std::expected<Record, std::string> read_central_record(DirectoryReader& reader) {
    auto head = reader.take(kCentralSize);
    if (!head) return std::unexpected(std::move(head.error()));
    const std::byte* h = *head;
    if (le32(h) != kCentralSig) return invalid("Invalid Central Directory header");

    Record rec;
    const std::uint16_t made_by = le16(h + 4);
    rec.flags = le16(h + 8);
    rec.info.method = le16(h + 10);
    rec.info.crc32 = le32(h + 16);
    const std::uint32_t csize = le32(h + 20);
    const std::uint32_t size = le32(h + 24);
    const std::uint16_t name_len = le16(h + 28);
    const std::uint16_t extra_len = le16(h + 30);
    const std::uint16_t comment_len = le16(h + 32);
    const std::uint32_t external = le32(h + 38);
    const std::uint32_t offset = le32(h + 42);
    rec.info.compressed_size = csize;
    rec.info.size = size;
    rec.local_offset = offset;
    rec.info.unix_mode = unix_mode_of(std::uint8_t(made_by >> 8), external);

    auto var = reader.take(std::size_t(name_len) + extra_len + comment_len);
    if (!var) return std::unexpected(std::move(var.error()));
    const std::byte* name = *var;
    const std::byte* extra = name + name_len;

    apply_zip64_extra(rec, size == 0xFFFFFFFF, csize == 0xFFFFFFFF, offset == 0xFFFFFFFF, extra, extra_len);
    rec.info.name = decode_name(as_chars(name, name_len), rec.flags, extra, extra_len);
    rec.info.is_dir = !rec.info.name.empty() && (rec.info.name.back() == '/' || rec.info.name.back() == '\\');
    // Old DOS and Windows tools mark a directory by its attribute alone;
    // taken for a file, it would block every entry beneath it.
    if (std::uint8_t(made_by >> 8) == kHostMsDos && (external & kDosDirectory)) rec.info.is_dir = true;
    return rec;
}

// The local headers, visited in file order through a window of the file, so
// that an archive of many small entries costs few reads.
class LocalHeaders {
public:
    LocalHeaders(int fd, std::uint64_t file_size) : fd_(fd), file_size_(file_size), buf_(kWindow) {}

    // The fixed part of the header at `pos`; nullptr when the file ends
    // before it does.
    std::expected<const std::byte*, std::string> at(std::uint64_t pos) {
        if (pos >= file_size_ || file_size_ - pos < kLocalSize) return nullptr;
        if (pos < start_ || pos - start_ > filled_ || filled_ - (pos - start_) < kLocalSize) {
            auto got = detail::pread_full(fd_, buf_.data(), buf_.size(), pos);
            if (!got) return io_error(got.error());
            start_ = pos;
            filled_ = *got;
            if (filled_ < kLocalSize) return nullptr;
        }
        return buf_.data() + (pos - start_);
    }

private:
    static constexpr std::size_t kWindow = std::size_t{16} * 1024;
    int fd_;
    std::uint64_t file_size_;
    std::vector<std::byte> buf_;
    std::uint64_t start_ = 0;
    std::uint64_t filled_ = 0;
};

// Sets each record's data position from its local header; a header that is
// missing or is not one leaves it unset, for by_index to refuse.
std::expected<void, std::string> locate_data(const Shared& shared, std::vector<Record>& records,
                                             std::span<const std::size_t> in_file_order) {
    LocalHeaders headers(shared.fd.get(), shared.file_size);
    for (const std::size_t i : in_file_order) {
        Record& rec = records[i];
        const std::uint64_t local_pos = shared.base + rec.local_offset;
        if (local_pos < rec.local_offset) continue;
        auto header = headers.at(local_pos);
        if (!header) return std::unexpected(std::move(header.error()));
        if (*header == nullptr || le32(*header) != kLocalSig) continue;
        rec.data_pos = local_pos + kLocalSize + le16(*header + 26) + le16(*header + 28);
    }
    return {};
}

// Entries whose bytes overlap let one stored stream be written many times
// over: a few central records pointing at one large local entry make a small
// archive unpack to gigabytes. Bytes shared with the central directory are no
// entry's either. Sound writers produce neither, so such an archive is
// refused before any entry is read. An entry spans its local header and its
// data; `in_file_order` sorts the records by where their header starts.
std::expected<void, std::string> check_no_overlaps(const Shared& shared, const std::vector<Record>& records,
                                                   std::span<const std::size_t> in_file_order,
                                                   std::uint64_t directory_start, std::uint64_t directory_end) {
    std::uint64_t covered_to = 0;  // the furthest end among the entries before
    for (const std::size_t i : in_file_order) {
        const Record& rec = records[i];
        if (!rec.data_pos) continue;
        const std::uint64_t start = shared.base + rec.local_offset;
        const std::uint64_t csize = rec.info.compressed_size;
        const std::uint64_t end = csize > std::numeric_limits<std::uint64_t>::max() - *rec.data_pos
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : *rec.data_pos + csize;
        if (start < directory_end && end > directory_start)
            return invalid("Entry overlaps the central directory: " + rec.info.name);
        if (start < covered_to) return invalid("Overlapping entries: " + rec.info.name);
        covered_to = std::max(covered_to, end);
    }
    return {};
}

}  // namespace

std::expected<Archive, std::string> Archive::open(common::UniqueFd fd) {
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return io_error(common::os_error_text(errno));
    if (!S_ISREG(st.st_mode)) {
        // A directory or a pipe opens fine but cannot be read as an archive;
        // report what reading it says.
        std::byte probe;
        auto got = detail::pread_full(fd.get(), &probe, 1, 0);
        if (!got) return io_error(got.error());
        return invalid("Could not find EOCD");
    }

    auto shared = std::make_shared<Shared>();
    shared->fd = std::move(fd);
    shared->file_size = std::uint64_t(st.st_size);
    const int raw_fd = shared->fd.get();

    auto end = find_end_record(raw_fd, shared->file_size);
    if (!end) return std::unexpected(std::move(end.error()));
    if (end->disk != 0 || end->cd_disk != 0 || end->entries_on_disk != end->entries)
        return unsupported("Support for multi-disk files is not implemented");

    auto base = directory_base(raw_fd, *end);
    if (!base) return std::unexpected(std::move(base.error()));
    shared->base = *base;

    auto impl = std::make_unique<Impl>();
    // The count is only a claim; a hostile one must not reserve gigabytes.
    impl->records.reserve(std::size_t(std::min<std::uint64_t>(end->entries, end->cd_size / kCentralSize)));
    std::unordered_map<std::string, std::size_t> by_name;

    DirectoryReader reader(raw_fd, *base + end->cd_offset, end->directory_end);
    for (std::uint64_t i = 0; i < end->entries; ++i) {
        auto rec = read_central_record(reader);
        if (!rec) return std::unexpected(std::move(rec.error()));

        // A repeated name is one entry: it keeps the first one's place and
        // takes the last one's record.
        auto [it, inserted] = by_name.try_emplace(rec->info.name, impl->records.size());
        if (inserted) impl->records.push_back(std::move(*rec));
        else impl->records[it->second] = std::move(*rec);
    }

    std::vector<std::size_t> in_file_order(impl->records.size());
    for (std::size_t i = 0; i < in_file_order.size(); ++i) in_file_order[i] = i;
    std::ranges::sort(in_file_order, [&](std::size_t a, std::size_t b) {
        const std::uint64_t at_a = impl->records[a].local_offset, at_b = impl->records[b].local_offset;
        return at_a != at_b ? at_a < at_b : a < b;
    });
    if (auto located = locate_data(*shared, impl->records, in_file_order); !located)
        return std::unexpected(std::move(located.error()));
    if (auto apart = check_no_overlaps(*shared, impl->records, in_file_order, *base + end->cd_offset, end->records_end);
        !apart)
        return std::unexpected(std::move(apart.error()));

    impl->shared = std::move(shared);
    return Archive(std::move(impl));
}

Archive::Archive(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

std::size_t Archive::size() const { return impl_->records.size(); }

const EntryInfo& Archive::info(std::size_t index) const { return impl_->records.at(index).info; }

namespace {

// Sets up the decoder for the entry's method, reusing the workspace's costly
// decoder state where the method has one.
std::expected<void, std::string> attach_decoder(Entry::Impl& e) {
    switch (e.info.method) {
        case kStored: break;
        case kDeflate: {
            Workspace& ws = *e.ws;
            if (!ws.inflate) ws.inflate = detail::make_inflate_state();
            auto decoder = detail::make_deflate_decoder(*ws.inflate);
            if (!decoder) return std::unexpected(std::move(decoder.error()));
            e.decoder = std::move(*decoder);
            break;
        }
        case kDeflate64: e.decoder = detail::make_deflate64_decoder(); break;
        case kBzip2: e.decoder = detail::make_bzip2_decoder(); break;
        case kLzma: e.decoder = detail::make_lzma_decoder(e.info.size); break;
        case kZstd:
            if (!e.ws->zstd) e.ws->zstd = ZSTD_createDCtx();
            if (!e.ws->zstd) return std::unexpected("out of memory");
            e.decoder = detail::make_zstd_decoder(e.ws->zstd);
            break;
        case kXz: e.decoder = detail::make_xz_decoder(); break;
        default: return unsupported("Compression method not supported");
    }
    return {};
}

}  // namespace

std::expected<Entry, std::string> Archive::by_index(std::size_t index) const {
    if (index >= impl_->records.size()) return std::unexpected("specified file not found in archive");
    const Record& rec = impl_->records[index];
    if (rec.flags & kFlagEncrypted) return unsupported("Password required to decrypt file");
    if (!supported_method(rec.info.method)) return unsupported("Compression method not supported");

    Shared& shared = *impl_->shared;
    if (!rec.data_pos) return invalid("Invalid local file header");
    const std::uint64_t local_pos = shared.base + rec.local_offset;

    auto e = std::make_unique<Entry::Impl>();
    e->shared = impl_->shared;
    e->info = rec.info;
    e->ws = shared.acquire();
    std::byte* buf = e->ws->buffer.get();

    // One read for the local header and, for small entries, the data too.
    const std::uint64_t guess = rec.info.compressed_size >= detail::kInputChunk
                                    ? detail::kInputChunk
                                    : kLocalSize + rec.info.name.size() + 1024 + rec.info.compressed_size;
    const std::size_t want = std::size_t(
        std::min<std::uint64_t>({detail::kInputChunk, shared.file_size - local_pos, guess}));
    auto got = detail::pread_full(shared.fd.get(), buf, want, local_pos);
    if (!got) return io_error(got.error());
    if (*got < kLocalSize || le32(buf) != kLocalSig) return invalid("Invalid local file header");

    const std::uint64_t data_pos = *rec.data_pos;
    const std::uint64_t csize = rec.info.compressed_size;
    const std::uint64_t head = data_pos - local_pos;
    std::uint64_t preloaded = 0;
    if (head < *got) preloaded = std::min<std::uint64_t>(*got - head, csize);
    e->input = detail::Input(shared.fd.get(), buf, detail::kInputChunk, data_pos + preloaded, csize - preloaded);
    if (preloaded > 0) e->input.preload(std::size_t(head), std::size_t(head + preloaded));

    if (csize == 0) {
        // Nothing to decode: an empty stored file, or a writer that skipped
        // the (empty) compressed stream. The CRC still has its say.
        e->stream_done = true;
    } else if (auto attached = attach_decoder(*e); !attached) {
        return std::unexpected(std::move(attached.error()));
    }
    return Entry(std::move(e));
}

std::expected<std::size_t, std::string> Entry::Impl::read_stored(std::span<std::byte> out) {
    if (input.buffered() == 0 && out.size() >= detail::kInputChunk / 2) return input.read_direct(out);
    auto avail = input.fill();
    if (!avail) return std::unexpected(std::move(avail.error()));
    const std::size_t n = std::min(avail->size(), out.size());
    std::memcpy(out.data(), avail->data(), n);
    input.consume(n);
    return n;
}

Entry::Entry(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Entry::Entry(Entry&&) noexcept = default;
Entry& Entry::operator=(Entry&&) noexcept = default;
Entry::~Entry() = default;

const EntryInfo& Entry::info() const { return impl_->info; }

std::expected<std::size_t, std::string> Entry::read(std::span<std::byte> out) {
    Impl& e = *impl_;
    if (!e.error.empty()) return std::unexpected(e.error);
    if (e.finished || out.empty()) return 0;

    // The declared size bounds what is decoded: one byte beyond it is enough
    // to tell that the data is longer, and a bomb is not inflated further.
    const std::uint64_t room = e.info.size - e.produced;
    if (room < out.size()) out = out.first(std::size_t(room) + 1);

    std::expected<std::size_t, std::string> n = 0;
    if (!e.stream_done) {
        if (e.decoder) n = e.decoder->read(e.input, out);
        else n = e.read_stored(out);
    }
    if (!n) {
        e.error = n.error();
        e.give_back();
        return n;
    }
    if (*n > room) {
        // The declared bytes are handed out; the next read reports the excess.
        e.error = "entry data is larger than its declared size (" + std::to_string(e.info.size) + " bytes)";
        e.give_back();
        if (room == 0) return std::unexpected(e.error);
        *n = std::size_t(room);
    }
    if (*n > 0) {
        e.crc = detail::crc32(e.crc, out.data(), *n);
        e.produced += *n;
        return n;
    }

    e.give_back();
    if (e.produced != e.info.size) {
        e.error = "entry data is smaller than its declared size (" + std::to_string(e.info.size) + " bytes, found " +
                  std::to_string(e.produced) + ")";
        return std::unexpected(e.error);
    }
    if (e.crc != e.info.crc32) {
        e.error = "Invalid checksum";
        return std::unexpected(e.error);
    }
    e.finished = true;
    return 0;
}

}  // namespace zip
