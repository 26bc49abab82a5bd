#include "manifest/embedded_assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

#include "manifest/launcher_manifest.hpp"

namespace manifest {

namespace {

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const { BrotliDecoderDestroyInstance(state); }
};

}  // namespace

std::optional<std::string> decompress(std::span<const std::uint8_t> stored, std::size_t size) {
    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
    if (!decoder) return std::nullopt;

    // With the size known one buffer takes the file whole; otherwise (or
    // for a stream that says otherwise) it starts at the stored length and
    // grows by doubling.
    std::string out(size ? size : stored.size(), '\0');
    std::size_t available_in = stored.size();
    const std::uint8_t* next_in = stored.data();
    std::size_t written = 0;
    for (;;) {
        std::size_t available_out = out.size() - written;
        auto* next_out = reinterpret_cast<std::uint8_t*>(out.data() + written);
        BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                   &available_out, &next_out, nullptr);
        written = out.size() - available_out;
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                if (available_in != 0) return std::nullopt;
                out.resize(written);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: out.resize(std::max<std::size_t>(out.size() * 2, 256)); break;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // the whole stream was given: it is cut short
            case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
        }
    }
}

shell::AssetSource asset_source(std::span<const EmbeddedFile> files, std::span<const std::string_view> script_digests) {
    return shell::AssetSource{
        .get = [files](std::string_view key) -> std::optional<std::string> {
            auto it = std::ranges::lower_bound(files, key, {}, &EmbeddedFile::key);
            if (it == files.end() || it->key != key) return std::nullopt;
            return decompress(it->stored, it->size);
        },
        .list =
            [files] {
                std::vector<std::string> keys;
                keys.reserve(files.size());
                for (const EmbeddedFile& file : files) keys.emplace_back(file.key);
                return keys;
            },
        // No page carries digests of its own, so every page gets the script
        // digests alone.
        .digests =
            [script_digests](std::string_view) {
                return std::vector<std::string>(script_digests.begin(), script_digests.end());
            },
    };
}

shell::AssetSource embedded_assets() { return asset_source(embedded_files(), embedded_script_digests()); }

}  // namespace manifest
