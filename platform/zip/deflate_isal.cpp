// Deflate and CRC-32 by Intel's ISA-L: its decoder takes any buffer sizes and
// decodes about twice as fast as zlib's, which is most of an unpacking job.
#include <isa-l/crc.h>
#include <isa-l/igzip_lib.h>

#include <algorithm>

#include "internal.hpp"

namespace zip::detail {

struct InflateState {
    inflate_state state;
};

void InflateStateDeleter::operator()(InflateState* state) const { delete state; }

InflateStatePtr make_inflate_state() { return InflateStatePtr(new InflateState); }

std::uint32_t crc32(std::uint32_t crc, const void* data, std::size_t size) {
    return crc32_gzip_refl(crc, static_cast<const unsigned char*>(data), size);
}

namespace {

// ISA-L counts in 32 bits.
constexpr std::size_t kMaxStep = std::size_t(1) << 30;

class IsalDeflateDecoder final : public Decoder {
public:
    explicit IsalDeflateDecoder(InflateState& state) : s_(state.state) {
        // Only the small header fields are set; the tables are filled by the
        // stream's own block headers.
        isal_inflate_init(&s_);
        s_.crc_flag = ISAL_DEFLATE;
    }

    std::expected<std::size_t, std::string> read(Input& in, std::span<std::byte> out) override {
        if (corrupt_) return std::unexpected("corrupt deflate stream");
        if (done_) return 0;
        const std::size_t out_size = std::min(out.size(), kMaxStep);
        for (;;) {
            auto avail = in.fill();
            if (!avail) return std::unexpected(std::move(avail.error()));
            const std::size_t in_size = std::min(avail->size(), kMaxStep);
            s_.next_in = const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(avail->data()));
            s_.avail_in = std::uint32_t(in_size);
            s_.next_out = reinterpret_cast<std::uint8_t*>(out.data());
            s_.avail_out = std::uint32_t(out_size);
            const int rc = isal_inflate(&s_);
            // ISA-L takes input into its own bit buffer, so `used` may run
            // ahead of what has been decoded; it never runs past the entry.
            const std::size_t used = in_size - s_.avail_in;
            const std::size_t produced = out_size - s_.avail_out;
            in.consume(used);
            if (rc != ISAL_DECOMP_OK) {
                // ISA-L decodes further ahead than zlib: hand out what came
                // before the fault first, so that a failure that precedes it
                // (too many bytes for the declared size) is still the one
                // reported.
                if (produced == 0) return std::unexpected("corrupt deflate stream");
                corrupt_ = true;
                return produced;
            }
            if (s_.block_state == ISAL_BLOCK_FINISH) {
                done_ = true;
                return produced;
            }
            if (produced > 0) return produced;
            if (avail->empty()) return std::unexpected(std::string(kUnexpectedEof));
            if (used == 0) return std::unexpected("corrupt deflate stream");
        }
    }

private:
    inflate_state& s_;
    bool done_ = false;
    bool corrupt_ = false;
};

}  // namespace

std::expected<std::unique_ptr<Decoder>, std::string> make_deflate_decoder(InflateState& state) {
    return std::make_unique<IsalDeflateDecoder>(state);
}

}  // namespace zip::detail
