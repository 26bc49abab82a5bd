// Deflate64 ("enhanced deflate"): Deflate with a 64 KiB window, length code
// 285 meaning 3 + 16 extra bits, and distance codes 30 and 31 in use. zlib
// does not decode it, so this is a small streaming inflater of our own.
//
// Decoded bytes go into the 64 KiB history ring and are handed out from
// there; a block or a long match that does not fit is resumed on the next
// call, so memory stays at the ring plus two code tables.
#include <algorithm>
#include <array>
#include <cstring>

#include "internal.hpp"

namespace zip::detail {

namespace {

// The history ring is 64 KiB and kMask wraps positions in it. kMaxBits is the longest code Deflate
// allows, which gives each lookup table 32768 entries.
constexpr std::uint32_t kWindow = 1u << 16;
constexpr std::uint32_t kMask = kWindow - 1;
constexpr unsigned kMaxBits = 15;

constexpr std::string_view kCorrupt = "corrupt deflate64 stream";

// Indexed by length symbol minus 257. Example: symbol 266 is index 9, base 13 with one extra bit,
// giving 13 or 14. Deflate64's symbol 285 reaches 3 + 65535.
constexpr std::array<std::uint16_t, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 3};
constexpr std::array<std::uint8_t, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 16};
// Codes 30 and 31 carry 14 extra bits, so 49153 + 16383 reaches the full 65536.
constexpr std::array<std::uint32_t, 32> kDistBase = {
    1,   2,   3,   4,   5,    7,    9,    13,   17,   25,   33,   49,    65,    97,    129,   193,
    257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577, 32769, 49153};
constexpr std::array<std::uint8_t, 32> kDistExtra = {0, 0, 0, 0, 1, 1, 2,  2,  3,  3,  4,  4,  5,  5,  6,  6,
                                                     7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13, 14, 14};
constexpr std::array<std::uint8_t, 19> kCodeLengthOrder = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                           11, 4,  12, 3, 13, 2, 14, 1, 15};

// A canonical Huffman code as one lookup table indexed by the next max_bits
// input bits (least significant first). Entries hold symbol << 4 | length;
// 0 marks a bit pattern no code uses.
struct Huffman {
    std::array<std::uint16_t, 1u << kMaxBits> table{};
    unsigned max_bits = 0;

    // False when the lengths over-subscribe the code space. Incomplete codes
    // are accepted; their unused patterns fail when met.
    bool build(const std::uint8_t* lengths, std::size_t count) {
        std::array<std::uint16_t, kMaxBits + 1> per_length{};
        for (std::size_t i = 0; i < count; ++i) ++per_length[lengths[i]];
        per_length[0] = 0;
        // left counts the unassigned codes at each length and doubles per length. Lengths {1,1}
        // leave 0, while {1,1,1} give -1 and are refused. With no lengths at all, max_bits stays 0
        // and the single slot is empty, so any symbol read with that code fails as corrupt.
        int left = 1;
        max_bits = 0;
        for (unsigned len = 1; len <= kMaxBits; ++len) {
            left <<= 1;
            left -= per_length[len];
            if (left < 0) return false;
            if (per_length[len]) max_bits = len;
        }
        std::array<std::uint32_t, kMaxBits + 2> next{};
        // next[len] becomes the first canonical code of that length. Lengths 2,1,3,3 for symbols A
        // to D give next[1]=0, next[2]=2 and next[3]=6, so B is 0, A is 10, C is 110 and D is 111.
        for (unsigned len = 1; len <= kMaxBits; ++len) next[len + 1] = (next[len] + per_length[len]) << 1;

        const std::uint32_t size = 1u << max_bits;
        std::fill_n(table.begin(), size, std::uint16_t{0});
        for (std::size_t sym = 0; sym < count; ++sym) {
            const unsigned len = lengths[sym];
            if (len == 0) continue;
            const std::uint32_t code = next[len]++;
            std::uint32_t reversed = 0;
            // Codes are defined most significant bit first but arrive least significant bit first,
            // so each code is reversed before it indexes the table.
            for (unsigned b = 0; b < len; ++b) reversed |= ((code >> b) & 1u) << (len - 1 - b);
            const auto entry = std::uint16_t(sym << 4 | len);
            // Fills every slot whose low len bits match, whatever the higher bits are. With
            // max_bits 3, the reversed 2-bit pattern 01 fills slots 1 and 5.
            for (std::uint32_t i = reversed; i < size; i += 1u << len) table[i] = entry;
        }
        return true;
    }
};

class Deflate64Decoder final : public Decoder {
public:
    Deflate64Decoder() : window_(new std::uint8_t[kWindow]) {}

    // Alternates between handing out ring bytes and decoding more. It returns fewer bytes than
    // `out` holds only after the stream has ended and the ring is drained. in_ is set on each call
    // because the helpers read through it.
    std::expected<std::size_t, std::string> read(Input& in, std::span<std::byte> out) override {
        in_ = &in;
        std::size_t produced = 0;
        for (;;) {
            produced += flush(out.subspan(produced));
            if (produced == out.size() || (state_ == State::Done && pending_ == 0)) return produced;
            if (auto ok = decode(); !ok) return std::unexpected(std::move(ok.error()));
        }
    }

private:
    enum class State { Header, Stored, Codes, Done };

    std::size_t flush(std::span<std::byte> out) {
        std::size_t n = std::min<std::size_t>(pending_, out.size());
        std::size_t copied = 0;
        while (copied < n) {
            // The oldest undelivered byte sits pending_ places behind wpos_. With wpos_ 100 and
            // pending_ 300 it is at 65336, so 200 bytes are copied before the run wraps to 0.
            const std::uint32_t start = (wpos_ - pending_) & kMask;
            const std::size_t run = std::min<std::size_t>(n - copied, kWindow - start);
            std::memcpy(out.data() + copied, window_.get() + start, run);
            copied += run;
            pending_ -= std::uint32_t(run);
        }
        return n;
    }

    // Decodes until the ring holds a full window of undelivered bytes or
    // the stream ends.
    std::expected<void, std::string> decode() {
        // Decoding stops at a full ring because wpos_ has then come round to the oldest
        // undelivered byte, and writing on would overwrite it.
        while (pending_ < kWindow && state_ != State::Done) {
            std::expected<void, std::string> ok;
            switch (state_) {
                case State::Header: ok = block_header(); break;
                case State::Stored: ok = stored(); break;
                case State::Codes: ok = codes(); break;
                case State::Done: break;
            }
            if (!ok) return ok;
        }
        return {};
    }

    // Bit input ---------------------------------------------------------

    // Tops the bit buffer up to `n` bits as far as input lasts.
    std::expected<void, std::string> fill_bits(unsigned n) {
        // At the end of input this stops short without an error. bits() then fails, while symbol()
        // may still match a code shorter than max_bits.
        while (bitcnt_ < n) {
            auto c = in_->get();
            if (!c) return std::unexpected(std::move(c.error()));
            if (*c < 0) break;
            bitbuf_ |= std::uint64_t(*c) << bitcnt_;
            bitcnt_ += 8;
        }
        return {};
    }

    std::expected<std::uint32_t, std::string> bits(unsigned n) {
        if (auto ok = fill_bits(n); !ok) return std::unexpected(std::move(ok.error()));
        if (bitcnt_ < n) return std::unexpected(std::string(kUnexpectedEof));
        const auto v = std::uint32_t(bitbuf_ & ((std::uint64_t(1) << n) - 1));
        bitbuf_ >>= n;
        bitcnt_ -= n;
        return v;
    }

    std::expected<unsigned, std::string> symbol(const Huffman& h) {
        if (auto ok = fill_bits(h.max_bits); !ok) return std::unexpected(std::move(ok.error()));
        const std::uint16_t entry = h.table[bitbuf_ & ((1u << h.max_bits) - 1)];
        const unsigned len = entry & 15u;
        // An empty slot, or a code longer than the bits held, means a truncated entry when fewer
        // than max_bits bits were available, and corrupt data otherwise.
        if (len == 0 || len > bitcnt_) {
            if (bitcnt_ < h.max_bits) return std::unexpected(std::string(kUnexpectedEof));
            return std::unexpected(std::string(kCorrupt));
        }
        bitbuf_ >>= len;
        bitcnt_ -= len;
        return entry >> 4;
    }

    // Output --------------------------------------------------------------

    void put(std::uint8_t b) {
        // total_ counts every byte ever output, and match distances are checked against it.
        window_[wpos_] = b;
        wpos_ = (wpos_ + 1) & kMask;
        ++pending_;
        ++total_;
    }

    // Stops at a full ring, leaving the rest in copy_len_ for the next decode. Bytes are copied
    // one at a time, so a distance shorter than the length repeats the bytes just written.
    void copy_match() {
        while (copy_len_ > 0 && pending_ < kWindow) {
            // Read before write: at distance 65536 the source is the very byte
            // about to be replaced.
            put(window_[(wpos_ - copy_dist_) & kMask]);
            --copy_len_;
        }
    }

    // Blocks --------------------------------------------------------------

    std::expected<void, std::string> block_header() {
        // The lowest of the three bits marks the last block and the other two give the type; type
        // 3 is refused.
        auto head = bits(3);
        if (!head) return std::unexpected(std::move(head.error()));
        last_ = (*head & 1u) != 0;
        switch (*head >> 1) {
            case 0: {
                // Stored: skip to a byte boundary, then LEN and its complement.
                bitbuf_ >>= bitcnt_ % 8;
                bitcnt_ -= bitcnt_ % 8;
                auto len = bits(16);
                if (!len) return std::unexpected(std::move(len.error()));
                auto nlen = bits(16);
                if (!nlen) return std::unexpected(std::move(nlen.error()));
                // NLEN must be the ones' complement of LEN, for example LEN 0x0005 with NLEN
                // 0xFFFA.
                if (*len != (~*nlen & 0xFFFFu)) return std::unexpected(std::string(kCorrupt));
                stored_left_ = *len;
                state_ = State::Stored;
                return {};
            }
            case 1:
                fixed_tables();
                state_ = State::Codes;
                return {};
            case 2:
                if (auto ok = dynamic_tables(); !ok) return ok;
                state_ = State::Codes;
                return {};
            default: return std::unexpected(std::string(kCorrupt));
        }
    }

    void end_block() { state_ = last_ ? State::Done : State::Header; }

    std::expected<void, std::string> stored() {
        // Whole bytes may still sit in the bit buffer from the header read.
        while (stored_left_ > 0 && pending_ < kWindow && bitcnt_ >= 8) {
            put(std::uint8_t(bitbuf_));
            bitbuf_ >>= 8;
            bitcnt_ -= 8;
            --stored_left_;
        }
        // The rest comes straight from the Input buffer. Each copy is bounded by the block, the
        // bytes buffered, the free ring space and the distance to the ring's end, so no memcpy
        // wraps.
        while (stored_left_ > 0 && pending_ < kWindow) {
            auto avail = in_->fill();
            if (!avail) return std::unexpected(std::move(avail.error()));
            if (avail->empty()) return std::unexpected(std::string(kUnexpectedEof));
            const std::size_t n = std::min({std::size_t(stored_left_), avail->size(), std::size_t(kWindow - pending_),
                                            std::size_t(kWindow - wpos_)});
            std::memcpy(window_.get() + wpos_, avail->data(), n);
            in_->consume(n);
            wpos_ = (wpos_ + std::uint32_t(n)) & kMask;
            pending_ += std::uint32_t(n);
            total_ += n;
            stored_left_ -= std::uint32_t(n);
        }
        if (stored_left_ == 0) end_block();
        return {};
    }

    // Built once per decoder and reused by every fixed block. The literal code lists 288 symbols
    // to stay complete, but codes() refuses 286 and 287 because they fall outside kLengthBase. All
    // 32 five-bit distance codes are used in Deflate64.
    void fixed_tables() {
        if (!fixed_built_) {
            std::array<std::uint8_t, 288> lengths{};
            std::fill(lengths.begin(), lengths.begin() + 144, 8);
            std::fill(lengths.begin() + 144, lengths.begin() + 256, 9);
            std::fill(lengths.begin() + 256, lengths.begin() + 280, 7);
            std::fill(lengths.begin() + 280, lengths.end(), 8);
            fixed_lit_.build(lengths.data(), lengths.size());
            std::array<std::uint8_t, 32> dist;
            dist.fill(5);
            fixed_dist_.build(dist.data(), dist.size());
            fixed_built_ = true;
        }
        lit_ = &fixed_lit_;
        dist_ = &fixed_dist_;
    }

    // The 14 header bits hold the literal count minus 257, the distance count minus 1 (5 bits
    // each) and the code-length count minus 4 (4 bits). Literal counts of 287 and 288 are refused.
    std::expected<void, std::string> dynamic_tables() {
        auto head = bits(14);
        if (!head) return std::unexpected(std::move(head.error()));
        const unsigned nlit = (*head & 31u) + 257;
        const unsigned ndist = ((*head >> 5) & 31u) + 1;
        const unsigned ncode = (*head >> 10) + 4;
        if (nlit > 286) return std::unexpected(std::string(kCorrupt));

        std::array<std::uint8_t, 19> code_lengths{};
        for (unsigned i = 0; i < ncode; ++i) {
            auto v = bits(3);
            if (!v) return std::unexpected(std::move(v.error()));
            code_lengths[kCodeLengthOrder[i]] = std::uint8_t(*v);
        }
        // dyn_lit_ holds the code-length code only until the lengths are read; it is rebuilt as
        // the literal code below.
        if (!dyn_lit_.build(code_lengths.data(), code_lengths.size())) return std::unexpected(std::string(kCorrupt));

        std::array<std::uint8_t, 286 + 32> lengths{};
        for (unsigned i = 0; i < nlit + ndist;) {
            auto sym = symbol(dyn_lit_);
            if (!sym) return std::unexpected(std::move(sym.error()));
            // Symbols 0 to 15 are lengths. Symbol 16 repeats the previous length 3 to 6 times, 17
            // writes 3 to 10 zeros and 18 writes 11 to 138 zeros.
            if (*sym < 16) {
                lengths[i++] = std::uint8_t(*sym);
                continue;
            }
            std::uint8_t value = 0;
            unsigned repeat;
            if (*sym == 16) {
                if (i == 0) return std::unexpected(std::string(kCorrupt));
                value = lengths[i - 1];
                auto r = bits(2);
                if (!r) return std::unexpected(std::move(r.error()));
                repeat = 3 + *r;
            } else if (*sym == 17) {
                auto r = bits(3);
                if (!r) return std::unexpected(std::move(r.error()));
                repeat = 3 + *r;
            } else {
                auto r = bits(7);
                if (!r) return std::unexpected(std::move(r.error()));
                repeat = 11 + *r;
            }
            // A run may cross from the literal lengths into the distance lengths, but not past
            // their end.
            if (i + repeat > nlit + ndist) return std::unexpected(std::string(kCorrupt));
            while (repeat--) lengths[i++] = value;
        }
        // Without a code for end-of-block the block could never end.
        if (lengths[256] == 0) return std::unexpected(std::string(kCorrupt));
        if (!dyn_lit_.build(lengths.data(), nlit) || !dyn_dist_.build(lengths.data() + nlit, ndist))
            return std::unexpected(std::string(kCorrupt));
        lit_ = &dyn_lit_;
        dist_ = &dyn_dist_;
        return {};
    }

    // A match is only recorded here and is copied on the next pass of the loop, so a match cut
    // short by a full ring resumes on the next decode().
    std::expected<void, std::string> codes() {
        while (pending_ < kWindow) {
            if (copy_len_ > 0) {
                copy_match();
                continue;
            }
            auto sym = symbol(*lit_);
            if (!sym) return std::unexpected(std::move(sym.error()));
            if (*sym < 256) {
                put(std::uint8_t(*sym));
                continue;
            }
            if (*sym == 256) {
                end_block();
                return {};
            }
            const unsigned li = *sym - 257;
            if (li >= kLengthBase.size()) return std::unexpected(std::string(kCorrupt));
            auto extra = bits(kLengthExtra[li]);
            if (!extra) return std::unexpected(std::move(extra.error()));
            const std::uint32_t length = kLengthBase[li] + *extra;

            auto dsym = symbol(*dist_);
            if (!dsym) return std::unexpected(std::move(dsym.error()));
            if (*dsym >= kDistBase.size()) return std::unexpected(std::string(kCorrupt));
            auto dextra = bits(kDistExtra[*dsym]);
            if (!dextra) return std::unexpected(std::move(dextra.error()));
            const std::uint32_t distance = kDistBase[*dsym] + *dextra;
            // A distance may not reach back before the first byte output.
            if (distance > total_) return std::unexpected(std::string(kCorrupt));
            copy_len_ = length;
            copy_dist_ = distance;
        }
        return {};
    }

    std::unique_ptr<std::uint8_t[]> window_;
    // wpos_ is the next ring index to write, and pending_ counts bytes written but not yet handed
    // out, at most kWindow.
    std::uint32_t wpos_ = 0;
    std::uint32_t pending_ = 0;
    std::uint64_t total_ = 0;

    Input* in_ = nullptr;
    std::uint64_t bitbuf_ = 0;
    unsigned bitcnt_ = 0;

    State state_ = State::Header;
    bool last_ = false;
    // These carry a stored block and a match across calls, so decoding resumes where a full ring
    // stopped it.
    std::uint32_t stored_left_ = 0;
    std::uint32_t copy_len_ = 0;
    std::uint32_t copy_dist_ = 0;

    bool fixed_built_ = false;
    Huffman fixed_lit_, fixed_dist_, dyn_lit_, dyn_dist_;
    // Each block header points these at the fixed or the dynamic tables before its codes are read.
    const Huffman* lit_ = nullptr;
    const Huffman* dist_ = nullptr;
};

}  // namespace

std::unique_ptr<Decoder> make_deflate64_decoder() { return std::make_unique<Deflate64Decoder>(); }

}  // namespace zip::detail
