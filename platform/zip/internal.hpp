#pragma once
// Pieces of the zip reader shared between its source files; not for users.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

struct ZSTD_DCtx_s;

namespace zip::detail {

// Compressed bytes are read in chunks of this size. Large enough that a big
// entry costs few syscalls, small enough to keep memory flat.
inline constexpr std::size_t kInputChunk = std::size_t{128} * 1024;

inline std::uint16_t le16(const std::byte* p) { return std::uint16_t(std::uint16_t(p[0]) | std::uint16_t(p[1]) << 8); }
inline std::uint32_t le32(const std::byte* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
inline std::uint64_t le64(const std::byte* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }

// pread that retries on EINTR and short reads; returns fewer bytes than asked
// only at the end of the file. Errors are bare OS texts.
std::expected<std::size_t, std::string> pread_full(int fd, void* buf, std::size_t size, std::uint64_t offset);

// The compressed bytes of one entry: a window of the archive file read
// through a borrowed buffer.
class Input {
public:
    Input() = default;
    Input(int fd, std::byte* buffer, std::size_t capacity, std::uint64_t pos, std::uint64_t remaining)
        : fd_(fd), buf_(buffer), cap_(capacity), pos_(pos), remaining_(remaining) {}

    // Marks buffer bytes [begin, end) as already read from the file.
    void preload(std::size_t begin, std::size_t end) {
        begin_ = begin;
        end_ = end;
    }

    // The buffered bytes, refilled when empty; empty once every compressed
    // byte has been consumed.
    std::expected<std::span<const std::byte>, std::string> fill();
    void consume(std::size_t n) { begin_ += n; }
    [[nodiscard]] bool exhausted() const { return begin_ == end_ && remaining_ == 0; }
    [[nodiscard]] std::size_t buffered() const { return end_ - begin_; }

    // Next byte, or -1 at the end of the compressed bytes.
    std::expected<int, std::string> get() {
        if (begin_ < end_) return int(buf_[begin_++]);
        return get_slow();
    }

    // Reads into `out` without the buffer; only when nothing is buffered.
    // Saves a copy for stored entries read in large pieces.
    std::expected<std::size_t, std::string> read_direct(std::span<std::byte> out);

private:
    std::expected<int, std::string> get_slow();

    int fd_ = -1;
    std::byte* buf_ = nullptr;
    std::size_t cap_ = 0;
    std::uint64_t pos_ = 0;
    std::uint64_t remaining_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

inline constexpr std::string_view kUnexpectedEof = "unexpected end of file";

// A decompressor for one entry. read() returns 0 only at the end of the
// stream; it loops internally until it produces something or fails.
class Decoder {
public:
    virtual ~Decoder() = default;
    virtual std::expected<std::size_t, std::string> read(Input& in, std::span<std::byte> out) = 0;
};

// Deflate and CRC-32 come from ISA-L or from zlib, whichever the build chose
// (deflate_isal.cpp or deflate_zlib.cpp); both give the same results.

// The Deflate decoder's state. It is large (ISA-L's is about 85 KiB), so a
// workspace keeps one and lends it to entry after entry.
struct InflateState;
struct InflateStateDeleter {
    void operator()(InflateState* state) const;
};
using InflateStatePtr = std::unique_ptr<InflateState, InflateStateDeleter>;
InflateStatePtr make_inflate_state();

// Raw Deflate. Borrows `state`, which the caller keeps alive for as long as
// the decoder lives and may reuse afterwards.
std::expected<std::unique_ptr<Decoder>, std::string> make_deflate_decoder(InflateState& state);

// Zip's CRC-32 (the reflected IEEE polynomial), continued from `crc`.
std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size);

std::unique_ptr<Decoder> make_deflate64_decoder();
std::unique_ptr<Decoder> make_bzip2_decoder();
// `size` is the declared uncompressed size: decoding stops there, as the end
// marker is optional.
std::unique_ptr<Decoder> make_lzma_decoder(std::uint64_t size);
std::unique_ptr<Decoder> make_xz_decoder();
// Borrows `ctx`, which the caller keeps alive and may reuse afterwards.
std::unique_ptr<Decoder> make_zstd_decoder(ZSTD_DCtx_s* ctx);

// Name decoding.
std::string cp437_to_utf8(std::string_view raw);

}  // namespace zip::detail
