// Deflate and CRC-32 by zlib, for builds without ISA-L.
#include <zlib.h>

#include <algorithm>

#include "internal.hpp"

namespace zip::detail {

// Runs raw Deflate and CRC-32 on zlib. InflateState owns a z_stream that make_deflate_decoder
// initializes on first use and resets on each later use, with ready recording whether inflateEnd
// is owed on destruction. ZlibDeflateDecoder borrows that stream, so the state must outlive the
// decoder. Its read feeds the Input's buffered chunks to inflate until output appears, the stream
// ends or an error shows.
struct InflateState {
    z_stream z{};
    bool ready = false;

    ~InflateState() {
        if (ready) inflateEnd(&z);
    }
};

void InflateStateDeleter::operator()(InflateState* state) const { delete state; }

InflateStatePtr make_inflate_state() { return InflateStatePtr(new InflateState); }

std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) {
    return std::uint32_t(crc32_z(crc, static_cast<const Bytef*>(data), size));
}

namespace {

// zlib counts in unsigned int.
constexpr std::size_t kMaxStep = std::size_t(1) << 30;

class ZlibDeflateDecoder final : public Decoder {
public:
    explicit ZlibDeflateDecoder(z_stream& z) : z_(z) {}

    std::expected<std::size_t, std::string> read(Input& in, std::span<std::byte> out) override {
        if (done_) return 0;
        const std::size_t out_size = std::min(out.size(), kMaxStep);
        // Set once before the loop, so output from several inflate calls accumulates in out and
        // produced counts all of it.
        z_.next_out = reinterpret_cast<Bytef*>(out.data());
        z_.avail_out = uInt(out_size);
        for (;;) {
            auto avail = in.fill();
            if (!avail) return std::unexpected(std::move(avail.error()));
            const std::size_t in_size = std::min(avail->size(), kMaxStep);
            z_.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(avail->data()));
            z_.avail_in = uInt(in_size);
            const int rc = ::inflate(&z_, Z_NO_FLUSH);
            const std::size_t used = in_size - z_.avail_in;
            in.consume(used);
            const std::size_t produced = out_size - z_.avail_out;
            if (rc == Z_STREAM_END) {
                done_ = true;
                return produced;
            }
            if (rc == Z_MEM_ERROR) return std::unexpected("out of memory");
            // Z_BUF_ERROR only means no progress was possible; the checks below decide whether the
            // stream is truncated or stuck.
            if (rc != Z_OK && rc != Z_BUF_ERROR) return std::unexpected("corrupt deflate stream");
            if (produced > 0) return produced;
            if (avail->empty()) return std::unexpected(std::string(kUnexpectedEof));
            if (used == 0) return std::unexpected("corrupt deflate stream");
        }
    }

private:
    z_stream& z_;
    bool done_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Decoder>, std::string> make_deflate_decoder(InflateState& state) {
    // A negative window size selects raw Deflate with no zlib header; inflateReset keeps the
    // window already allocated.
    const int rc = state.ready ? inflateReset(&state.z) : inflateInit2(&state.z, -MAX_WBITS);
    if (rc != Z_OK) return std::unexpected("out of memory");
    state.ready = true;
    return std::make_unique<ZlibDeflateDecoder>(state.z);
}

}  // namespace zip::detail
