// Reading compressed bytes, and the decoders that lean on system libraries
// for bzip2, LZMA and xz.
#include <bzlib.h>
#include <lzma.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "common/os_error.hpp"
#include "internal.hpp"

namespace zip::detail {

// Reads until `size` bytes are in or the file ends, retrying reads cut short by a signal. The
// count falls short only at end of file or where the offset would pass LLONG_MAX, which off_t
// cannot go beyond; callers treat a zero count as a truncated archive.
std::expected<std::size_t, std::string> pread_full(int fd, void* buf, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<std::byte*>(buf);
    std::size_t done = 0;
    while (done < size) {
        if (offset + done > std::uint64_t(LLONG_MAX)) break;
        const ssize_t n = ::pread(fd, p + done, size - done, off_t(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(common::os_error_text(errno));
        }
        if (n == 0) break;
        done += std::size_t(n);
    }
    return done;
}

// Refills only after every buffered byte has been consumed and the entry still has unread bytes,
// reading at most cap_ of them from pos_. The returned span is the unconsumed part of the buffer,
// and it is empty only when the entry's data is exhausted.
std::expected<std::span<const std::byte>, std::string> Input::fill() {
    if (begin_ == end_ && remaining_ > 0) {
        const std::size_t want = std::size_t(std::min<std::uint64_t>(cap_, remaining_));
        auto got = pread_full(fd_, buf_, want, pos_);
        if (!got) return std::unexpected(std::move(got.error()));
        // The archive ends inside this entry's data.
        if (*got == 0) return std::unexpected(std::string(kUnexpectedEof));
        pos_ += *got;
        remaining_ -= *got;
        begin_ = 0;
        end_ = *got;
    }
    return std::span<const std::byte>(buf_ + begin_, end_ - begin_);
}

// Gives the next byte as 0 to 255, or -1 once the entry's data is exhausted, so a clean end is
// told apart from an error.
std::expected<int, std::string> Input::get_slow() {
    auto avail = fill();
    if (!avail) return std::unexpected(std::move(avail.error()));
    if (avail->empty()) return -1;
    return int(buf_[begin_++]);
}

// Reads into `out` from pos_ without going through the buffer, capped at what the entry still has.
// It returns 0 only when nothing remains, and a short count when the file ends partway.
std::expected<std::size_t, std::string> Input::read_direct(std::span<std::byte> out) {
    const std::size_t want = std::size_t(std::min<std::uint64_t>(out.size(), remaining_));
    if (want == 0) return 0;
    auto got = pread_full(fd_, out.data(), want, pos_);
    if (!got) return got;
    if (*got == 0) return std::unexpected(std::string(kUnexpectedEof));
    pos_ += *got;
    remaining_ -= *got;
    return got;
}

namespace {

// bzip2 and liblzma count in unsigned int or size_t; keep every call
// within the narrowest of them.
constexpr std::size_t kMaxStep = std::size_t(1) << 30;

// Decodes bzip2 data that may be several streams in a row. open_ is set while a library stream
// state is live and must be ended, started_ once a first stream has begun, and done_ once nothing
// more follows, after which every read returns 0.
class Bzip2Decoder final : public Decoder {
public:
    ~Bzip2Decoder() override {
        if (open_) BZ2_bzDecompressEnd(&s_);
    }

    std::expected<std::size_t, std::string> read(Input& in, std::span<std::byte> out) override {
        for (;;) {
            if (done_) return 0;
            auto avail = in.fill();
            if (!avail) return std::unexpected(std::move(avail.error()));
            if (!open_) {
                // Several streams may follow each other (parallel compressors
                // write them); anything else after a stream is ignored.
                if (started_ && (avail->empty() || avail->front() != std::byte{'B'})) {
                    done_ = true;
                    return 0;
                }
                // Verbosity 0 and small 0 give no library diagnostics and the faster decoding mode
                // that uses more memory.
                const int rc = BZ2_bzDecompressInit(&s_, 0, 0);
                if (rc != BZ_OK) return std::unexpected(rc == BZ_MEM_ERROR ? "out of memory" : "corrupt bzip2 stream");
                open_ = true;
                started_ = true;
            }
            // avail_in and avail_out are unsigned int, so each step offers at most kMaxStep bytes
            // either way; the rest is offered on later passes.
            const std::size_t in_size = std::min(avail->size(), kMaxStep);
            s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(avail->data()));
            s_.avail_in = unsigned(in_size);
            s_.next_out = reinterpret_cast<char*>(out.data());
            s_.avail_out = unsigned(std::min(out.size(), kMaxStep));
            const unsigned out_before = s_.avail_out;
            const int rc = BZ2_bzDecompress(&s_);
            const std::size_t used = in_size - s_.avail_in;
            const std::size_t produced = out_before - s_.avail_out;
            in.consume(used);
            // The stream ended, so its state is freed. Bytes from this last step are returned
            // first; otherwise the loop returns to the test above, which starts another stream
            // when the next byte is 'B' and ends the entry otherwise.
            if (rc == BZ_STREAM_END) {
                BZ2_bzDecompressEnd(&s_);
                open_ = false;
                if (produced > 0) return produced;
                continue;
            }
            if (rc == BZ_MEM_ERROR) return std::unexpected("out of memory");
            if (rc != BZ_OK) return std::unexpected("corrupt bzip2 stream");
            if (produced > 0) return produced;
            // No output and no input left means the entry's data stopped inside the stream. Input
            // left but none taken, with nothing produced, means the decoder cannot move on.
            if (avail->empty()) return std::unexpected(std::string(kUnexpectedEof));
            if (used == 0) return std::unexpected("corrupt bzip2 stream");
        }
    }

private:
    bz_stream s_{};
    bool open_ = false;
    bool started_ = false;
    bool done_ = false;
};

// Maps liblzma results to messages that name the format: LZMA_MEMLIMIT_ERROR for "xz" gives "xz
// stream needs more memory than allowed". LZMA_BUF_ERROR, liblzma's code for no possible progress,
// is reported as a truncated entry.
std::string lzma_error_text(lzma_ret rc, const char* stream) {
    switch (rc) {
        case LZMA_MEM_ERROR: return "out of memory";
        case LZMA_MEMLIMIT_ERROR: return std::string(stream) + " stream needs more memory than allowed";
        case LZMA_BUF_ERROR: return std::string(kUnexpectedEof);
        default: return std::string("corrupt ") + stream + " stream";
    }
}

// Runs one lzma_code step over the buffered input. Returns the bytes
// produced, or 0 with `ended` set at the stream end.
std::expected<std::size_t, std::string> lzma_step(lzma_stream& s, Input& in, std::span<std::byte> out, const char* what,
                                                  bool& ended) {
    // Once no input is left the call passes LZMA_FINISH, so liblzma can tell a complete stream
    // from a cut one. The step that reaches the end may still carry bytes; `ended` is set then,
    // and the caller's done flag makes the next read return 0.
    for (;;) {
        auto avail = in.fill();
        if (!avail) return std::unexpected(std::move(avail.error()));
        const std::size_t in_size = std::min(avail->size(), kMaxStep);
        s.next_in = reinterpret_cast<const std::uint8_t*>(avail->data());
        s.avail_in = in_size;
        s.next_out = reinterpret_cast<std::uint8_t*>(out.data());
        s.avail_out = std::min(out.size(), kMaxStep);
        const std::size_t out_before = s.avail_out;
        const lzma_ret rc = lzma_code(&s, avail->empty() ? LZMA_FINISH : LZMA_RUN);
        const std::size_t used = in_size - s.avail_in;
        const std::size_t produced = out_before - s.avail_out;
        in.consume(used);
        if (rc == LZMA_STREAM_END) {
            ended = true;
            return produced;
        }
        if (rc != LZMA_OK) return std::unexpected(lzma_error_text(rc, what));
        if (produced > 0) return produced;
        if (avail->empty()) return std::unexpected(std::string(kUnexpectedEof));
        if (used == 0) return std::unexpected(std::string("corrupt ") + what + " stream");
    }
}

// Zip's LZMA: a 2-byte encoder version, a 2-byte properties size (5), the
// LZMA1 properties, then a raw LZMA1 stream with an optional end marker.
class LzmaDecoder final : public Decoder {
public:
    // `size` is the entry's uncompressed size. It caps the output, so a stream without an end
    // marker stops once that many bytes are out, and start() uses it to bound the dictionary.
    explicit LzmaDecoder(std::uint64_t size) : left_(size) {}
    ~LzmaDecoder() override { lzma_end(&s_); }

    std::expected<std::size_t, std::string> read(Input& in, std::span<std::byte> out) override {
        if (!started_) {
            if (auto ok = start(in); !ok) return std::unexpected(std::move(ok.error()));
        }
        // left_ reaching 0 ends the entry whether or not an end marker follows.
        if (done_ || left_ == 0) return 0;
        if (out.size() > left_) out = out.first(std::size_t(left_));
        auto n = lzma_step(s_, in, out, "lzma", done_);
        if (n) left_ -= *n;
        return n;
    }

private:
    // Reads 9 header bytes through Input::get. Bytes 0 and 1 (encoder version) are not checked;
    // bytes 2 and 3 are the little-endian properties size, which must be 5; bytes 4 to 8 are the
    // properties. lzma_properties_decode allocates the options, which are freed once the raw
    // decoder is set up.
    std::expected<void, std::string> start(Input& in) {
        std::array<std::uint8_t, 9> header{};
        for (auto& b : header) {
            auto c = in.get();
            if (!c) return std::unexpected(std::move(c.error()));
            if (*c < 0) return std::unexpected(std::string(kUnexpectedEof));
            b = std::uint8_t(*c);
        }
        if ((header[2] | header[3] << 8) != 5) return std::unexpected("unsupported lzma properties");

        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, nullptr}, {LZMA_VLI_UNKNOWN, nullptr}};
        if (lzma_properties_decode(&filters[0], nullptr, header.data() + 4, 5) != LZMA_OK)
            return std::unexpected("corrupt lzma stream");
        auto* options = static_cast<lzma_options_lzma*>(filters[0].options);
        // No more history than the entry's size can ever be referenced, so a
        // larger dictionary would only cost memory a hostile header asks for.
        const std::uint64_t needed = std::max<std::uint64_t>(left_, LZMA_DICT_SIZE_MIN);
        // Example: a 1000-byte entry whose header asks for a 64 MiB dictionary gets the library's
        // minimum instead. needed is below a dict_size that fits 32 bits, so the cast keeps its
        // value.
        if (options->dict_size > needed) options->dict_size = std::uint32_t(needed);
        const lzma_ret rc = lzma_raw_decoder(&s_, filters);
        std::free(options);
        if (rc != LZMA_OK) return std::unexpected(lzma_error_text(rc, "lzma"));
        started_ = true;
        return {};
    }

    lzma_stream s_ = LZMA_STREAM_INIT;
    std::uint64_t left_;
    bool started_ = false;
    bool done_ = false;
};

// Decodes .xz data, created on the first read. LZMA_CONCATENATED lets several .xz streams follow
// each other in one entry.
class XzDecoder final : public Decoder {
public:
    ~XzDecoder() override { lzma_end(&s_); }

    std::expected<std::size_t, std::string> read(Input& in, std::span<std::byte> out) override {
        if (!started_) {
            const lzma_ret rc = lzma_stream_decoder(&s_, kMemLimit, LZMA_CONCATENATED);
            if (rc != LZMA_OK) return std::unexpected(lzma_error_text(rc, "xz"));
            started_ = true;
        }
        if (done_) return 0;
        return lzma_step(s_, in, out, "xz", done_);
    }

private:
    // Generous for real archives (xz -9 needs about 65 MiB), yet bounded
    // against headers that ask for gigabytes.
    static constexpr std::uint64_t kMemLimit = 512ull << 20;

    lzma_stream s_ = LZMA_STREAM_INIT;
    bool started_ = false;
    bool done_ = false;
};

// Decodes one or more zstd frames with a context that it is handed and never frees. The reset
// drops frame state left from an earlier use of that context and keeps its parameters.
class ZstdDecoder final : public Decoder {
public:
    explicit ZstdDecoder(ZSTD_DCtx* ctx) : ctx_(ctx) { ZSTD_DCtx_reset(ctx_, ZSTD_reset_session_only); }

    std::expected<std::size_t, std::string> read(Input& in, std::span<std::byte> out) override {
        for (;;) {
            if (done_) return 0;
            auto avail = in.fill();
            if (!avail) return std::unexpected(std::move(avail.error()));
            // The entry ends cleanly only where the input runs out between frames, after at least
            // one decoding call.
            if (avail->empty() && started_ && !frame_open_) {
                done_ = true;
                return 0;
            }
            ZSTD_inBuffer src{avail->data(), avail->size(), 0};
            ZSTD_outBuffer dst{out.data(), out.size(), 0};
            const std::size_t rc = ZSTD_decompressStream(ctx_, &dst, &src);
            in.consume(src.pos);
            if (ZSTD_isError(rc)) return std::unexpected("corrupt zstd stream");
            started_ = true;
            // 0 means a frame ended and all of it was flushed; another frame
            // may follow.
            frame_open_ = rc != 0;
            if (dst.pos > 0) return dst.pos;
            if (avail->empty()) {
                if (frame_open_) return std::unexpected(std::string(kUnexpectedEof));
                continue;
            }
            // Input was offered, nothing was taken and nothing came out, so the frame cannot
            // advance.
            if (src.pos == 0) return std::unexpected("corrupt zstd stream");
        }
    }

private:
    ZSTD_DCtx* ctx_;
    bool started_ = false;
    bool frame_open_ = false;
    bool done_ = false;
};

}  // namespace

// The zstd decoder borrows the caller's context, and the lzma decoder needs the entry's
// uncompressed size.
std::unique_ptr<Decoder> make_zstd_decoder(ZSTD_DCtx* ctx) { return std::make_unique<ZstdDecoder>(ctx); }
std::unique_ptr<Decoder> make_bzip2_decoder() { return std::make_unique<Bzip2Decoder>(); }
std::unique_ptr<Decoder> make_lzma_decoder(std::uint64_t size) { return std::make_unique<LzmaDecoder>(size); }
std::unique_ptr<Decoder> make_xz_decoder() { return std::make_unique<XzDecoder>(); }

}  // namespace zip::detail
